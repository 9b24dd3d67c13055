// Reply shapes and texts shared by the local-data tests.
#pragma once

#include "lib/json.hpp"

#include <string>
#include <string_view>

namespace quorvelle::localdata::test {

inline lib::json::value ok() { return lib::json::object{{"success", true}}; }
inline lib::json::value fail(std::string_view e) { return lib::json::object{{"success", false}, {"error", e}}; }

inline std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// A character outside the Basic Multilingual Plane: two UTF-16 units.
inline const std::string kAstral = "\xF0\x9F\x94\x91";

}  // namespace quorvelle::localdata::test
