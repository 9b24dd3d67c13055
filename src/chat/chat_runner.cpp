/*
 * Runs one agent CLI per chat turn and turns its output into an answer or an error text. The turn
 * starts the child under the handle's lock, then detached threads feed the prompt to its input and
 * drain both outputs, while the calling thread polls for exit, cancellation, the deadline and the
 * output caps. Only after a successful exit is the output taken from the reader and given to the
 * provider's parser. The child stays in the shared handle, so a cancel from another thread can
 * reach it, and releasing the last reference cleans it up.
 */
#include "chat/chat_runner.hpp"

#include "agents/cli_runner.hpp"
#include "agents/provider_settings.hpp"
#include "lib/json.hpp"
#include "pty/utf8.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

namespace quorvelle::chat {
namespace {

namespace json = lib::json;

constexpr const char* kStopped = "Stopped.";
// Used while the child is still running, for the deadline and for either output passing its cap.
constexpr const char* kLimitText = "The request exceeded the response or time limit. Try a smaller question.";

// The function-local static gives the whole process one mutex, created on first use.
std::mutex& grok_chat_lock() {
  static std::mutex m;
  return m;
}

// Covers ASCII white space only; an empty string counts as blank.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Gives null both for a value that is not an object and for an absent member, so the parsers can
// probe any JSON shape. The pointer refers into `v` and is valid only as long as `v` is.
const json::value* key(const json::value& v, std::string_view name) {
  const auto* o = v.if_object();
  return o ? o->if_contains(name) : nullptr;
}

std::optional<json::value> parse_json(std::string_view text) {
  std::error_code ec;
  auto v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

const json::string* string_at(const json::value& v, std::string_view name) {
  const auto* k = key(v, name);
  return k ? k->if_string() : nullptr;
}

ParsedChat answer(std::string text) { return {std::move(text), {}}; }
ParsedChat fail(std::string text) { return {std::nullopt, std::move(text)}; }

std::string join_blocks(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "\n\n";
    out += parts[i];
  }
  return out;
}

// The error flag is tested before the text, so a result that comes with is_error set to true is
// not shown as an answer. An is_error that is not a boolean is ignored.
ParsedChat parse_claude(std::string_view output) {
  auto doc = parse_json(output);
  if (!doc) return fail("Claude returned an unreadable response.");
  if (const auto* e = key(*doc, "is_error"); e && e->is_bool() && e->get_bool()) {
    return fail(
        "Claude could not complete this request. Check its login, usage limits and permissions in Agents settings.");
  }
  if (const auto* r = string_at(*doc, "result"); r && !blank(*r)) return answer(std::string(*r));
  return fail("Claude returned no text.");
}

ParsedChat parse_gemini(std::string_view output) {
  auto doc = parse_json(output);
  if (!doc) return fail("Gemini returned an unreadable response.");
  // An error member of null counts as no error; any other value fails the turn.
  if (const auto* e = key(*doc, "error"); e && !e->is_null()) {
    return fail(
        "Gemini could not complete this request. Check Google sign-in, limits and permissions in Agents settings.");
  }
  if (const auto* r = string_at(*doc, "response"); r && !blank(*r)) return answer(std::string(*r));
  return fail("Gemini returned no text.");
}

// The views point into `text`, which must outlive them. "a\n\nb\n" gives "a", "" and "b": a final
// newline adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Reads one JSON event per line and joins the text of the completed agent messages. A failure
// event on any line discards the messages gathered before it.
ParsedChat parse_codex(std::string_view output) {
  std::vector<std::string> parts;
  for (auto line : lines_of(output)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto doc = parse_json(line);
    // Lines that are not JSON, empty ones included, are skipped here, whereas parse_kilo refuses
    // them unless they are blank.
    if (!doc) continue;
    const auto* type = string_at(*doc, "type");
    if (type && (*type == "turn.failed" || *type == "error")) {
      return fail(
          "Codex could not complete this request. Check its login, usage limits and permissions in Agents settings.");
    }
    if (type && *type == "item.completed") {
      const auto* item = key(*doc, "item");
      if (!item) continue;
      const auto* item_type = string_at(*item, "type");
      const auto* text = string_at(*item, "text");
      if (item_type && *item_type == "agent_message" && text) parts.emplace_back(*text);
    }
  }
  if (parts.empty()) return fail("Codex returned no text. Check that your CLI is up to date.");
  return answer(join_blocks(parts));
}

// Collects the non-blank text parts in order. One unreadable line or error event fails the whole
// answer, even after good parts.
ParsedChat parse_kilo(std::string_view output) {
  std::vector<std::string> parts;
  for (auto line : lines_of(output)) {
    if (blank(line)) continue;
    auto doc = parse_json(line);
    if (!doc) return fail("Kilo returned an unreadable response.");
    const auto* type = string_at(*doc, "type");
    if (type && *type == "error") {
      return fail(
          "Grok could not complete this request. Check the Kilo xAI subscription connection, model and permissions.");
    }
    if (type && *type == "text") {
      const auto* part = key(*doc, "part");
      const auto* text = part ? string_at(*part, "text") : nullptr;
      if (text && !blank(*text)) parts.emplace_back(*text);
    }
  }
  if (parts.empty()) return fail("Grok returned no text.");
  return answer(join_blocks(parts));
}

// Reads `fd` to its end or until `cap` + 1 bytes; sets `over` past `cap`.
std::string read_capped(platform::UniqueFd fd, std::size_t cap, std::atomic<bool>& over) {
  std::string bytes;
  char buf[65536];
  while (bytes.size() <= cap) {
    // One byte beyond the cap is requested to tell a full output from an excessive one. With a cap
    // of 65536 and 65536 bytes read, the next read asks for 1 byte: end of file means within the
    // cap, a byte means over it.
    std::size_t want = std::min(sizeof buf, cap + 1 - bytes.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    // A read error is treated like the end of the stream, and the bytes read so far are kept.
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  fd.reset();
  if (bytes.size() > cap) over.store(true);
  return bytes;
}

// Takes the prompt and descriptor by value because the detached thread may outlive the turn that
// started it.
void chat_stdin_writer(std::string prompt, platform::UniqueFd fd) {
  // A CLI that exits without reading its input must not end this process:
  // SIGPIPE is blocked on this thread, so the write fails with EPIPE, and the
  // signal that write left pending is taken off again.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  std::size_t off = 0;
  while (off < prompt.size()) {
    ssize_t n = ::write(fd.get(), prompt.data() + off, prompt.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      // The zero timeout only collects a signal that is already pending and does not wait for one.
      const timespec none{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &none) == SIGPIPE) {
      }
    }
    if (n <= 0) break;
    // A pipe may accept only part of the prompt, so the next write continues from this offset.
    off += static_cast<std::size_t>(n);
  }
  // Closing the pipe is what tells the CLI that its input is complete.
  fd.reset();
}

// The promise is fulfilled only once the stream has ended or passed its cap, so the waiting side
// gets the output in one piece.
void chat_stdout_reader(platform::UniqueFd fd, std::shared_ptr<std::atomic<bool>> over,
                        std::promise<std::string> hand_over) {
  hand_over.set_value(read_capped(std::move(fd), kChatStdoutCap, *over));
}

// The text is thrown away, but it must be drained, or a CLI filling the pipe would block. Passing
// the cap still ends the turn.
void chat_stderr_reader(platform::UniqueFd fd, std::shared_ptr<std::atomic<bool>> over) {
  (void)read_capped(std::move(fd), kChatStderrCap, *over);
}

}  // namespace

// Takes no lock, since no other thread can reach the child once the last reference is gone.
RunningCli::~RunningCli() {
  // The last reference: a child that still runs, or whose state cannot be
  // read, is killed with its tree; one that exited is reaped. Its pipes
  // were closed by the writer and readers.
  if (!child) return;
  std::error_code ec;
  auto status = child->poll_exit(ec);
  if (ec || !status) {
    agents::kill_process_tree(*child);
  } else {
    child->reap();
  }
  child.reset();
}

// The flag is set before waiting for the lock, so a turn about to start its child sees it. The
// mutex is not recursive: callers must not hold it.
void cancel_running_cli(RunningCli& handle) {
  handle.cancelled.store(true);
  std::lock_guard lock(handle.mutex);
  if (handle.child) agents::kill_process_tree(*handle.child);
}

std::variant<ChatCommandLine, std::string> chat_cli_args(std::string_view provider, std::string_view mode) {
  // A bad mode is reported even when the provider is unknown too.
  if (mode != "plan" && mode != "build") return std::string("Invalid chat mode.");
  const bool plan = mode == "plan";
  if (provider == "claude") {
    return ChatCommandLine{"claude",
                           {"--print", "--output-format", "json", "--permission-mode", plan ? "plan" : "acceptEdits"}};
  }
  if (provider == "codex") {
    // The final "-" makes Codex read the prompt from standard input.
    return ChatCommandLine{"codex",
                           {"exec", "--json", "--skip-git-repo-check", "--ephemeral", "--sandbox",
                            plan ? "read-only" : "workspace-write", "-"}};
  }
  if (provider == "gemini") {
    return ChatCommandLine{"gemini", {"--output-format", "json", "--approval-mode", plan ? "plan" : "auto_edit"}};
  }
  if (provider == "grok") {
    return ChatCommandLine{"kilo", {"run", "--format", "json", "--agent", plan ? "plan" : "build"}};
  }
  return std::string("Choose Claude Code, Codex, Gemini or Grok.");
}

ParsedChat parse_chat_response(std::string_view provider, std::string_view output) {
  if (provider == "claude") return parse_claude(output);
  if (provider == "gemini") return parse_gemini(output);
  if (provider == "codex") return parse_codex(output);
  if (provider == "grok") return parse_kilo(output);
  return fail("Choose Claude Code, Codex, Gemini or Grok.");
}

// Each early return after the start leaves the child in the handle, whose destructor does the
// final clean-up.
ChatResult chat_runner(const ChatTurn& turn, std::shared_ptr<RunningCli> handle, const ChatLimits& limits) {
  // 1. One Grok turn at a time in the whole process; a second fails at once.
  std::unique_lock<std::mutex> grok;
  // The lock object lives outside this block, so a Grok turn keeps the mutex until the function
  // returns.
  if (turn.provider == "grok") {
    grok = std::unique_lock(grok_chat_lock(), std::try_to_lock);
    if (!grok.owns_lock()) {
      return ChatResult::failure("Another Grok request is running. Wait for it to finish or stop it first.");
    }
  }

  // 2. Provider sign-in settings (Gemini and Grok subscriptions).
  auto prepared = agents::prepare_provider_settings(turn.provider, turn.mode, turn.settings_dir);
  if (!prepared.ok()) return ChatResult::failure(prepared.error().message);
  std::map<std::string, std::string> provider_env = std::move(*prepared);

  // 3. Command line.
  auto cmd = chat_cli_args(turn.provider, turn.mode);
  if (auto* err = std::get_if<std::string>(&cmd)) return ChatResult::failure(*err);
  auto& line = std::get<ChatCommandLine>(cmd);
  // Appended after the fixed arguments, as in: run --format json --agent plan --model, then the
  // name.
  if (turn.model) {
    line.args.emplace_back("--model");
    line.args.push_back(*turn.model);
  }

  // 4-7. Cancel check, start and store under the handle's lock: a cancel
  // either prevents the start or finds the child stored.
  platform::UniqueFd in_fd, out_fd, err_fd;
  {
    std::lock_guard lock(handle->mutex);
    if (handle->cancelled.load()) return ChatResult::failure(kStopped, true);
    agents::CliStartRequest start;
    start.program = line.program;
    start.args = line.args;
    start.env_set = provider_env;
    for (auto name : kChatRemovedEnv) start.env_remove.emplace_back(name);
    start.stdin_pipe = true;
    start.cwd = turn.folder;
    auto started = agents::start_cli(start);
    if (!started.child) {
      return ChatResult::failure(
          "Could not start the CLI. Install and sign in to the selected provider in Agents settings.");
    }
    handle->child.emplace(std::move(*started.child));
    // The pipe ends move out of the child so that each thread owns, and closes, its own.
    in_fd = handle->child->take_stdin();
    out_fd = handle->child->take_stdout();
    err_fd = handle->child->take_stderr();
  }

  // 8. Writer and readers; not joined, each ends with its pipe.
  auto over = std::make_shared<std::atomic<bool>>(false);
  std::promise<std::string> out_promise;
  auto out_future = out_promise.get_future();
  // Joining could block for as long as any process holds the other end of a pipe open.
  std::thread(chat_stdin_writer, turn.prompt, std::move(in_fd)).detach();
  std::thread(chat_stdout_reader, std::move(out_fd), over, std::move(out_promise)).detach();
  std::thread(chat_stderr_reader, std::move(err_fd), over).detach();

  // 9-10. Watch loop.
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  std::optional<platform::ExitStatus> exited;
  if (handle->cancelled.load()) {
    cancel_running_cli(*handle);
    return ChatResult::failure(kStopped, true);
  }
  for (;;) {
    if (over->load() || std::chrono::steady_clock::now() >= deadline) {
      cancel_running_cli(*handle);
      return ChatResult::failure(kLimitText);
    }
    {
      std::lock_guard lock(handle->mutex);
      std::error_code ec;
      auto status = handle->child->poll_exit(ec);
      if (ec) {
        // Only the flag is set here because the lock is held; the kill follows below, once it is
        // released. A child whose state cannot be read is thus reported as stopped.
        handle->cancelled.store(true);
      } else if (status) {
        exited = status;
      }
    }
    if (exited) break;
    if (!handle->cancelled.load()) std::this_thread::sleep_for(limits.poll);
    // Checked after the sleep and before the next poll, so a child killed by a cancel during the
    // sleep counts as stopped, not as a failed exit.
    if (handle->cancelled.load()) {
      cancel_running_cli(*handle);
      return ChatResult::failure(kStopped, true);
    }
  }

  // 11. A failed exit: the output is not examined.
  if (!exited->success()) {
    return ChatResult::failure(
        "The CLI exited before completing the request. Check its login, installation and usage limits in Agents "
        "settings.");
  }
  // 12. Hand-over of the output.
  if (out_future.wait_for(limits.hand_over) != std::future_status::ready) {
    cancel_running_cli(*handle);
    return ChatResult::failure("The CLI response could not be read.");
  }
  std::string bytes = out_future.get();
  // 13. Size.
  if (bytes.size() > kChatStdoutCap || over->load()) {
    return ChatResult::failure("The response exceeded the size limit. Try a smaller question.");
  }
  // 14. Answer.
  auto parsed = parse_chat_response(turn.provider, pty::decode_utf8_lossy(bytes));
  if (parsed.answer) return ChatResult::ok(std::move(*parsed.answer));
  return ChatResult::failure(std::move(parsed.error));
}

}  // namespace quorvelle::chat
