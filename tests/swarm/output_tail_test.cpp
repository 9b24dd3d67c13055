// The agents' kept output: bounded per agent and all together, numbered by
// the offset each chunk ends at, and cut where a fresh terminal can start
// reading it.
#include "swarm/output_tail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvelle::swarm {
namespace {

// A copy of an agent that runs: one writer of a fresh tail of `budget`.
struct Agent {
  std::shared_ptr<OutputTail> tail;
  std::unique_ptr<OutputWriter> writer;

  explicit Agent(const std::shared_ptr<OutputBudget>& budget)
      : tail(budget->new_tail()), writer(std::make_unique<OutputWriter>(tail)) {}
  std::uint64_t append(std::string_view text) { return writer->append(text); }
  void end() { writer.reset(); }
  OutputTailCopy copy() const { return tail->copy(); }
};

// A budget that never needs room, for one copy of `limit` bytes.
std::shared_ptr<OutputBudget> roomy(std::size_t limit) { return OutputBudget::make(std::size_t{1} << 30, limit); }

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
  Agent tail(roomy(100));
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

  // A chunk that alone fills the copy follows other output: it starts at a cut as well.
  const std::string whole = "5;1H" + std::string(89, 'x') + "\x1b[mtail";
  ASSERT_EQ(whole.size(), 100u);
  tail.append(whole);
  EXPECT_EQ(tail.copy().data, "\x1b[mtail");
}

TEST(OutputTail, ACopyNeverStartsInsideASequenceOrCharacter) {
  // The output of a screen-drawing program: cursor moves and wide characters, no line ends,
  // in chunks that split sequences and characters' neighbours at every offset.
  std::string frame;
  for (int row = 1; row <= 40; ++row)
    frame += "\x1b[" + std::to_string(row) + ";1H\x1b[1;32m\xe2\x94\x80\xc3\xa9\x1b[0m";
  for (std::size_t limit : {64u, 97u, 200u, 331u}) {
    Agent tail(roomy(limit));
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
  Agent tail(roomy(1024));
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

// Copies of agents that ended are let go when the budget needs room, the one
// that ended first first, whatever the order they were made in; what is let
// go says so, and an agent that printed nothing has nothing to let go.
TEST(OutputBudget, LetsEndedCopiesGoInTheOrderTheyEnded) {
  const std::size_t copy = 2 * kOutputBlock;
  auto budget = OutputBudget::make(5 * copy, copy);
  const std::string full_a(copy, 'a'), full_b(copy, 'b'), full_c(copy, 'c');
  Agent quiet(budget), a(budget), b(budget), c(budget);
  a.append(full_a);
  b.append(full_b);
  c.append(full_c);
  quiet.end();
  c.end();
  a.end();
  b.end();
  EXPECT_EQ(budget->held(), 3 * copy);

  // Running agents fill the budget to the byte: nothing goes yet.
  Agent d(budget), e(budget);
  d.append(std::string(copy, 'd'));
  e.append(std::string(copy, 'e'));
  EXPECT_EQ(budget->held(), 5 * copy);
  EXPECT_EQ(c.copy().data, full_c);

  // One byte more takes a block more: the copy that ended first goes.
  e.append("E");
  EXPECT_LE(budget->held(), 5 * copy);
  auto gone = c.copy();
  EXPECT_EQ(gone.data, "");
  EXPECT_EQ(gone.end, copy);
  EXPECT_TRUE(gone.dropped);
  EXPECT_EQ(a.copy().data, full_a);
  EXPECT_FALSE(a.copy().dropped);
  auto nothing = quiet.copy();
  EXPECT_EQ(nothing.end, 0u);
  EXPECT_FALSE(nothing.dropped);

  // The next room comes from the one that ended after it; the running ones keep theirs.
  Agent f(budget);
  f.append(std::string(copy, 'f'));
  EXPECT_LE(budget->held(), 5 * copy);
  EXPECT_TRUE(a.copy().dropped);
  EXPECT_EQ(b.copy().data, full_b);
  EXPECT_EQ(d.copy().data, std::string(copy, 'd'));
  EXPECT_EQ(e.copy().data.back(), 'E');
  EXPECT_EQ(f.copy().data, std::string(copy, 'f'));

  // Copies that are closed give their room back.
  quiet.tail.reset();
  a.tail.reset();
  b.tail.reset();
  c.tail.reset();
  d.end();
  d.tail.reset();
  e.end();
  e.tail.reset();
  f.end();
  f.tail.reset();
  EXPECT_EQ(budget->held(), 0u);
}

// An agent started again under the id of one whose copy was let go goes on
// from its new output, and the copy still says the earlier output is gone.
TEST(OutputBudget, ACopyLetGoAndWrittenAgainStillSaysSo) {
  const std::size_t copy = 2 * kOutputBlock;
  auto budget = OutputBudget::make(2 * copy, copy);
  Agent old(budget);
  old.append(std::string(copy, 'o'));
  old.end();
  Agent other(budget);
  other.append(std::string(copy, 'x'));
  other.append("x");  // its text now spans a block more than the room left
  ASSERT_TRUE(old.copy().dropped);

  OutputWriter again(old.tail);
  EXPECT_EQ(again.append("started again\r\n"), copy + 15);
  auto kept = old.copy();
  EXPECT_EQ(kept.data, "started again\r\n");
  EXPECT_TRUE(kept.dropped);
}

// When running agents alone need more than the budget, none is let go: each
// keeps an equal share of its latest output, and the budget holds.
TEST(OutputBudget, RunningAgentsAloneShareTheBudget) {
  const std::size_t copy = 16 * kOutputBlock;
  const std::size_t total = 64 * kOutputBlock;  // three full copies fit
  auto budget = OutputBudget::make(total, copy);
  std::vector<std::unique_ptr<Agent>> agents;
  for (int i = 0; i < 6; ++i) agents.push_back(std::make_unique<Agent>(budget));
  std::vector<std::uint64_t> ends(agents.size());
  std::vector<std::string> last(agents.size());
  for (int round = 0; round < 120; ++round) {
    for (std::size_t i = 0; i < agents.size(); ++i) {
      // Lines of different lengths, so cuts fall anywhere in a block.
      last[i] = "agent " + std::to_string(i) + " round " + std::to_string(round) + " " +
                std::string(100 + (round * 37 + i * 11) % 900, '.') + "\n";
      ends[i] = agents[i]->append(last[i]);
      ASSERT_LE(budget->held(), total) << "round " << round << " agent " << i;
    }
  }
  const std::size_t share = (total / agents.size() / kOutputBlock - 1) * kOutputBlock;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    auto kept = agents[i]->copy();
    EXPECT_FALSE(kept.dropped);
    EXPECT_EQ(kept.end, ends[i]);
    EXPECT_GE(kept.data.size(), share - 1000) << i;
    EXPECT_LE(kept.data.size(), copy);
    EXPECT_TRUE(kept.data.ends_with(last[i])) << i;
    EXPECT_EQ(kept.data.rfind("agent ", 0), 0u) << "starts at a line: " << kept.data.substr(0, 40);
  }
}

}  // namespace
}  // namespace quorvelle::swarm
