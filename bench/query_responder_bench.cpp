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
//     which go to the end of the line;
//   - every other sequence that carries a count or works on lines: scrolling
//     (ESC [ n S, ESC [ n T), inserting and deleting lines, characters and
//     columns (L, M, @, P, X, SP @, SP A, ' }, ' ~), the cursor moves (A B C
//     D E F G H d e a `), the scroll region (r), each with the count
//     2147483647 and 1000000 against the same sequence with the count 1
//     written with as many digits (0000000001: the same bytes to parse, only
//     the count differs); and line feeds, index and reverse index in a scroll
//     region and at the screen's bottom (the lines kept above the screen),
//     against "a" and a repeat of it once. The cost per byte of plain text is
//     printed beside each.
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
#include <cstring>
#include <iterator>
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
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Each counted sequence: the count 1 in as many digits as the large count, then the large count.
  struct Counted {
    const char* name;
    const char* head;    // before the first sequence
    const char* before;  // the sequence up to its count
    const char* after;   // from its count on
  };
  const Counted counted[] = {
      {"scroll up", "", "\x1b[", "S"},
      {"scroll down", "", "\x1b[", "T"},
      {"insert lines", "\x1b[5;1H", "\x1b[", "L"},
      {"delete lines", "\x1b[5;1H", "\x1b[", "M"},
      {"insert lines, region", "\x1b[3;30r\x1b[5;1H", "\x1b[", "L"},
      {"insert characters", "", "x\x1b[", "@"},
      {"delete characters", "", "x\x1b[", "P"},
      {"erase characters", "", "x\x1b[", "X"},
      {"scroll left", "", "\x1b[", " @"},
      {"scroll right", "", "\x1b[", " A"},
      {"insert columns", "", "\x1b[", "'}"},
      {"delete columns", "", "\x1b[", "'~"},
      {"cursor up, down", "", "\x1b[", "A\x1b[1000000B"},
      {"cursor forward, back", "", "\x1b[", "C\x1b[1000000D"},
      {"next, preceding line", "", "\x1b[", "E\x1b[1000000F"},
      {"column, row", "", "\x1b[", "G\x1b[1000000d"},
      {"row, column relative", "", "\x1b[", "e\x1b[1000000a\r\x1b[H"},
      {"cursor position", "", "\x1b[", ";1H"},
      {"scroll region", "", "\x1b[2;", "r"},
      {"tab forward", "", "\r\x1b[", "I"},
      {"tab back", "", "\x1b[", "Z"},
      {"repeat", "", "a\x1b[", "b"},
  };
  std::vector<std::string> names;  // kept alive for the cases' names
  names.reserve(std::size(counted) * 4);
  for (const auto& c : counted) {
    for (const char* count : {"2147483647", "1000000"}) {
      std::string one = std::string(std::strlen(count) - 1, '0') + "1";
      names.push_back(std::string(c.name) + " " + one);
      const char* ref = names.back().c_str();
      all.push_back({ref, repeated(c.head, c.before + one + c.after, size), 120, nullptr});
      names.push_back(std::string(c.name) + " " + count);
      all.push_back({names.back().c_str(), repeated(c.head, c.before + std::string(count) + c.after, size), 120, ref});
    }
  }
  // Scrolling without counts: line feeds at the bottom of a region and of the screen (each keeps a
  // line above it), index and reverse index, against a repeat of one.
  all.push_back({"line feeds at the bottom", repeated("\x1b[40;1H", "\n", size), 120, "repeat once"});
  all.push_back({"line feeds in a region", repeated("\x1b[3;30r\x1b[30;1H", "\n", size), 120, "repeat once"});
  all.push_back({"index, reverse index",
                 repeated("\x1b[3;30r",
                          "\x1b"
                          "D\x1bM\x1bM",
                          size),
                 120, "repeat once"});
  all.push_back({"next line at the bottom",
                 repeated("\x1b[40;1H",
                          "\x1b"
                          "E",
                          size),
                 120, "repeat once"});
  const Figure text = measure(plain, 120);
  std::printf("plain text: %.2f ns/byte\n", text.ns_per_byte);
  int status = 0;
  std::vector<std::pair<std::string, double>> seen;
  for (const auto& c : all) {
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
