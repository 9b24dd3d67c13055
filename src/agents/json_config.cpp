#include "agents/json_config.hpp"

#include "agents/unicode_text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace quorvelle::agents {
namespace {

constexpr int kMaxDepth = 512;

struct Fail {
  std::size_t pos;
  std::string message;
};

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  JsonNode document() {
    skip_ws();
    JsonNode v = value(0);
    skip_ws();
    if (p_ != t_.size()) throw Fail{p_, "trailing characters"};
    return v;
  }

 private:
  [[noreturn]] void fail(std::string m) { throw Fail{p_, std::move(m)}; }
  bool eof() const { return p_ >= t_.size(); }
  char peek() const { return eof() ? '\0' : t_[p_]; }

  void skip_ws() {
    while (!eof() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }

  void expect_word(std::string_view w) {
    if (t_.substr(p_, w.size()) != w) fail("expected value");
    p_ += w.size();
  }

  JsonNode value(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    if (eof()) fail("EOF while parsing a value");
    char c = t_[p_];
    JsonNode n;
    switch (c) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': n.kind = JsonNode::Kind::String; n.text = string(); return n;
      case 't': expect_word("true"); n.kind = JsonNode::Kind::Bool; n.boolean = true; return n;
      case 'f': expect_word("false"); n.kind = JsonNode::Kind::Bool; return n;
      case 'n': expect_word("null"); return n;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail("expected value");
    }
  }

  JsonNode number() {
    std::size_t start = p_;
    auto digit = [&] { return !eof() && t_[p_] >= '0' && t_[p_] <= '9'; };
    if (peek() == '-') ++p_;
    if (!digit()) fail("invalid number");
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
    JsonNode n;
    n.kind = JsonNode::Kind::Number;
    n.text = std::string(t_.substr(start, p_ - start));
    return n;
  }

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

  std::string string() {
    ++p_;  // opening quote
    std::string out;
    for (;;) {
      if (eof()) fail("EOF while parsing a string");
      char c = t_[p_];
      if (c == '"') {
        ++p_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
      if (c != '\\') {
        out += c;
        ++p_;
        continue;
      }
      ++p_;
      if (eof()) fail("EOF while parsing a string");
      char e = t_[p_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned u = hex4();
          if (u >= 0xD800 && u <= 0xDBFF) {
            if (t_.substr(p_, 2) != "\\u") fail("lone leading surrogate in hex escape");
            p_ += 2;
            unsigned lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("invalid surrogate pair in hex escape");
            append_utf8(out, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            fail("lone trailing surrogate in hex escape");
          } else {
            append_utf8(out, static_cast<char32_t>(u));
          }
          break;
        }
        default:
          --p_;
          fail("invalid escape");
      }
    }
  }

  JsonNode array(int depth) {
    ++p_;
    JsonNode n;
    n.kind = JsonNode::Kind::Array;
    skip_ws();
    if (peek() == ']') {
      ++p_;
      return n;
    }
    for (;;) {
      skip_ws();
      n.items.push_back(value(depth + 1));
      skip_ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == ']') {
        ++p_;
        return n;
      }
      fail(eof() ? "EOF while parsing a list" : "expected `,` or `]`");
    }
  }

  JsonNode object(int depth) {
    ++p_;
    JsonNode n = JsonNode::object();
    skip_ws();
    if (peek() == '}') {
      ++p_;
      return n;
    }
    for (;;) {
      skip_ws();
      if (peek() != '"') fail(eof() ? "EOF while parsing an object" : "key must be a string");
      std::string key = string();
      skip_ws();
      if (peek() != ':') fail(eof() ? "EOF while parsing an object" : "expected `:`");
      ++p_;
      skip_ws();
      n.set(key, value(depth + 1));
      skip_ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == '}') {
        ++p_;
        return n;
      }
      fail(eof() ? "EOF while parsing an object" : "expected `,` or `}`");
    }
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

void escape_into(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void render(std::string& out, const JsonNode& n, int indent) {
  switch (n.kind) {
    case JsonNode::Kind::Null: out += "null"; return;
    case JsonNode::Kind::Bool: out += n.boolean ? "true" : "false"; return;
    case JsonNode::Kind::Number: out += n.text; return;
    case JsonNode::Kind::String: escape_into(out, n.text); return;
    case JsonNode::Kind::Array:
      if (n.items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        out.append(static_cast<std::size_t>(indent + 2), ' ');
        render(out, n.items[i], indent + 2);
        out += i + 1 < n.items.size() ? ",\n" : "\n";
      }
      out.append(static_cast<std::size_t>(indent), ' ');
      out += ']';
      return;
    case JsonNode::Kind::Object: {
      if (n.member_count() == 0) {
        out += "{}";
        return;
      }
      out += "{\n";
      std::size_t left = n.member_count();
      n.each_member([&](std::string_view key, const JsonNode& value) {
        out.append(static_cast<std::size_t>(indent + 2), ' ');
        escape_into(out, key);
        out += ": ";
        render(out, value, indent + 2);
        out += --left > 0 ? ",\n" : "\n";
      });
      out.append(static_cast<std::size_t>(indent), ' ');
      out += '}';
      return;
    }
  }
}

}  // namespace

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

JsonNode JsonNode::boolean_value(bool b) {
  JsonNode n;
  n.kind = Kind::Bool;
  n.boolean = b;
  return n;
}

const JsonNode* JsonNode::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &members_[it->second].value;
}

JsonNode* JsonNode::find(std::string_view key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &members_[it->second].value;
}

void JsonNode::set(std::string_view key, JsonNode value) {
  if (JsonNode* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  members_.push_back({std::string(key), std::move(value)});
  index_.emplace(std::string(key), members_.size() - 1);
}

bool JsonNode::erase(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  JsonMember& m = members_[it->second];
  m.gap = true;
  m.value = JsonNode();
  index_.erase(it);
  std::size_t gaps = members_.size() - index_.size();
  if (gaps > 16 && gaps * 2 > members_.size()) compact();
  return true;
}

void JsonNode::compact() {
  std::erase_if(members_, [](const JsonMember& m) { return m.gap; });
  for (std::size_t i = 0; i < members_.size(); ++i) index_[members_[i].key] = i;
}

bool json_equal(const JsonNode& a, const JsonNode& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JsonNode::Kind::Null: return true;
    case JsonNode::Kind::Bool: return a.boolean == b.boolean;
    case JsonNode::Kind::Number:
    case JsonNode::Kind::String: return a.text == b.text;
    case JsonNode::Kind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!json_equal(a.items[i], b.items[i])) return false;
      }
      return true;
    case JsonNode::Kind::Object: {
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
  try {
    return Parser(text).document();
  } catch (const Fail& f) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < f.pos && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    error = {line, column, f.message};
    return std::nullopt;
  }
}

std::string render_json_config(const JsonNode& node) {
  std::string out;
  render(out, node, 0);
  return out;
}

}  // namespace quorvelle::agents
