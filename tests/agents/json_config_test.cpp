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

}  // namespace
}  // namespace quorvelle::agents
