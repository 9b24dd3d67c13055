// The shell that runs a terminal, and how text goes into a shell command line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::pty {

// `text` as one POSIX shell word: inside single quotes, each ' written as '\''.
std::string posix_quote(std::string_view text);

// The first usable of: the SHELL value, the passwd entry's shell, /bin/sh.
// A candidate is usable when it is an absolute path that `is_executable`
// accepts.
std::string choose_login_shell(const std::optional<std::string>& shell_env,
                               const std::optional<std::string>& passwd_shell,
                               const std::function<bool(const std::string&)>& is_executable);

// The user's login shell, by the rule above, read from this process.
std::string user_login_shell();

// The shell for command lines the program builds itself (agents):
// /bin/bash, or /bin/sh where there is no bash.
std::string default_pty_program();

// Whether `command` is the name or path of a shell and nothing else ("bash",
// "/bin/zsh"): a terminal asked to run one runs it as its own shell, not
// inside another.
bool names_a_shell(std::string_view command);

struct ShellLaunch {
  std::string program;
  std::vector<std::string> args;
};

// How a terminal starts: the plain interactive shell, or, with a command,
// the shell running the command and then replacing itself by an interactive
// shell, so the terminal stays usable in the same process. The command is
// passed as the script's first argument and run through `eval`, so a command
// that does not parse ends in an error message, not in the terminal's end.
ShellLaunch shell_launch(const std::string& shell, const std::optional<std::string>& command);

}  // namespace quorvelle::pty
