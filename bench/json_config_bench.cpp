// Editing a large JSON configuration file the way the MCP sync does: parse,
// add one server entry, render. The cost per member with 200,000 members
// against the cost per member with 20,000 in the same run: 10 or more when
// the editor is quadratic; about 1 to 3 when it is linear (the larger
// document no longer fits the caches). The goal is a ratio below 5.
#include "agents/json_config.hpp"

#include <chrono>
#include <cstdio>
#include <string>

using namespace quorvelle::agents;
using Clock = std::chrono::steady_clock;

namespace {

std::string document(std::size_t members) {
  std::string text = "{\n";
  for (std::size_t i = 0; i < members; ++i) {
    text += "  \"/home/user/project-" + std::to_string(i) + "\": {\"allowedTools\": [], \"lastCost\": 0.25},\n";
  }
  text += "  \"mcpServers\": {}\n}\n";
  return text;
}

// Seconds for one edit of a document with `members` members (best of `runs`).
double edit_seconds(std::size_t members, int runs) {
  const std::string text = document(members);
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    JsonParseError error;
    auto root = parse_json_config(text, error);
    if (!root) {
      std::fprintf(stderr, "parse failed: %s\n", error.message.c_str());
      return -1;
    }
    JsonNode entry = JsonNode::object();
    entry.set("type", JsonNode::string("http"));
    entry.set("url", JsonNode::string("https://docs.example.com/mcp"));
    root->find("mcpServers")->set("docs", std::move(entry));
    std::string out = render_json_config(*root);
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (out.size() < text.size()) return -1;
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main() {
  double small = edit_seconds(20000, 5);
  double mid = edit_seconds(40000, 3);
  double large = edit_seconds(200000, 3);
  if (small <= 0 || mid <= 0 || large <= 0) return 1;
  std::printf("edit with  20,000 members: %.3f s\n", small);
  std::printf("edit with  40,000 members: %.3f s\n", mid);
  std::printf("edit with 200,000 members: %.3f s\n", large);
  double ratio = (large / 200000) / (small / 20000);
  std::printf("cost per member, 200,000 against 20,000: ratio %.2f (goal below 5)\n", ratio);
  return 0;
}
