#include "lib/json.hpp"
#include "lib/json_append.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace quorvelle::lib {
namespace {

TEST(JsonWriter, NumbersAndStrings) {
  struct Case {
    json::value v;
    const char* text;
  };
  const std::vector<Case> cases = {
      {json::value(1.0), "1.0"},
      {json::value(0.5), "0.5"},
      {json::value(1e20), "1e20"},
      {json::value(1.5e-7), "1.5e-7"},
      {json::value(-3), "-3"},
      {json::value(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {json::value("a\"b\\c\n\x01/é"), "\"a\\\"b\\\\c\\n\\u0001/é\""},
      {json::value("\x1b[0m\r\n\x1f\""), "\"\\u001b[0m\\r\\n\\u001f\\\"\""},  // escapes at both ends, in a row
      {json::value(""), "\"\""},
      {json::value(nullptr), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(c.v), c.text);
}

TEST(JsonWriter, IndentedLayout) {
  json::object o;
  o["a"] = 1;
  o["b"] = json::array{true, json::object{}};
  o["c"] = json::array{};
  EXPECT_EQ(write_json(o, JsonStyle::Indented),
            "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    {}\n  ],\n  \"c\": []\n}");
  EXPECT_EQ(write_json(o), "{\"a\":1,\"b\":[true,{}],\"c\":[]}");
}

TEST(JsonWriter, TextLiteralIsTheStringOfTheTextWrittenInOneGo) {
  const std::vector<json::value> values = {
      json::value(nullptr),
      json::value("plain"),
      json::value("q\"b\\s\n\t\x01\x1f end"),
      json::value([] {
        std::string s;
        for (int i = 0; i < 500; ++i) s += "line \x1b[32mgreen\x1b[0m \"q\" \\ end\r\n";
        return s;
      }()),
      json::object{{"success", true}, {"content", std::string{'a', '\0', 'b', '\x7f', '"', '\\', '\r'}}},
      json::object{{"k", json::array{1, 2.5, json::object{}, json::array{}, "x\ny"}},
                   {"e", json::object{{"n", nullptr}}}},
  };
  for (auto style : {JsonStyle::Compact, JsonStyle::Indented}) {
    for (const auto& v : values) {
      SCOPED_TRACE(write_json(v));
      std::string expected;
      append_json_string(expected, write_json(v, style));
      std::string out = "prefix";
      append_json_text_literal(out, v, style);
      EXPECT_EQ(out, "prefix" + expected);
      EXPECT_EQ(json_text_literal_size(v, style), expected.size());
    }
  }
  // The compact text appended after what a buffer holds reads back as the
  // value.
  for (const auto& v : values) {
    std::string out = "[\"ev\",";
    append_json(out, v);
    out += ']';
    bool ok = false;
    json::value back = parse_json(out, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(back, (json::array{"ev", v}));
  }
  EXPECT_EQ(json_string_size("a\"\x01\n"), write_json(json::value("a\"\x01\n")).size());
}

// Every byte value, at the edges of the sixteen-byte blocks the writer scans
// at once and in the tail after them, is escaped and counted as JSON wants.
TEST(JsonWriter, EveryByteIsEscapedAndCountedWhereverItStands) {
  auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '\b':
        return "\\b";
      case '\f':
        return "\\f";
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '\t':
        return "\\t";
      default:
        if (c >= 0x20) return std::string(1, static_cast<char>(c));
        char u[7];
        std::snprintf(u, sizeof u, "\\u%04x", c);
        return u;
    }
  };
  for (int c = 0; c < 256; ++c) {
    for (std::size_t at : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 38u}) {
      std::string text(40, 'a');
      text[at] = static_cast<char>(c);
      text[39 - at % 7] = '\n';  // a second escape, in the same block or another
      std::string want = "\"";
      for (unsigned char b : text) want += escaped(b);
      want += '"';
      SCOPED_TRACE(::testing::Message() << "byte " << c << " at " << at);
      EXPECT_EQ(write_json(json::value(text)), want);
      EXPECT_EQ(json_string_size(text), want.size());
      std::string out = "x";
      append_json_string(out, text);
      EXPECT_EQ(out, "x" + want);
    }
  }
  // Texts of every length up to several blocks, escapes everywhere or in
  // every other byte: the written text is sized exactly, so a form written
  // past its end shows under the address sanitizer.
  for (const std::string_view unit : {std::string_view("\x1b"), std::string_view("\x1b\n"), std::string_view("a\"")}) {
    for (std::size_t length = 0; length <= 80; ++length) {
      std::string text;
      while (text.size() < length) text += unit;
      text.resize(length);
      std::string want = "\"";
      for (unsigned char b : text) want += escaped(b);
      want += '"';
      SCOPED_TRACE(::testing::Message() << "length " << length);
      EXPECT_EQ(write_json(json::value(text)), want);
      EXPECT_EQ(json_string_size(text), want.size());
    }
  }
}

TEST(JsonWriter, Utf16Length) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("é"), 1u);
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);  // one astral character
}

TEST(JsonReader, DuplicateKeys) {
  struct Case {
    const char* text;
    bool duplicate;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", false},
      {R"({"a":1,"a":2})", true},
      {R"({"a":{"x":1},"b":{"x":1}})", false},  // the same key in two objects
      {R"([{"a":1},{"a":1}])", false},
      {R"({"a":[{"k":1,"k":2}]})", true},        // nested
      {R"({"\u0061":1,"a":2})", true},          // the same key, escaped once
      {R"({"a":1,"a")", true},                  // found before the text breaks off
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_duplicate_keys(c.text), c.duplicate) << c.text;
}

}  // namespace
}  // namespace quorvelle::lib
