#include "brisquel/text.hpp"
#include "lib/utf8.hpp"

#include <algorithm>
#include <vector>

namespace quorvelle::brisquel {
namespace {

// Decodes one scalar value of valid UTF-8 at `i` and advances `i`.
char32_t next(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i = std::min(i + static_cast<std::size_t>(len), s.size());  // a cut sequence never reads past the end
  return c;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0, end = text.size();
  while (start < end) {
    std::size_t i = start;
    if (!is_unicode_space(next(text, i))) break;
    start = i;
  }
  // Walk forward and remember where the last non-space character ends.
  std::size_t last_end = start;
  for (std::size_t i = start; i < end;) {
    char32_t c = next(text, i);
    if (!is_unicode_space(c)) last_end = i;
  }
  return text.substr(start, last_end - start);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char b : text)
    if ((b & 0xC0) != 0x80) ++n;
  return n;
}

std::string clip_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == n) return std::string(text.substr(0, i)) + "\u2026";
    ++count;
  }
  return std::string(text);
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    char32_t c = next(text, i);
    if (is_unicode_space(c)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(at, i - at));
  }
  return out;
}

std::string_view trim_end_unicode(std::string_view text) {
  std::size_t last_end = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next(text, i);
    if (!is_unicode_space(c)) last_end = i;
  }
  return text.substr(0, last_end);
}

std::string strip_terminal_controls(std::string_view text) {
  constexpr char32_t kEsc = 0x1B, kBel = 0x07, kCr = 0x0D, kLf = 0x0A, kTab = 0x09;
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  // The character at `i`, without moving past it.
  auto peek = [&] {
    std::size_t j = i;
    return next(text, j);
  };
  while (i < n) {
    const std::size_t at = i;
    const char32_t c = next(text, i);
    if (c == kEsc) {
      if (i >= n) break;  // a lone ESC at the very end
      const char32_t kind = next(text, i);
      if (kind == U'[') {
        // CSI: everything up to and including the final byte.
        while (i < n) {
          const char32_t e = next(text, i);
          if (e >= 0x40 && e <= 0x7E) break;
        }
      } else if (kind == U']') {
        // OSC: up to and including BEL or ESC backslash. An ESC followed by
        // anything else is dropped and the next character looked at again.
        while (i < n) {
          const char32_t e = next(text, i);
          if (e == kBel) break;
          if (e == kEsc && i < n && peek() == U'\\') {
            next(text, i);
            break;
          }
        }
      }
      // Any other character after ESC is dropped with it.
      continue;
    }
    if (c == kCr) {
      if (i < n && peek() == kLf) continue;  // CR LF: the line feed is handled next
      // A bare CR rewrites the current line: cut back to the last line feed.
      const auto lf = out.rfind('\n');
      out.resize(lf == std::string::npos ? 0 : lf + 1);
      continue;
    }
    if (c == kTab || c == kLf || !is_control(c)) out.append(text.substr(at, i - at));
  }
  return out;
}

std::string terminal_tail(std::string_view output) {
  const std::string clean = strip_terminal_controls(output);
  std::vector<std::string_view> lines;
  std::string_view rest = clean;
  for (;;) {
    const auto lf = rest.find('\n');
    std::string_view line = trim_end_unicode(rest.substr(0, lf));
    if (!line.empty()) lines.push_back(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  const std::size_t first = lines.size() > kTerminalTailLines ? lines.size() - kTerminalTailLines : 0;
  std::string joined;
  for (std::size_t k = first; k < lines.size(); ++k) {
    if (k > first) joined.push_back('\n');
    joined.append(lines[k]);
  }
  const std::size_t chars = char_count(joined);
  if (chars <= kTerminalTailChars) return joined;
  // Keep the last 6000 characters: skip the first (chars - 6000).
  std::size_t skip = chars - kTerminalTailChars;
  std::size_t pos = 0;
  while (skip > 0) {
    next(joined, pos);
    --skip;
  }
  return joined.substr(pos);
}

}  // namespace quorvelle::brisquel
