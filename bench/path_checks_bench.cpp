// The path checks an agent's file_read and the window's file commands make,
// on texts of about 1,000 and about 4,000 bytes (the system's limit): a
// folder many names deep, and a text that climbs in and out of a folder
// ("x/..") again and again. The cost per byte of the long texts against the
// short ones in the same run: about 4 or more when a check is quadratic in
// the text's length; about 1 when it is linear. Target: a ratio below 2.
#include "mcp/path_checks.hpp"
#include "security/path_rules.hpp"

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace quorvelle;
using Clock = std::chrono::steady_clock;

namespace {

// The long texts' cost per byte against the short ones'.
constexpr double kMaxRatio = 2;

// Seconds for one round of the checks on `text` (best of `runs`).
double check_seconds(const std::string& text, const fs::path& root, int runs) {
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    bool inside = mcp::path_inside_recorded_roots(text, {root});
    auto resolved = security::resolve_allowed_path(text, std::nullopt, {root}, {}, false);
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!inside || !resolved) {
      std::fprintf(stderr, "the check refused %zu bytes\n", text.size());
      return -1;
    }
    best = std::min(best, s);
  }
  return best;
}

std::string deep(const fs::path& root, std::size_t size) {
  std::string t = root.native();
  while (t.size() + 2 <= size) t += "/d";
  return t;
}

std::string climbing(const fs::path& root, std::size_t size) {
  std::string t = root.native();
  while (t.size() + 5 <= size) t += "/x/..";
  return t;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/qv-path-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = fs::canonical(pattern);
  std::error_code ec;
  fs::create_directories(deep(root, 4000), ec);
  fs::create_directories(root / "x", ec);
  if (ec) return 1;
  struct Shape {
    const char* name;
    std::string (*make)(const fs::path&, std::size_t);
  };
  const Shape shapes[] = {{"a folder many names deep", deep}, {"\"x/..\" again and again", climbing}};
  int status = 0;
  for (const auto& shape : shapes) {
    std::string small = shape.make(root, 1000), large = shape.make(root, 4000);
    double s = check_seconds(small, root, 5), l = check_seconds(large, root, 5);
    if (s <= 0 || l <= 0) {
      status = 1;
      continue;
    }
    double ratio = (l / static_cast<double>(large.size())) / (s / static_cast<double>(small.size()));
    std::printf("%s: %zu bytes %.4f s, %zu bytes %.4f s; cost per byte ratio %.2f; target below %.0f: %s\n", shape.name,
                small.size(), s, large.size(), l, ratio, kMaxRatio, ratio < kMaxRatio ? "met" : "NOT met");
  }
  fs::remove_all(root, ec);
  return status;
}
