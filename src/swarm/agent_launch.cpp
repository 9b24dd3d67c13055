/*
 * Works out what an agent is started with: a command line, the script that runs it, a PATH value
 * and executable mail scripts. agent_command_line yields either a line or a refusal text, and
 * agent_shell_script wraps a line for the interactive shell. Before that, missing_agent_program
 * and is_plain_program_call can test the line; both rely on program_on_path, so they agree on what
 * counts as found if given the same PATH and folder. No state is kept between calls, and file
 * checks describe only the moment they run.
 */
#include "swarm/agent_launch.hpp"

#include "lib/log.hpp"
#include "lib/utf8.hpp"
#include "pty/child_env.hpp"
#include "pty/shell.hpp"
#include "swarm/agent_cli.hpp"
#include "swarm/lifecycle.hpp"

#include <fmt/format.h>

#include <unistd.h>

namespace quorvelle::swarm {
namespace fs = std::filesystem;

namespace {

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(first, last - first + 1);
}

}  // namespace

// The iterator leaves out "." and ".." and promises no order, so a caller that needs a stable list
// has to sort it.
std::variant<std::vector<std::string>, std::string> list_dir_names(const fs::path& folder) {
  using Out = std::variant<std::vector<std::string>, std::string>;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Out(std::in_place_index<1>, fmt::format("{} ({})", os_error_text(ec), folder.string()));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(lib::lossy_utf8(it->path().filename().native()));
  }
  return Out(std::in_place_index<0>, std::move(names));
}

std::string agent_prompt_text(std::string_view prompt_path) {
  return fmt::format(
      "Read the file {} and follow every instruction in it exactly. It is your full mission brief \u2014 start "
      "working immediately.",
      prompt_path);
}

// Both alternatives are strings, so only the index tells them apart: 0 is the command line, 1 the
// refusal. Access by type would not compile.
std::variant<std::string, std::string> agent_command_line(const SpawnAgentOptions& options,
                                                          std::string_view prompt_path) {
  using Out = std::variant<std::string, std::string>;
  bool has_model = options.model && !is_blank(*options.model);
  // A custom command returns before the checks below because neither the prompt path nor the model
  // is put on its line.
  if (has_custom_command(options)) {
    if (has_model) {
      lib::log::warn(kLogTarget, "[Swarm] custom agent command given; model Some({}) ignored",
                     debug_quoted(*options.model));
    }
    return Out(std::in_place_index<0>, *options.command);
  }
  if (has_control_character(prompt_path)) return Out(std::in_place_index<1>, std::string(kUnsafePromptPathText));
  if (options.cli_type && !options.cli_type->empty() && !is_agent_cli_key(*options.cli_type)) {
    lib::log::warn(kLogTarget, "[Swarm] unknown agent CLI {}; falling back to claude", debug_quoted(*options.cli_type));
  }
  std::optional<std::string_view> model;
  if (has_model) {
    // Trimming comes before validation because a space is not an allowed model character: " m1 "
    // is accepted and passed on as m1. The view points into options, which outlives its use here.
    model = trim(*options.model);
    if (auto refusal = validate_model_id(*model)) return Out(std::in_place_index<1>, std::move(*refusal));
  }
  const auto& cli = find_agent_cli(options.cli_type ? std::optional<std::string_view>(*options.cli_type) : std::nullopt);
  auto line = build_agent_command_line(cli, model, agent_prompt_text(prompt_path));
  if (!line) return Out(std::in_place_index<1>, std::string(kUnsafePromptPathText));
  return Out(std::in_place_index<0>, std::move(*line));
}

bool has_custom_command(const SpawnAgentOptions& options) { return options.command && !is_blank(*options.command); }

std::string agent_shell_script(std::string_view shell, std::string_view command_line,
                               const std::optional<std::string>& script_shell) {
  // For /bin/bash and the line codex 'hi' the script is \builtin trap - DEBUG; \builtin exec codex
  // 'hi', while /bin/sh gets \exec codex 'hi'. With script_shell /bin/sh, the line cd a && b ends
  // up after exec as /bin/sh -c 'cd a && b', so the inner shell handles the && and exec sees a
  // single program.
  std::string script = fs::path(shell).filename() == "bash" ? "\\builtin trap - DEBUG; \\builtin exec " : "\\exec ";
  if (!script_shell) return script + std::string(command_line);
  return script + *script_shell + " -c " + pty::posix_quote(command_line);
}

namespace {

bool is_plain_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_./:=@+,-").find(c) != std::string_view::npos;
}

bool is_executable_file(const fs::path& file) {
  std::error_code ec;
  // Both tests are needed: access with X_OK also succeeds for a folder that may be searched. Links
  // are followed, so a link to an executable counts.
  return fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

// Scans word by word: claude --x=1 passes the character tests, A=1 claude stops at its first word,
// and a && b stops at the '&'. A blank line leaves program empty, which program_on_path turns into
// false.
bool is_plain_program_call(std::string_view command_line, std::string_view path, const fs::path& cwd) {
  std::string_view program;
  std::string_view rest = command_line;
  while (true) {
    auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \t");
    std::string_view word = rest.substr(0, end);
    for (char c : word) {
      if (!is_plain_word_char(c)) return false;
    }
    // zsh replaces =name with the path of that command, so such a word would not mean the same in
    // every shell.
    if (word.front() == '=') return false;
    if (program.empty()) {
      if (word.find('=') != std::string_view::npos) return false;
      program = word;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return program_on_path(program, path, cwd);
}

bool program_on_path(std::string_view program, std::string_view path, const fs::path& cwd) {
  if (program.empty()) return false;
  for (const auto& candidate : pty::program_candidates(program, path)) {
    // Joining with an absolute candidate yields the candidate itself, so cwd only affects relative
    // ones.
    if (is_executable_file(cwd / candidate)) return true;
  }
  return false;
}

std::optional<std::string> missing_agent_program(std::string_view command_line, std::string_view path,
                                                 const fs::path& cwd) {
  std::string_view line = trim(command_line);
  // Built lines may carry options after the program, so claude --dangerously-skip-permissions is
  // looked up as claude. Without a blank, the whole line is the program.
  std::string_view program = line.substr(0, line.find_first_of(" \t"));
  if (program_on_path(program, path, cwd)) return std::nullopt;
  return fmt::format("{} is not installed", program);
}

std::string agent_path_value(const fs::path& bin, const std::optional<std::string>& inherited) {
  std::string value = bin.string();
  if (!inherited) return value;
  std::string_view rest(*inherited);
  // With bin /s/bin and inherited /a::/b: the result is /s/bin:/a:/b, as the empty middle element
  // is dropped and the loop ends once nothing follows the last colon. bin stays first so its
  // scripts win over others of the same name.
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view element = rest.substr(0, colon);
    if (!element.empty()) {
      value += ':';
      value += element;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return value;
}

void make_mail_scripts_executable(const fs::path& swarm_dir) {
  for (std::string_view name : kMailScripts) {
    fs::path script = swarm_dir / "bin" / name;
    std::error_code ec;
    // symlink_status looks at the link itself, whereas fs::permissions would follow it and change
    // the target's mode. A script that does not exist also fails this test, so it is passed over
    // without a warning.
    if (!fs::is_regular_file(fs::symlink_status(script, ec))) continue;
    fs::permissions(script, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) lib::log::warn(kLogTarget, "[Swarm] could not make {} executable: {}", script.string(), ec.message());
  }
}

}  // namespace quorvelle::swarm
