/*
 * Learns the PATH that the user's interactive login shell ends up with and merges it with this
 * process's own PATH and some per-user folders into a search path for CLIs. An asking runs the
 * shell with a script that prints PATH between two random markers; a detached thread collects the
 * output while the asking thread waits for the markers, end of file or the time limit. One
 * process-wide object keeps the outcome as a shared future, so concurrent callers with equal
 * inputs wait for the same asking.
 */
#include "pty/shell_path.hpp"

#include "lib/log.hpp"
#include "platform/known_folders.hpp"
#include "platform/process_tree.hpp"
#include "platform/random.hpp"
#include "pty/child_env.hpp"
#include "pty/shell.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvelle::pty {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kShellPathLog = "quorvelle_lib::pty::shell_path";
// Bytes of the shell's standard output kept; what its start-up files print
// beyond that is read and dropped.
constexpr std::size_t kOutputCap = 1 << 20;

// The limit of this process's askings (set_shell_path_limit), in milliseconds.
std::atomic<std::int64_t> asking_limit_ms{std::chrono::milliseconds(kShellPathLimit).count()};

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  platform::random_bytes(raw.data(), raw.size());
  std::string out;
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// What the reader has taken from the shell's standard output.
struct Capture {
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;    // guarded by mutex
  bool ended = false;  // guarded by mutex: end of file or a read error
};

void read_output(platform::UniqueFd fd, std::shared_ptr<Capture> capture) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(capture->mutex);
    // With 1,048,000 bytes held, room is 576 and the rest of a 16384-byte read is dropped. Reading
    // goes on at the cap, since a full pipe would block the shell.
    std::size_t room = kOutputCap - std::min(kOutputCap, capture->text.size());
    capture->text.append(buf, std::min(room, static_cast<std::size_t>(n)));
    capture->changed.notify_all();
  }
  std::lock_guard lock(capture->mutex);
  capture->ended = true;
  capture->changed.notify_all();
}

void drain(platform::UniqueFd fd) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
}

// A line break or NUL rejects the whole text; otherwise one absolute element is enough. The
// explicit length 3 keeps the NUL in the search set, where a plain literal would end before it.
bool usable_path(std::string_view path) {
  if (path.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
  for (const auto& element : split_search_path(path)) {
    if (element.front() == '/') return true;
  }
  return false;
}

// The environment wins over ~/.npmrc, and an empty variable counts as unset. In the file the first
// non-empty prefix decides; a file that cannot be opened gives nullopt.
std::optional<fs::path> npm_prefix(const fs::path& home) {
  for (const char* name : {"NPM_CONFIG_PREFIX", "npm_config_prefix"}) {
    const char* v = std::getenv(name);
    if (v && *v) return fs::path(v);
  }
  std::ifstream in(home / ".npmrc");
  std::string line;
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
    return s;
  };
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (trim(line.substr(0, eq)) != "prefix") continue;
    std::string value = trim(line.substr(eq + 1));
    // With home /home/u, `prefix = ~/npm` gives /home/u/npm. Both characters are cut because
    // joining a path that starts with a slash would replace home.
    if (value.starts_with("~/")) return home / value.substr(2);
    if (!value.empty()) return fs::path(value);
  }
  return std::nullopt;
}

// What the shell's answer depends on.
struct ShellInputs {
  std::string shell;
  std::string home;
  std::optional<std::string> path;
  bool operator==(const ShellInputs&) const = default;
};

ShellInputs current_inputs() {
  ShellInputs in;
  in.shell = user_login_shell();
  if (const char* h = std::getenv("HOME")) in.home = h;
  if (const char* p = std::getenv("PATH")) in.path = p;
  return in;
}

class ShellPathLearning {
 public:
  // The caller that finds no fitting answer stores a new future under the lock and does the asking
  // itself. A failed answer is kept too: it is asked for again only with `again` or changed
  // inputs.
  LearnedShellPath get(bool again) {
    ShellInputs in = current_inputs();
    std::promise<LearnedShellPath> mine;
    bool asks = false;
    std::shared_future<LearnedShellPath> answer;
    {
      std::lock_guard lock(mutex_);
      bool same = inputs_ && *inputs_ == in && answer_.valid();
      // The zero wait only tests whether the answer is in. A relearn that arrives during an asking
      // joins it instead of starting a second shell.
      bool under_way = same && answer_.wait_for(0s) != std::future_status::ready;
      if (!same || (again && !under_way)) {
        answer_ = mine.get_future().share();
        inputs_ = in;
        asks = true;
      }
      answer = answer_;
    }
    // Runs without the lock, because ask takes mutex_ itself at its end and other callers must be
    // able to pick up the future meanwhile.
    if (asks) mine.set_value(ask(in));
    return answer.get();
  }

 private:
  LearnedShellPath ask(const ShellInputs& in) {
    std::optional<std::string> path;
    bool no_answer = false;
    // An exception leaving here would destroy the promise unset and give the waiting callers a
    // broken-promise error, so it becomes a missing path instead.
    try {
      auto answer = ask_shell_path(in.shell, std::chrono::milliseconds(asking_limit_ms.load()));
      no_answer = answer.no_answer;
      if (answer.path) {
        lib::log::info(kShellPathLog, "CLIs are looked for on the PATH of {} ({} folders) and this program's own",
                       in.shell, split_search_path(*answer.path).size());
        path = std::move(answer.path);
      } else {
        lib::log::warn(kShellPathLog, "{} gave no PATH ({}); CLIs are looked for on this program's own PATH", in.shell,
                       answer.failure);
      }
    } catch (const std::exception& e) {
      lib::log::warn(kShellPathLog, "{} could not be asked for its PATH: {}", in.shell, e.what());
    }
    std::lock_guard lock(mutex_);
    // A failed asking falls back to the last good PATH learnt with equal inputs: a relearn that
    // times out after a success returns the earlier path, with no_answer false.
    if (path) {
      good_inputs_ = in;
      good_ = path;
    } else if (good_inputs_ && *good_inputs_ == in) {
      path = good_;
    }
    return {path, no_answer && !path};
  }

  std::mutex mutex_;
  std::optional<ShellInputs> inputs_;  // those `answer_` is for
  std::shared_future<LearnedShellPath> answer_;
  std::optional<ShellInputs> good_inputs_;  // those `good_` was learnt with
  std::optional<std::string> good_;
};

ShellPathLearning& process_learning() {
  static ShellPathLearning learning;
  return learning;
}

}  // namespace

// Each marker goes into the command as two quoted halves that printf joins, so a shell that echoes
// the command does not show a whole marker. A begin marker of 33 characters is cut into 16 and 17.
std::string shell_path_script(std::string_view shell, std::string_view begin, std::string_view end) {
  std::string name = fs::path(std::string(shell)).filename().string();
  // `builtin` and the backslash pass over a function or an alias of the
  // user's named printf where the shell has them.
  std::string printf = "printf";
  if (name == "bash" || name == "zsh") printf = "\\builtin printf";
  else if (name == "sh" || name == "dash" || name == "ksh" || name == "mksh") printf = "\\printf";
  auto half = [](std::string_view s, bool first) {
    return s.substr(first ? 0 : s.size() / 2, first ? s.size() / 2 : std::string_view::npos);
  };
  return fmt::format("{} '%s%s%s%s%s' {} {} \"$PATH\" {} {}", printf, posix_quote(half(begin, true)),
                     posix_quote(half(begin, false)), posix_quote(half(end, true)), posix_quote(half(end, false)));
}

// The end marker counts only after the begin marker; nullopt also covers output still arriving.
// The result points into `output`, so it must be copied before that text changes.
std::optional<std::string_view> marked_text(std::string_view output, std::string_view begin, std::string_view end) {
  auto b = output.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  b += begin.size();
  auto e = output.find(end, b);
  if (e == std::string_view::npos) return std::nullopt;
  return output.substr(b, e - b);
}

ShellPathAnswer ask_shell_path(const std::string& shell, std::chrono::milliseconds limit) {
  const std::string token = random_hex(12);
  const std::string begin = "QV-PATH<" + token + ">", end = "</" + token + ">";

  platform::SpawnOptions options;
  options.program = shell;
  options.args = {"-i", "-c", shell_path_script(shell, begin, end)};
  if (auto home = platform::home_dir()) {
    std::error_code ec;
    if (fs::is_directory(*home, ec)) options.cwd = *home;
  }
  std::error_code ec;
  // Under a reaper of its own: an agent or a job its start-up files start,
  // even one that leaves the session or forks twice, ends with the asking.
  auto run = platform::ContainedRun::spawn(options, ec);
  if (!run) return {std::nullopt, fmt::format("could not start it: {}", ec.message())};

  auto capture = std::make_shared<Capture>();
  // Detached because a background job can hold the pipes open past the answer. Each thread owns
  // its descriptor, and shared ownership keeps the capture alive for the reader.
  std::thread(read_output, run->take_stdout(), capture).detach();
  std::thread(drain, run->take_stderr()).detach();

  ShellPathAnswer answer;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::unique_lock lock(capture->mutex);
    // Looking for the markers as well as end of file lets the wait finish while a background
    // process still holds the output open.
    bool done = capture->changed.wait_until(
        lock, deadline, [&] { return capture->ended || marked_text(capture->text, begin, end).has_value(); });
    // Tested before `done`, so a complete answer counts even when the wait ended at the deadline.
    if (auto text = marked_text(capture->text, begin, end)) {
      if (usable_path(*text)) answer.path = std::string(*text);
      else answer.failure = "it printed no usable PATH";
    } else if (done) {
      answer.failure = "it ended without printing its PATH";
    } else {
      answer.failure =
          fmt::format("it did not answer within {} s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      answer.no_answer = true;
    }
  }
  // The shell, or what its start-up files started, may still run: nothing of it is kept.
  run->end();
  return answer;
}

// An asking reads the limit once as it starts, so one under way keeps its old limit.
void set_shell_path_limit(std::chrono::milliseconds limit) { asking_limit_ms.store(limit.count()); }

std::optional<std::string> learned_shell_path() { return process_learning().get(false).path; }

LearnedShellPath relearn_shell_path() { return process_learning().get(true); }

std::vector<fs::path> user_cli_folders() {
  std::vector<fs::path> out;
  auto home = platform::home_dir();
  if (!home) return out;
  out.push_back(*home / ".local" / "bin");
  // A relative prefix is skipped, as its meaning would change with the working directory.
  if (auto prefix = npm_prefix(*home); prefix && prefix->is_absolute()) out.push_back(*prefix / "bin");
  out.push_back(*home / ".npm-global" / "bin");
  return out;
}

// The first occurrence keeps its place: learned "/a:/b", own "/b:/c" and extra /d give /a, /b, /c,
// /d.
std::optional<std::string> merge_search_paths(const std::optional<std::string>& learned,
                                              const std::optional<std::string>& own,
                                              const std::vector<fs::path>& extra) {
  std::vector<std::string> elements;
  auto add = [&](std::string element) {
    if (element.empty()) return;
    for (const auto& e : elements) {
      if (e == element) return;
    }
    elements.push_back(std::move(element));
  };
  if (learned) {
    for (auto& e : split_search_path(*learned)) add(std::move(e));
  }
  if (own) {
    for (auto& e : split_search_path(*own)) add(std::move(e));
  }
  for (const auto& folder : extra) add(folder.string());
  if (elements.empty()) return std::nullopt;
  return join_search_path(elements);
}

// Can block while a shell is being asked; later calls with unchanged inputs reuse the answer.
std::optional<std::string> cli_search_path() {
  auto learned = learned_shell_path();
  std::optional<std::string> own;
  if (const char* p = std::getenv("PATH")) own = p;
  return merge_search_paths(learned, own, user_cli_folders());
}

}  // namespace quorvelle::pty
