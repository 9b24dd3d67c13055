// Every figure a benchmark prints against a target carries its verdict (met
// or NOT met) in the same output statement: a target printed alone leaves
// the reader to compare the figures, and a miss goes unnoticed.
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace quorvelle::testing {
namespace {

namespace fs = std::filesystem;

struct Statement {
  std::string file;
  int line = 0;
  std::string text;
};

// The output statements of a source (printf, fprintf, fmt::print,
// console.log), each from its name to its closing parenthesis.
std::vector<Statement> output_statements(const std::string& file, const std::string& source) {
  static const std::regex call(R"(\b(std::printf|printf|fprintf|fmt::print|console\.log)\s*\()");
  std::vector<Statement> out;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), call); it != std::sregex_iterator(); ++it) {
    auto begin = static_cast<std::size_t>(it->position(0));
    std::size_t i = begin + static_cast<std::size_t>(it->length(0));
    int depth = 1;
    for (; i < source.size() && depth > 0; ++i) {
      if (source[i] == '(') ++depth;
      if (source[i] == ')') --depth;
    }
    int line = 1 + static_cast<int>(std::count(source.begin(), source.begin() + static_cast<long>(begin), '\n'));
    out.push_back({file, line, source.substr(begin, i - begin)});
  }
  return out;
}

// A statement that names a target: the word (not "the targets" of a
// legend), or a bound with a number ("under 10 ms", "at most 2x", "< 100 ms").
bool names_target(const std::string& text) {
  static const std::regex target(
      R"(\b(target|goal)\b|\b(under|below|at most|at least)\s+\d|[<>]=?\s*\d+(\.\d+)?\s*(ms|us|x|MB)\b)",
      std::regex::icase);
  return std::regex_search(text, target);
}

// A verdict: the word met (as in "met" / "NOT met"), or a call of a verdict helper.
bool has_verdict(const std::string& text) {
  static const std::regex verdict(R"(\bmet\b|\bverdict\s*\()", std::regex::icase);
  return std::regex_search(text, verdict);
}

std::vector<Statement> bench_statements(const fs::path& folder) {
  std::vector<Statement> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    const auto ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".mjs")) continue;
    auto found = output_statements(name, read_file(entry.path()));
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

TEST(BenchVerdicts, EveryPrintedTargetHasItsVerdict) {
  const auto statements = bench_statements(fs::path(QV_SOURCE_DIR) / "bench");
  int targets = 0;
  std::string missing;
  for (const auto& s : statements) {
    if (!names_target(s.text)) continue;
    ++targets;
    if (!has_verdict(s.text)) missing += "\n  " + s.file + ":" + std::to_string(s.line) + ": " + s.text;
  }
  // The scan found the benchmarks' targets at all (a scan that finds none proves nothing).
  EXPECT_GT(targets, 10);
  EXPECT_TRUE(missing.empty()) << "targets printed without met / NOT met:" << missing;
}

// The scan itself, on small sources: what it takes for a target, and what for a verdict.
TEST(BenchVerdicts, ScanTellsTargetsAndVerdicts) {
  struct Case {
    const char* source;
    bool target;
    bool verdict;
  };
  const Case cases[] = {
      {R"(std::printf("ratio %.2f (target >= 0.95)\n", r);)", true, false},
      {R"(std::printf("ratio %.2f; target >= 0.95: %s\n", r, r >= 0.95 ? "met" : "NOT met");)", true, true},
      {R"(std::printf("ping max %.3f ms (under 10 ms)\n", worst);)", true, false},
      {R"(console.log(`  lag ${lag} ms (at most 100 ms)`);)", true, false},
      {R"(console.log(`  key ${k} ms (goal < 100 ms)`);)", true, false},
      {R"(console.log(`  target: ${x < 100 ? 'met' : 'NOT met'}`);)", true, true},
      {R"(std::printf("  p99 %.2fx; target <= %.0fx: %s\n",
              a, kMax, verdict(a <= kMax));)",
       true, true},
      {R"(console.log(`  driver call answered within ${trip} ms`);)", false, false},
      {R"(std::printf("%-8s %9.0f req/s  p50 %7.3f ms (%zu-byte answers)\n", name, rps, p50, n);)", false, false},
  };
  for (const auto& c : cases) {
    auto found = output_statements("case", c.source);
    ASSERT_EQ(found.size(), 1u) << c.source;
    EXPECT_EQ(names_target(found[0].text), c.target) << c.source;
    EXPECT_EQ(has_verdict(found[0].text), c.verdict) << c.source;
  }
}

}  // namespace
}  // namespace quorvelle::testing
