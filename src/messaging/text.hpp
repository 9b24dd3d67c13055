// Text helpers of the messaging tools: Unicode white space and lower-casing,
// control-character cleaning, and the RFC 3339 times they write.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvelle::messaging {

// Unicode scalar values in valid UTF-8 (an invalid byte counts as one).
std::size_t char_count(std::string_view text);

// Without Unicode white space at both ends.
std::string_view trim_white(std::string_view text);

// Full Unicode lower-casing.
std::string unicode_lower(std::string_view text);

// Every CR LF made a LF, then every character below U+0020 other than TAB and
// LF removed, and every character from U+007F to U+009F.
std::string clean_message_text(std::string_view text);

// Characters below U+0020 and from U+007F to U+009F removed, white space
// trimmed, the first 64 characters kept, trailing white space trimmed again.
std::string clean_display_name(std::string_view text);

// 2026-01-05T09:30:12.345Z
std::string rfc3339_millis(std::chrono::system_clock::time_point t);
// 2026-01-05T09:30:12Z
std::string rfc3339_seconds(std::chrono::system_clock::time_point t);

}  // namespace quorvelle::messaging
