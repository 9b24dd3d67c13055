/*
 * Splits version text into numbers and identifiers and ranks two parsed versions. Parsing peels
 * the text from the right, build part first, then pre-release, then the three numbers, and gives
 * nothing at the first piece that breaks the grammar. Comparison relies on that strictness, so its
 * arguments should come from the parser.
 */
#include "update/version.hpp"

#include <charconv>

namespace quorvelle::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

// A numeric identifier: digits without a leading zero, fitting 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Dot-separated identifiers, none empty, each of [0-9A-Za-z-].
std::optional<std::vector<std::string>> identifiers(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // Also catches a trailing dot: "rc." yields "rc", then an empty rest, so the whole text is
    // refused.
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!is_identifier_char(c)) return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part goes first because it may hold hyphens: in "1.2.3+a-b" the "-" must not start a
  // pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1));
    if (!build) return std::nullopt;
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1));
    if (!pre) return std::nullopt;
    for (const auto& id : *pre) {
      // Numbers past 64 bits fail here too, which is what lets compare_semver dereference number()
      // unchecked.
      if (all_digits(id) && !number(id)) return std::nullopt;  // a numeric identifier with a leading zero
    }
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = i < 2 ? text.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release ranks above each of its pre-releases.
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
  }
  std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    bool xn = all_digits(x), yn = all_digits(y);
    // Compared by value, rc.2 ranks below rc.10; as text it would rank above.
    if (xn && yn) {
      if (int c = cmp(*number(x), *number(y))) return c;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: "rc" comes before "rc.1".
  return cmp(a.pre_release.size(), b.pre_release.size());
}

}  // namespace quorvelle::update
