// The answers an agent's terminal gives on its own: what a program is told
// when it asks where its cursor is, or what the terminal is, after the output
// it wrote, by the window terminal's rules.
#include "pty/query_responder.hpp"

#include <gtest/gtest.h>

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
       "\x1b[1;1R"},                          // a full reset
      {"\x1b[2;5H\x1b[L", "\x1b[2;1R"},       // inserting a line goes to the line's start
      {"a\x1b[3b", "\x1b[1;5R"},              // the last character repeated
      {"\x1b[38:2:255:0:0mab", "\x1b[1;3R"},  // sub-parameters
      {"\x1b(0qq\x1b(B", "\x1b[1;3R"},        // character sets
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

}  // namespace
}  // namespace quorvelle::pty
