// Where a replay of an agent's output cut at any byte may start: never inside a
// control sequence or string or a UTF-8 character, and with what a repeat at
// its head printed in the terminal that read everything.
#include "swarm/output_reading.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quorvelle::swarm {
namespace {

// The replay of `output` cut at `at`: what follows the cut, read from where the output before it left off.
std::string cut(const std::string& output, std::size_t at) {
  OutputReading before;
  before.read(output.substr(0, at));
  return replay_start(output.substr(at), before);
}

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(ReplayStart, SkipsTheRestOfTheSequenceOrCharacterTheCutFellIn) {
  const std::string sixel = "\x1bPq" + repeat("#0;2;0;0;0#0!20~-", 600) + "\x1b\\";
  struct Row {
    const char* name;
    std::string output;
    std::size_t at;
    std::string want;
  } rows[] = {
      {"the rest of a cursor move, then the text to the next sequence", "\x1b[5;1Hab\x1b[2Jx", 3, "\x1b[2Jx"},
      {"a cut at an escape keeps it", "ab\x1b[31mred", 2, "\x1b[31mred"},
      {"a cut between two sequences", "\x1b[m\x1b[1mx", 3, "\x1b[1mx"},
      {"a title ended by BEL, a line end inside it",
       "\x1b]0;one\ntwo\x07"
       "after",
       5, "after"},
      {"a link ended by ST", "\x1b]8;;https://example.com/a\x1b\\link\x1b]8;;\x1b\\", 9, "\x1b]8;;\x1b\\"},
      {"the rest of a line, then the next line", "write title\r\nnext\x1b[m", 2, "next\x1b[m"},
      {"a title with text after it, then a line",
       "ab\x1b]0;t\x07"
       "cd\nef",
       3, "ef"},
      {"no line or sequence near: the first character", "\x1b[m" + std::string(kLineSearch + 10, 'a') + "\n", 2,
       std::string(kLineSearch + 10, 'a') + "\n"},
      {"between the two bytes of ST", "\x1b]2;t\x1b\\x", 6, "x"},
      {"a DCS answer with a BEL inside", "\x1bP1$r0;1m\x07\x1b\\x", 4, "x"},
      {"a DCS far longer than any search window", "a" + sixel + "after", 5000, "after"},
      {"an APC string", "\x1b_Gf=100;AAAA\x1b\\x", 4, "x"},
      {"a PM string ended by the 8-bit ST", "\x1b^note\xc2\x9cx", 3, "x"},
      {"an 8-bit CSI",
       "\xc2\x9b"
       "31mred",
       2, "red"},
      {"inside the two bytes of an 8-bit CSI",
       "\xc2\x9b"
       "31mred",
       1, "red"},
      {"an 8-bit OSC ended by the 8-bit ST",
       "\xc2\x9d"
       "0;t\xc2\x9cx",
       3, "x"},
      {"CAN cancels a sequence",
       "\x1b[12\x18"
       "ab",
       3, "ab"},
      {"SUB ends a string",
       "\x1b]0;t\x1a"
       "ab",
       3, "ab"},
      {"a private mode with its prefix", "\x1b[?25lx", 3, "x"},
      {"a sequence with an intermediate", "\x1b[2 qx", 4, "x"},
      {"a sequence the terminal ignores to its end", "\x1b[1?2;3hx", 4, "x"},
      {"a charset designation", "\x1b(0qx", 2, "qx"},
      {"a two-byte character",
       "\xc3\xa9"
       "a",
       1, "a"},
      {"a three-byte character",
       "\xe2\x82\xac"
       "\xe2\x82\xac",
       2, "\xe2\x82\xac"},
      {"a four-byte character",
       "\xf0\x9f\x98\x80"
       "z",
       3, "z"},
      {"a string that does not end in the copy", "x\x1b]0;" + std::string(10000, 'a'), 100, ""},
      {"no cut", "\x1b[31mred", 0, "\x1b[31mred"},
      {"a cut at the end", "abc", 3, ""},
  };
  for (const auto& row : rows) EXPECT_EQ(cut(row.output, row.at), row.want) << row.name;
}

TEST(ReplayStart, GivesARepeatAtItsHeadWhatItRepeatedLive) {
  const std::string rep = "\x1b[1048576b";
  struct Row {
    const char* name;
    std::string output;
    std::size_t at;
    std::string want;
  } rows[] = {
      // Right after the character: the repeat prints its copies, the character first.
      {"the first repeat after the character", "x" + rep + rep, 1, "x\x1b[1048575b" + rep},
      {"a repeat of one copy",
       "ab\x1b[b"
       "c",
       2, "bc"},
      {"a repeat of none is one copy", "ab\x1b[0bc", 2, "bc"},
      {"the first parameter counts", "ab\x1b[3;7b", 2, "b\x1b[2b"},
      {"an 8-bit CSI repeat",
       "ab\xc2\x9b"
       "3b",
       2, "b\x1b[2b"},
      {"a character and its mark", "e\xcc\x81\x1b[3b", 3, "e\xcc\x81\x1b[2b"},
      {"a wide character", "\xe4\xb8\xad\x1b[4b", 3, "\xe4\xb8\xad\x1b[3b"},
      {"inside a character the cut moved past", "\xe4\xb8\xad\x1b[4b", 1, "\xe4\xb8\xad\x1b[3b"},
      // The repeats after the first print nothing: the character and the first one come again before them.
      {"inside the first repeat", "x" + rep + rep + rep, 4, "x" + rep + rep + rep},
      {"deep in the repeats", "x" + repeat(rep, 50), 1 + 10 * 30 + 3, "x" + rep + repeat(rep, 19)},
      {"an empty sequence between them", "x\x1b[3b\x1b\x1b[b", 5, "x\x1b[3b\x1b\x1b[b"},
      // Whatever else came between leaves the repeat nothing to print, as live.
      {"a line end between", "x\r\n\x1b[5b", 1, "\x1b[5b"},
      {"a colour between", "x\x1b[31m\x1b[5b", 1, "\x1b[31m\x1b[5b"},
      {"a title between", "x\x1b]0;t\x07\x1b[5b", 1, "\x1b]0;t\x07\x1b[5b"},
      {"text before the repeat", "ab" + rep, 1, "b\x1b[1048575b"},
      {"a carriage return between the repeats", "x\x1b[5b\r\x1b[5b", 5, "\x1b[5b"},
      {"another sequence ending in b", "x\x1b[?5b", 1, "\x1b[?5b"},
      {"a mark that joins nothing", "\x1b[m\xcc\x81\x1b[3b", 5, "\x1b[3b"},
      {"text first", "x" + rep + "done", 1 + 10, "done"},
  };
  for (const auto& row : rows) EXPECT_EQ(cut(row.output, row.at), row.want) << row.name;
}

// A character with more marks than are kept is repeated with the marks kept.
TEST(ReplayStart, KeepsABoundedCharacter) {
  std::string marked = "a";
  for (int i = 0; i < 40; ++i) marked += "\xcc\x81";
  const std::string out = cut(marked + "\x1b[3b", marked.size());
  const std::string lead = out.substr(0, out.find('\x1b'));
  EXPECT_EQ(out.substr(lead.size()), "\x1b[2b");
  EXPECT_LE(lead.size(), kRepeatedCharLimit);
  EXPECT_GT(lead.size(), kRepeatedCharLimit - 4);
  EXPECT_EQ(lead, marked.substr(0, lead.size()));
}

// What is dropped is read in runs (plain text, CSI parameters, the text of strings) and in
// pieces of any size: the reading is the same as one code point at a time.
TEST(OutputReading, ReadsRunsAndPiecesAsCodePointByCodePoint) {
  const std::vector<std::string> pieces = {
      "x",
      "ab",
      "q",
      "$",
      " ",
      "\x1b",
      "[",
      "5",
      "12",
      ";",
      ":",
      "?",
      "b",
      "m",
      "]",
      "P",
      "X",
      "_",
      "^",
      "\\",
      "\x07",
      "\x18",
      "\x1a",
      "\x7f",
      "\r",
      "\n",
      "\xc2\x9b",
      "\xc2\x9c",
      "\xc2\x9d",
      "\xc2\x90",
      "\xc2\x85",
      "\xc3\xa9",
      "\xcc\x81",
      "\xe4\xb8\xad",
      "\xf0\x9f\x98\x80",
      "\xc2\xa0",
  };
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string output;
    for (int i = 0; i < 30; ++i) output += pieces[random() % pieces.size()];
    OutputReading by_point;
    OutputReading::Step step = OutputReading::Step::none;
    for (std::size_t i = 0; i < output.size();) i = by_point.next(output, i, step);
    OutputReading whole;
    whole.read(output);
    OutputReading in_pieces;
    for (std::size_t i = 0, n = 1; i < output.size(); i += n, n = n % 5 + 1) in_pieces.read(output.substr(i, n));
    for (const OutputReading* reading : {&whole, &in_pieces}) {
      ASSERT_EQ(reading->between(), by_point.between()) << output;
      ASSERT_EQ(reading->carried(), by_point.carried()) << output;
      ASSERT_EQ(reading->joined(), by_point.joined()) << output;
      ASSERT_EQ(reading->copies(), by_point.copies()) << output;
    }
  }
}

}  // namespace
}  // namespace quorvelle::swarm
