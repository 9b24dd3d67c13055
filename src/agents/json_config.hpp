// JSON configuration files of other programs, edited without disturbing
// them: object members keep the file's order, numbers keep their exact text,
// and the document is written back in the indented form (two spaces, ": "
// after keys, {} and [] when empty).
//
// Such files can be large (a CLI keeps its whole history in one), while an
// edit touches a few members near the top. So a parsed document keeps its
// text, checked whole, and an object or array is only read into members or
// items when something looks inside it; one nobody looked into is written
// back straight from its text. Memory stays close to the text's size.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvelle::agents {

struct JsonMember;
struct JsonSource;

// A value. Objects and arrays that came from parsed text are read from it on
// the first look inside (a const look included), so a node is not safe to
// read from two threads at once.
struct JsonNode {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a number's source text, or a string's decoded content

  static JsonNode string(std::string s);
  static JsonNode object();
  static JsonNode array();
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
  std::size_t member_count() const;
  // Calls `f(key, value)` for each member, in order.
  template <class F>
  void each_member(F&& f) const;
  // An array's items.
  const std::vector<JsonNode>& items() const;
  void push_item(JsonNode item);

  // True while this object or array is still only its text.
  bool unread() const { return source_ != nullptr; }

 private:
  friend struct JsonReader;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  void read() const {
    if (source_) read_from_text();
  }
  void read_from_text() const;
  void put(std::string_view key, JsonNode value) const;
  void compact();

  // Members and items are filled in by the first look inside (see read()),
  // hence mutable.
  mutable std::vector<JsonNode> items_;
  // Members in order. An erased member stays behind as a gap (so the
  // positions in `index_` hold) until gaps make up half of the list.
  mutable std::vector<JsonMember> members_;
  // Key -> position in `members_`, for every member that is not a gap.
  mutable std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
  // An object or array not read yet: its text is source_->text[begin_, end_).
  mutable std::shared_ptr<const JsonSource> source_;
  mutable std::size_t begin_ = 0;
  mutable std::size_t end_ = 0;
};

struct JsonMember {
  std::string key;
  JsonNode value;
  bool gap = false;
};

template <class F>
void JsonNode::each_member(F&& f) const {
  read();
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
// The same, keeping `text` itself rather than a copy.
std::optional<JsonNode> parse_json_config(std::string&& text, JsonParseError& error);

// The indented form, with no final line break.
std::string render_json_config(const JsonNode& node);
// Appends the indented form to `out`.
void render_json_config_into(std::string& out, const JsonNode& node);

}  // namespace quorvelle::agents
