/*
 * Encodes code points as UTF-8 and reads them back, and trims or splits UTF-8 text at white space.
 * The readers walk forward with next_char and advance by the length it returns, so a multi-byte
 * white-space character is matched and skipped whole. Trimming and splitting copy no text: their
 * views point into the caller's buffer, which must outlive them.
 */
#include "agents/unicode_text.hpp"

namespace quorvelle::agents {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC shows the three-byte split: the top four bits give E2, the middle six 82, the low six
    // AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// The code point at `i` and its length in bytes (U+FFFD and 1 for an invalid sequence).
std::pair<char32_t, std::size_t> next_char(std::string_view s, std::size_t i) {
  // Reads s[i] unchecked, so callers must keep i below s.size().
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
  // A sequence cut off by the end of the text stops here, before the loop below could read past
  // it.
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  // Keeps the lead byte's payload bits: for length 3 the mask is 0x0F, so E2 gives 2, and the
  // bytes 82 AC then make it 0x20AC.
  char32_t c = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    auto n = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh and an
    // ASCII character there survives.
    if ((n & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (n & 0x3F);
  }
  // Without this, E0 80 A0 would decode to U+0020 and count as a space. Two-byte forms need no
  // test, since leads C0 and C1 were refused above.
  bool overlong = (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0xFFFD, 1};
  return {c, len};
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // The step is never 0, even for invalid input, so the loop ends.
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = next_char(text, i);
    out.push_back(c);
    i += n;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto [c, n] = next_char(text, start);
    if (!is_unicode_space(c)) break;
    start += n;
  }
  std::size_t end = start;
  // Moves end only past characters that are not white space, so inner gaps stay: " a b " gives
  // start 1 and end 4, hence "a b". Text of white space alone leaves end equal to start, an empty
  // view.
  for (std::size_t i = start; i < text.size();) {
    auto [c, n] = next_char(text, i);
    i += n;
    if (!is_unicode_space(c)) end = i;
  }
  return text.substr(start, end - start);
}

std::pair<std::string_view, std::string_view> split_first_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = next_char(text, i);
    // Skips the separator by its byte length, 3 for U+3000. Leading white space gives an empty
    // first part.
    if (is_unicode_space(c)) return {text.substr(0, i), text.substr(i + n)};
    i += n;
  }
  return {text, {}};
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = next_char(text, i);
    if (is_unicode_space(c)) {
      // Skips the empty piece between adjacent separators: in "a  b" the second space is found at
      // i = 2 with start already 2.
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  // The last piece has no separator after it to push it.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace quorvelle::agents
