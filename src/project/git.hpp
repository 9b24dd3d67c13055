// Runs `git` for the project folder tools: argument vector only (no shell),
// standard input from /dev/null, no terminal prompts, repository hooks and
// the file-system monitor switched off, both outputs read together, and a
// deadline after which the whole process group is killed.
//
// Blocking: call it on the blocking pool, never on the window thread or an
// asynchronous runtime thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvelle::project {

// How long one `git` run may take before its process group is killed.
inline constexpr std::chrono::seconds kGitDeadline{60};

// The arguments every run starts with, before the caller's own.
inline const std::vector<std::string>& git_fixed_arguments() {
  static const std::vector<std::string> args = {"-c", "core.hooksPath=", "-c", "core.fsmonitor=false"};
  return args;
}

struct GitRun {
  enum class Status {
    Ok,           // exit code 0; `output` holds the standard output
    Unavailable,  // git could not be started, or waiting for it failed
    Failed,       // git exited with another code or was ended by a signal
    TimedOut,     // the deadline passed; the process group was killed
  };
  Status status = Status::Unavailable;
  std::string output;  // standard output as UTF-8 (invalid bytes become U+FFFD)
  int exit_code = -1;  // meaningful for Ok and Failed
};

// Starts `git` (found through PATH) in `folder` with the fixed arguments and
// then `args`. Returns once git has exited and both outputs are closed, or at
// the deadline.
GitRun run_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
               std::chrono::milliseconds deadline = kGitDeadline);

}  // namespace quorvelle::project
