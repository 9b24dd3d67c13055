/*
 * Keeps one constant row per agent CLI and builds a shell command line from a row, an optional
 * model and a prompt. Lookups hand out references and spans into that static table, so callers own
 * nothing and the results stay valid while the program runs. build_agent_command_line refuses only
 * control characters, so a model must go through validate_model_id before it gets there. Both
 * error texts and logs can use debug_quoted to show a value that was refused.
 */
#include "swarm/agent_cli.hpp"

#include "pty/shell.hpp"

#include <fmt/format.h>

namespace quorvelle::swarm {
namespace {

constexpr std::string_view kCodexList[] = {"debug", "models"};
constexpr std::string_view kOpencodeList[] = {"models"};
constexpr std::string_view kCursorList[] = {"--list-models"};

// Values are matched to AgentCliDescriptor's fields by position, so a new field means touching
// each row. Rows without a model list pair the empty span with format 3.
constexpr std::array<AgentCliDescriptor, 7> kTable{{
    {"claude", "claude --dangerously-skip-permissions", "--model", false, std::nullopt, {}, 3},
    {"codex", "codex", "-m", false, std::nullopt, kCodexList, 0},
    {"gemini", "gemini", "-m", false, "-i", {}, 3},
    {"opencode", "opencode", "-m", false, "--prompt", kOpencodeList, 1},
    {"cursor", "cursor-agent", "--model", false, std::nullopt, kCursorList, 2},
    {"droid", "droid", "-m", false, std::nullopt, {}, 3},
    {"copilot", "copilot", "--model", true, "-i", {}, 3},
}};

bool model_char_allowed(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '.': case '_': case ':': case '/': case '@': case '[': case ']': case '-': return true;
    default: return false;
  }
}

}  // namespace

std::span<const AgentCliDescriptor> agent_cli_table() { return kTable; }

const AgentCliDescriptor& find_agent_cli(std::optional<std::string_view> cli_type) {
  if (cli_type) {
    for (const auto& row : kTable) {
      if (row.key == *cli_type) return row;
    }
  }
  return kTable.front();
}

bool is_agent_cli_key(std::string_view cli_type) {
  for (const auto& row : kTable) {
    if (row.key == cli_type) return true;
  }
  return false;
}

std::optional<std::string> validate_model_id(std::string_view model) {
  // The empty test must come first, since front() on an empty view is undefined. A leading '-' is
  // refused because a CLI could read the value as another option. The length counts bytes, and
  // exactly 128 passes.
  bool ok = !model.empty() && model.size() <= kMaxModelIdLength && model.front() != '-';
  for (std::size_t i = 0; ok && i < model.size(); ++i) ok = model_char_allowed(model[i]);
  if (ok) return std::nullopt;
  return fmt::format(
      "Invalid model id {}: use letters, digits and . _ : / @ [ ] - (not starting with -, at most {} characters)",
      debug_quoted(model), kMaxModelIdLength);
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the c < 0x20 test,
    // making all non-ASCII text look like control characters.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::optional<std::string> posix_quote(std::string_view text) {
  if (has_control_character(text)) return std::nullopt;
  return pty::posix_quote(text);
}

std::optional<std::string> build_agent_command_line(const AgentCliDescriptor& cli,
                                                    std::optional<std::string_view> model,
                                                    std::string_view prompt) {
  // With model m1 and prompt hi, the gemini row gives gemini -m 'm1' -i 'hi', and the copilot row
  // gives copilot --model='m1' -i 'hi'. The program text goes in unquoted because it may hold
  // options of its own.
  std::string line(cli.program);
  if (model) {
    auto quoted = posix_quote(*model);
    if (!quoted) return std::nullopt;
    line += ' ';
    line += cli.model_flag;
    line += cli.model_flag_uses_equals ? '=' : ' ';
    line += *quoted;
  }
  auto quoted_prompt = posix_quote(prompt);
  if (!quoted_prompt) return std::nullopt;
  line += ' ';
  if (cli.prompt_flag) {
    line += *cli.prompt_flag;
    line += ' ';
  }
  line += *quoted_prompt;
  return line;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace quorvelle::swarm
