// Compact JSON text appended to a buffer the caller owns, for texts built of
// several parts (events): no temporary string per part.
#pragma once

#include "lib/json.hpp"

#include <string>
#include <string_view>

namespace quorvelle::lib {

// The compact text of `value` (as write_json writes it), appended to `out`.
void append_json(std::string& out, const json::value& value);

// The JSON string of `text`, appended to `out`.
void append_json_string(std::string& out, std::string_view text);

// The text of `value` in `style` as a JSON string: the same bytes as
// append_json_string(out, write_json(value, style)), without that text ever
// being held on its own.
void append_json_text_literal(std::string& out, const json::value& value, JsonStyle style);

// Sizes in bytes, counted without writing anything: of append_json_string's
// text for `text`, and of append_json_text_literal's for `value`.
std::size_t json_string_size(std::string_view text);
std::size_t json_text_literal_size(const json::value& value, JsonStyle style);

}  // namespace quorvelle::lib
