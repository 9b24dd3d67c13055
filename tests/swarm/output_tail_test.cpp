// An agent's kept output: bounded, numbered by the offset each chunk ends at,
// and cut where a fresh terminal can start reading it.
#include "swarm/output_tail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvelle::swarm {
namespace {

TEST(SafeStart, MovesACutToTheNextSequenceLineOrCharacter) {
  const std::string long_text(kSafeStartSearch + 10, 'a');
  struct Row {
    const char* name;
    std::string text;
    std::size_t at;
    std::size_t want;
  } rows[] = {
      {"the rest of a cursor move is skipped", "5;1Hab\x1b[2Jx", 0, 6},
      {"a line end comes first", "ite title\r\nnext\x1b[m", 0, 11},
      {"an escape byte at the cut stays", "\x1b[31mred", 0, 0},
      {"a cut inside a character moves past it", "\xbc\xc3\xa9" + long_text, 0, 1},
      {"a cut inside a title string",
       "ab\x1b]0;t\x07"
       "cd\nef",
       3, 11},
      {"no sequence or line near: the next character", "\x80\x80" + long_text + "\n", 0, 2},
      {"a cut at the end", "abc", 3, 3},
  };
  for (const auto& row : rows) EXPECT_EQ(safe_start(row.text, row.at), row.want) << row.name;
}

TEST(OutputTail, KeepsTheLastBytesAndCountsEverything) {
  OutputTail tail(100);
  EXPECT_EQ(tail.copy().data, "");
  EXPECT_EQ(tail.copy().end, 0u);
  // Before anything was dropped, the copy is everything, even from a sequence's middle.
  EXPECT_EQ(tail.append("hello\r\n"), 7u);
  EXPECT_EQ(tail.append(""), 7u);
  EXPECT_EQ(tail.copy().data, "hello\r\n");

  // Lines of 10 bytes, 30 of them: the copy holds at most the limit and starts at a line.
  std::uint64_t end = 7;
  for (int i = 0; i < 30; ++i) end = tail.append("line 1" + std::to_string(i % 10) + "xx\r\n");
  auto copy = tail.copy();
  EXPECT_EQ(copy.end, 7u + 30 * 11);
  EXPECT_EQ(copy.end, end);
  EXPECT_LE(copy.data.size(), 100u);
  EXPECT_GE(copy.data.size(), 100u - 11);
  EXPECT_EQ(copy.data.substr(0, 5), "line ");
  EXPECT_EQ(copy.data.substr(copy.data.size() - 11), "line 19xx\r\n");
}

TEST(OutputTail, ACopyNeverStartsInsideASequenceOrCharacter) {
  // The output of a screen-drawing program: cursor moves and wide characters, no line ends,
  // in chunks that split sequences and characters' neighbours at every offset.
  std::string frame;
  for (int row = 1; row <= 40; ++row)
    frame += "\x1b[" + std::to_string(row) + ";1H\x1b[1;32m\xe2\x94\x80\xc3\xa9\x1b[0m";
  for (std::size_t limit : {64u, 97u, 200u, 331u}) {
    OutputTail tail(limit);
    for (std::size_t at = 0, step = 1; at < frame.size(); at += step, step = step % 13 + 1) {
      tail.append(frame.substr(at, step));
      auto copy = tail.copy();
      ASSERT_LE(copy.data.size(), limit);
      if (copy.end > limit) {
        ASSERT_FALSE(copy.data.empty());
        ASSERT_EQ(copy.data.front(), '\x1b') << "limit " << limit << " at " << at;
      }
      ASSERT_EQ(frame.substr(0, copy.end).substr(copy.end - copy.data.size()), copy.data);
    }
  }
}

TEST(OutputTail, AppendsFromOneThreadWhileAnotherCopies) {
  OutputTail tail(1024);
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) tail.append("0123456789\n");
  });
  std::uint64_t last = 0;
  for (int i = 0; i < 2000; ++i) {
    auto copy = tail.copy();
    ASSERT_GE(copy.end, last);
    ASSERT_EQ(copy.data.size() % 11, 0u);
    last = copy.end;
  }
  writer.join();
  EXPECT_EQ(tail.copy().end, 20000u * 11);
}

}  // namespace
}  // namespace quorvelle::swarm
