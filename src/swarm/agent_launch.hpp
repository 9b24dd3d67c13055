// What an agent is started with: its prompt file, its command line (run by
// the agent's interactive shell from its -c script, so it never passes
// through the shell's input or history; a custom command that is more than a
// plain program call as the script of "exec <shell> -c"), its PATH, and the
// mail scripts the page writes into the swarm's bin folder.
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

// The script the agent's interactive `shell` runs (`<shell> -i -c <script>`):
// "exec <line>" for a built line, which is a plain program call, so the CLI
// replaces the shell and the CLI's end is the terminal's end. A custom
// command may be any shell command line (variable assignments, cd, &&,
// source), which exec cannot run: given `script_shell`, the line becomes that
// shell's script, "exec <shell> -c '<line>'".
//
// The interactive shell reads the user's start-up files first (~/.bashrc), so
// the CLI gets their PATH and variables, and then runs the script without
// reading it as input: nothing is added to the history list, no prompt (and
// no PROMPT_COMMAND) comes before it, and the line editor never sees it.
// Typed into the shell instead, the line was the user's next history entry,
// which rc files write out in ways no typed prefix undoes: "history -a" in a
// DEBUG trap runs before the prefix's first command, a `history` function that
// pipes clears a copy of the list in a subshell, and an alias such as
// `history='history 20'` stops the line with "too many arguments", leaving a
// shell that saves it when it ends. Whatever the rc files define, bash's
// `builtin` reaches the real commands and the leading backslash stops alias
// expansion, so a function or alias named exec or trap does not stand in
// the way. bash first clears the DEBUG trap, so a trap that logs
// each command (BASH_COMMAND) sees only that, never the launch line; the
// trap would not reach the CLI anyway. /bin/sh has no `builtin` and finds
// its special builtins before any function: "\exec <line>".
std::string agent_shell_script(std::string_view shell, std::string_view command_line,
                               const std::optional<std::string>& script_shell = std::nullopt);

// Whether a custom command line is a plain program call that can be run as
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
// on the agent's PATH: "<program> is not installed". Refused before the
// shell starts, so the user gets that reason instead of a terminal that
// prints the shell's "not found" and ends.
std::optional<std::string> missing_agent_program(std::string_view command_line, std::string_view path,
                                                 const std::filesystem::path& cwd);

// PATH for an agent: the swarm's bin folder, then `inherited` (where CLIs are
// looked for, pty::cli_search_path) without empty elements (which would put
// the agent's working folder on PATH).
std::string agent_path_value(const std::filesystem::path& bin, const std::optional<std::string>& inherited);

// The scripts made executable (0755) before an agent starts, when present.
inline constexpr std::string_view kMailScripts[] = {"qv-mail", "qv-mail.cjs", "qv-notify.cjs"};

// Sets mode 0755 on each mail script in <swarm folder>/bin that is a regular
// file (links are left alone). Failures are logged and otherwise ignored.
void make_mail_scripts_executable(const std::filesystem::path& swarm_dir);

}  // namespace quorvelle::swarm
