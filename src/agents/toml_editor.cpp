/*
 * Edits TOML text by splicing bytes, so comments and layout outside the spliced range stay as they
 * are. Scanner cuts the text into statements with byte offsets, scan() picks out those that define
 * a given path, and the editing methods cut or insert at these offsets. An edit also applies the
 * change to a copy of the parsed tree; commit() parses the new text and accepts it only if it
 * equals that copy. The shared state is text_ and tree_, which have to describe the same document
 * whenever a public call returns or throws. Offsets hold only for the text that was scanned, so
 * after a splice the text is scanned again.
 */
#include "agents/toml_editor.hpp"

#include "agents/unicode_text.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <sstream>

namespace quorvelle::agents {
namespace {

// pos is the byte offset where scanning stopped. open() turns it into a line number, while the
// editing methods turn the error into a TomlEditError.
struct ScanError {
  std::size_t pos;
};

// Offsets count from the start of the whole text, not from the brace, and ve is one past the
// value. In "{ a = 1 }" at offset 0, begin is 2, vb is 6 and ve is 7.
struct InlineItem {
  TomlPath key;
  std::size_t begin = 0;  // start of the key
  std::size_t vb = 0, ve = 0;
};

struct InlineTable {
  std::size_t open = 0, close = 0;  // offsets of "{" and "}"
  std::vector<InlineItem> items;
};

// One statement of the document: a header, a key/value pair, or a line
// holding only white space or a comment.
struct Stmt {
  enum class Kind { Other, Header, ArrayHeader, KeyValue };
  Kind kind = Kind::Other;
  std::size_t begin = 0, end = 0;  // whole lines, the final line break included
  std::size_t content = 0;         // after the indentation
  bool comment = false;            // Other: the line holds a comment
  TomlPath path;                   // header path, or the key's full path
  TomlPath header;                 // KeyValue: the enclosing header's path
  std::size_t vb = 0, ve = 0;      // KeyValue: the value's text
};

// Also true when both paths are equal, and for an empty prefix, which matches any path.
bool starts_with(const TomlPath& path, const TomlPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// A lexer for the parts of TOML the editor needs: statement boundaries,
// keys (decoded), value extents and the items of inline tables. It runs on
// text toml++ has already accepted; anything unexpected is a ScanError.
class Scanner {
 public:
  // Starting at p inside the full text, rather than on a substring, keeps the offsets found there
  // usable for splicing the document.
  explicit Scanner(std::string_view t, std::size_t p = 0) : t_(t), p_(p) {}

  // The statements cover the text without gaps: one ends where the next begins. section_end and
  // the splices rely on this, and it is why empty and comment lines are recorded too.
  std::vector<Stmt> statements() {
    std::vector<Stmt> out;
    TomlPath header;
    while (p_ < t_.size()) {
      Stmt s;
      s.begin = p_;
      skip_ws();
      s.content = p_;
      if (p_ >= t_.size() || at_newline() || t_[p_] == '#') {
        s.comment = p_ < t_.size() && t_[p_] == '#';
        skip_comment();
        end_line();
      } else if (t_[p_] == '[') {
        bool array = p_ + 1 < t_.size() && t_[p_ + 1] == '[';
        p_ += array ? 2 : 1;
        s.path = key_path();
        expect(']');
        if (array) expect(']');
        skip_ws();
        skip_comment();
        end_line();
        s.kind = array ? Stmt::Kind::ArrayHeader : Stmt::Kind::Header;
        header = s.path;
      } else {
        TomlPath key = key_path();
        expect('=');
        skip_ws();
        s.vb = p_;
        // A value may run over several lines (a multi-line string or an array), so one statement
        // can span more than one line of text.
        value();
        s.ve = p_;
        skip_ws();
        skip_comment();
        end_line();
        s.kind = Stmt::Kind::KeyValue;
        // The key is relative to the latest header, so "b.c = 1" under "[a]" gets the path a.b.c
        // and the header a. insert_key needs both to work out how a neighbouring key must be
        // written.
        s.header = header;
        s.path = header;
        s.path.insert(s.path.end(), key.begin(), key.end());
      }
      s.end = p_;
      out.push_back(std::move(s));
    }
    return out;
  }

  // The inline table whose "{" is at the current position.
  InlineTable inline_table() {
    InlineTable tb;
    tb.open = p_;
    ++p_;
    // Line breaks, comments and a comma before the closing brace are accepted between items.
    // Whether the document may hold them is decided by toml::parse, which runs before the scan in
    // open() and commit().
    skip_ws_nl();
    if (peek() == '}') {
      tb.close = p_++;
      return tb;
    }
    for (;;) {
      InlineItem item;
      skip_ws_nl();
      item.begin = p_;
      item.key = key_path();
      expect('=');
      skip_ws();
      item.vb = p_;
      value();
      item.ve = p_;
      tb.items.push_back(std::move(item));
      skip_ws_nl();
      if (peek() == ',') {
        ++p_;
        skip_ws_nl();
        if (peek() == '}') {
          tb.close = p_++;
          return tb;
        }
        continue;
      }
      if (peek() == '}') {
        tb.close = p_++;
        return tb;
      }
      fail();
    }
  }

 private:
  [[noreturn]] void fail() const { throw ScanError{p_}; }
  // Past the end this gives NUL, which matches none of the delimiters tested for, so lookahead
  // needs no bounds check of its own.
  char peek(std::size_t k = 0) const { return p_ + k < t_.size() ? t_[p_ + k] : '\0'; }
  void skip_ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t')) ++p_;
  }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  void skip_comment() {
    if (peek() != '#') return;
    while (p_ < t_.size() && !at_newline()) ++p_;
  }
  // The end of the text counts as the end of a line. Anything else still on the line is an error,
  // because the statement was then not understood in full.
  void end_line() {
    if (p_ >= t_.size()) return;
    if (!at_newline()) fail();
    p_ += t_[p_] == '\r' ? 2 : 1;
  }
  void skip_ws_nl() {
    for (;;) {
      skip_ws();
      if (peek() == '#') {
        skip_comment();
      } else if (at_newline()) {
        p_ += t_[p_] == '\r' ? 2 : 1;
      } else {
        return;
      }
    }
  }
  // White space is skipped first, so callers can ask for the next token directly.
  void expect(char c) {
    skip_ws();
    if (peek() != c) fail();
    ++p_;
  }

  // Eight digits fill a 32-bit value exactly. Text that ends too early fails as well, since peek()
  // then gives NUL, which is no hex digit.
  unsigned hex(int digits) {
    unsigned v = 0;
    for (int i = 0; i < digits; ++i) {
      char c = peek();
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail();
      ++p_;
    }
    return v;
  }

  // Gives the key decoded, so that a, "a" and 'a' compare equal in a path. Comparing the raw
  // spelling would miss definitions that are merely quoted differently.
  std::string simple_key() {
    std::string out;
    char c = peek();
    if (c == '"') {
      ++p_;
      for (;;) {
        if (p_ >= t_.size() || at_newline()) fail();
        char ch = t_[p_++];
        if (ch == '"') return out;
        if (ch != '\\') {
          out += ch;
          continue;
        }
        char e = peek();
        ++p_;
        switch (e) {
          case 'b': out += '\b'; break;
          case 't': out += '\t'; break;
          case 'n': out += '\n'; break;
          case 'f': out += '\f'; break;
          case 'r': out += '\r'; break;
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case 'u': append_utf8(out, hex(4)); break;
          case 'U': append_utf8(out, hex(8)); break;
          default: fail();
        }
      }
    }
    if (c == '\'') {
      ++p_;
      // A literal key has no escapes, so the next single quote ends it and a backslash is an
      // ordinary character.
      auto close = t_.find('\'', p_);
      if (close == std::string_view::npos) fail();
      out = std::string(t_.substr(p_, close - p_));
      p_ = close + 1;
      return out;
    }
    std::size_t start = p_;
    while (p_ < t_.size()) {
      char ch = t_[p_];
      if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-') {
        ++p_;
      } else {
        break;
      }
    }
    // An empty bare key is an error; an empty key can only be written in quotes.
    if (p_ == start) fail();
    return std::string(t_.substr(start, p_ - start));
  }

  // White space around the dots is skipped, and so is white space after the last part, which
  // leaves the position on the "=" or "]" that the caller expects.
  TomlPath key_path() {
    TomlPath path;
    for (;;) {
      skip_ws();
      path.push_back(simple_key());
      skip_ws();
      if (peek() != '.') return path;
      ++p_;
    }
  }

  // Finds only where the string ends and does not decode it. Two quotes not followed by a third
  // take the single-line path below and end at once as an empty string.
  void string_value() {
    char q = t_[p_];
    bool basic = q == '"';
    if (peek(1) == q && peek(2) == q) {
      p_ += 3;
      for (;;) {
        if (p_ >= t_.size()) fail();
        if (basic && t_[p_] == '\\') {
          // Skips the escaped character with its backslash, so an escaped quote cannot close the
          // string. This can move the position past the end of the text, which the bounds check of
          // the next round catches.
          p_ += 2;
          continue;
        }
        if (t_[p_] == q && peek(1) == q && peek(2) == q) {
          p_ += 3;
          // Up to two quotes may belong to the content right before the closing three. Five quotes
          // in a row are thus two of content and three closing, and stopping after the first three
          // would leave two behind as stray text.
          for (int extra = 0; extra < 2 && peek() == q; ++extra) ++p_;
          return;
        }
        ++p_;
      }
    }
    ++p_;
    for (;;) {
      if (p_ >= t_.size() || at_newline()) fail();
      if (basic && t_[p_] == '\\') {
        p_ += 2;
        continue;
      }
      if (t_[p_++] == q) return;
    }
  }

  // Checks only the shape, four digits, two and two with hyphens between, and not whether the
  // month or day exists.
  static bool is_date(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
  }

  // Moves past one value without interpreting it. Arrays and inline tables recurse, so brackets,
  // commas and "#" inside nested strings are not taken for structure.
  void value() {
    char c = peek();
    if (c == '"' || c == '\'') {
      string_value();
      return;
    }
    if (c == '{') {
      inline_table();
      return;
    }
    if (c == '[') {
      ++p_;
      skip_ws_nl();
      if (peek() == ']') {
        ++p_;
        return;
      }
      for (;;) {
        skip_ws_nl();
        value();
        skip_ws_nl();
        if (peek() == ',') {
          ++p_;
          skip_ws_nl();
          if (peek() == ']') {
            ++p_;
            return;
          }
          continue;
        }
        if (peek() == ']') {
          ++p_;
          return;
        }
        fail();
      }
    }
    std::size_t start = p_;
    // Numbers, booleans and dates have no closing mark, so they end at white space, a comma, a
    // closing bracket or brace, or a comment.
    auto stop = [&](char ch) {
      return ch == ' ' || ch == '\t' || ch == ',' || ch == ']' || ch == '}' || ch == '#' || ch == '\n' || ch == '\r';
    };
    while (p_ < t_.size() && !stop(t_[p_])) ++p_;
    // A local date and a time may be separated by a space.
    if (is_date(t_.substr(start, p_ - start)) && peek() == ' ' && peek(1) >= '0' && peek(1) <= '9' && peek(3) == ':') {
      // In "1979-05-27 07:32:00" the loop above stops at the space. The digit after it and the
      // colon three characters on show that a time follows, so it is read as part of the same
      // value.
      ++p_;
      while (p_ < t_.size() && !stop(t_[p_])) ++p_;
    }
    if (p_ == start) fail();
  }

  std::string_view t_;
  std::size_t p_;
};

// Where a path is defined in the text.
struct Def {
  enum class Kind { Section, Statement, Item };
  Kind kind = Kind::Statement;
  bool exact = false;            // defines the path itself (not something inside it)
  std::size_t stmt = 0;          // Section: the header's index; Statement: its index
  std::size_t vb = 0, ve = 0;    // Statement, Item: the value's text
  InlineTable container;         // Item: the inline table holding it
  TomlPath container_path;       // Item: that inline table's path
  std::size_t item = 0;          // Item: its index in the container
};

// defs is in text order, which remove_once relies on when it takes the last one, and the stmt
// indexes in it refer to stmts of the same scan.
struct Scan {
  std::vector<Stmt> stmts;
  std::vector<Def> defs;
};

bool value_is_inline_table(std::string_view text, std::size_t vb) { return vb < text.size() && text[vb] == '{'; }

// Looks for target inside the inline table at open, whose own full path is cpath. With "a = { b =
// { c = 1 } }" and the target a.b.c, item b is only a prefix of the target, so the search goes
// into its value and finds c there with the container path a.b.
void defs_in_inline(std::string_view text, std::size_t open, const TomlPath& cpath, const TomlPath& target,
                    std::vector<Def>& out) {
  Scanner sc(text, open);
  InlineTable tb = sc.inline_table();
  for (std::size_t j = 0; j < tb.items.size(); ++j) {
    TomlPath ipath = cpath;
    ipath.insert(ipath.end(), tb.items[j].key.begin(), tb.items[j].key.end());
    if (starts_with(ipath, target)) {
      Def d;
      d.kind = Def::Kind::Item;
      d.exact = ipath == target;
      d.vb = tb.items[j].vb;
      d.ve = tb.items[j].ve;
      // The whole table is copied because inserting or removing an item needs the braces and the
      // offsets of the neighbouring items.
      d.container = tb;
      d.container_path = cpath;
      d.item = j;
      out.push_back(std::move(d));
    } else if (starts_with(target, ipath) && value_is_inline_table(text, tb.items[j].vb)) {
      defs_in_inline(text, tb.items[j].vb, ipath, target, out);
    }
  }
}

// Collects what defines target or something below it. For the target a.b, the header "[a.b]" is an
// exact section, "[a.b.c]" an inexact one, and "b.c = 1" under "[a]" an inexact statement.
Scan scan(std::string_view text, const TomlPath& target) {
  Scan s;
  s.stmts = Scanner(text).statements();
  for (std::size_t i = 0; i < s.stmts.size(); ++i) {
    const Stmt& st = s.stmts[i];
    if (st.kind == Stmt::Kind::Header || st.kind == Stmt::Kind::ArrayHeader) {
      if (starts_with(st.path, target)) {
        Def d;
        d.kind = Def::Kind::Section;
        // An array header such as "[[a]]" is not exact even when its path is equal, because it
        // opens one element of an array and not the table itself. insert_key therefore does not
        // take it for the table's own section.
        d.exact = st.path == target && st.kind == Stmt::Kind::Header;
        d.stmt = i;
        s.defs.push_back(std::move(d));
      }
    } else if (st.kind == Stmt::Kind::KeyValue) {
      // Such a key goes when its section goes, so listing it as well would count it twice. For the
      // empty target the keys have to be listed, since no header stands for the root.
      if (starts_with(st.header, target) && !target.empty()) continue;  // inside a section found above
      if (starts_with(st.path, target)) {
        Def d;
        d.kind = Def::Kind::Statement;
        d.exact = st.path == target;
        d.stmt = i;
        d.vb = st.vb;
        d.ve = st.ve;
        s.defs.push_back(std::move(d));
      } else if (starts_with(target, st.path) && value_is_inline_table(text, st.vb)) {
        defs_in_inline(text, st.vb, st.path, target, s.defs);
      }
    }
  }
  return s;
}

bool is_header(const Stmt& s) { return s.kind == Stmt::Kind::Header || s.kind == Stmt::Kind::ArrayHeader; }

// The end of the section whose header is stmts[i]: the start of the next
// header, or of the comment lines directly above it, or the end of text.
std::size_t section_end(const std::vector<Stmt>& stmts, std::size_t i, std::size_t text_size) {
  std::size_t k = i + 1;
  while (k < stmts.size() && !is_header(stmts[k])) ++k;
  if (k == stmts.size()) return text_size;
  // Only comment lines are stepped over; an empty line ends the walk. An empty line above those
  // comments, or above the next header, thus belongs to the section before it, which is what
  // add_table counts on.
  std::size_t m = k;
  while (m > i + 1 && stmts[m - 1].kind == Stmt::Kind::Other && stmts[m - 1].comment) --m;
  return stmts[m].begin;
}

// The first line break decides for the whole text; text without one gets a plain "\n".
std::string newline_of(std::string_view text) {
  auto nl = text.find('\n');
  if (nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') return "\r\n";
  return "\n";
}

bool ends_with_newline(std::string_view s) { return !s.empty() && s.back() == '\n'; }

// True when the text before `pos` ends with an empty line (or is empty).
bool blank_line_before(std::string_view text, std::size_t pos) {
  // "a\n" gives false, because the last complete line is "a". "a\n\n" gives true.
  if (pos == 0) return true;
  std::string_view before = text.substr(0, pos);
  if (!ends_with_newline(before)) return false;
  before.remove_suffix(1);
  if (!before.empty() && before.back() == '\r') before.remove_suffix(1);
  auto nl = before.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? before : before.substr(nl + 1);
  return last.find_first_not_of(" \t") == std::string_view::npos;
}

// Keys that are not bare are quoted, so the parts a and b.c give a."b.c". The result is used as
// TOML source for headers and keys as well as in messages.
std::string dotted(const TomlPath& path) {
  std::string out;
  for (const auto& k : path) {
    if (!out.empty()) out += '.';
    out += TomlEditor::key_text(k);
  }
  return out;
}

TomlPath tail_from(const TomlPath& path, std::size_t n) { return TomlPath(path.begin() + static_cast<long>(n), path.end()); }

// Inserts an item "key = value" into the inline table `tb` of `text`.
std::string insert_inline_item(const std::string& text, const InlineTable& tb, const std::string& item) {
  if (tb.items.empty()) {
    // Whatever stood between the braces is replaced, so "{}" and "{   }" both become "{ k = 1 }".
    return text.substr(0, tb.open + 1) + " " + item + " " + text.substr(tb.close);
  }
  // The item goes directly after the last value, so white space or a comma before the closing
  // brace stays behind it.
  std::size_t at = tb.items.back().ve;
  return text.substr(0, at) + ", " + item + text.substr(at);
}

// The text without item `j` of `tb`, and without the comma that joined it.
std::string remove_inline_item(const std::string& text, const InlineTable& tb, std::size_t j) {
  // The range depends on which comma has to go. From "{ a = 1, b = 2 }", removing a cuts from a up
  // to b and leaves "{ b = 2 }"; removing b cuts from the end of the first value and leaves "{ a =
  // 1 }". A sole item takes everything between the braces with it.
  std::size_t b, e;
  if (tb.items.size() == 1) {
    b = tb.open + 1;
    e = tb.close;
  } else if (j + 1 < tb.items.size()) {
    b = tb.items[j].begin;
    e = tb.items[j + 1].begin;
  } else {
    b = tb.items[j - 1].ve;
    e = tb.items[j].ve;
  }
  return text.substr(0, b) + text.substr(e);
}

// Gives null when a step is missing and create is false, or when a step is something other than a
// table, an array of tables included. An empty path gives the root. The pointer leads into root.
toml::table* table_at(toml::table& root, const TomlPath& path, bool create) {
  toml::table* t = &root;
  for (const auto& k : path) {
    toml::node* n = t->get(k);
    if (!n) {
      if (!create) return nullptr;
      t->insert(k, toml::table{});
      n = t->get(k);
    }
    t = n->as_table();
    if (!t) return nullptr;
  }
  return t;
}

}  // namespace

// Compares values, not spelling or key order. The types must match too, so the integer 1 differs
// from the float 1.0.
bool toml_same(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: {
      const auto& ta = *a.as_table();
      const auto& tb = *b.as_table();
      if (ta.size() != tb.size()) return false;
      for (const auto& [k, v] : ta) {
        // The sizes are equal at this point, so finding each key of one table in the other is
        // enough to show that both have the same keys.
        const toml::node* other = tb.get(k.str());
        if (!other || !toml_same(v, *other)) return false;
      }
      return true;
    }
    case toml::node_type::array: {
      const auto& aa = *a.as_array();
      const auto& ab = *b.as_array();
      if (aa.size() != ab.size()) return false;
      for (std::size_t i = 0; i < aa.size(); ++i) {
        if (!toml_same(aa[i], ab[i])) return false;
      }
      return true;
    }
    case toml::node_type::floating_point: {
      double x = a.as_floating_point()->get(), y = b.as_floating_point()->get();
      // NaN is not equal to itself. Without this line, a document holding a nan anywhere would
      // fail the check in commit() on any edit.
      if (std::isnan(x) && std::isnan(y)) return true;
      // == treats 0.0 and -0.0 as equal, so the sign is compared separately.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case toml::node_type::string: return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer: return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::boolean: return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date: return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time: return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time: return a.as_date_time()->get() == b.as_date_time()->get();
    default: return false;
  }
}

// Returns an editor only if both toml++ and Scanner can read the text; otherwise error is set and
// the result is empty.
std::optional<TomlEditor> TomlEditor::open(std::string text, std::string& error) {
  try {
    toml::table tree = toml::parse(text);
    // The editor must understand every statement it may have to touch.
    (void)Scanner(text).statements();
    return TomlEditor(std::move(text), std::move(tree));
  } catch (const toml::parse_error& e) {
    auto line = e.source().begin.line;
    error = line > 0 ? fmt::format("invalid TOML at line {}", line) : std::string("invalid TOML");
  } catch (const ScanError& e) {
    // The offset is capped because the scanner may have stepped past the end on a trailing
    // backslash.
    error = fmt::format("invalid TOML at line {}",
                        1 + std::count(text.begin(), text.begin() + static_cast<long>(std::min(e.pos, text.size())), '\n'));
  }
  return std::nullopt;
}

// The result points into tree_, which a successful edit replaces, so it must not be kept across
// one. An empty path gives the root, and arrays are not entered.
const toml::node* TomlEditor::find(const TomlPath& path) const {
  const toml::node* n = &tree_;
  for (const auto& k : path) {
    const toml::table* t = n->as_table();
    if (!t) return nullptr;
    n = t->get(k);
    if (!n) return nullptr;
  }
  return n;
}

std::string TomlEditor::quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// An empty key needs quotes, and so does one with a dot: written bare, b.c would be read as two
// keys.
std::string TomlEditor::key_text(std::string_view key) {
  bool bare = !key.empty();
  for (char c : key) {
    bare = bare && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  }
  return bare ? std::string(key) : quote(key);
}

// text_ and tree_ are assigned only after all checks have passed, so a throw leaves the editor as
// it was. expected is taken by value because pruning changes it.
void TomlEditor::commit(std::string next, toml::table expected, std::string_view what, const TomlPath* prune) {
  toml::table parsed;
  try {
    parsed = toml::parse(next);
    (void)Scanner(next).statements();
  } catch (const toml::parse_error& e) {
    throw TomlEditError(fmt::format("{} would give invalid TOML ({})", what, e.description()));
  } catch (const ScanError&) {
    throw TomlEditError(fmt::format("{} would give text the editor cannot read back", what));
  }
  // Dotted keys and sub-table headers create their parents implicitly, so these vanish from the
  // text with the last key below them, while expected still holds them empty. After removing a
  // lone "a.b.c = 1", a.b and then a are erased from expected. The walk stops at the first table
  // that is not empty or that the new text still defines, for example through its own "[a]".
  if (prune) {
    for (std::size_t n = prune->size(); n > 0; --n) {
      TomlPath at(prune->begin(), prune->begin() + static_cast<long>(n));
      toml::table* t = table_at(expected, at, false);
      if (!t || !t->empty() || table_at(parsed, at, false)) break;
      TomlPath parent(at.begin(), at.end() - 1);
      table_at(expected, parent, false)->erase(at.back());
    }
  }
  // This is what catches a splice at a wrong place: text that is valid TOML but differs from the
  // intended tree in any value is refused.
  if (!toml_same(parsed, expected)) {
    throw TomlEditError(fmt::format("{} would change more than intended", what));
  }
  text_ = std::move(next);
  tree_ = std::move(parsed);
}

// The table must exist already. A key with a single exact definition has only its value text
// replaced, which keeps its place and a comment after it; in other cases any definitions are
// removed first and the key is inserted anew.
void TomlEditor::set_string(const TomlPath& table, std::string_view key, std::string_view value) {
  toml::table expected = tree_;
  toml::table* t = table_at(expected, table, false);
  if (!t) throw TomlEditError(fmt::format("{} is not a table", dotted(table)));
  t->insert_or_assign(std::string(key), std::string(value));

  TomlPath target = table;
  target.emplace_back(key);
  std::string what = fmt::format("setting {}", dotted(target));
  try {
    Scan s = scan(text_, target);
    if (s.defs.size() == 1 && s.defs[0].exact && s.defs[0].kind != Def::Kind::Section) {
      const Def& d = s.defs[0];
      commit(text_.substr(0, d.vb) + quote(value) + text_.substr(d.ve), std::move(expected), what);
      return;
    }
    // remove and insert_key commit separately, so a failed insertion would otherwise leave the
    // document with the old value already gone.
    std::string before = text_;
    toml::table before_tree = tree_;
    if (!s.defs.empty()) remove(target);
    try {
      insert_key(table, key, quote(value));
    } catch (...) {
      text_ = std::move(before);
      tree_ = std::move(before_tree);
      throw;
    }
    // The two steps were each checked against their own expectation only; this compares their
    // combined result with the change that was asked for.
    if (!toml_same(tree_, expected)) {
      text_ = std::move(before);
      tree_ = std::move(before_tree);
      throw TomlEditError(what + " would change more than intended");
    }
  } catch (const ScanError&) {
    throw TomlEditError(what + ": the document could not be read");
  }
}

// value_text is TOML source, so a string must come already quoted. The places below are tried in
// order and the first that fits is used, as TOML lets a table be defined in several ways and an
// addition has to follow the way in use.
void TomlEditor::insert_key(const TomlPath& table, std::string_view key, std::string_view value_text) {
  toml::table expected = tree_;
  toml::table* t = table_at(expected, table, false);
  if (!t) throw TomlEditError(fmt::format("{} is not a table", dotted(table)));
  // Parsing the text as the value of a throwaway key gives the expected node the type that the
  // document will have.
  t->insert_or_assign(std::string(key), *toml::parse("v = " + std::string(value_text))["v"].node());
  TomlPath target = table;
  target.emplace_back(key);
  std::string what = fmt::format("setting {}", dotted(target));
  const std::string nl = newline_of(text_);

  Scan s = scan(text_, table);
  // The new line takes over the anchor's indentation, and an anchor that ends the text without a
  // line break gets one first. "  a = 1" becomes "  a = 1" and "  b = 2" on two lines.
  auto line_after = [&](const Stmt& anchor, const std::string& line) {
    std::string indent = text_.substr(anchor.begin, anchor.content - anchor.begin);
    std::string head = text_.substr(0, anchor.end);
    if (!ends_with_newline(head)) head += nl;
    return head + indent + line + nl + text_.substr(anchor.end);
  };

  // 1. Its own section: after the section's last key.
  for (const Def& d : s.defs) {
    if (d.kind != Def::Kind::Section || !d.exact) continue;
    std::size_t anchor = d.stmt;
    // Stops at the last key instead of the section's end, so empty lines and comments that follow
    // it stay below the new line.
    for (std::size_t k = d.stmt + 1; k < s.stmts.size() && !is_header(s.stmts[k]); ++k) {
      if (s.stmts[k].kind == Stmt::Kind::KeyValue) anchor = k;
    }
    const Stmt& a = s.stmts[anchor];
    std::string line = key_text(key) + " = " + std::string(value_text);
    if (anchor == d.stmt) {
      std::string head = text_.substr(0, a.end);
      if (!ends_with_newline(head)) head += nl;
      commit(head + line + nl + text_.substr(a.end), std::move(expected), what);
    } else {
      commit(line_after(a, line), std::move(expected), what);
    }
    return;
  }
  // 2. An inline table.
  for (const Def& d : s.defs) {
    if (!d.exact || d.kind == Def::Kind::Section || !value_is_inline_table(text_, d.vb)) continue;
    // The definition of a plain statement records only where its value lies, so the table is
    // scanned here to get the offsets of its items.
    Scanner sc(text_, d.vb);
    InlineTable tb = sc.inline_table();
    commit(insert_inline_item(text_, tb, key_text(key) + " = " + std::string(value_text)), std::move(expected), what);
    return;
  }
  // 3. Dotted keys on lines of their own: after the last of them.
  const Def* last_stmt = nullptr;
  const Def* last_item = nullptr;
  const Def* first_section = nullptr;
  for (const Def& d : s.defs) {
    if (d.exact) continue;
    if (d.kind == Def::Kind::Statement) last_stmt = &d;
    if (d.kind == Def::Kind::Item) last_item = &d;
    if (d.kind == Def::Kind::Section && !first_section) first_section = &d;
  }
  if (last_stmt) {
    const Stmt& a = s.stmts[last_stmt->stmt];
    // The key must be written relative to the header above the anchor. For the table a.b and the
    // key k, next to "b.x = 1" under "[a]", it becomes b.k.
    TomlPath rel = tail_from(target, a.header.size());
    commit(line_after(a, dotted(rel) + " = " + std::string(value_text)), std::move(expected), what);
    return;
  }
  // 4. Dotted keys inside an inline table.
  if (last_item) {
    // Here the key is relative to the inline table: for the table a.b in "a = { b.x = 1 }" the new
    // item is again b.k.
    TomlPath rel = tail_from(target, last_item->container_path.size());
    commit(insert_inline_item(text_, last_item->container, dotted(rel) + " = " + std::string(value_text)),
           std::move(expected), what);
    return;
  }
  // 5. Only sub-tables define it: its own section goes before the first.
  if (first_section) {
    std::size_t at = first_section->stmt;
    // The position moves above the comment lines over the sub-table's header, so that they stay
    // attached to it and do not end up under the new section.
    std::size_t pos = s.stmts[at].begin;
    while (at > 0 && s.stmts[at - 1].kind == Stmt::Kind::Other && s.stmts[at - 1].comment) pos = s.stmts[--at].begin;
    std::string block = "[" + dotted(table) + "]" + nl + key_text(key) + " = " + std::string(value_text) + nl + nl;
    commit(text_.substr(0, pos) + block + text_.substr(pos), std::move(expected), what);
    return;
  }
  throw TomlEditError(fmt::format("{}: the table was not found in the text", what));
}

void TomlEditor::add_table(const TomlPath& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  if (path.empty()) throw TomlEditError("cannot add the root table");
  std::string what = fmt::format("adding {}", dotted(path));
  if (find(path)) throw TomlEditError(what + ": it exists already");
  TomlPath parent(path.begin(), path.end() - 1);
  toml::table expected = tree_;
  // Missing parents are created in the expected tree because a header such as "[a.b]" defines a
  // implicitly.
  toml::table* p = table_at(expected, parent, true);
  if (!p) throw TomlEditError(fmt::format("{} is not a table", dotted(parent)));
  toml::table fresh;
  // If a key occurs twice in entries, the last one wins here, but the text gets both and commit()
  // refuses it as invalid TOML.
  for (const auto& [k, v] : entries) fresh.insert_or_assign(k, v);
  p->insert_or_assign(path.back(), std::move(fresh));
  const std::string nl = newline_of(text_);

  try {
    Scan s = scan(text_, parent);
    // Inside an inline parent, the table is an inline item too.
    if (!parent.empty()) {
      // A header cannot extend an inline table, so when the parent is written as one, the new
      // table has to go inside its braces.
      for (const Def& d : s.defs) {
        if (!d.exact || d.kind == Def::Kind::Section || !value_is_inline_table(text_, d.vb)) continue;
        std::string item = key_text(path.back()) + " = {";
        for (std::size_t i = 0; i < entries.size(); ++i) {
          item += (i ? ", " : " ") + key_text(entries[i].first) + " = " + quote(entries[i].second);
        }
        item += entries.empty() ? "}" : " }";
        Scanner sc(text_, d.vb);
        InlineTable tb = sc.inline_table();
        commit(insert_inline_item(text_, tb, item), std::move(expected), what);
        return;
      }
    }
    // Otherwise a section after the parent's last section, or at the end.
    std::size_t pos = text_.size();
    // The last match wins, sub-sections included. With "[a]", "[a.b]" and "[c]" in the text, a new
    // a.d is placed after a.b and before "[c]".
    if (!parent.empty()) {
      for (const Def& d : s.defs) {
        if (d.kind == Def::Kind::Section) pos = section_end(s.stmts, d.stmt, text_.size());
      }
    }
    // In the middle of the text the new section brings its own empty line
    // after it, so removing it again (which takes the section up to the
    // next header) gives back the text as it was; at the end it is separated
    // from what comes before.
    std::string head = text_.substr(0, pos);
    std::string block = "[" + dotted(path) + "]" + nl;
    for (const auto& [k, v] : entries) block += key_text(k) + " = " + quote(v) + nl;
    if (pos < text_.size()) {
      block += nl;
    } else {
      // The first step completes an unfinished last line and the second adds the empty line. An
      // empty document gets neither.
      if (!head.empty() && !ends_with_newline(head)) head += nl;
      if (!blank_line_before(head, head.size())) head += nl;
    }
    commit(head + block + text_.substr(pos), std::move(expected), what);
  } catch (const ScanError&) {
    throw TomlEditError(what + ": the document could not be read");
  }
}

// Returns false, with nothing changed, when the text does not define the path. A path may be
// spread over several definitions, such as "[a.b]" and "[a.c]" for a, and they are removed
// together.
bool TomlEditor::remove(const TomlPath& path) {
  std::string what = fmt::format("removing {}", dotted(path));
  toml::table expected = tree_;
  if (!path.empty()) {
    TomlPath parent(path.begin(), path.end() - 1);
    if (toml::table* p = table_at(expected, parent, false)) p->erase(path.back());
  }
  const std::string original = text_;
  bool removed = false;
  try {
    // Each round removes one definition and reads the text again, so the
    // offsets of the next one are current. The whole removal is checked
    // once at the end.
    for (int round = 0; round < 100000 && remove_once(path); ++round) removed = true;
  } catch (const ScanError&) {
    text_ = original;
    throw TomlEditError(what + ": the document could not be read");
  }
  if (!removed) return false;
  std::string next = std::move(text_);
  // remove_once has been changing text_ while tree_ stayed the same. Putting the old text back
  // before the check keeps the two matched if commit() throws.
  text_ = original;
  TomlPath parent(path.begin(), path.end() - (path.empty() ? 0 : 1));
  commit(std::move(next), std::move(expected), what, &parent);
  return true;
}

// Changes text_ without checking it or updating tree_; remove() does both afterwards. Taking the
// last definition leaves the text before it in place.
bool TomlEditor::remove_once(const TomlPath& path) {
  Scan s = scan(text_, path);
  if (s.defs.empty()) return false;
  const Def& d = s.defs.back();
  if (d.kind == Def::Kind::Item) {
    text_ = remove_inline_item(text_, d.container, d.item);
    return true;
  }
  const Stmt& st = s.stmts[d.stmt];
  std::size_t b = st.begin;
  std::size_t e = d.kind == Def::Kind::Section ? section_end(s.stmts, d.stmt, text_.size()) : st.end;
  // This is the counterpart of add_table, which puts an empty line before a section added at the
  // end. Without it, adding and removing such a section would leave that line behind. Comment
  // lines stop the walk and are kept.
  if (d.kind == Def::Kind::Section && e == text_.size()) {
    // The last section goes with the empty lines that separated it.
    std::size_t k = d.stmt;
    while (k > 0 && s.stmts[k - 1].kind == Stmt::Kind::Other && !s.stmts[k - 1].comment) b = s.stmts[--k].begin;
  }
  text_ = text_.substr(0, b) + text_.substr(e);
  return true;
}

}  // namespace quorvelle::agents
