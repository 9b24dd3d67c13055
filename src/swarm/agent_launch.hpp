// What an agent is started with: its prompt file, its command line (typed
// into the agent's shell as "exec <line>" and kept out of the shell's
// history, a custom command that is more than a plain program call as the
// script of "exec <shell> -c"), its PATH, and the mail scripts the page
// writes into the swarm's bin folder.
#pragma once

#include "swarm/options.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvelle::swarm {

// Names of the entries of `folder` (invalid UTF-8 replaced by U+FFFD,
// unreadable entries skipped), or "<system error> (<folder>)".
std::variant<std::vector<std::string>, std::string> list_dir_names(const std::filesystem::path& folder);

// "Read the file <path> and follow every instruction in it exactly. ..."
std::string agent_prompt_text(std::string_view prompt_path);

inline constexpr std::string_view kUnsafePromptPathText =
    "The swarm directory path contains characters that cannot be passed to the agent shell safely "
    "(control characters, or % ! \" on Windows)";

// The agent's command line: the custom command unchanged when one is given
// (not blank), else the CLI table's line for cliType and model with the
// prompt naming `prompt_path`. The refusal text for an unsafe prompt path or
// a bad model id.
std::variant<std::string, std::string> agent_command_line(const SpawnAgentOptions& options,
                                                          std::string_view prompt_path);

// Whether the options carry a custom command (one that is not blank).
bool has_custom_command(const SpawnAgentOptions& options);

// The text typed into the agent's `shell`: "exec " + the line + "\r" for a
// built line, which is a plain program call. A custom command may be any
// shell command line (variable assignments, cd, &&, source), which exec
// cannot run: given `script_shell`, the line becomes that shell's script,
// "exec <shell> -c '<line>'" + "\r", so the agent's terminal still ends with
// the command.
//
// Either way the text starts with what keeps it out of every history file.
// An interactive bash adds each line it reads to its history list and writes
// the list to $HISTFILE (~/.bash_history) when it execs the CLI; the user's
// own shells then offer the line (Up, Ctrl+R), and running it turns that
// shell into an agent. For bash, " history -c; " empties the list before the
// exec, whatever the user's rc files set (a readonly or exported HISTFILE,
// histappend, "history -a" at each prompt), and leaves the environment the
// CLI gets as it was; another shell gets " unset HISTFILE; ". The leading
// space keeps the line out of the list altogether where the user's
// HISTCONTROL ignores such lines.
std::string typed_agent_line(std::string_view shell, std::string_view command_line,
                             const std::optional<std::string>& script_shell = std::nullopt);

// Whether a custom command line is a plain program call that can be typed as
// "exec <line>" without a second shell: words of letters, digits and
// _ . / : = @ + , - between blanks (none starting with "=", the first without
// one: not a variable assignment), the first naming an executable file as the
// shell finds it: a name with a slash from `cwd`, any other along `path`
// (relative entries from `cwd`). Such a line means the same to every shell
// and runs the same program either way, one process start sooner; any other
// line, or a program not found (whose shell script ends the terminal with the
// shell's own message), takes the script of the agent's shell.
bool is_plain_program_call(std::string_view command_line, std::string_view path, const std::filesystem::path& cwd);

// Whether `program` names an executable file as the shell finds it: a name
// with a slash from `cwd`, any other along `path` (relative entries from
// `cwd`).
bool program_on_path(std::string_view program, std::string_view path, const std::filesystem::path& cwd);

// The refusal for a built command line whose program (its first word) is not
// on the agent's PATH: "<program> is not installed". Typed as "exec <line>"
// into an interactive shell, a missing program would only make the shell
// print "not found" and carry on, leaving a shell where the agent should be.
std::optional<std::string> missing_agent_program(std::string_view command_line, std::string_view path,
                                                 const std::filesystem::path& cwd);

// PATH for an agent: the swarm's bin folder, then the inherited PATH without
// empty elements (which would put the agent's working folder on PATH).
std::string agent_path_value(const std::filesystem::path& bin, const std::optional<std::string>& inherited);

// The scripts made executable (0755) before an agent starts, when present.
inline constexpr std::string_view kMailScripts[] = {"qv-mail", "qv-mail.cjs", "qv-notify.cjs"};

// Sets mode 0755 on each mail script in <swarm folder>/bin that is a regular
// file (links are left alone). Failures are logged and otherwise ignored.
void make_mail_scripts_executable(const std::filesystem::path& swarm_dir);

}  // namespace quorvelle::swarm
