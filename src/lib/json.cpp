#include "lib/json.hpp"
#include "lib/json_append.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvelle::lib {
namespace {

// Whether a byte must be written as an escape sequence.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

#if defined(__SSE2__)
// Per byte of `x`, all ones where the byte must be escaped.
__m128i escape_bytes(__m128i x) {
  const __m128i control = _mm_set1_epi8(0x1f);
  const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(x, control), control);  // x <= 0x1f
  return _mm_or_si128(low, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
}
#endif

// The first byte from `p` on that must be escaped, or `end`. Terminal output
// and file text are mostly long plain runs: sixteen bytes are looked at a
// time.
const char* find_escape(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (const int hits = _mm_movemask_epi8(escape_bytes(x)); hits != 0) {
      return p + __builtin_ctz(static_cast<unsigned>(hits));
    }
  }
#endif
  while (p != end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
  return p;
}

template <class Out>
void write_escaped(Out& out, std::string_view s);

// The escape sequence of each byte inside a JSON string (empty for a byte
// written as it is), and that sequence escaped once more, with their sizes.
struct Escapes {
  std::array<std::string, 256> once, twice;
  std::array<std::uint8_t, 256> once_size{}, twice_size{};
  // Each byte as it is written inside a string (the byte itself or its
  // escape), padded to eight bytes.
  std::array<std::array<char, 8>, 256> once_form{};
};

// Where the writer puts its text: appended to a string, or only counted.
// string() takes a whole JSON string value, quotes included.
const Escapes& escapes();

// The size of `v` written with the escapes of a JSON string, quotes excluded:
// each control byte is six ("\\u001b") but for the five with a short form
// (two), a quote or backslash two, any other byte one.
std::size_t escaped_size(std::string_view v) {
  std::size_t n = v.size();
  const char* p = v.data();
  const char* end = p + v.size();
#if defined(__SSE2__)
  // Each byte's extra size (5, 1 or 0) is summed sixteen at a time.
  const __m128i zero = _mm_setzero_si128();
  __m128i extra = zero;  // two 64-bit sums
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_set1_epi8(0x1f);
    const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(x, control), control);
    const __m128i quote = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
    if (_mm_movemask_epi8(_mm_or_si128(low, quote)) == 0) continue;
    const __m128i short_form = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\b')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\f'))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\r'))),
                     _mm_cmpeq_epi8(x, _mm_set1_epi8('\t'))));
    // A short form is a control byte: 5 - 4 = 1.
    const __m128i bytes =
        _mm_add_epi8(_mm_sub_epi8(_mm_and_si128(low, _mm_set1_epi8(5)), _mm_and_si128(short_form, _mm_set1_epi8(4))),
                     _mm_and_si128(quote, _mm_set1_epi8(1)));
    extra = _mm_add_epi64(extra, _mm_sad_epu8(bytes, zero));
  }
  n += static_cast<std::size_t>(_mm_cvtsi128_si64(extra)) +
       static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(extra, extra)));
#endif
  const auto& sizes = escapes().once_size;
  for (; p != end; ++p) n += sizes[static_cast<unsigned char>(*p)] - 1u;
  return n;
}

struct StringOut {
  std::string& s;
  void put(char c) { s.push_back(c); }
  void put(std::string_view v) { s.append(v); }
  void spaces(std::size_t n) { s.append(n, ' '); }
  void reserve_more(std::size_t n) { s.reserve(s.size() + n); }
  // The string is sized once, from the table of escape sizes, and written in
  // place: terminal output holds an escape every few bytes, and appending
  // each run and escape on its own grew the text many times over.
  void string(std::string_view v) {
    const Escapes& e = escapes();
    const std::size_t n = escaped_size(v) + 2;
    const std::size_t at = s.size();
    s.resize(at + n);
    char* d = s.data() + at;
    *d++ = '"';
    const char* p = v.data();
    const char* end = p + v.size();
    if (n == v.size() + 2) {
      std::memcpy(d, p, v.size());
      d += v.size();
      p = end;
    }
#if defined(__SSE2__)
    // A block with an escape is written as its plain runs, each one sixteen-
    // byte store, and its escapes, each one eight-byte store (the form padded),
    // every store moving on by only what it means to write. The text is sized
    // exactly, so a block is taken this way only while sixteen more bytes of
    // `v` follow it: each store then ends before the text does.
    while (end - p >= 32) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      auto hits = static_cast<unsigned>(_mm_movemask_epi8(escape_bytes(x)));
      unsigned at = 0;
      while (hits != 0) {
        const auto i = static_cast<unsigned>(__builtin_ctz(hits));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)));
        d += i - at;
        const auto c = static_cast<unsigned char>(p[i]);
        std::memcpy(d, e.once_form[c].data(), 8);
        d += e.once_size[c];
        at = i + 1;
        hits &= hits - 1;
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)));
      d += 16 - at;
      p += 16;
    }
#endif
    while (p != end) {
      const char* run = p;
      p = find_escape(p, end);
      std::memcpy(d, run, static_cast<std::size_t>(p - run));
      d += p - run;
      if (p == end) break;
      const std::string& esc = e.once[static_cast<unsigned char>(*p++)];
      std::memcpy(d, esc.data(), esc.size());
      d += esc.size();
    }
    *d = '"';
  }
};

struct CountOut {
  std::size_t n = 0;
  void put(char) { ++n; }
  void put(std::string_view v) { n += v.size(); }
  void spaces(std::size_t k) { n += k; }
  void reserve_more(std::size_t) {}
  void string(std::string_view v) { n += escaped_size(v) + 2; }
};

const Escapes& escapes() {
  static const Escapes table = [] {
    Escapes t;
    for (int i = 0; i < 256; ++i) {
      char c = static_cast<char>(i);
      StringOut once{t.once[i]};
      write_escaped(once, std::string_view(&c, 1));
      if (t.once[i].size() == 1) t.once[i].clear();  // written as it is
      StringOut twice{t.twice[i]};
      write_escaped(twice, t.once[i]);
      t.once_size[i] = static_cast<std::uint8_t>(t.once[i].empty() ? 1 : t.once[i].size());
      t.twice_size[i] = static_cast<std::uint8_t>(t.twice[i].empty() ? 1 : t.twice[i].size());
      if (t.once[i].empty()) t.once_form[i][0] = c;
      else std::memcpy(t.once_form[i].data(), t.once[i].data(), t.once[i].size());
    }
    return t;
  }();
  return table;
}

// `s` with the escapes of a JSON string, without the quotes.
template <class Out>
void write_escaped(Out& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p != end) {
    // Runs of plain bytes go in at once; most text is one long run.
    const char* run = p;
    p = find_escape(p, end);
    out.put(std::string_view(run, static_cast<std::size_t>(p - run)));
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"':
        out.put("\\\"");
        break;
      case '\\':
        out.put("\\\\");
        break;
      case '\b':
        out.put("\\b");
        break;
      case '\f':
        out.put("\\f");
        break;
      case '\n':
        out.put("\\n");
        break;
      case '\r':
        out.put("\\r");
        break;
      case '\t':
        out.put("\\t");
        break;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        out.put(std::string_view(esc, sizeof esc));
      }
    }
  }
}

// Takes JSON text and passes it on as the inside of a JSON string, so a
// value's text becomes a string literal without being written out first.
template <class Out>
struct LiteralOut {
  Out& out;
  void put(char c) { write_escaped(out, std::string_view(&c, 1)); }
  void put(std::string_view v) { write_escaped(out, v); }
  void spaces(std::size_t n) { out.spaces(n); }
  void reserve_more(std::size_t) {}  // the escaped size is not known here
  // A string value's text, escaped twice in one pass over its bytes.
  void string(std::string_view v) {
    const Escapes& e = escapes();
    if constexpr (std::is_same_v<Out, CountOut>) {
      out.n += 4;  // the quotes, each written \"
      for (unsigned char c : v) out.n += e.twice_size[c];
      return;
    }
    out.put("\\\"");
    const char* p = v.data();
    const char* end = p + v.size();
    while (p != end) {
      const char* run = p;
      p = find_escape(p, end);
      out.put(std::string_view(run, static_cast<std::size_t>(p - run)));
      if (p == end) break;
      out.put(e.twice[static_cast<unsigned char>(*p++)]);
    }
    out.put("\\\"");
  }
};

template <class Out>
void write_string(Out& out, std::string_view s) {
  out.string(s);
}

template <class Out>
void write_double(Out& out, double d) {
  if (!std::isfinite(d)) {
    out.put("null");
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  std::string t;
  t.reserve(text.size() + 2);
  // "1e+20" -> "1e20", "1e-07" -> "1e-7".
  std::size_t epos = text.find('e');
  if (epos == std::string_view::npos) {
    t.assign(text);
    if (t.find('.') == std::string::npos) t += ".0";
  } else {
    t.assign(text.substr(0, epos + 1));
    std::string_view exp = text.substr(epos + 1);
    if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
    bool negative = !exp.empty() && exp.front() == '-';
    if (negative) {
      t.push_back('-');
      exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    t.append(exp);
  }
  out.put(t);
}

template <class Out>
void newline(Out& out, int depth) {
  out.put('\n');
  out.spaces(static_cast<std::size_t>(depth) * 2);
}

template <class Out>
void write_value(Out& out, const json::value& v, bool indent, int depth) {
  switch (v.kind()) {
    case json::kind::null:
      out.put("null");
      break;
    case json::kind::bool_:
      out.put(v.get_bool() ? "true" : "false");
      break;
    case json::kind::int64:
      out.put(std::to_string(v.get_int64()));
      break;
    case json::kind::uint64:
      out.put(std::to_string(v.get_uint64()));
      break;
    case json::kind::double_:
      write_double(out, v.get_double());
      break;
    case json::kind::string:
      write_string(out, v.get_string());
      break;
    case json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out.put("[]");
        break;
      }
      out.put('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.put(',');
        first = false;
        if (indent) newline(out, depth + 1);
        write_value(out, e, indent, depth + 1);
      }
      if (indent) newline(out, depth);
      out.put(']');
      break;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out.put("{}");
        break;
      }
      out.put('{');
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out.put(',');
        first = false;
        if (indent) newline(out, depth + 1);
        write_string(out, kv.key());
        out.put(indent ? ": " : ":");
        write_value(out, kv.value(), indent, depth + 1);
      }
      if (indent) newline(out, depth);
      out.put('}');
      break;
    }
  }
}

}  // namespace

std::string write_json(const json::value& value, JsonStyle style) {
  std::string out;
  StringOut sink{out};
  write_value(sink, value, style == JsonStyle::Indented, 0);
  return out;
}

void append_json(std::string& out, const json::value& value) {
  StringOut sink{out};
  write_value(sink, value, false, 0);
}

void append_json_string(std::string& out, std::string_view text) {
  StringOut sink{out};
  write_string(sink, text);
}

std::size_t json_string_size(std::string_view text) {
  CountOut count;
  write_string(count, text);
  return count.n;
}

std::size_t json_text_literal_size(const json::value& value, JsonStyle style) {
  CountOut count;
  LiteralOut<CountOut> literal{count};
  write_value(literal, value, style == JsonStyle::Indented, 0);
  return count.n + 2;
}

void append_json_text_literal(std::string& out, const json::value& value, JsonStyle style) {
  StringOut sink{out};
  sink.put('"');
  LiteralOut<StringOut> literal{sink};
  write_value(literal, value, style == JsonStyle::Indented, 0);
  sink.put('"');
}

json::value parse_json(std::string_view text, bool& ok) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  ok = !ec;
  if (ec) return nullptr;
  return v;
}

namespace {

// Collects each object's keys while the text is parsed and stops at the
// first repeated one.
struct DuplicateKeyFinder {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  std::vector<std::set<std::string, std::less<>>> open;
  std::string key;
  bool duplicate = false;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    open.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    open.pop_back();
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code& ec) {
    key.append(s.data(), s.size());
    bool fresh = open.back().insert(std::move(key)).second;
    key.clear();
    if (fresh) return true;
    duplicate = true;
    ec = json::error::syntax;  // stop here
    return false;
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

bool has_duplicate_keys(std::string_view text) {
  json::basic_parser<DuplicateKeyFinder> parser(json::parse_options{});
  boost::system::error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  return parser.handler().duplicate;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    if (i + len > text.size()) len = 1;
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

}  // namespace quorvelle::lib
