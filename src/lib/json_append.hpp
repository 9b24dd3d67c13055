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

}  // namespace quorvelle::lib
