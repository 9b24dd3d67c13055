#include "voice/voice_settings.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace quorvelle::voice {
namespace {

constexpr std::array<std::string_view, 5> kModifiers = {"Alt", "Ctrl", "Shift", "Super", "CommandOrControl"};

bool is_function_key(std::string_view key) {
  if (key.size() < 2 || key.size() > 3 || key[0] != 'F') return false;
  std::string_view digits = key.substr(1);
  if (digits[0] == '0' || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n >= 1 && n <= 24;
}

}  // namespace

std::optional<std::string> voice_shortcut_error(std::string_view shortcut) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    auto plus = shortcut.find('+', start);
    pieces.push_back(shortcut.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (pieces.size() > 5) return std::string("unsupported shortcut");
  if (!is_function_key(pieces.back())) return std::string("shortcut must end in F1 through F24");
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    bool known = std::find(kModifiers.begin(), kModifiers.end(), pieces[i]) != kModifiers.end();
    if (!known || std::find(seen.begin(), seen.end(), pieces[i]) != seen.end()) {
      return std::string("unsupported shortcut modifier");
    }
    seen.push_back(pieces[i]);
  }
  return std::nullopt;
}

}  // namespace quorvelle::voice
