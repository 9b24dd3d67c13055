/*
 * Runs a command-line program as a child process and turns its end into either its output or one
 * error text. start_cli settles the working folder, the executable and the environment before it
 * spawns, and run_cli_once builds on it: two detached threads take over the output pipes while the
 * caller polls for the exit until a deadline. The readers hand their bytes back through promises,
 * so the threads share no buffer. A failed exit goes through cli_run_error_text, which picks one
 * telling line from the end of standard error.
 */
#include "agents/cli_runner.hpp"

#include "agents/cli_lookup.hpp"
#include "platform/known_folders.hpp"
#include "pty/shell_path.hpp"
#include "pty/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <future>
#include <thread>

namespace quorvelle::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pause between two looks at the child, so an exit is noticed up to about 50 ms late.
constexpr auto kPollInterval = 50ms;
// The wait for one reader after the exit. A failed run may wait for both readers in turn, about 4
// s at worst.
constexpr auto kStreamWait = 2s;

// Reads standard output until end of file or the cap, never a byte more,
// then closes the pipe and hands the bytes over.
void stdout_reader(platform::UniqueFd fd, std::promise<std::string> done) {
  std::string out;
  char buf[65536];
  while (out.size() < kCliStdoutCap) {
    // The room left limits the last read: with 4194000 bytes held, at most 304 more are asked for.
    std::size_t want = std::min(sizeof buf, kCliStdoutCap - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Closed before the result is handed over: a program that still writes past the cap then gets a
  // broken pipe instead of blocking on a full one until the deadline.
  fd.reset();
  done.set_value(std::move(out));
}

// Reads standard error in chunks to its end, keeping only the last bytes.
void stderr_tail_reader(platform::UniqueFd fd, std::promise<std::string> done) {
  // There is no cap on what is read here, just on what is kept, so a program that writes much to
  // standard error does not stall on a full pipe.
  std::string tail;
  char buf[kCliStderrTail];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tail.append(buf, static_cast<std::size_t>(n));
    // The tail holds at most 8192 bytes for a moment, then the front is cut back to 4096. The cut
    // can split a UTF-8 character, which the lossy decoding in cli_run_error_text copes with.
    if (tail.size() > kCliStderrTail) tail.erase(0, tail.size() - kCliStderrTail);
  }
  done.set_value(std::move(tail));
  fd.reset();
}

// The result is a view into the caller's text, so that text must outlive it. Blank input gives an
// empty view.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The private folder, created with its parents; nothing or the error text.
std::optional<std::string> prepare_private_dir(fs::path& dir) {
  auto d = cli_private_dir();
  if (!d) return std::string("Could not determine a private directory for the CLI listing");
  std::error_code ec;
  fs::create_directories(*d, ec);
  // A folder that is already there is no error for create_directories. `dir` is changed only after
  // this test has passed.
  if (ec) return fmt::format("{} ({})", ec.message(), d->string());
  dir = *d;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> cli_private_dir() {
  if (auto d = platform::data_home()) return *d / "Quorvelle" / "cli-listing";
  if (auto h = platform::home_dir()) return *h / "Quorvelle" / "cli-listing";
  return std::nullopt;
}

std::string exit_status_text(const platform::ExitStatus& status) {
  if (status.kind == platform::ExitStatus::Kind::Signal) return fmt::format("signal: {}", status.value);
  // Made unsigned so that bit 31 can be tested and a negative value prints as its bit pattern: -1
  // becomes 0xffffffff.
  auto code = static_cast<std::uint32_t>(status.value);
  if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", status.value);
}

namespace {

// npm ends every failure with the path of its log file; the cause is in its
// first error line ("npm error code ENOTFOUND", "npm ERR! code EACCES").
std::string_view npm_error_cause(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    // With no newline left, `nl` is npos and substr takes the whole rest, so a last line without a
    // line end is looked at too.
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    for (std::string_view prefix : {std::string_view("npm error"), std::string_view("npm ERR!")}) {
      if (!line.starts_with(prefix)) continue;
      std::string_view message = trim(line.substr(prefix.size()));
      // A bare prefix and the log file notice are passed over. The line is returned with its
      // prefix, so the reader sees that the words are npm's.
      if (!message.empty() && !message.starts_with("A complete log of this run can be found in")) return line;
    }
  }
  return {};
}

}  // namespace

std::string cli_run_error_text(std::string_view program, const platform::ExitStatus& status,
                               std::string_view stderr_tail) {
  // `rest` and `detail` are views into this string, so it has to live until the message is
  // formatted.
  std::string text = pty::decode_utf8_lossy(stderr_tail);
  std::string_view rest(text);
  std::string_view detail = program == "npm" ? npm_error_cause(rest) : std::string_view();
  // Searches backwards from the end. For "a\nb\n\n" the two empty pieces after the line ends are
  // dropped, then "b" is taken. An npm cause found above skips the loop; without one npm is
  // treated like other programs.
  while (detail.empty()) {
    auto nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    if (!trim(line).empty()) {
      detail = trim(line);
      break;
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  if (detail.empty()) return fmt::format("{} exited with {}", program, exit_status_text(status));
  return fmt::format("{} exited with {}: {}", program, exit_status_text(status), detail);
}

CliStartOutcome start_cli(const CliStartRequest& request) {
  CliStartOutcome out;
  fs::path dir = request.cwd;
  // A folder named by the caller is used as it is and not created here; just the empty path leads
  // to the private folder.
  if (dir.empty()) {
    if (auto err = prepare_private_dir(dir)) {
      out.error = *err;
      return out;
    }
  }
  auto exe = resolve_cli_executable(request.program);
  if (!exe) {
    out.error = request.program + " is not installed or not on PATH";
    return out;
  }
  platform::SpawnOptions opts;
  opts.program = *exe;
  opts.args = request.args;
  opts.env_set = request.env_set;
  // The CLI's own helpers (a "#!/usr/bin/env node" script finds node there)
  // are looked for where the CLI was found.
  if (!opts.env_set.contains("PATH")) {
    // A PATH the caller put in `env_set` wins. When no search path can be built, the child keeps
    // the inherited one.
    if (auto path = pty::cli_search_path()) opts.env_set["PATH"] = *path;
  }
  opts.env_remove = request.env_remove;
  opts.cwd = dir;
  opts.stdin_pipe = request.stdin_pipe;
  std::error_code ec;
  auto child = platform::ChildProcess::spawn(opts, ec);
  if (child) {
    out.child.emplace(std::move(*child));
  } else {
    out.error = fmt::format("Could not start {}: {}", request.program, ec.message());
  }
  return out;
}

void kill_process_tree(platform::ChildProcess& child) { child.kill_tree(); }

CliRunOutcome run_cli_once(const CliRunRequest& request) {
  // Standard input gets no pipe, nothing is removed from the environment, and the empty last
  // member selects the private folder.
  CliStartRequest start{request.program, request.args, request.env, {}, false, {}};
  auto started = start_cli(start);
  if (!started.child) return CliRunOutcome::failure(started.error);
  platform::ChildProcess& child = *started.child;

  auto out_fd = child.take_stdout();
  auto err_fd = child.take_stderr();
  if (!out_fd) return CliRunOutcome::failure("stdout was not captured");
  if (!err_fd) return CliRunOutcome::failure("stderr was not captured");

  // The readers are not joined: a process the program left behind may hold
  // a pipe open for longer than the run, and the reader then ends with it.
  std::promise<std::string> out_promise, err_promise;
  // The futures must be taken before the promises move into the threads.
  auto out_future = out_promise.get_future();
  auto err_future = err_promise.get_future();
  std::thread(stdout_reader, std::move(out_fd), std::move(out_promise)).detach();
  std::thread(stderr_tail_reader, std::move(err_fd), std::move(err_promise)).detach();

  // Counted from here, so the time spent on the lookup and the start is not part of the limit. The
  // steady clock is not moved by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(request.limit_seconds);
  for (;;) {
    std::error_code ec;
    // The exit is looked at before the deadline, so a program that ended during the last pause
    // still counts as finished.
    auto status = child.poll_exit(ec);
    if (ec) {
      kill_process_tree(child);
      return CliRunOutcome::failure(fmt::format("{}: {}", request.program, ec.message()));
    }
    if (status) {
      // Reaped now: the program has ended; what it left behind keeps running.
      child.reap();
      // The reader is ready at end of file or at the cap. It is late when a process left behind
      // still holds the pipe, and the run then fails even if the exit code was 0.
      if (out_future.wait_for(kStreamWait) != std::future_status::ready) {
        return CliRunOutcome::failure(request.program + " exited but kept its output open");
      }
      std::string bytes = out_future.get();
      // Standard error is ignored on success, so warnings printed there do not reach the caller.
      if (status->success()) return CliRunOutcome::success(pty::decode_utf8_lossy(bytes));
      std::string tail;
      // A tail that does not arrive in time is no failure of its own: the message then carries
      // just the exit status.
      if (err_future.wait_for(kStreamWait) == std::future_status::ready) tail = err_future.get();
      return CliRunOutcome::failure(cli_run_error_text(request.program, *status, tail));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_process_tree(child);
      return CliRunOutcome::failure(
          fmt::format("{} did not answer within {} s", request.program, request.limit_seconds));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

CliRunOutcome run_cli_once_plain(std::string program, std::vector<std::string> args, std::uint64_t limit_seconds) {
  return run_cli_once(CliRunRequest{std::move(program), std::move(args), limit_seconds, {}});
}

}  // namespace quorvelle::agents
