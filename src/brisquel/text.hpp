// Unicode-aware text helpers of the judgement client: white space by the
// Unicode White_Space property, lengths in scalar values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvelle::brisquel {

/// True for a character with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

/// True for U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c);

/// `text` without Unicode white space at either end (valid UTF-8 assumed).
std::string_view trim_unicode(std::string_view text);

/// Number of Unicode scalar values of valid UTF-8 `text`.
std::size_t char_count(std::string_view text);

/// The first `n` scalar values of valid UTF-8 `text` followed by "…" when it
/// has more than `n`, else `text` unchanged.
std::string clip_chars(std::string_view text, std::size_t n);

/// Every run of Unicode white space as one blank, trimmed at both ends.
std::string collapse_whitespace(std::string_view text);

/// `text` without Unicode white space at its end (valid UTF-8 assumed).
std::string_view trim_end_unicode(std::string_view text);

/// Terminal output as plain text: CSI and OSC sequences and other escapes
/// removed, a carriage return not followed by a line feed cutting the result
/// back to its last line feed, and every control character but tab and line
/// feed dropped. One pass over valid UTF-8 `text`; never longer than it.
std::string strip_terminal_controls(std::string_view text);

inline constexpr std::size_t kTerminalTailLines = 60;
inline constexpr std::size_t kTerminalTailChars = 6000;

/// The last 60 non-blank lines of the cleaned output (trailing white space
/// removed, joined by line feeds), then at most its last 6000 characters.
std::string terminal_tail(std::string_view output);

}  // namespace quorvelle::brisquel
