// What a new terminal runs, with which extra variables, and in which folder.
#pragma once

#include "terminal/neighbours.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::terminal {

struct LaunchSpec {
  std::optional<std::string> command;  // run by the shell before it turns interactive; none: a plain shell
  EnvMap env;                          // set for the child; an empty value sets the variable to ""
};

// Maps the account pseudo-commands ("quorvelle-subscription:<action>",
// "quorvelle-profile:<vendor>:<profile>:<action>") to the agent CLIs' own
// commands and environment, and adds the default profiles' variables to every
// other command. Errors: "Unknown subscription account action", "Cannot
// locate app settings", "Invalid profile action", "Unknown profile action",
// and the agent library's own texts.
lib::Result<LaunchSpec> terminal_launch_env(lib::AppContext& app, AgentTooling& tooling,
                                        const std::optional<std::string>& command);

// `path` made absolute (against the current folder) with "." and ".."
// removed lexically; ".." never climbs above "/". No file-system access.
std::filesystem::path absolute_normalized_path(std::string_view path);

// The requested folder when it is a plain local path to an existing folder
// (links followed); otherwise, and when nothing was requested, the process's
// current folder ("." when that cannot be read). Never fails.
std::filesystem::path resolve_terminal_cwd(const std::optional<std::string>& requested);

// "<Name> is not installed" when `command` is exactly one of the shells the
// page offers by name (bash, zsh, fish) and no executable of that name is on
// `path_value` (a PATH value); otherwise nothing. Without this check the
// login shell would start and only print "command not found".
std::optional<std::string> missing_shell(std::string_view command, std::string_view path_value);

// One of the shells the page offers by name, and whether `path_value` holds it.
struct NamedShell {
  std::string command;  // "bash", "zsh", "fish"
  bool installed = false;
};

// Every shell the page offers by name, in the page's order, each with whether
// missing_shell would let it start on `path_value`.
std::vector<NamedShell> named_shells(std::string_view path_value);

// `text` without white space at both ends.
std::string_view trim_blank(std::string_view text);

}  // namespace quorvelle::terminal
