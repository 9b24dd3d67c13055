/*
 * Parses JSON text into nodes that are read on demand, and writes nodes back indented by two
 * spaces. Checker goes over the whole text once and notes the objects with a repeated key; the
 * readers after it lean on that check and do not look for syntax errors again. An object or array
 * stays a span of the shared JsonSource until its content is asked for, when read_from_text lays
 * out one level of it. Writing turns an unread span straight into indented text and walks the
 * members of a node already read. Numbers keep their source spelling throughout.
 */
#include "agents/json_config.hpp"

#include "agents/unicode_text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace quorvelle::agents {

// The text of a parsed document, shared by the objects and arrays not read
// from it yet.
struct JsonSource {
  std::string text;
  // Where the objects that name a key more than once start, in order. An
  // unread value that holds one is read member by member when it is written
  // (a repeated key keeps its first place and its last value); any other is
  // written straight from the text.
  std::vector<std::size_t> repeats;

  // Needs `repeats` sorted, which JsonReader::parse sees to. With repeats {4, 30}, the span 10 to
  // 20 finds 30, which lies past its end, and gives false; the span 0 to 20 finds 4 and gives
  // true.
  bool holds_repeat(std::size_t begin, std::size_t end) const {
    auto it = std::lower_bound(repeats.begin(), repeats.end(), begin);
    return it != repeats.end() && *it < end;
  }
};

namespace {

// Bounds the recursion of Checker, and with it that of rewrite_value, which follows the same
// nesting. The top value has depth 0, so 513 nested brackets pass and the next one is refused.
constexpr int kMaxDepth = 512;

// Thrown from any depth of Checker and caught in JsonReader::parse, which turns the byte offset
// into a line and column.
struct Fail {
  std::size_t pos;
  std::string message;
};

// Checks a whole text against the grammar and finds the objects that name a
// key twice; builds nothing.
class Checker {
 public:
  Checker(std::string_view t, std::vector<std::size_t>& repeats) : t_(t), repeats_(repeats) {}

  // The position of the top value, and of the first character after it.
  std::pair<std::size_t, std::size_t> document() {
    skip_ws();
    std::size_t begin = p_;
    value(0);
    std::size_t end = p_;
    skip_ws();
    if (p_ != t_.size()) throw Fail{p_, "trailing characters"};
    return {begin, end};
  }

 private:
  [[noreturn]] void fail(std::string m) { throw Fail{p_, std::move(m)}; }
  bool eof() const { return p_ >= t_.size(); }
  // The '\0' at the end lets callers compare with the character they expect without asking for the
  // end first.
  char peek() const { return eof() ? '\0' : t_[p_]; }

  void skip_ws() {
    while (!eof() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }

  void expect_word(std::string_view w) {
    // Near the end substr gives a shorter piece, which compares unequal. "truex" passes here and
    // fails at the x, where the caller wants a separator or the end.
    if (t_.substr(p_, w.size()) != w) fail("expected value");
    p_ += w.size();
  }

  void value(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    if (eof()) fail("EOF while parsing a value");
    char c = t_[p_];
    switch (c) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"':
        return string(nullptr);
      case 't':
        return expect_word("true");
      case 'f':
        return expect_word("false");
      case 'n':
        return expect_word("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail("expected value");
    }
  }

  void number() {
    auto digit = [&] { return !eof() && t_[p_] >= '0' && t_[p_] <= '9'; };
    if (peek() == '-') ++p_;
    if (!digit()) fail("invalid number");
    // A leading zero stands alone: in "01" the number ends after the 0 and the caller refuses the
    // 1.
    if (t_[p_] == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    if (peek() == '.') {
      ++p_;
      if (!digit()) fail("invalid number");
      while (digit()) ++p_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!digit()) fail("invalid number");
      while (digit()) ++p_;
    }
  }

  // Moves p_ past the four digits; at a bad one it steps back, so that the reported column points
  // at it.
  unsigned hex4() {
    if (p_ + 4 > t_.size()) fail("invalid escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = t_[p_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else { --p_; fail("invalid escape"); }
    }
    return v;
  }

  // Checks the string at p_; its decoded content goes to `out` when given.
  void string(std::string* out) {
    ++p_;  // opening quote
    for (;;) {
      if (eof()) fail("EOF while parsing a string");
      char c = t_[p_];
      if (c == '"') {
        ++p_;
        return;
      }
      // Without the cast, bytes of multi-byte characters would be negative where char is signed
      // and would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
      if (c != '\\') {
        if (out) *out += c;
        ++p_;
        continue;
      }
      ++p_;
      if (eof()) fail("EOF while parsing a string");
      char e = t_[p_++];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          unsigned u = hex4();
          char32_t cp = u;
          if (u >= 0xD800 && u <= 0xDBFF) {
            if (t_.substr(p_, 2) != "\\u") fail("lone leading surrogate in hex escape");
            p_ += 2;
            unsigned lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("invalid surrogate pair in hex escape");
            cp = static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            fail("lone trailing surrogate in hex escape");
          }
          if (out) append_utf8(*out, cp);
          continue;
        }
        default:
          --p_;
          fail("invalid escape");
      }
      if (out) *out += plain;
    }
  }

  void array(int depth) {
    ++p_;
    skip_ws();
    if (peek() == ']') {
      ++p_;
      return;
    }
    // After a comma the closing bracket is not looked for again, so "[1,]" fails in value(). The
    // object loop refuses a trailing comma in the same way, asking for a key.
    for (;;) {
      skip_ws();
      value(depth + 1);
      skip_ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == ']') {
        ++p_;
        return;
      }
      fail(eof() ? "EOF while parsing a list" : "expected `,` or `]`");
    }
  }

  void object(int depth) {
    const std::size_t start = p_;
    // Nested objects push their hashes above this mark and cut them off before they return, so at
    // the end everything from the mark on belongs to this object.
    const std::size_t mark = hashes_.size();
    ++p_;
    skip_ws();
    if (peek() == '}') {
      ++p_;
      return;
    }
    for (;;) {
      skip_ws();
      if (peek() != '"') fail(eof() ? "EOF while parsing an object" : "key must be a string");
      key_.clear();
      string(&key_);
      // Hashed at once, because an object inside the value reuses key_.
      hashes_.push_back(std::hash<std::string_view>{}(key_));
      skip_ws();
      if (peek() != ':') fail(eof() ? "EOF while parsing an object" : "expected `:`");
      ++p_;
      skip_ws();
      value(depth + 1);
      skip_ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == '}') {
        ++p_;
        break;
      }
      fail(eof() ? "EOF while parsing an object" : "expected `,` or `}`");
    }
    // Two equal hashes are taken for a repeated key: reading that object
    // member by member gives the right result either way.
    auto first = hashes_.begin() + static_cast<std::ptrdiff_t>(mark);
    std::sort(first, hashes_.end());
    // Recorded when the object closes, so an inner one comes before its parent:
    // {"a":{"b":1,"b":2},"a":3} gives 5, then 0. That is why parse sorts the list afterwards.
    if (std::adjacent_find(first, hashes_.end()) != hashes_.end()) repeats_.push_back(start);
    hashes_.resize(mark);
  }

  std::string_view t_;
  std::size_t p_ = 0;
  std::vector<std::size_t>& repeats_;
  // The key hashes of the objects open at p_, outermost first.
  std::vector<std::size_t> hashes_;
  std::string key_;
};

void escape_char(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      // The cast keeps bytes above 0x7F out of this branch where char is signed; they are copied
      // as they are, so UTF-8 text stays unescaped.
      if (static_cast<unsigned char>(c) < 0x20) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      } else {
        out += c;
      }
  }
}

void escape_into(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) escape_char(out, c);
  out += '"';
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_ws(std::string_view t, std::size_t& p) {
  while (p < t.size() && is_ws(t[p])) ++p;
}

// Has no error path: Checker let only hex digits through, so the last branch can only meet A to F.
unsigned hex4_at(std::string_view t, std::size_t p) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = t[p + static_cast<std::size_t>(i)];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else v |= static_cast<unsigned>(c - 'A' + 10);
  }
  return v;
}

// The escape at t[p] ('\\') of a checked text: its code point; p moves past it.
char32_t read_escape(std::string_view t, std::size_t& p) {
  char e = t[p + 1];
  p += 2;
  switch (e) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'u': {
      unsigned u = hex4_at(t, p);
      p += 4;
      if (u >= 0xD800 && u <= 0xDBFF) {
        unsigned lo = hex4_at(t, p + 2);
        p += 6;
        return static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
      }
      return static_cast<char32_t>(u);
    }
    default:
      return static_cast<char32_t>(static_cast<unsigned char>(e));  // " \ /
  }
}

// The string literal at t[p] of a checked text, decoded; p moves past it.
void decode_string(std::string_view t, std::size_t& p, std::string& out) {
  ++p;
  for (;;) {
    // Copies whole stretches between escapes. The closing quote is known to exist, so the scan
    // needs no end test.
    std::size_t run = p;
    while (t[p] != '"' && t[p] != '\\') ++p;
    out.append(t.data() + run, p - run);
    if (t[p] == '"') {
      ++p;
      return;
    }
    append_utf8(out, read_escape(t, p));
  }
}

// The string literal at t[p] of a checked text, written as escape_into
// writes its content; p moves past it.
void rewrite_string(std::string& out, std::string_view t, std::size_t& p) {
  out += '"';
  ++p;
  for (;;) {
    std::size_t run = p;
    // A checked literal holds no control character and no bare quote, so a
    // run without escapes is written as it is.
    while (t[p] != '"' && t[p] != '\\') ++p;
    out.append(t.data() + run, p - run);
    if (t[p] == '"') {
      ++p;
      out += '"';
      return;
    }
    char32_t c = read_escape(t, p);
    if (c < 0x80) {
      escape_char(out, static_cast<char>(c));
    } else {
      append_utf8(out, c);
    }
  }
}

// The end of the object or array at t[p] of a checked text.
std::size_t skip_container(std::string_view t, std::size_t p) {
  // Braces and brackets share one counter, which is enough because the text is known to be
  // balanced. t[p] must be the opening one, or the count would start wrong.
  std::size_t depth = 0;
  for (;; ++p) {
    char c = t[p];
    if (c == '"') {
      // Brackets inside strings must not count. Stepping over the character after a backslash
      // keeps an escaped quote from ending the string early.
      for (++p; t[p] != '"'; ++p) {
        if (t[p] == '\\') ++p;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return p + 1;
    }
  }
}

// The value at t[p] of a checked text in the indented form, at `indent`;
// p moves past it. The text must hold no repeated key.
void rewrite_value(std::string& out, std::string_view t, std::size_t& p, int indent) {
  const char c = t[p];
  if (c == '"') return rewrite_string(out, t, p);
  if (c != '{' && c != '[') {
    // Copied and never converted, so 1.50 or 1e3 is written back exactly as it was spelled.
    std::size_t start = p;
    while (p < t.size() && !is_ws(t[p]) && t[p] != ',' && t[p] != '}' && t[p] != ']') ++p;
    out.append(t.data() + start, p - start);
    return;
  }
  const char close = c == '{' ? '}' : ']';
  ++p;
  skip_ws(t, p);
  out += c;
  if (t[p] == close) {
    ++p;
    out += close;
    return;
  }
  out += '\n';
  for (;;) {
    skip_ws(t, p);
    // `indent` is that of the line the value starts on, which the caller has already written. In
    // {"a":[1]} the key stands at 2, the 1 at 4, and the brackets close at 2 and 0.
    out.append(static_cast<std::size_t>(indent + 2), ' ');
    if (c == '{') {
      rewrite_string(out, t, p);
      skip_ws(t, p);
      ++p;  // ':'
      skip_ws(t, p);
      out += ": ";
    }
    rewrite_value(out, t, p, indent + 2);
    skip_ws(t, p);
    if (t[p] == ',') {
      ++p;
      out += ",\n";
      continue;
    }
    ++p;
    out += '\n';
    out.append(static_cast<std::size_t>(indent), ' ');
    out += close;
    return;
  }
}

}  // namespace

// Reads values out of a checked text, and writes nodes.
struct JsonReader {
  // The value at source->text[p]; p moves past it. An object or array
  // stays unread.
  static JsonNode value_at(const std::shared_ptr<const JsonSource>& source, std::size_t& p) {
    std::string_view t = source->text;
    JsonNode n;
    switch (t[p]) {
      case '{':
      case '[':
        n.kind = t[p] == '{' ? JsonNode::Kind::Object : JsonNode::Kind::Array;
        // The node shares ownership of the source, so the text lives as long as an unread node
        // still points into it.
        n.source_ = source;
        n.begin_ = p;
        p = skip_container(t, p);
        n.end_ = p;
        return n;
      case '"':
        n.kind = JsonNode::Kind::String;
        decode_string(t, p, n.text);
        return n;
      case 't':
        n.kind = JsonNode::Kind::Bool;
        n.boolean = true;
        p += 4;
        return n;
      case 'f':
        n.kind = JsonNode::Kind::Bool;
        p += 5;
        return n;
      case 'n':
        // Relies on a new node being Null, as the branch above relies on its boolean starting out
        // false.
        p += 4;
        return n;
      default: {
        std::size_t start = p;
        while (p < t.size() && !is_ws(t[p]) && t[p] != ',' && t[p] != '}' && t[p] != ']') ++p;
        n.kind = JsonNode::Kind::Number;
        n.text.assign(t.data() + start, p - start);
        return n;
      }
    }
  }

  static void render(std::string& out, const JsonNode& n, int indent) {
    // A set source_ means the node has not been read, so its text still is its content.
    if (n.source_) {
      if (!n.source_->holds_repeat(n.begin_, n.end_)) {
        std::size_t p = n.begin_;
        rewrite_value(out, n.source_->text, p, indent);
        return;
      }
      // Read for this once only: the document need not keep what it held.
      JsonNode copy = n;
      copy.read();
      // The copy has one level laid out; its children are still spans, and each is tested for
      // repeats on its own.
      render(out, copy, indent);
      return;
    }
    switch (n.kind) {
      case JsonNode::Kind::Null:
        out += "null";
        return;
      case JsonNode::Kind::Bool:
        out += n.boolean ? "true" : "false";
        return;
      case JsonNode::Kind::Number:
        out += n.text;
        return;
      case JsonNode::Kind::String:
        escape_into(out, n.text);
        return;
      case JsonNode::Kind::Array:
        if (n.items_.empty()) {
          out += "[]";
          return;
        }
        out += "[\n";
        for (std::size_t i = 0; i < n.items_.size(); ++i) {
          out.append(static_cast<std::size_t>(indent + 2), ' ');
          render(out, n.items_[i], indent + 2);
          out += i + 1 < n.items_.size() ? ",\n" : "\n";
        }
        out.append(static_cast<std::size_t>(indent), ' ');
        out += ']';
        return;
      case JsonNode::Kind::Object: {
        // index_ holds the live members only, while members_ may still hold gaps left by erase, so
        // an object whose members were all erased is written as {}.
        if (n.index_.empty()) {
          out += "{}";
          return;
        }
        out += "{\n";
        // Commas go by the live members left, not by position: the last live member may be
        // followed by gaps.
        std::size_t left = n.index_.size();
        for (const JsonMember& m : n.members_) {
          if (m.gap) continue;
          out.append(static_cast<std::size_t>(indent + 2), ' ');
          escape_into(out, m.key);
          out += ": ";
          render(out, m.value, indent + 2);
          out += --left > 0 ? ",\n" : "\n";
        }
        out.append(static_cast<std::size_t>(indent), ' ');
        out += '}';
        return;
      }
    }
  }

  static std::optional<JsonNode> parse(std::shared_ptr<JsonSource> source, JsonParseError& error) {
    const std::string& text = source->text;
    std::pair<std::size_t, std::size_t> span;
    try {
      span = Checker(text, source->repeats).document();
    } catch (const Fail& f) {
      std::size_t line = 1, column = 1;
      for (std::size_t i = 0; i < f.pos && i < text.size(); ++i) {
        if (text[i] == '\n') {
          ++line;
          // Columns count characters, not bytes: UTF-8 continuation bytes are passed over. For "é"
          // x, quotes included, the x is at byte offset 5 but in column 5, where counting bytes
          // would give 6.
          column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
          ++column;
        }
      }
      error = {line, column, f.message};
      return std::nullopt;
    }
    std::sort(source->repeats.begin(), source->repeats.end());
    std::size_t p = span.first;
    return value_at(source, p);
  }
};

JsonNode JsonNode::string(std::string s) {
  JsonNode n;
  n.kind = Kind::String;
  n.text = std::move(s);
  return n;
}

JsonNode JsonNode::object() {
  JsonNode n;
  n.kind = Kind::Object;
  return n;
}

JsonNode JsonNode::array() {
  JsonNode n;
  n.kind = Kind::Array;
  return n;
}

JsonNode JsonNode::boolean_value(bool b) {
  JsonNode n;
  n.kind = Kind::Bool;
  n.boolean = b;
  return n;
}

void JsonNode::read_from_text() const {
  // Taking the source out first marks the node as read, while the local pointer keeps the text
  // alive until the loop below is done. It runs behind const because lookups on a const node
  // trigger it too: the storage changes, the value does not.
  const std::shared_ptr<const JsonSource> source = std::move(source_);
  source_.reset();
  std::string_view t = source->text;
  const bool object = kind == Kind::Object;
  std::size_t p = begin_ + 1;
  skip_ws(t, p);
  if (t[p] == (object ? '}' : ']')) return;
  // Counted first, so that a large object is laid out once rather than
  // moved and hashed again each time it grows.
  std::size_t count = 1;
  // Counts only the commas of this level. {"a":[1,2],"b":3} gives 2, since the array is jumped
  // over; the minus one below makes up for the loop's own step.
  for (std::size_t q = p; q < end_ - 1; ++q) {
    char c = t[q];
    if (c == '"') {
      for (++q; t[q] != '"'; ++q) {
        if (t[q] == '\\') ++q;
      }
    } else if (c == '{' || c == '[') {
      q = skip_container(t, q) - 1;
    } else if (c == ',') {
      ++count;
    }
  }
  if (object) {
    members_.reserve(count);
    index_.reserve(count);
  } else {
    items_.reserve(count);
  }
  for (;;) {
    skip_ws(t, p);
    if (object) {
      std::string key;
      decode_string(t, p, key);
      skip_ws(t, p);
      ++p;  // ':'
      skip_ws(t, p);
      // put replaces the value of a key it already has, so a repeated key needs no handling of its
      // own here.
      put(key, JsonReader::value_at(source, p));
    } else {
      items_.push_back(JsonReader::value_at(source, p));
    }
    skip_ws(t, p);
    if (t[p] != ',') return;
    ++p;
  }
}

// The pointer leads into members_, so a later set or erase on this node can leave it dangling.
const JsonNode* JsonNode::find(std::string_view key) const {
  read();
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &members_[it->second].value;
}

JsonNode* JsonNode::find(std::string_view key) {
  read();
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &members_[it->second].value;
}

std::size_t JsonNode::member_count() const {
  read();
  return index_.size();
}

const std::vector<JsonNode>& JsonNode::items() const {
  read();
  return items_;
}

void JsonNode::push_item(JsonNode item) {
  read();
  items_.push_back(std::move(item));
}

// Keeps index_ in step with members_: each live key maps to its position. A key that was erased
// has no index entry, so putting it again adds it at the end, not in its old place.
void JsonNode::put(std::string_view key, JsonNode value) const {
  auto it = index_.find(key);
  if (it != index_.end()) {
    members_[it->second].value = std::move(value);
    return;
  }
  members_.push_back({std::string(key), std::move(value)});
  index_.emplace(std::string(key), members_.size() - 1);
}

void JsonNode::set(std::string_view key, JsonNode value) {
  read();
  put(key, std::move(value));
}

bool JsonNode::erase(std::string_view key) {
  read();
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  JsonMember& m = members_[it->second];
  // Leaves a hole instead of shifting the members after it, whose positions in index_ would all
  // become wrong. The value is dropped now, the key at the next compact.
  m.gap = true;
  m.value = JsonNode();
  index_.erase(it);
  std::size_t gaps = members_.size() - index_.size();
  // Keeps erasing many keys cheap while bounding the waste. Of 40 members the 21st erase compacts,
  // as 42 exceeds 40; of 20 members it is the 17th, the first with more than 16 gaps.
  if (gaps > 16 && gaps * 2 > members_.size()) compact();
  return true;
}

void JsonNode::compact() {
  std::erase_if(members_, [](const JsonMember& m) { return m.gap; });
  // Every surviving key is in index_ already, so this only corrects positions; the members keep
  // their order.
  for (std::size_t i = 0; i < members_.size(); ++i) index_[members_[i].key] = i;
}

bool json_equal(const JsonNode& a, const JsonNode& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JsonNode::Kind::Null: return true;
    case JsonNode::Kind::Bool: return a.boolean == b.boolean;
    case JsonNode::Kind::Number:
    // Numbers are compared by spelling, so 1 and 1.0 count as different.
    case JsonNode::Kind::String: return a.text == b.text;
    case JsonNode::Kind::Array: {
      const auto& x = a.items();
      const auto& y = b.items();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case JsonNode::Kind::Object: {
      // With equal counts, finding each key of `a` in `b` proves that the key sets are the same;
      // the order of members does not matter.
      if (a.member_count() != b.member_count()) return false;
      bool equal = true;
      a.each_member([&](std::string_view key, const JsonNode& value) {
        const JsonNode* other = equal ? b.find(key) : nullptr;
        equal = other && json_equal(value, *other);
      });
      return equal;
    }
  }
  return false;
}

std::optional<JsonNode> parse_json_config(std::string_view text, JsonParseError& error) {
  // The source must own its text because unread nodes outlive this call, hence the copy. The
  // temporary selects the overload below, which moves it.
  return parse_json_config(std::string(text), error);
}

std::optional<JsonNode> parse_json_config(std::string&& text, JsonParseError& error) {
  auto source = std::make_shared<JsonSource>();
  source->text = std::move(text);
  return JsonReader::parse(std::move(source), error);
}

// Appends to what `out` already holds and ends without a line break.
void render_json_config_into(std::string& out, const JsonNode& node) { JsonReader::render(out, node, 0); }

std::string render_json_config(const JsonNode& node) {
  std::string out;
  render_json_config_into(out, node);
  return out;
}

}  // namespace quorvelle::agents
