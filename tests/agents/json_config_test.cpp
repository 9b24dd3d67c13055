// The JSON editor of other programs' configuration files: members keep the
// file's order through any mix of edits, however many there are.
#include "agents/json_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quorvelle::agents {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

Members members_of(const JsonNode& node) {
  Members out;
  node.each_member([&](std::string_view key, const JsonNode& value) { out.emplace_back(key, value.text); });
  return out;
}

JsonNode parse(std::string_view text) {
  JsonParseError error;
  auto node = parse_json_config(text, error);
  EXPECT_TRUE(node) << error.message;
  return node ? std::move(*node) : JsonNode();
}

// Random sets, erases and copies of one object, checked after every step
// against a plain list: enough erases that the object tidies its list up
// many times on the way.
TEST(JsonConfig, MembersKeepTheirOrderThroughSetsErasesAndCopies) {
  std::mt19937 rng(20261213);
  JsonNode node = JsonNode::object();
  Members model;
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE(step);
    std::string key = "k" + std::to_string(rng() % 200);
    auto at = std::find_if(model.begin(), model.end(), [&](const auto& m) { return m.first == key; });
    unsigned op = rng() % 10;
    if (op < 5) {
      std::string value = std::to_string(step);
      node.set(key, JsonNode::string(value));
      if (at != model.end()) {
        at->second = value;
      } else {
        model.emplace_back(key, value);
      }
    } else if (op < 9) {
      ASSERT_EQ(node.erase(key), at != model.end());
      if (at != model.end()) model.erase(at);
    } else {
      JsonNode copy = node;
      node = JsonNode::object();  // the copy must not lean on the original
      node = std::move(copy);
    }
    ASSERT_EQ(node.member_count(), model.size());
    const JsonNode* found = node.find(key);
    auto now = std::find_if(model.begin(), model.end(), [&](const auto& m) { return m.first == key; });
    ASSERT_EQ(found != nullptr, now != model.end());
    if (found) {
      ASSERT_EQ(found->text, now->second);
    }
    if (step % 97 == 0) {
      ASSERT_EQ(members_of(node), model);
    }
  }
  ASSERT_EQ(members_of(node), model);
}

TEST(JsonConfig, ParsingRenderingAndComparing) {
  // A key named twice keeps its first place and its last value.
  JsonNode doc = parse(R"({"a": 1, "b": {"x": [true, null]}, "a": 3, "": "e"})");
  EXPECT_EQ(render_json_config(doc),
            "{\n  \"a\": 3,\n  \"b\": {\n    \"x\": [\n      true,\n      null\n    ]\n  },\n  \"\": \"e\"\n}");

  // Erased members leave no trace in the text or in comparisons.
  JsonNode other = parse(R"({"": "e", "b": {"x": [true, null]}})");
  EXPECT_FALSE(json_equal(doc, other));
  EXPECT_TRUE(doc.erase("a"));
  EXPECT_FALSE(doc.erase("a"));
  EXPECT_TRUE(json_equal(doc, other));
  EXPECT_TRUE(json_equal(other, doc));
  doc.set("a", JsonNode::string("back"));  // a member set again goes last
  EXPECT_EQ(render_json_config(doc),
            "{\n  \"b\": {\n    \"x\": [\n      true,\n      null\n    ]\n  },\n  \"\": \"e\",\n"
            "  \"a\": \"back\"\n}");
  EXPECT_FALSE(json_equal(doc, other));
  EXPECT_TRUE(other.erase("b"));
  EXPECT_TRUE(other.erase(""));
  EXPECT_EQ(render_json_config(other), "{}");
}

// Looks inside every object and array, so that each is read from the text.
void read_all(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::Array) {
    for (const JsonNode& item : node.items()) read_all(item);
  } else if (node.kind == JsonNode::Kind::Object) {
    node.each_member([](std::string_view, const JsonNode& value) { read_all(value); });
  }
}

// Objects and arrays nobody looked into are written straight from the text;
// the result must be what writing them member by member gives, for every
// kind of value, escape and repeated key, at every depth.
TEST(JsonConfig, UnreadPartsAreWrittenAsReadOnesAre) {
  struct Row {
    const char* name;
    std::string text;
    std::string rendered;
  } rows[] = {
      {"scalars and empty containers", R"( {"n":-0.5e+3,"t":true,"f":false,"z":null,"o":{ },"a":[ ]} )",
       "{\n  \"n\": -0.5e+3,\n  \"t\": true,\n  \"f\": false,\n  \"z\": null,\n  \"o\": {},\n  \"a\": []\n}"},
      {"nested arrays", "[[1,[2,[]]],{\"k\":[{}]}]",
       "[\n  [\n    1,\n    [\n      2,\n      []\n    ]\n  ],\n  {\n    \"k\": [\n      {}\n    ]\n  }\n]"},
      // Escapes come out in one spelling: short forms where there are
      // some, \u00xx for other control characters, the character itself
      // for the rest (a solidus, DEL, U+2028, a pair of surrogates).
      {"escapes", R"({"k\u0041\/": ["\"\\\b\f\n\r\t", "\u0001\u001F\u007f\u00e9\u2028\ud83d\ude00", "plain é ✓"]})",
       "{\n  \"kA/\": [\n    \"\\\"\\\\\\b\\f\\n\\r\\t\",\n"
       "    \"\\u0001\\u001f\x7f\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\",\n    \"plain \xc3\xa9 \xe2\x9c\x93\"\n  ]\n}"},
      // A key named twice keeps its first place and its last value, deep
      // inside too, also when the two spellings differ only in escapes.
      {"repeated keys deep inside",
       R"({"a": {"b": [{"x": 1, "y": 2, "x": {"z": [3]}}], "c": 0}, "d": {"e": 1, "\u0065": 2}})",
       "{\n  \"a\": {\n    \"b\": [\n      {\n        \"x\": {\n          \"z\": [\n            3\n          ]\n"
       "        },\n        \"y\": 2\n      }\n    ],\n    \"c\": 0\n  },\n  \"d\": {\n    \"e\": 2\n  }\n}"},
      {"brackets and quotes inside strings", R"({"a": "}]\"[{", "b": ["]", "\\"]})",
       "{\n  \"a\": \"}]\\\"[{\",\n  \"b\": [\n    \"]\",\n    \"\\\\\"\n  ]\n}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    JsonNode lazy = parse(row.text);
    EXPECT_EQ(render_json_config(lazy), row.rendered);
    JsonNode read = parse(row.text);
    read_all(read);
    EXPECT_EQ(render_json_config(read), row.rendered);
    EXPECT_TRUE(json_equal(lazy, read));
    // The indented form reads back to itself.
    EXPECT_EQ(render_json_config(parse(row.rendered)), row.rendered);
  }
}

// An edit near the top leaves the rest of a large document as text: neither
// the edit, nor a comparison, nor writing it out reads what nobody asked for.
TEST(JsonConfig, AnEditReadsOnlyWhatItTouches) {
  std::string text = "{\"history\": [";
  for (int i = 0; i < 1000; ++i)
    text += (i ? "," : "") + std::string("{\"display\": \"line\", \"n\": ") + std::to_string(i) + "}";
  text += "], \"mcpServers\": {\"old\": {\"url\": \"u\"}}}";
  JsonNode doc = parse(text);
  JsonNode* servers = doc.find("mcpServers");
  ASSERT_NE(servers, nullptr);
  JsonNode entry = JsonNode::object();
  entry.set("url", JsonNode::string("v"));
  servers->set("new", entry);
  EXPECT_FALSE(json_equal(*servers->find("old"), entry));
  std::string rendered = render_json_config(doc);
  EXPECT_TRUE(doc.find("history")->unread());
  EXPECT_TRUE(
      rendered.ends_with("\n  \"mcpServers\": {\n    \"old\": {\n      \"url\": \"u\"\n    },\n    \"new\": {\n      "
                         "\"url\": \"v\"\n    }\n  }\n}"))
      << rendered.substr(rendered.size() - 120);
  // Erasing from an object that was never read reads it first.
  JsonNode again = parse(text);
  EXPECT_TRUE(again.erase("history"));
  EXPECT_EQ(render_json_config(again), "{\n  \"mcpServers\": {\n    \"old\": {\n      \"url\": \"u\"\n    }\n  }\n}");
}

}  // namespace
}  // namespace quorvelle::agents
