/*
 * Measures, trims, lower-cases and filters UTF-8 text, and writes UTC times. The scanning
 * functions step through the bytes with decode, which returns at least 1, so their loops end on
 * malformed input too. Characters that are kept are copied as their original bytes, not encoded
 * again.
 */
#include "messaging/text.hpp"

#include <glib.h>

#include <ctime>
#include <memory>

#include <fmt/format.h>

namespace quorvelle::messaging {
namespace {

// Decodes one character at `i` (valid UTF-8 assumed; an invalid lead byte is
// taken alone); returns its length.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
  // A sequence cut off by the end of the text is taken byte by byte, which keeps the loop below
  // from reading past the end.
  if (i + n > s.size()) n = 1;
  if (n == 1) {
    cp = b;
    return 1;
  }
  // The mask keeps the lead byte's payload bits: for E2 82 AC, n is 3, 0x7F >> 3 is 0x0F, and the
  // result is U+20AC.
  cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string format_utc(std::chrono::system_clock::time_point t, bool millis) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Rounds down, also before 1970, so the fraction is never negative: -1 ms gives second -1 and
  // fraction 999.
  auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int frac = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (millis) out += fmt::format(".{:03}", frac);
  out += 'Z';
  return out;
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    char32_t cp = 0;
    i += decode(text, i, cp);
  }
  return n;
}

std::string_view trim_white(std::string_view text) {
  // A begin equal to the size means nothing but white space was seen; end moves past each other
  // character, so inner spaces stay. The result points into the caller's text.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = decode(text, i, cp);
    if (!is_white(cp)) {
      if (begin == text.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  if (begin == text.size()) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::string unicode_lower(std::string_view text) {
  std::unique_ptr<gchar, decltype(&g_free)> lower(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())),
                                                  &g_free);
  return lower ? std::string(lower.get()) : std::string(text);
}

std::string clean_message_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = decode(text, i, cp);
    // Only a CR directly before a LF becomes a line break; a lone CR is dropped below as a control
    // character, so "a\r\nb\rc" gives "a\nbc".
    if (cp == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += '\n';
      i += 2;
      continue;
    }
    if (!is_control(cp) || cp == '\t' || cp == '\n') out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string clean_display_name(std::string_view text) {
  std::string kept;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = decode(text, i, cp);
    if (!is_control(cp)) kept.append(text.substr(i, n));
    i += n;
  }
  std::string_view trimmed = trim_white(kept);
  std::size_t cut = 0, chars = 0;
  while (cut < trimmed.size() && chars < 64) {
    char32_t cp = 0;
    cut += decode(trimmed, cut, cp);
    ++chars;
  }
  // Trimmed again because the cut may fall just after a space: 63 letters, a space and more text
  // give 63 letters.
  return std::string(trim_white(trimmed.substr(0, cut)));
}

std::string rfc3339_millis(std::chrono::system_clock::time_point t) { return format_utc(t, true); }
std::string rfc3339_seconds(std::chrono::system_clock::time_point t) { return format_utc(t, false); }

}  // namespace quorvelle::messaging
