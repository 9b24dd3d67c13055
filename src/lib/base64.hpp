// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::lib {

std::string base64_encode(std::string_view bytes);

// Canonical base64 only: padded to a multiple of four, nothing but the
// alphabet and the final padding, unused low bits zero. Nothing otherwise.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quorvelle::lib
