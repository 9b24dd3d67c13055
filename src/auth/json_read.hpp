// Strict reading of the services' JSON answers: one value and nothing but
// white space after it; a record may come as an object (unknown keys
// ignored, a key given twice refused) or as an array of its values in order.
#pragma once

#include "lib/json.hpp"

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvelle::auth {

namespace json = lib::json;

/// Parses `text` as one JSON value. Refused: not JSON, trailing characters,
/// or a key given twice in the outer object or in its nested record (the
/// member named `nested_key`, or in the array form the element at
/// `nested_index`).
std::optional<json::value> parse_record_text(std::string_view text, std::string_view nested_key = {},
                                             std::size_t nested_index = static_cast<std::size_t>(-1));

/// The fields of a record, in the order of `names`: each a pointer to its
/// value, or null when the object lacks it. An array must hold exactly one
/// value per name. Anything else: nothing.
std::optional<std::vector<const json::value*>> record_fields(const json::value& v,
                                                             std::initializer_list<std::string_view> names);

/// A string field; absent or of another type: nothing.
const json::string* string_field(const json::value* v);

/// An optional field: absent or null.
inline bool absent_or_null(const json::value* v) { return v == nullptr || v->is_null(); }

}  // namespace quorvelle::auth
