// UTF-8 as the Unicode standard defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF. A NUL character is text like any other.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvelle::lib {

// One step of decoding at `at` (< bytes.size()): the length of the
// well-formed sequence that starts there, or, when it is not one, the length
// of its maximal invalid subpart (at least one byte), which a lossy decoder
// replaces with one U+FFFD.
struct Utf8Step {
  std::size_t length = 1;
  bool valid = false;
};
Utf8Step utf8_step(std::string_view bytes, std::size_t at);

bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quorvelle::lib
