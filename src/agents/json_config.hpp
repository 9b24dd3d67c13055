// JSON configuration files of other programs, edited without disturbing
// them: object members keep the file's order, numbers keep their exact text,
// and the document is written back in the indented form (two spaces, ": "
// after keys, {} and [] when empty).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvelle::agents {

struct JsonMember;

struct JsonNode {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a number's source text, or a string's decoded content
  std::vector<JsonNode> items;

  static JsonNode string(std::string s);
  static JsonNode object();
  static JsonNode boolean_value(bool b);

  bool is_object() const { return kind == Kind::Object; }
  bool is_string() const { return kind == Kind::String; }
  // The member named `key`, or null. The pointer stays valid until the next
  // `set` or `erase` on this node.
  const JsonNode* find(std::string_view key) const;
  JsonNode* find(std::string_view key);
  // Replaces the value of an existing member in place, or appends a member.
  void set(std::string_view key, JsonNode value);
  // Removes the member; true when it was there. The others keep their order.
  bool erase(std::string_view key);
  std::size_t member_count() const { return index_.size(); }
  // Calls `f(key, value)` for each member, in order.
  template <class F>
  void each_member(F&& f) const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  void compact();

  // Members in order. An erased member stays behind as a gap (so the
  // positions in `index_` hold) until gaps make up half of the list.
  std::vector<JsonMember> members_;
  // Key -> position in `members_`, for every member that is not a gap.
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

struct JsonMember {
  std::string key;
  JsonNode value;
  bool gap = false;
};

template <class F>
void JsonNode::each_member(F&& f) const {
  for (const JsonMember& m : members_) {
    if (!m.gap) f(std::string_view(m.key), m.value);
  }
}

// The same keys with equal values, members compared without regard to order.
bool json_equal(const JsonNode& a, const JsonNode& b);

struct JsonParseError {
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based, in characters
  std::string message;
};

// Parses a whole JSON text (valid UTF-8). A member named twice keeps its
// first place and its last value.
std::optional<JsonNode> parse_json_config(std::string_view text, JsonParseError& error);

// The indented form, with no final line break.
std::string render_json_config(const JsonNode& node);

}  // namespace quorvelle::agents
