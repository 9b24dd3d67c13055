/*
 * Turns an agent's label into the strings that stand for it elsewhere and finds its prompt file by
 * them. The slug feeds both the agent id and the file prefix, so a change to it moves both.
 * Nothing here calls label_is_valid, so callers must check a label themselves.
 */
#include "swarm/agent_names.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace quorvelle::swarm {
namespace {

bool label_char_allowed(UChar32 c) {
  switch (c) {
    case ' ': case '#': case '(': case ')': case '+': case ',': case '-': case '.': case '_': case '@':
    case 0x2013:  // en dash
    case 0x2014:  // em dash
      return true;
    default: break;
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

bool label_is_valid(std::string_view label) {
  const auto* s = reinterpret_cast<const uint8_t*>(label.data());
  auto length = static_cast<int32_t>(label.size());
  int32_t i = 0;
  std::size_t count = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT advances i and gives a negative c for ill-formed bytes, so that test comes first.
    // Code points are counted, not bytes: the 64th passes, the 65th is refused. An empty label
    // passes.
    if (c < 0 || ++count > kMaxLabelLength || !label_char_allowed(c)) return false;
  }
  return true;
}

// Not reversible: "A B" and "A_B" both give "A_B", and so the same agent id.
std::string label_slug(std::string_view label) {
  std::string out(label);
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

std::string agent_id_for(std::string_view swarm_id, std::string_view label) {
  return std::string(swarm_id) + "--" + label_slug(label);
}

std::string prompt_file_prefix(std::string_view label) { return "prompt-" + label_slug(label) + "-"; }

std::vector<std::string> filter_prompt_files(const std::vector<std::string>& names, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::string_view n(name);
    if (!n.starts_with(prefix) || !n.ends_with(".md")) continue;
    // Only a time stamp may stand between the label and ".md": with any other
    // text the label A would take the brief of the label A-B.
    std::string_view stamp = n.substr(prefix.size());
    // "prompt-A-.md" leaves only ".md" and is refused; the test also keeps remove_suffix within
    // the view.
    if (stamp.size() <= 3) continue;
    stamp.remove_suffix(3);
    if (std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) out.push_back(name);
  }
  return out;
}

// Byte order is not numeric order: stamp 10 comes before stamp 9. Among stamps of equal length the
// lowest number wins.
std::optional<std::string> choose_prompt_file(const std::vector<std::string>& names, std::string_view label) {
  auto matches = filter_prompt_files(names, prompt_file_prefix(label));
  if (matches.empty()) return std::nullopt;
  // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
  return *std::min_element(matches.begin(), matches.end());
}

}  // namespace quorvelle::swarm
