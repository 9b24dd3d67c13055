#include "pty/shell.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace quorvelle::pty {

std::string posix_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string choose_login_shell(const std::optional<std::string>& shell_env,
                               const std::optional<std::string>& passwd_shell,
                               const std::function<bool(const std::string&)>& is_executable) {
  for (const auto* c : {&shell_env, &passwd_shell}) {
    if (*c && !(*c)->empty() && (**c)[0] == '/' && is_executable(**c)) return **c;
  }
  return "/bin/sh";
}

std::string user_login_shell() {
  std::optional<std::string> env;
  if (const char* s = std::getenv("SHELL")) env = s;
  std::optional<std::string> pw_shell;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_shell) {
    pw_shell = result->pw_shell;
  }
  return choose_login_shell(env, pw_shell, [](const std::string& p) { return access(p.c_str(), X_OK) == 0; });
}

std::string default_pty_program() { return access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh"; }

bool names_a_shell(std::string_view command) {
  static constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh", "fish", "ksh", "mksh", "tcsh", "csh"};
  if (command.empty() || command.back() == '/') return false;
  for (char c : command) {
    // One word of plain path characters: anything else is a command line.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
                 c == '_' || c == '-' || c == '+';
    if (!plain) return false;
  }
  auto slash = command.rfind('/');
  std::string_view name = slash == std::string_view::npos ? command : command.substr(slash + 1);
  for (auto shell : kShells) {
    if (name == shell) return true;
  }
  return false;
}

ShellLaunch shell_launch(const std::string& shell, const std::optional<std::string>& command) {
  if (!command) return {shell, {}};
  std::string exec_line = "exec " + posix_quote(shell);
  // fish has neither "$1" nor the POSIX argument rules: the command is part
  // of its script.
  if (std::filesystem::path(shell).filename() == "fish") return {shell, {"-i", "-c", *command + "\n" + exec_line}};
  // The command travels as an argument and is parsed by `eval` on its own,
  // so a syntax error in it ("echo 'unterminated", "echo x \") is reported
  // inside the shell and the interactive shell still follows.
  return {shell, {"-i", "-c", "eval \"$1\"\n" + exec_line, shell, *command}};
}

}  // namespace quorvelle::pty
