// UTF-8 helpers of the agents folder: encoding and decoding, Unicode white
// space (the White_Space property), trimming and splitting at it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::agents {

// Appends the UTF-8 form of the code point `c` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// The code points of `text`; an invalid byte gives U+FFFD.
std::u32string decode_utf8(std::string_view text);

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t c);

// `text` without Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

// Splits once at the first Unicode white-space character: the part before it
// and the part after it (which keeps any further white space); the second
// part is empty when there is no white space.
std::pair<std::string_view, std::string_view> split_first_space(std::string_view text);

// The non-empty pieces of `text` between Unicode white space.
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace quorvelle::agents
