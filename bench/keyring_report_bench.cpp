// A start taking in the record of keyring changes an earlier run left
// unanswered, when one large file of it (17 MiB, as an earlier version wrote
// it with no bound) is there under many names: hard links named as
// instances' own files. The reference is the same file under one name, in
// the same run. A file met again is not read again, so the start with every
// name should cost about what the reference costs (ratio near 1), and report
// the same number of changes.
//
// Each case runs in a folder of its own, made afresh for every round; the
// median of the rounds is kept. The peak memory is the process's high-water
// mark over the case (reset before it).
// Usage: bench_keyring_report [names] [rounds] (default 200, 3).
#include "localdata/keyring_report.hpp"
#include "platform/keyring_changes.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvelle;
using Clock = std::chrono::steady_clock;

namespace {

// One line per change, with its digest and no "more", as an earlier version wrote them.
std::string large_record(std::size_t bytes) {
  std::string text = "[";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ",\n  ";
    text += fmt::format(R"({{"user": "secret:apikey-bench-{}", "label": "API key \u201cBench {}\u201d", )"
                        R"("action": "save", "at": {}, "digest": "{}"}})",
                        i, i, 1000 + i, platform::keyring_value_digest("value " + std::to_string(i)));
  }
  return text + "\n]";
}

// The process's peak resident memory since the last reset, in MiB.
double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Run {
  double seconds = 0;
  double peak = 0;
  std::size_t listed = 0;
  std::int64_t more = 0;
};

Run start_with(const fs::path& root, const std::string& text, int names) {
  const fs::path dir = root / "data";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto own = [&dir](int i) {
    return dir / fmt::format("{}00000000-0000-4000-8000-{:012d}.json", localdata::kKeyringUnfinishedOwnPrefix, i);
  };
  std::ofstream(own(0), std::ios::binary) << text;
  for (int i = 1; i < names; ++i) fs::create_hard_link(own(0), own(i));
  reset_peak();
  Run run;
  auto start = Clock::now();
  localdata::adopt_unfinished_keyring_changes(dir);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak = peak_mib();
  run.listed = localdata::unfinished_keyring_changes().size();
  run.more = localdata::unfinished_keyring_more();
  localdata::dismiss_unfinished_keyring_changes({});
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int names = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  char root_template[] = "/tmp/qv-keyring-bench-XXXXXX";
  if (::mkdtemp(root_template) == nullptr) return 1;
  const fs::path root = root_template;
  // The keyring is a file of the bench's own: the start looks at it, without a prompt.
  ::setenv("SECRET_BACKEND", "file", 1);
  ::setenv("SECRET_FILE_TEST_PATH", (root / "bench.keyring").c_str(), 1);
  ::setenv("SECRET_FILE_TEST_PASSWORD", "quorvelle-bench-keyring", 1);
  const std::string text = large_record(17 * 1024 * 1024);
  std::printf("a record of %zu bytes, one name (reference) and %d names\n", text.size(), names);
  std::vector<double> one;
  std::vector<double> many;
  Run last_one;
  Run last_many;
  for (int r = 0; r < rounds; ++r) {
    last_one = start_with(root, text, 1);
    one.push_back(last_one.seconds);
    last_many = start_with(root, text, names);
    many.push_back(last_many.seconds);
    std::printf("round %d: 1 name %.3f s (peak %.0f MiB), %d names %.3f s (peak %.0f MiB)\n", r + 1, last_one.seconds,
                last_one.peak, names, last_many.seconds, last_many.peak);
  }
  std::printf("reported: 1 name %zu listed, %lld more; %d names %zu listed, %lld more\n", last_one.listed,
              static_cast<long long>(last_one.more), names, last_many.listed, static_cast<long long>(last_many.more));
  const double ratio = median(many) / median(one);
  const bool same = last_one.listed == last_many.listed && last_one.more == last_many.more;
  const bool met = ratio < 1.5 && same;
  std::printf("median: 1 name %.3f s, %d names %.3f s, ratio %.2f (goal: below 1.5, and the same report): %s\n",
              median(one), names, median(many), ratio, met ? "met" : "NOT met");
  std::error_code ec;
  fs::remove_all(root, ec);
  return met ? 0 : 1;
}
