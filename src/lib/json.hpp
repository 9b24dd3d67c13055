// JSON text as the program writes it: compact for replies and events, and the
// indented form (two spaces, line feeds, no final line feed) for files.
#pragma once

#include <boost/json.hpp>

#include <string>
#include <string_view>

namespace quorvelle::lib {

namespace json = boost::json;

enum class JsonStyle { Compact, Indented };

// Writes `value`. Doubles use the shortest text that reads back to the same
// number, with ".0" added to whole numbers ("1.0", "1e20"); non-finite
// doubles are written as null. Strings escape only '"', '\\' and control
// characters.
std::string write_json(const json::value& value, JsonStyle style = JsonStyle::Compact);

// Parses `text`; returns a null value and sets `ok` false when it is not JSON.
json::value parse_json(std::string_view text, bool& ok);

// True when some object in `text` names the same key twice. Text that is
// not JSON gives false (parse_json refuses it).
bool has_duplicate_keys(std::string_view text);

// Number of UTF-16 code units of UTF-8 `text` (a character outside the Basic
// Multilingual Plane counts two). Invalid bytes count one each.
std::size_t utf16_length(std::string_view text);

}  // namespace quorvelle::lib
