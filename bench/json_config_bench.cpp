// Editing a large JSON configuration file the way the MCP sync does: parse,
// add one server entry, render; documents of 10,000 to 320,000 members.
//
// The sizes run in rotating order, round after round, and each size's median
// is kept, so a busy moment of the machine falls on every size alike. Two
// fits over all sizes:
//   time = a + b * members    b is the cost per member;
//   time = c * members^k      k is 1 for an editor linear in the document,
//                             2 for a quadratic one, and a little above 1
//                             when the larger documents no longer fit the
//                             caches. The goal is k below 1.3.
// Usage: bench_json_config [rounds] (default 5).
#include "agents/json_config.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// Seconds for one edit of `text`; negative when it fails.
double edit_seconds(const std::string& text) {
  auto start = Clock::now();
  JsonParseError error;
  auto root = parse_json_config(std::string_view(text), error);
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
  return out.size() < text.size() / 2 ? -1 : s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Least squares of y = a + b x: {a, b}.
std::pair<double, double> line_fit(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double b = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  return {(sy - b * sx) / n, b};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::vector<std::size_t> sizes{10000, 20000, 40000, 80000, 160000, 320000};
  std::vector<std::string> texts;
  for (auto n : sizes) texts.push_back(document(n));
  std::vector<std::vector<double>> runs(sizes.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      std::size_t i = (k + static_cast<std::size_t>(round)) % sizes.size();
      double s = edit_seconds(texts[i]);
      if (s < 0) return 1;
      runs[i].push_back(s);
    }
  }
  std::vector<double> x, y, log_x, log_y;
  std::printf("edit of a document, median of %d rounds:\n", rounds);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const double n = static_cast<double>(sizes[i]);
    const double s = median(runs[i]);
    std::printf("  %7zu members (%5.1f MB): %8.4f s, %6.1f ns per member\n", sizes[i],
                static_cast<double>(texts[i].size()) / (1024.0 * 1024.0), s, s / n * 1e9);
    x.push_back(n);
    y.push_back(s);
    log_x.push_back(std::log(n));
    log_y.push_back(std::log(s));
  }
  auto [a, b] = line_fit(x, y);
  auto [c, k] = line_fit(log_x, log_y);
  (void)c;
  std::printf("fit time = a + b * members: b = %.1f ns per member, a = %.2f ms\n", b * 1e9, a * 1e3);
  std::printf("fit time = c * members^k: k = %.3f (goal below 1.3: 1 is linear, 2 quadratic) %s\n", k,
              k < 1.3 ? "met" : "NOT MET");
  return 0;
}
