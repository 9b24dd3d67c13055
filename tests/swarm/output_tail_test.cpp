// The agents' kept output: bounded per agent and all together, numbered by
// the offset each chunk ends at, and cut where a fresh terminal can start
// reading it.
#include "swarm/output_tail.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

  // A chunk that alone fills the copy goes on with a sequence begun before it: the copy starts after
  // it, at the next sequence.
  const std::string whole = "5;1H" + std::string(89, 'x') + "\x1b[mtail";
  ASSERT_EQ(whole.size(), 100u);
  tail.append("\x1b[");
  tail.append(whole);
  EXPECT_EQ(tail.copy().data, "\x1b[mtail");
}

// The output of a busy agent as the units a terminal reads whole: sequences
// with parameters, strings ended by BEL and by ST, a DCS, characters of 2 to 4
// bytes, an 8-bit CSI, and a character repeated in a loop. Cut at every byte,
// and written in chunks that split the units at every offset, the copy starts
// at the first sequence, or just after the first line end, from the first unit
// at or after the cut on; a repeat at its head prints what it printed live.
TEST(OutputTail, ACopyCutAtAnyByteStartsWhereTheTerminalWasBetweenUnits) {
  const std::string rep = "\x1b[1048576b";
  const std::string line_end = "\n";
  // Units of text and controls; the others are sequences.
  const std::vector<std::string> text = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "x", "y", "\r", line_end};
  const std::vector<std::string> units = {
      "\x1b[38;5;208m",
      "a",
      "\x1b]0;title\nwith a line\x07",
      "\xc3\xa9",
      "\x1b]8;;https://e.x/\x1b\\",
      "\xe2\x82\xac",
      "\x1bP1$r0m\x07\x1b\\",
      "\xf0\x9f\x98\x80",
      "\xc2\x9b"
      "2J",
      "\x1b_payload\x1b\\",
      "\r",
      line_end,
      "x",
      rep,
      rep,
      rep,
      "\x1b[0m",
      "y",
  };
  const std::string head = "the agent starts\r\n";
  std::string output = head;
  std::vector<std::size_t> starts;
  for (const auto& unit : units) {
    starts.push_back(output.size());
    output += unit;
  }
  // What a copy that starts at unit i holds.
  const auto from_unit = [&](std::size_t i) {
    std::string rest;
    for (std::size_t j = i; j < units.size(); ++j) rest += units[j];
    if (units[i] != rep) return rest;
    // Right after the character, the repeat printed its copies; the repeats after it printed nothing.
    if (units[i - 1] == "x") return "x\x1b[1048575b" + rest.substr(rep.size());
    return "x" + rep + rest;
  };
  for (std::size_t at = head.size(); at < output.size(); ++at) {
    const std::size_t limit = output.size() - at;
    const std::size_t after_cut = std::lower_bound(starts.begin(), starts.end(), at) - starts.begin();
    std::size_t first = after_cut;
    while (first < units.size() && std::find(text.begin(), text.end(), units[first]) != text.end()) {
      if (units[first++] == line_end) break;
    }
    // No sequence or line end follows: the first unit after the cut.
    if (first == units.size()) first = after_cut;
    const std::string want = first < units.size() ? from_unit(first) : "";
    // Chunks of one byte, of 1 to 7 and 1 to 13 bytes in turn, and all of it in one.
    for (std::size_t most : {std::size_t{1}, std::size_t{7}, std::size_t{13}, output.size()}) {
      Agent tail(roomy(limit));
      std::size_t step = most == output.size() ? most : 1;
      for (std::size_t from = 0; from < output.size(); from += step, step = step % most + 1) {
        tail.append(output.substr(from, step));
      }
      const auto copy = tail.copy();
      ASSERT_EQ(copy.end, output.size());
      ASSERT_EQ(copy.data, want) << "cut at " << at << ", chunks of 1 to " << most;
    }
  }
}

// A string without end keeps the copy empty, however long it runs, until it ends.
TEST(OutputTail, AStringWithoutEndKeepsNothingUntilItEnds) {
  Agent tail(roomy(4 * kOutputBlock));
  tail.append("before\r\n\x1bP");
  const std::string payload(1000, 'q');
  for (int i = 0; i < 100; ++i) tail.append(payload);
  EXPECT_EQ(tail.copy().data, "");
  tail.append("\x1b\\after");
  EXPECT_EQ(tail.copy().data, "after");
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
