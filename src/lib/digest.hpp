#pragma once

#include <string>
#include <string_view>

namespace quorvelle::lib {

// The SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace quorvelle::lib
