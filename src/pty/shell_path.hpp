// Where agent CLIs are looked for, and the PATH they start with.
//
// A program started from a desktop launcher has the PATH of the desktop
// session, not the one the user's shell start-up files build (a version
// manager such as nvm puts its folder on PATH in ~/.bashrc). The agents' own
// shell reads those files, so a CLI found only there starts in a terminal
// while a lookup on this process's PATH misses it. The program therefore asks
// the user's interactive shell for its PATH: once, with no terminal (standard
// input from /dev/null, a session of its own), within a bound, and takes it,
// merged with its own PATH, for every lookup of a CLI and every CLI it starts.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::pty {

// How long the user's shell may take to print its PATH.
inline constexpr std::chrono::seconds kShellPathLimit{5};

// For tests: another limit for this process's askings (learned_shell_path,
// relearn_shell_path) from the next one on; kShellPathLimit until then.
void set_shell_path_limit(std::chrono::milliseconds limit);

// The -c script by which `shell` prints its PATH in one command, between
// `begin` and `end`. Each marker is given to the shell in two halves, so that
// a trace of the command (set -x, a DEBUG trap printing it) never holds a
// marker whole.
std::string shell_path_script(std::string_view shell, std::string_view begin, std::string_view end);

// The text between the first `begin` in `output` and the first `end` after
// it; nothing without both.
std::optional<std::string_view> marked_text(std::string_view output, std::string_view begin, std::string_view end);

struct ShellPathAnswer {
  std::optional<std::string> path;  // the PATH the shell printed
  std::string failure;              // why there is none
  bool no_answer = false;           // none because the limit passed first
};

// Runs `<shell> -i -c <script>` once, so that its interactive start-up files
// (~/.bashrc, ~/.zshrc, config.fish) are read, with standard input from
// /dev/null, no terminal, in a session of its own, from the home folder, and
// reads the PATH it prints between markers made for this run; what the start-up
// files print around it is ignored. The shell runs under a reaper of its own
// (platform::ContainedRun): the shell and every process it or its start-up
// files started, whether it stayed in the session, left it or forked twice,
// are ended as soon as the PATH has come, or when `limit` has passed. A PATH
// that is empty or holds a line break or a NUL is not taken. Blocks for at
// most about `limit`.
ShellPathAnswer ask_shell_path(const std::string& shell, std::chrono::milliseconds limit);

// The PATH of the user's interactive shell (`user_login_shell`): asked once
// for this process's shell, home folder and PATH, and again only when one of
// them changes or `relearn_shell_path` is called. A caller that comes while
// the shell is being asked waits for that answer. Nothing when the shell gave
// none. Blocks (the first time, up to kShellPathLimit): call it on the
// blocking pool.
std::optional<std::string> learned_shell_path();

struct LearnedShellPath {
  std::optional<std::string> path;
  // No PATH, because the shell did not answer within kShellPathLimit (and had
  // given none before for the same shell, home folder and PATH).
  bool shell_did_not_answer = false;
};

// Asks the user's shell again, or joins an asking under way, and returns the
// answer. When the shell gives none this time, the PATH it gave before for
// the same shell, home folder and PATH stays.
LearnedShellPath relearn_shell_path();

// Folders where CLIs are often installed without being on PATH:
// ~/.local/bin, npm's global prefix "bin" ($NPM_CONFIG_PREFIX, else the
// "prefix" of ~/.npmrc), ~/.npm-global/bin. Folders that cannot be named are
// left out.
std::vector<std::filesystem::path> user_cli_folders();

// `learned`'s elements, then those of `own` it lacks, then the `extra`
// folders neither has, ":"-joined; empty elements left out. Nothing when no
// element is left.
std::optional<std::string> merge_search_paths(const std::optional<std::string>& learned,
                                              const std::optional<std::string>& own,
                                              const std::vector<std::filesystem::path>& extra);

// The PATH agent CLIs are looked for on and started with:
// merge_search_paths(learned_shell_path(), this process's PATH,
// user_cli_folders()). Blocks as learned_shell_path does.
std::optional<std::string> cli_search_path();

}  // namespace quorvelle::pty
