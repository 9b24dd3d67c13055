// Finding the agent CLIs: the program name of a catalogue row, the install
// table, the executable lookup and the version parser.
#pragma once

#include "swarm/agent_cli.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::agents {

enum class InstallKind { None, Npm, Guide };

struct AgentCliInstallRecipe {
  std::string_view key;
  InstallKind kind = InstallKind::None;
  std::string_view target;  // the npm package, or the guide's address
};

// The seven recipes in catalogue order.
std::span<const AgentCliInstallRecipe> install_table();

// The recipe whose key equals `key` exactly; kind None when there is none.
AgentCliInstallRecipe find_install_recipe(std::string_view key);

// "npm" or "guide"; empty for None.
std::string_view install_kind_name(InstallKind kind);

// The first word of the row's launch command (words are separated by Unicode
// white space); the key when the command holds no word.
std::string cli_program_name(const swarm::AgentCliDescriptor& cli);

// Splits `text` at Unicode white space and at any byte of `extra`; empty
// pieces are skipped.
std::vector<std::string_view> split_words(std::string_view text, std::string_view extra = {});

// The folders searched after PATH (pty::user_cli_folders): ~/.local/bin,
// npm's global prefix "bin" ($NPM_CONFIG_PREFIX, else the "prefix" of
// ~/.npmrc), and ~/.npm-global/bin. Folders that cannot be named are left out.
std::vector<std::filesystem::path> user_cli_folders();

// The full path of `program`, or nothing. A name with a "/" is tried as it
// is. Otherwise each absolute folder of pty::cli_search_path in order: the
// PATH of the user's interactive shell, then this process's PATH, then
// `user_cli_folders` ("~" at the start stands for the home folder; empty, "."
// and other relative entries are skipped, so the current folder is never
// searched). A candidate is accepted when it is a regular file (links
// followed) that we may execute. The first lookup of the process waits for
// the user's shell (pty::learned_shell_path): call it on the blocking pool.
std::optional<std::filesystem::path> resolve_cli_executable(std::string_view program);

// True when `path` is a regular file (links followed) we may execute.
bool is_executable_file(const std::filesystem::path& path);

// The first version-like word of a CLI's "--version" output ("1.0.30",
// "2.3.4-beta.1"), or nothing.
std::optional<std::string> parse_cli_version(std::string_view text);

}  // namespace quorvelle::agents
