// The answers an agent's terminal gives on its own: what a program is told
// when it asks where its cursor is, or what the terminal is, after the output
// it wrote, by the window terminal's rules.
#include "pty/query_responder.hpp"
#include "support/feed_latch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace quorvelle::pty {
namespace {

// Feeds `reads` (consecutive reads of one stream) to a 10 x 5 terminal and
// returns every answer given.
std::string answers(const std::vector<std::string>& reads, std::uint16_t cols = 10, std::uint16_t rows = 5) {
  QueryResponder r(cols, rows, 100);
  std::string out;
  for (const auto& read : reads) r.feed(read, out);
  return out;
}

// The cursor report after `output`, on a 10 x 5 terminal.
std::string where(const std::string& output) { return answers({output + "\x1b[6n"}); }

TEST(QueryResponder, AnswersTheAttributesAndStatusQueriesAsTheWindowDoes) {
  struct Row {
    std::vector<std::string> reads;
    std::string answers;
  };
  const Row rows[] = {
      {{"\x1b[c", "\x1b[0c"}, "\x1b[?1;2c\x1b[?1;2c"},
      {{"\x1b[1c"}, ""},  // only parameter 0 asks
      {{"\x1b[>c\x1b[>0c\x1b[>1c"}, "\x1b[>0;276;0c\x1b[>0;276;0c"},
      {{"\x1b[5n"}, "\x1b[0n"},
      {{"\x1b[6n"}, "\x1b[1;1R"},
      {{"\x1b[?6n"}, "\x1b[?1;1R"},
      {{"\x1b[?5n\x1b[7n\x1b[?1;2c\x1b[1;1R"}, ""},  // no query, and answers written as output ask nothing
      {{"\x1b", "[", "6", "n"}, "\x1b[1;1R"},        // cut between reads
      {{"\xc2\x9b"
        "6n"},
       "\x1b[1;1R"},                                 // the 8-bit form of ESC [
      {{"\x1b]0;\x1b[6n"}, "\x1b[1;1R"},             // ESC ends a title and starts the query
      {{"\x1b]0;[6n\x07", "\x1bP$q[6n\x1b\\"}, ""},  // inside a title or a control string: text
      {{"\x1b[6\x18n"}, ""},                         // cancelled
  };
  for (const auto& row : rows) EXPECT_EQ(answers(row.reads), row.answers) << ::testing::PrintToString(row.reads);
}

TEST(QueryResponder, ReportsTheCursorWhereTheWindowsTerminalHasIt) {
  struct Row {
    std::string output;
    std::string report;
  };
  const Row rows[] = {
      {"abc", "\x1b[1;4R"},
      {"0123456789", "\x1b[1;11R"},    // the line just filled: past its last cell
      {"0123456789x", "\x1b[2;2R"},    // and the next character wraps
      {"0123456789\b", "\x1b[1;9R"},   // a backspace from there
      {"0123456789\n", "\x1b[2;10R"},  // a line feed from there
      {"abc\r\n", "\x1b[2;1R"},
      {"abc\n", "\x1b[2;4R"},                  // a line feed keeps the column
      {"\xe4\xb8\xad", "\x1b[1;3R"},           // a wide character takes two cells
      {"012345678\xe4\xb8\xad", "\x1b[2;3R"},  // and wraps whole when one cell is left
      {"e\xcc\x81", "\x1b[1;2R"},              // a combining accent takes none
      {"\xf0\x9f\x98\x80", "\x1b[1;2R"},       // an emoji is one cell wide there
      {"\x1b[3;4H", "\x1b[3;4R"},
      {"\x1b[99;99H", "\x1b[5;10R"},
      {"\x1b[3;4H\x1b[H", "\x1b[1;1R"},
      {"\x1b[3;4H\x1b[2A\x1b[5C", "\x1b[1;9R"},
      {"\x1b[3;4H\x1b[9B\x1b[9D", "\x1b[5;1R"},
      {"\x1b[3;4H\x1b[E", "\x1b[4;1R"},
      {"\x1b[3;4H\x1b[7G\x1b[2d", "\x1b[2;7R"},
      {"\n\n\n\n\n\n\n", "\x1b[5;1R"},             // scrolls at the bottom
      {"\x1b[2;3r", "\x1b[1;1R"},                  // a scroll region sends the cursor home
      {"\x1b[2;3r\x1b[2;1H\n\n\n", "\x1b[3;1R"},   // and line feeds stop at its bottom
      {"\x1b[2;3r\x1b[3;1H\x1b[5A", "\x1b[2;1R"},  // moves up stop at its top
      {"\x1b[2;3r\x1b[5;1H\n", "\x1b[5;1R"},       // below it, at the screen's bottom
      {"\x1b[2;3r\x1b[?6h", "\x1b[2;1R"},          // origin mode: home is the region's top
      {"\x1b[2;3r\x1b[?6h\x1b[9;9H", "\x1b[3;9R"},
      {"\x1b[2;5H\x1b"
       "7\x1b[H\x1b"
       "8",
       "\x1b[2;5R"},
      {"\x1b[2;5H\x1b[s\x1b[H\x1b[u", "\x1b[2;5R"},
      {"\x1b[5;5H\x1b"
       "7\n\n\x1b"
       "8",
       "\x1b[3;5R"},  // restored on the same line, which scrolled up
      {"\x1b[3;3H\x1b[?1049h\x1b[H"
       "ab\x1b[?1049l",
       "\x1b[3;3R"},
      {"\x1b[3;3H\x1b[?1049h", "\x1b[3;3R"},  // the alternate screen starts where the cursor was
      {"\x1b[3;3H\x1b[?47h\x1b[H\x1b[?47l", "\x1b[1;1R"},
      {"\t", "\x1b[1;9R"},
      {"\t\t\t", "\x1b[1;10R"},
      {"\x1b[1;3H\x1bH\r\t", "\x1b[1;3R"},  // a tab stop set
      {"\x1b[3g\t", "\x1b[1;10R"},          // every stop cleared
      {"\x1b[1;9H\x1b[Z", "\x1b[1;1R"},
      {"\x1b[?7l0123456789abc", "\x1b[1;11R"},  // no wrapping: the last cell is written over
      {"\x1b[?7l\x1b[!p"
       "0123456789a",
       "\x1b[2;2R"},  // a soft reset turns it on again
      {"\x1b[3;3Habc\x1b"
       "c",
       "\x1b[1;1R"},                           // a full reset
      {"\x1b[2;5H\x1b[L", "\x1b[2;1R"},        // inserting a line goes to the line's start
      {"0123456789\x1b[Px", "\x1b[1;11R"},     // deleting, inserting or erasing characters at the end
      {"0123456789\x1b[@x", "\x1b[1;11R"},     // of a full line: from its last cell, where the next
      {"0123456789\x1b[Xx", "\x1b[1;11R"},     // character is written over
      {"abc\x1b[20h\n", "\x1b[2;1R"},          // new line mode: a line feed returns the carriage
      {"abc\x1b[20h\x1b[20l\n", "\x1b[2;4R"},  // and no longer once it is reset
      {"abc\x1b[20h\x1b"
       "cabc\v",
       "\x1b[2;1R"},                                      // a full reset keeps it
      {"0123456789\x1b[m\xcc\x81", "\x1b[1;12R"},         // a mark that joins nothing, after a full line:
      {"0123456789\x1b[m\xcc\x81\xcc\x81", "\x1b[2;2R"},  // a cell past its end; the next wraps
      {"0123456789\x1b[m\xcc\x81\n", "\x1b[2;11R"},
      {"\x1b[?7l012345678\x1b[m\xe4\xb8\xad\xcc\x81", "\x1b[1;10R"},  // it joins a wide character not printed
      {"\x1b[2;1H\x1b[s\n\n\n\n\n\n\x1b[3J\x1b[u", "\x1b[2;1R"},      // the lines above dropped: restored lower
      {"a\x1b[3b", "\x1b[1;5R"},                                      // the last character repeated
      {"\x1b[38:2:255:0:0mab", "\x1b[1;3R"},                          // sub-parameters
      {"\x1b(0qq\x1b(B", "\x1b[1;3R"},                                // character sets
      {"\x1b[2;2H\x1bM\x1bM", "\x1b[1;2R"},
      {"\x1b[5;2H\x1b"
       "D\x1b"
       "E",
       "\x1b[5;1R"},
  };
  for (const auto& row : rows) EXPECT_EQ(where(row.output), row.report) << ::testing::PrintToString(row.output);
}

TEST(QueryResponder, AnswersEachQueryWithTheCursorOfItsPlaceInTheOutput) {
  EXPECT_EQ(answers({"ab\x1b[6n"
                     "cd\xe4\xb8",
                     "\xad\x1b[6n\r\n\x1b[6n"}),
            "\x1b[1;3R\x1b[1;7R\x1b[2;1R");
}

TEST(QueryResponder, FollowsTheSizeTheTerminalIsGiven) {
  QueryResponder r(10, 5, 100);
  std::string out;
  // Six line feeds: two lines went above the screen; the cursor is on the last row.
  r.feed("\n\n\n\n\n\nabc", out);
  r.resize(20, 8);
  // Two rows more, and the two lines come back: the cursor moves down with its line.
  EXPECT_EQ(r.cursor(), (QueryResponder::Position{7, 4}));
  r.feed("0123456789012", out);
  EXPECT_EQ(r.cursor(), (QueryResponder::Position{7, 17}));  // a wider line
  r.resize(6, 3);
  // Fewer rows: the cursor's line stays on screen, at the bottom; fewer columns: the last column.
  EXPECT_EQ(r.cursor(), (QueryResponder::Position{3, 6}));
  r.feed("\x1b[H\x1b[1;2r\x1b[2;1H", out);
  r.resize(6, 4);
  // Not on the last row: nothing comes back from above; the scroll region is the whole screen again.
  EXPECT_EQ(r.cursor(), (QueryResponder::Position{2, 1}));
  r.feed("\n\n\n", out);
  EXPECT_EQ(r.cursor(), (QueryResponder::Position{4, 1}));
  EXPECT_EQ(out, "");
}

// A terminal given the size it already has changes nothing: the window's
// terminal ignores it and the program gets no signal, so it does not set its
// scroll region or move its cursor again. A new size ends the scroll region
// and a pending wrap, as in the window's terminal.
TEST(QueryResponder, AResizeToTheSizeItHasChangesNothing) {
  struct Step {
    std::string output;
    int cols = 0;  // then a resize to cols x rows
    int rows = 0;
  };
  struct Row {
    const char* name;
    std::uint16_t cols, rows;
    std::vector<Step> steps;
    std::string answers;
  };
  const Row rows[] = {
      {"a region in origin mode",
       80,
       24,
       {{"\x1b[5;20r\x1b[?6h\x1b[3;4H", 80, 24}, {std::string(20, '\n') + "\x1b[6n"}},
       "\x1b[20;4R"},
      {"a pending wrap", 80, 24, {{std::string(80, 'a'), 80, 24}, {"b\x1b[6n"}}, "\x1b[2;2R"},
      {"the same size again and again",
       10,
       5,
       {{"\x1b[2;4r\x1b[4;1H", 10, 5}, {"", 10, 5}, {"\n\n\n\x1b[6n0123456789", 10, 5}, {"x\x1b[6n"}},
       "\x1b[4;1R\x1b[4;2R"},
      {"more rows",
       80,
       24,
       {{"\x1b[5;20r\x1b[?6h\x1b[3;4H", 80, 30}, {std::string(30, '\n') + "\x1b[6n"}},
       "\x1b[30;4R"},
      {"fewer rows", 10, 5, {{"0123456789", 10, 4}, {"x\x1b[6n"}}, "\x1b[1;11R"},
      {"more columns", 10, 5, {{"0123456789", 12, 5}, {"x\x1b[6n"}}, "\x1b[1;12R"},
      // Other rows bring back the stops every 8 columns after the last one (none: from the first).
      {"the tab stops", 10, 5, {{"\x1b[3g", 10, 4}, {"\t\x1b[6n"}}, "\x1b[1;9R"},
      // The alternate screen keeps lines above it as far as it had rows since it was left.
      {"the alternate screen",
       10,
       5,
       {{"", 10, 3},
        {"\x1b[?1049h\x1b[3;1H\x1b"
         "D",
         10, 4},
        {"\x1b[6n"}},
       "\x1b[4;1R"},
      {"the alternate screen left",
       10,
       5,
       {{"", 10, 3},
        {"\x1b[?1049h\x1b[?1049l", 10, 4},
        {"\x1b[?1049h\x1b[4;1H\x1b"
         "D",
         10, 5},
        {"\x1b[6n"}},
       "\x1b[4;1R"},
  };
  for (const auto& row : rows) {
    QueryResponder r(row.cols, row.rows, 100);
    std::string out;
    for (const auto& step : row.steps) {
      r.feed(step.output, out);
      if (step.cols > 0) r.resize(static_cast<std::uint16_t>(step.cols), static_cast<std::uint16_t>(step.rows));
    }
    EXPECT_EQ(out, row.answers) << row.name;
  }
}

// What a program is told after `output`, on a `cols` x 4 terminal that keeps
// 3 lines above its screen: where its cursor is, and where the cursor saved
// before the output is restored to (which shows how far the screen scrolled).
std::string reports(const std::string& output, std::uint16_t cols) {
  QueryResponder r(cols, 4, 3);
  std::string out;
  r.feed(output +
             "\x1b[6n\x1b"
             "8\x1b[6n",
         out);
  return out;
}

std::string copies(const std::string& c, int n) {
  std::string out;
  out.reserve(c.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += c;
  return out;
}

// A repeat (ESC [ n b) leaves the cursor where printing the character n more
// times does (more than 1048576 count as 1048576), whatever the width, the
// column it starts from, the count, the character's width, wrapping, the
// scroll region and the screen.
TEST(QueryResponder, ARepeatMovesTheCursorAsPrintingTheCopiesOneByOneDoes) {
  const std::string chars[] = {"a", "\xc3\xa9", "\xe4\xb8\xad"};  // ASCII, narrow, wide
  struct Setup {
    const char* name;
    std::string head;  // before the cursor is placed
    int row;           // 1-based
    bool wraps = true;
  };
  const Setup setups[] = {
      {"top row", "", 1},
      {"last row", "", 4},
      {"no wrapping", "\x1b[?7l", 2, false},
      {"in a scroll region", "\x1b[2;3r", 2},
      {"below a scroll region", "\x1b[1;2r", 3},
      {"from the top of a region", "\x1b[1;3r", 1},
      {"alternate screen", "\x1b[?1049h", 4},
      {"origin mode", "\x1b[2;3r\x1b[?6h", 1},
  };
  constexpr int kCap = 1 << 20;
  int compared = 0;
  for (int cols : {1, 2, 3, 7, 10}) {
    std::vector<int> counts = {1, 2, 3, cols - 1, cols, cols + 1, 2 * cols + 1, 97, 1000};
    for (const auto& setup : setups) {
      for (int start = 0; start <= cols; ++start) {
        for (const auto& c : chars) {
          // The cursor saved on the setup's row, then `start` cells filled, then the character.
          std::string before = setup.head + "\x1b[" + std::to_string(setup.row) +
                               ";1H\x1b"
                               "7" +
                               std::string(static_cast<std::size_t>(start), 'z') + c;
          // Without wrapping, a wide character with no room is not printed: the repeat repeats what was.
          const bool unprinted = !setup.wraps && c.size() == 3 && start + 2 > cols;
          const std::string last = unprinted ? (start > 0 ? "z" : "") : c;
          for (int n : counts) {
            if (n < 1) continue;
            SCOPED_TRACE(::testing::Message() << setup.name << ", " << cols << " columns, from column " << start << ", "
                                              << ::testing::PrintToString(c) << " " << n << " times");
            EXPECT_EQ(reports(before + "\x1b[" + std::to_string(n) + "b", static_cast<std::uint16_t>(cols)),
                      reports(before + copies(last, n), static_cast<std::uint16_t>(cols)));
            ++compared;
          }
        }
      }
    }
  }
  // Counts of a million and more, on 7 columns, with and without wrapping.
  constexpr std::uint16_t kCols = 7;
  for (const auto& c : chars) {
    const std::string printed = copies(c, kCap);
    for (const char* head : {"", "\x1b[?7l"}) {
      std::string before = std::string(head) +
                           "\x1b"
                           "7zz" +
                           c;
      const std::string expected = reports(before + printed, kCols);
      for (int n : {kCap, kCap + 1, 99999999}) {
        SCOPED_TRACE(::testing::Message()
                     << ::testing::PrintToString(head) << ", " << ::testing::PrintToString(c) << " " << n << " times");
        EXPECT_EQ(reports(before + "\x1b[" + std::to_string(n) + "b", kCols), expected);
      }
      EXPECT_EQ(reports(before + "\x1b[" + std::to_string(kCap - 1) + "b", kCols),
                reports(before + printed.substr(c.size()), kCols));
      compared += 4;
    }
  }
  EXPECT_GT(compared, 5000);
}

// Tabs forward and back by a count (ESC [ n I, ESC [ n Z) leave the cursor
// where that many single steps do, with the default stops, stops set and
// cleared, none at all, and after the width changed.
TEST(QueryResponder, TabsByACountGoWhereSingleTabsGo) {
  const std::string stops[] = {
      "",                                              // every 8 columns
      "\x1b[3g",                                       // none
      "\x1b[1;4H\x1bH\x1b[1;5H\x1bH\x1b[1;17H\x1b[g",  // 3 and 4 set, 16 cleared
      "\x1b[3g\x1b[1;30H\x1bH\x1b[1;2H\x1bH",          // only 1 and 29
  };
  for (int cols : {1, 8, 9, 33, 200}) {
    for (const auto& set : stops) {
      for (int start : {1, 2, 5, 9, 16, 17, 30, 33, 200}) {
        if (start > cols) continue;
        std::string before = set + "\x1b[1;" + std::to_string(start) + "H";
        for (int n : {1, 2, 3, 5, 40, 1000, 99999999}) {
          SCOPED_TRACE(::testing::Message() << cols << " columns, " << ::testing::PrintToString(set) << ", from "
                                            << start << ", " << n << " stops");
          const int steps = std::min(n, 300);
          std::string forward, back;
          for (int i = 0; i < steps; ++i) {
            forward += "\x1b[I";
            back += "\x1b[Z";
          }
          EXPECT_EQ(answers({before + "\x1b[" + std::to_string(n) + "I\x1b[6n"}, static_cast<std::uint16_t>(cols)),
                    answers({before + forward + "\x1b[6n"}, static_cast<std::uint16_t>(cols)));
          EXPECT_EQ(answers({before + "\x1b[" + std::to_string(n) + "Z\x1b[6n"}, static_cast<std::uint16_t>(cols)),
                    answers({before + back + "\x1b[6n"}, static_cast<std::uint16_t>(cols)));
        }
      }
    }
  }
  // When the width changes, the stops stay, also those of columns cut off (they count again once
  // the line is wide enough), and stops every 8 columns follow the line's last stop.
  QueryResponder r(12, 5, 100);
  std::string out;
  r.feed("\x1b[3g\x1b[1;3H\x1bH\x1b[1;11H\x1bH", out);
  r.resize(6, 5);
  r.resize(20, 5);
  r.feed("\r\t\x1b[6n\t\x1b[6n\t\x1b[6n\x1b[Z\x1b[6n", out);
  EXPECT_EQ(out, "\x1b[1;3R\x1b[1;11R\x1b[1;19R\x1b[1;11R");
}

// Output made of repeats of a million, 64 KiB at a time (the reader's read),
// is followed to the end: where printing the characters one by one would
// leave the cursor.
TEST(QueryResponder, FollowsPiecesFullOfMillionFoldRepeats) {
  struct Row {
    std::string head;
    std::string unit;
    int pieces;
    std::string report;
  };
  const Row rows[] = {
      {"", "a\x1b[1048576b", 64, "\x1b[5;7R"},
      {"", "\xc3\xa9\x1b[1048576b", 16, "\x1b[5;3R"},
      {"", "\xe4\xb8\xad\x1b[1048576b", 16, "\x1b[5;5R"},
      {"\x1b[?7l", "a\x1b[1048576b", 16, "\x1b[1;11R"},
      {"\x1b[?7l", "\xe4\xb8\xad\x1b[1048576b", 16, "\x1b[1;10R"},
  };
  for (const auto& row : rows) {
    std::string piece;
    while (piece.size() + row.unit.size() <= 64 * 1024) piece += row.unit;
    QueryResponder r(10, 5, 100);
    std::string out;
    r.feed(row.head, out);
    for (int i = 0; i < row.pieces; ++i) r.feed(piece, out);
    r.feed("\x1b[6n", out);
    EXPECT_EQ(out, row.report) << ::testing::PrintToString(row.unit);
  }
}

// A new size is taken while output is being parsed, without waiting for the
// parse; it applies from the next output on, each size in turn.
TEST(QueryResponder, ANewSizeDoesNotWaitForTheOutputBeingParsed) {
  testing::FeedLatch latch("hold");
  QueryResponder r(10, 5, 100);
  std::string out;
  auto reader = std::async(std::launch::async, [&] { r.feed("hold 0123456", out); });
  ASSERT_TRUE(latch.wait_entered());
  auto resizes = std::async(std::launch::async, [&] {
    r.resize(2, 5);
    r.resize(20, 5);
  });
  bool done = resizes.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  latch.release();
  reader.get();
  resizes.get();
  EXPECT_TRUE(done) << "the sizes waited for the parse";
  // The piece was followed at the old width (the cursor after "hold 0123456"
  // is on the second line, third column), then the sizes were applied in
  // order (2 columns took the cursor to the second, 20 kept it there).
  EXPECT_EQ(r.cursor(), (QueryResponder::Position{2, 2}));
  r.feed("\x1b[1;1H0123456789012345\x1b[6n", out);
  EXPECT_EQ(out, "\x1b[1;17R");
}

}  // namespace
}  // namespace quorvelle::pty
