// The seven agent CLIs the workspace knows, how each is started with a
// prompt and a model, and the rules for the values put on their command
// lines. Command lines are typed into a POSIX shell, so every variable value
// is wrapped in single quotes.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvelle::swarm {

struct AgentCliDescriptor {
  std::string_view key;                    // the cliType name
  std::string_view program;                // start of the command line
  std::string_view model_flag;             // option that selects the model
  bool model_flag_uses_equals;             // "--model='M'" instead of "--model 'M'"
  std::optional<std::string_view> prompt_flag;  // absent: the prompt is the last, bare argument
  std::span<const std::string_view> list_models_args;  // empty when the CLI cannot list models
  int list_format;                         // 0 JSON, 1 lines with "/", 2 "id - text", 3 cannot list
};

// The table in its fixed order; the first row (claude) is the fallback.
std::span<const AgentCliDescriptor> agent_cli_table();

// The row whose key equals `cli_type` exactly; the claude row when the text is
// absent, empty or names no row.
const AgentCliDescriptor& find_agent_cli(std::optional<std::string_view> cli_type);

// True when `cli_type` is exactly one of the table's keys.
bool is_agent_cli_key(std::string_view cli_type);

inline constexpr std::size_t kMaxModelIdLength = 128;

// Nothing when `model` is a usable model id, else the refusal message.
std::optional<std::string> validate_model_id(std::string_view model);

// True for a character the terminal's line discipline or the shell would act
// on even inside quotes: C0 controls, DEL and the C1 controls U+0080..U+009F.
bool has_control_character(std::string_view text);

// `text` in POSIX single quotes ("'" becomes "'\''"); nothing when the text
// holds a control character, which no quoting makes safe to type.
std::optional<std::string> posix_quote(std::string_view text);

// The command line for `cli` with an optional model and the prompt, every
// value single-quoted; nothing when a value cannot be quoted.
std::optional<std::string> build_agent_command_line(const AgentCliDescriptor& cli,
                                                    std::optional<std::string_view> model,
                                                    std::string_view prompt);

// A text in debug form: double quotes with backslash escapes for quotes,
// backslashes and control characters ("a\"b", "\n", "\u{1b}").
std::string debug_quoted(std::string_view text);

}  // namespace quorvelle::swarm
