/*
 * Reads a JSON record in two passes and then hands out its fields. The first pass feeds the text
 * to a streaming parser whose handler, DuplicateWatch, builds no value and only looks for repeated
 * keys; the second builds the value. Two passes are needed because a finished JSON object holds
 * each key once and no longer shows a repeat. record_fields and string_field then give pointers
 * into that value, so it must outlive them.
 */
#include "auth/json_read.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <set>
#include <string>

namespace quorvelle::auth {
namespace {

// Watches the parse for a key given twice in the outer record or its nested one.
struct DuplicateWatch {
  // The streaming parser requires these limits of its handler; the largest size_t in effect means
  // no limit.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // One open object or array. `keys` is filled only for watched objects, while last_key is kept
  // for every object so that value_starts can tell which member a value belongs to.
  struct Frame {
    bool object = false;
    bool watched = false;
    std::set<std::string> keys;
    std::string last_key;
    std::size_t index = 0;  // elements seen so far (arrays)
  };

  std::string_view nested_key;
  std::size_t nested_index = 0;
  std::vector<Frame> stack;
  std::string key;
  bool duplicate = false;

  // Called before any value starts: moves the parent's position on and says
  // whether the value that starts is a watched record.
  bool value_starts() {
    // The outermost value has no parent and is always watched.
    if (stack.empty()) return true;
    Frame& parent = stack.back();
    bool watched = false;
    if (stack.size() == 1) {
      // Only direct children of the outer value can be the nested record. With nested_key "user",
      // the object in {"user":{"id":1,"id":2}} is watched and its second "id" is refused; a repeat
      // any deeper is let through.
      watched = parent.object ? (!nested_key.empty() && parent.last_key == nested_key) : parent.index == nested_index;
    }
    // Moves on after the comparison, so index is still the position of the value that starts. In
    // [7,{}] the 7 is compared as 0 and the object as 1.
    if (!parent.object) ++parent.index;
    return watched;
  }
  void open(bool object) {
    bool watched = value_starts();
    stack.push_back(Frame{object, watched, {}, {}, 0});
  }
  // Scalars are never watched, but they must be counted, or the index of a later array element
  // would be too low.
  bool scalar() {
    value_starts();
    return true;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    open(true);
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    stack.pop_back();
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    open(false);
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    stack.pop_back();
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    // A long or escaped key can arrive in pieces; `s` is the last one, and `key` holds the whole
    // name only from here on.
    key.append(s);
    Frame& f = stack.back();
    if (f.watched && !f.keys.insert(key).second) duplicate = true;
    f.last_key = std::move(key);
    // A moved-from string has no specified content, so it is emptied before the next key is
    // gathered.
    key.clear();
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, boost::system::error_code&) { return scalar(); }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, boost::system::error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code&) { return scalar(); }
  bool on_double(double, std::string_view, boost::system::error_code&) { return scalar(); }
  bool on_bool(bool, boost::system::error_code&) { return scalar(); }
  bool on_null(boost::system::error_code&) { return scalar(); }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

std::optional<json::value> parse_record_text(std::string_view text, std::string_view nested_key,
                                             std::size_t nested_index) {
  boost::json::basic_parser<DuplicateWatch> watch(boost::json::parse_options{});
  watch.handler().nested_key = nested_key;
  watch.handler().nested_index = nested_index;
  boost::system::error_code ec;
  // The false says that no more input follows, so a text that breaks off in the middle is an
  // error.
  watch.write_some(false, text.data(), text.size(), ec);
  if (ec || watch.handler().duplicate) return std::nullopt;
  bool ok = false;
  json::value v = lib::parse_json(text, ok);
  if (!ok) return std::nullopt;
  return v;
}

std::optional<std::vector<const json::value*>> record_fields(const json::value& v,
                                                             std::initializer_list<std::string_view> names) {
  std::vector<const json::value*> out;
  if (const auto* obj = v.if_object()) {
    // Keeps the order of `names`, whatever the order in the object. For the names a and b, {"b":2}
    // gives null and a pointer to 2, while the array [2] is refused for its size.
    for (auto name : names) out.push_back(obj->if_contains(name));
    return out;
  }
  if (const auto* arr = v.if_array()) {
    if (arr->size() != names.size()) return std::nullopt;
    for (const auto& e : *arr) out.push_back(&e);
    return out;
  }
  return std::nullopt;
}

// Accepts null so that an entry from record_fields can be passed on without a check.
const json::string* string_field(const json::value* v) { return v == nullptr ? nullptr : v->if_string(); }

}  // namespace quorvelle::auth
