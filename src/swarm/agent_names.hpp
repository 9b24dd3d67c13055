// Names derived from an agent's label: the label rule, the agent id, and the
// prompt file the page writes for the agent into the swarm folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::swarm {

inline constexpr std::size_t kMaxLabelLength = 64;  // Unicode scalar values

// True when `label` is at most 64 characters, each a letter or digit in the
// Unicode sense (Alphabetic, or general category Nd, Nl, No), a space, one of
// # ( ) + , - . _ @, an en dash or an em dash. Invalid UTF-8 is refused.
bool label_is_valid(std::string_view label);

// The label with every space replaced by "_".
std::string label_slug(std::string_view label);

// "<swarm id>--<label slug>".
std::string agent_id_for(std::string_view swarm_id, std::string_view label);

// "prompt-<label slug>-": the start of every prompt file name of the label.
std::string prompt_file_prefix(std::string_view label);

// The names made of `prefix`, one or more ASCII digits (the page's time
// stamp) and ".md", in their given order.
std::vector<std::string> filter_prompt_files(const std::vector<std::string>& names, std::string_view prefix);

// The prompt file for `label` among the names of the swarm folder: the first
// match in ascending byte order, or nothing.
std::optional<std::string> choose_prompt_file(const std::vector<std::string>& names, std::string_view label);

}  // namespace quorvelle::swarm
