// What an agent's terminal spends following its output to answer cursor
// queries (the query responder on the agent's reader thread), per byte, for
// output whose sequences carry large counts against output that does not:
//   - plain text lines;
//   - "a" and a repeat of it once (ESC [ 1 b), the same bytes to parse as
//     the heavy repeats below;
//   - "a" repeated a million times (ESC [ 1048576 b), again and again;
//   - the same with a wide character;
//   - on a line 65,535 columns wide: a carriage return and a tab forward
//     of one stop (ESC [ 1 I) against one of 65,535 stops, and tabs with
//     the default stops against tabs after every stop was cleared (ESC [ 3 g),
//     which go to the end of the line.
// Each piece is 64 KiB (the reader's read size), fed to a fresh responder.
// A cost that follows the counts (printing a repeat character by character,
// walking the stops one by one) shows as a ratio of thousands against its
// reference (the same bytes with count 1, or tabs to the default stops); a
// cost per byte, as a ratio of a few at most (a tab past every stop asks
// the stop counts, where a tab to a stop 8 columns on finds it at once).
// Target: every ratio against its reference below 10.
//
// Usage: bench_query_responder [kib=64]
#include "pty/query_responder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using quorvelle::pty::QueryResponder;
using Clock = std::chrono::steady_clock;

constexpr double kMaxRatio = 10;

std::string repeated(const std::string& head, const std::string& unit, std::size_t size) {
  std::string out = head;
  while (out.size() + unit.size() <= size) out += unit;
  return out;
}

struct Figure {
  double ns_per_byte = 0;
  QueryResponder::Position cursor{};
};

// The best cost per byte of feeding `bytes` to a fresh `cols` x 40 responder,
// over rounds taking at least 0.2 s together (and at least 3 rounds, when
// one takes less).
Figure measure(const std::string& bytes, std::uint16_t cols) {
  Figure f;
  double best = 1e18;
  double total = 0;
  for (int round = 0; round < 3 || total < 0.2; ++round) {
    QueryResponder r(cols, 40, 5000);
    std::string answers;
    auto start = Clock::now();
    r.feed(bytes, answers);
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    f.cursor = r.cursor();
    total += s;
    best = std::min(best, s);
  }
  f.ns_per_byte = best * 1e9 / static_cast<double>(bytes.size());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64) * 1024;
  const std::string wide = "\xe4\xb8\xad";
  const std::string plain = repeated("", "build ok: src/pty/query_responder.cpp compiled in 0.42 s\r\n", size);
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t cols;
    const char* reference;  // the case with the same bytes and count 1
  };
  const Case cases[] = {
      {"repeat once", repeated("", "a\x1b[1b", size), 120, nullptr},
      {"repeat 1048576", repeated("", "a\x1b[1048576b", size), 120, "repeat once"},
      {"wide repeat 1048576", repeated("", wide + "\x1b[1048576b", size), 120, "repeat once"},
      {"tab forward 1", repeated("", "\r\x1b[1I", size), 65535, nullptr},
      {"tab forward 65535", repeated("", "\r\x1b[65535I", size), 65535, "tab forward 1"},
      {"tabs", repeated("", "\r\t\t\t\t\t\t", size), 65535, nullptr},
      {"tabs, no stops", repeated("\x1b[3g", "\r\t\t\t\t\t\t", size), 65535, "tabs"},
  };
  const Figure text = measure(plain, 120);
  std::printf("plain text: %.2f ns/byte\n", text.ns_per_byte);
  int status = 0;
  std::vector<std::pair<std::string, double>> seen;
  for (const auto& c : cases) {
    const Figure f = measure(c.bytes, c.cols);
    seen.emplace_back(c.name, f.ns_per_byte);
    std::printf("%s (%d columns): %.2f ns/byte, %.1f x plain text, cursor %d;%d", c.name, c.cols, f.ns_per_byte,
                f.ns_per_byte / text.ns_per_byte, f.cursor.row, f.cursor.col);
    if (c.reference != nullptr) {
      auto ref = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == c.reference; });
      double ratio = f.ns_per_byte / ref->second;
      bool met = ratio < kMaxRatio;
      if (!met) status = 1;
      std::printf("; %.2f x %s, target below %.0f: %s", ratio, c.reference, kMaxRatio, met ? "met" : "NOT met");
    }
    std::printf("\n");
  }
  return status;
}
