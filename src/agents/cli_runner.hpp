// Runs a command-line program once, without a terminal, and reads its
// answer: the one-shot runner used for agent CLI versions and model lists,
// npm queries and installs, and plugin steps.
//
// The child gets no shell: the program is looked up with
// `resolve_cli_executable` and started with an argument vector, PATH set to
// where it was looked for (pty::cli_search_path), standard input from
// /dev/null, in a session and process group of its own, in a private working
// folder. Both output pipes are read concurrently on two plain threads. At the
// deadline the whole tree is killed.
//
// Every call blocks its caller: run it on the blocking pool or a thread of
// its own, never on an asynchronous task.
#pragma once

#include "platform/process_tree.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::agents {

inline constexpr std::size_t kCliStdoutCap = 4194304;  // bytes of standard output ever read
inline constexpr std::size_t kCliStderrTail = 4096;    // bytes of standard error kept (the last ones)

struct CliRunRequest {
  std::string program;                      // a name looked up on PATH and the user folders
  std::vector<std::string> args;
  std::uint64_t limit_seconds = 10;
  std::map<std::string, std::string> env;   // set on top of the inherited environment
};

// The standard output of a run that exited with code 0, or the error text.
struct CliRunOutcome {
  std::optional<std::string> output;
  std::string error;
  bool ok() const { return output.has_value(); }
  static CliRunOutcome success(std::string text) { return {std::move(text), {}}; }
  static CliRunOutcome failure(std::string text) { return {std::nullopt, std::move(text)}; }
};

std::optional<std::filesystem::path> cli_private_dir();

// Runs the request to its end (see the file comment). Failure texts, the
// program first: "<p> is not installed or not on PATH", "Could not start <p>:
// <reason>", "<p> did not answer within <n> s", "<p> exited but kept its
// output open", "<p> exited with <status>[: <last stderr line>]", "<p>:
// <reason>" when the exit status cannot be read, "Could not determine a
// private directory for the CLI listing", "<reason> (<folder>)".
CliRunOutcome run_cli_once(const CliRunRequest& request);
CliRunOutcome run_cli_once_plain(std::string program, std::vector<std::string> args, std::uint64_t limit_seconds);

// "exit code: 2", "exit code: 0x80000001" (bit 31 set), "signal: 9".
std::string exit_status_text(const platform::ExitStatus& status);

// The message for a run that ended with `status`: the program, " exited
// with ", the status and, when the standard-error tail holds a non-blank
// line, ": " and the last such line trimmed. For npm, whose last line is
// always where its log went, the first of its error lines that says more
// ("npm error code ENOTFOUND") is shown instead, when there is one.
std::string cli_run_error_text(std::string_view program, const platform::ExitStatus& status,
                               std::string_view stderr_tail);

// Starting a CLI for callers that drive it themselves (the chat runner):
// the same lookup, folder, session and pipes as `run_cli_once`, with
// variables removed from the environment and an optional stdin pipe.
struct CliStartRequest {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env_set;
  std::vector<std::string> env_remove;
  bool stdin_pipe = false;
  std::filesystem::path cwd;  // empty: the private folder of `run_cli_once`
};
struct CliStartOutcome {
  std::optional<platform::ChildProcess> child;
  std::string error;  // the runner's texts for a missing program, folder or start failure
};
CliStartOutcome start_cli(const CliStartRequest& request);

// Ends `child` and everything it started: its process group, then what is
// left of its session; then waits for it. Every failure is ignored.
void kill_process_tree(platform::ChildProcess& child);

}  // namespace quorvelle::agents
