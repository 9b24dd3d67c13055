// The pure rules behind late terminal answers: which queries in a program's
// output the emulator answers, which answer replies to which kind of query,
// and when a stamped query lets its answer in.
#include "pty/answers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvelle::pty {
namespace {

using K = QueryKind;
using Kinds = std::vector<QueryKind>;

// Scans `pieces` as consecutive reads of one stream.
Kinds scan(const std::vector<std::string>& pieces) {
  QueryScanner scanner;
  Kinds found;
  for (const auto& p : pieces) scanner.scan(p, found);
  return found;
}

TEST(QueryScanner, FindsWhatTheEmulatorAnswersAndNothingElse) {
  struct Row {
    std::vector<std::string> reads;
    Kinds kinds;
  };
  const Row rows[] = {
      {{"plain text, no escape at all"}, {}},
      {{"\x1b[c"}, {K::PrimaryAttributes}},
      {{"\x1b[0c"}, {K::PrimaryAttributes}},
      {{"\x1b[1c"}, {}},     // only parameter 0 is answered
      {{"\x1b[?1;2c"}, {}},  // an answer shown as output is no query
      {{"\x1b[>c", "\x1b[>0c"}, {K::SecondaryAttributes, K::SecondaryAttributes}},
      {{"\x1b[5n\x1b[6n\x1b[?6n"}, {K::Status, K::Status, K::Status}},
      {{"\x1b[?5n\x1b[7n\x1b[6;1n"}, {K::Status}},  // the last one: first parameter 6
      {{"\x1b[4$p\x1b[?2004$p"}, {K::Mode, K::Mode}},
      {{"\x1b[!p"}, {}},  // soft reset, not a mode request
      {{"\x1bP$qm\x1b\\", "\x1bP$q q\x1b\\"}, {K::Setting, K::Setting}},
      {{"\x1bPq#0;2;0;0;0\x1b\\"}, {}},  // sixel data
      {{"\x1b]11;?\x07"}, {K::Colour}},
      {{"\x1b]10;?;?\x1b\\"}, {K::Colour, K::Colour}},  // foreground, then background
      {{"\x1b]12;?;?\x07"}, {K::Colour}},               // cursor, then nothing after it
      {{"\x1b]4;1;?;2;?;3;#ffffff\x07"}, {K::Colour, K::Colour}},
      {{"\x1b]4;300;?\x07\x1b]4;x;?\x07"}, {}},  // no such colour index
      {{"\x1b]11;#000000\x07\x1b]0;title?\x07\x1b]8;;http://h/?q=1\x07"}, {}},
      {{"\x1b[?1000;1004h"}, {K::Focus}},
      {{"\x1b[?1004l\x1b[1004h"}, {}},
      // Bracketed paste on and off: a line editor starts reading a line, and hands one over.
      {{"\x1b[?2004h", "\x1b[?2004l\r", "\x1b[?1;2004h"}, {K::EditorOn, K::EditorOff, K::EditorOn}},
      {{"\x1b[2004h\x1b[?2004$p"}, {K::Mode}},
      // Cut between reads anywhere.
      {{"\x1b", "[", "6", "n"}, {K::Status}},
      {{"\x1b]1", "1;", "?", "\x07"}, {K::Colour}},
      {{"\x1bP$", "qr\x1b", "\\"}, {K::Setting}},
      // An ESC starts a new sequence and ends a control string; CAN cancels.
      {{"\x1b[6\x1b[c"}, {K::PrimaryAttributes}},
      {{"\x1b]0;\x1b[6n\x07"}, {K::Status}},
      {{"\x1b[6\x18n"}, {}},
      {{"\x1b]11;?\x18\x07"}, {}},
      // A long control string (a clipboard copy) is skipped whole.
      {{"\x1b]52;c;" + std::string(5000, 'A') + "\x1b[c\x07"}, {K::PrimaryAttributes}},
      // BEL does not end an APC string; an ESC does, and starts a sequence.
      {{"\x1b_" + std::string(100, '?') + "\x07[6n\x1b[6n"}, {K::Status}},
      // Colours and text around the queries.
      {{"\x1b[1;31mred\x1b[0m \x1b[c then \x1b]11;?\x1b\\ done"}, {K::PrimaryAttributes, K::Colour}},
  };
  for (const auto& row : rows) {
    std::string all;
    for (const auto& r : row.reads) all += r + "|";
    SCOPED_TRACE(::testing::PrintToString(all));
    EXPECT_EQ(scan(row.reads), row.kinds);
  }
}

TEST(NextAnswer, SplitsTheEmulatorsInputIntoAnswersOfEachKind) {
  struct Row {
    std::string input;
    std::vector<std::pair<std::optional<K>, std::string>> parts;
  };
  const Row rows[] = {
      {"\x1b[?1;2c", {{K::PrimaryAttributes, "\x1b[?1;2c"}}},
      {"\x1b[>0;276;0c", {{K::SecondaryAttributes, "\x1b[>0;276;0c"}}},
      {"\x1b[0n\x1b[12;40R\x1b[?3;1R", {{K::Status, "\x1b[0n"}, {K::Status, "\x1b[12;40R"}, {K::Status, "\x1b[?3;1R"}}},
      {"\x1b[?2004;2$y", {{K::Mode, "\x1b[?2004;2$y"}}},
      {"\x1bP1$r0m\x1b\\", {{K::Setting, "\x1bP1$r0m\x1b\\"}}},
      {"\x1b]11;rgb:0000/0000/0000\x1b\\\x1b]4;1;rgb:cd/00/00\x07",
       {{K::Colour, "\x1b]11;rgb:0000/0000/0000\x1b\\"}, {K::Colour, "\x1b]4;1;rgb:cd/00/00\x07"}}},
      {"\x1b[I", {{K::Focus, "\x1b[I"}}},
      // What is no answer goes as it is, cut at the next ESC.
      {"ls\r\x1b[A", {{std::nullopt, "ls\r"}, {std::nullopt, "\x1b[A"}}},
      {"\x1b[1I", {{std::nullopt, "\x1b[1I"}}},
      {"\x1b]0;title\x07", {{std::nullopt, "\x1b]0;title\x07"}}},
      {"\x1b", {{std::nullopt, "\x1b"}}},
      {"\x1b[12;4", {{std::nullopt, "\x1b[12;4"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.input));
    std::vector<std::pair<std::optional<K>, std::string>> got;
    for (std::string_view rest = row.input; !rest.empty();) {
      auto part = next_answer(rest);
      ASSERT_GT(part.length, 0u);
      got.emplace_back(part.kind, std::string(rest.substr(0, part.length)));
      rest.remove_prefix(part.length);
    }
    EXPECT_EQ(got, row.parts);
  }
}

// A program that asks and exits at once may be gone, and the terminal back
// with the shell, before the query is read: the query is then stamped with the
// shell's group. Once the shell's line editor reads again, such an answer
// would land in it.
TEST(AnswerGate, AQueryStampedWithTheShellDuringACommandIsDroppedOnceTheShellReadsAgain) {
  using Clock = AnswerGate::Clock;
  const auto t0 = Clock::now();
  constexpr pid_t kShell = 100;
  AnswerGate gate(kShell);
  auto editor = [&](bool on) { gate.note(on ? K::EditorOn : K::EditorOff, -1, t0); };
  auto shell_asked = [&](K kind) { gate.note(kind, kShell, t0, /*shell=*/true); };

  // At start-up (a shell asking before its first prompt) and at the prompt: answered, prompt or not.
  shell_asked(K::PrimaryAttributes);
  editor(true);
  EXPECT_TRUE(gate.admit(K::PrimaryAttributes, kShell, t0));
  shell_asked(K::Status);
  editor(true);
  EXPECT_TRUE(gate.admit(K::Status, kShell, t0));

  // A line handed over; the query read while it runs; the answer before the next prompt: answered
  // (a built-in of the shell may be reading it).
  editor(false);
  shell_asked(K::Status);
  EXPECT_TRUE(gate.admit(K::Status, kShell, t0));
  // The same, answered after the line editor reads again: dropped.
  shell_asked(K::PrimaryAttributes);
  shell_asked(K::Colour);
  editor(true);
  EXPECT_FALSE(gate.admit(K::PrimaryAttributes, kShell, t0));
  EXPECT_FALSE(gate.admit(K::Colour, kShell, t0));
  // Another group's stamps are not the shell's: a program's own prompt does not drop its answers.
  editor(false);
  gate.note(K::Colour, 200, t0);
  editor(true);
  EXPECT_TRUE(gate.admit(K::Colour, 200, t0));
  // Nor does a program that replaced the shell (an agent's `exec cli`): it is the leader, not a shell.
  editor(false);
  gate.note(K::Colour, kShell, t0, /*shell=*/false);
  editor(true);
  EXPECT_TRUE(gate.admit(K::Colour, kShell, t0));
}

TEST(AnswerGate, LetsAnAnswerInOnlyWhileAGroupThatAskedIsInFront) {
  using Clock = AnswerGate::Clock;
  const auto t0 = Clock::now();
  constexpr pid_t kShell = 100;
  constexpr pid_t kProgram = 200;

  AnswerGate gate;
  // No stamp: a query this side does not know is answered as before.
  EXPECT_TRUE(gate.admit(K::PrimaryAttributes, kShell, t0));

  // The program asked and ended; the shell is in front: dropped, and the stamp is used up.
  gate.note(K::PrimaryAttributes, kProgram, t0);
  EXPECT_TRUE(gate.waiting(K::PrimaryAttributes, t0));
  EXPECT_FALSE(gate.admit(K::PrimaryAttributes, kShell, t0));
  EXPECT_FALSE(gate.waiting(K::PrimaryAttributes, t0));
  // No live group in front at all.
  gate.note(K::Colour, kProgram, t0);
  EXPECT_FALSE(gate.admit(K::Colour, -1, t0));

  // A stamp no answer came for (output the page never parsed) does not hold up the next program's answer.
  gate.note(K::Status, kShell, t0);
  gate.note(K::Status, kProgram, t0);
  EXPECT_TRUE(gate.admit(K::Status, kProgram, t0));
  EXPECT_TRUE(gate.waiting(K::Status, t0));  // the shell's stamp stays
  EXPECT_TRUE(gate.admit(K::Status, kShell, t0));

  // Kinds are matched apart: a colour answer does not use up an attributes stamp.
  gate.note(K::PrimaryAttributes, kProgram, t0);
  EXPECT_TRUE(gate.admit(K::Colour, kShell, t0));
  EXPECT_TRUE(gate.admit(K::PrimaryAttributes, kProgram, t0));

  // Stamps expire, and there are never more than kMaxStamps.
  gate.note(K::Mode, kProgram, t0);
  EXPECT_FALSE(gate.waiting(K::Mode, t0 + AnswerGate::kStampLife + std::chrono::seconds(1)));
  for (std::size_t i = 0; i <= AnswerGate::kMaxStamps; ++i)
    gate.note(K::Setting, kProgram + 1 + static_cast<pid_t>(i), t0);
  EXPECT_FALSE(gate.admit(K::Setting, kProgram + 1, t0));  // the first was pushed out
  EXPECT_TRUE(gate.admit(K::Setting, static_cast<pid_t>(kProgram + 1 + AnswerGate::kMaxStamps), t0));
}

// A program still in front may have stopped waiting: terminal libraries give
// up on an answer after about kAnswerWait and read what comes next as keys.
TEST(AnswerGate, DropsAnAnswerThatComesLaterThanProgramsWaitAndLetsAPromptOneIn) {
  using Clock = AnswerGate::Clock;
  using V = AnswerGate::Verdict;
  using std::chrono::milliseconds;
  const auto t0 = Clock::now();
  const auto wait = AnswerGate::kAnswerWait;
  constexpr pid_t kProgram = 200;
  constexpr pid_t kShell = 100;
  AnswerGate gate;

  // Just in time, and just too late (its stamp is used up).
  gate.note(K::Status, kProgram, t0);
  EXPECT_EQ(gate.judge(K::Status, kProgram, t0 + wait).verdict, V::Admitted);
  gate.note(K::Status, kProgram, t0);
  auto late = gate.judge(K::Status, kProgram, t0 + wait + milliseconds(1));
  EXPECT_EQ(late.verdict, V::Late);
  EXPECT_EQ(late.age, wait + milliseconds(1));
  EXPECT_FALSE(gate.waiting(K::Status, t0 + wait));

  // A query the emulator never answered (output it did not parse as live) does not take the answer
  // to the one asked now; an answer that comes when only the old one is left is that one's, late.
  const auto t1 = t0 + std::chrono::seconds(5);
  gate.note(K::PrimaryAttributes, kProgram, t0);
  gate.note(K::PrimaryAttributes, kProgram, t1);
  EXPECT_EQ(gate.judge(K::PrimaryAttributes, kProgram, t1 + milliseconds(100)).verdict, V::Admitted);
  EXPECT_TRUE(gate.waiting(K::PrimaryAttributes, t1));
  EXPECT_EQ(gate.judge(K::PrimaryAttributes, kProgram, t1 + milliseconds(200)).verdict, V::Late);
  EXPECT_FALSE(gate.waiting(K::PrimaryAttributes, t1));
  // Each group's prompt answer takes its own stamp; the stale one is left for a late answer.
  gate.note(K::Colour, kProgram, t0);
  gate.note(K::Colour, kProgram, t1);
  gate.note(K::Colour, kShell, t1);
  EXPECT_TRUE(gate.admit(K::Colour, kProgram, t1));
  EXPECT_TRUE(gate.admit(K::Colour, kShell, t1));
  EXPECT_FALSE(gate.admit(K::Colour, kProgram, t1));

  // The group that asked gone from the front: dropped as before, whatever the time.
  gate.note(K::Mode, kProgram, t0);
  EXPECT_EQ(gate.judge(K::Mode, kShell, t0).verdict, V::NotInFront);

  // An answer whose stamp expired is far too late, not a query this side does not know; once the
  // expiry is long past, an unknown query's answer goes in again.
  gate.note(K::Setting, kProgram, t0);
  const auto t2 = t0 + AnswerGate::kStampLife + std::chrono::seconds(1);
  EXPECT_FALSE(gate.waiting(K::Setting, t2));
  EXPECT_TRUE(gate.needs_front(K::Setting, t2));
  EXPECT_EQ(gate.judge(K::Setting, kProgram, t2).verdict, V::Late);
  EXPECT_FALSE(gate.needs_front(K::Focus, t2));
  EXPECT_EQ(gate.judge(K::Focus, kProgram, t2).verdict, V::Admitted);
  const auto t3 = t2 + AnswerGate::kStampLife + std::chrono::seconds(1);
  EXPECT_FALSE(gate.needs_front(K::Setting, t3));
  EXPECT_EQ(gate.judge(K::Setting, kProgram, t3).verdict, V::Admitted);
}

// A program that asks without pause (and reads the answers) has thousands of
// queries read before the page answers the first; the page goes on answering
// what it had not parsed yet after the program ended. Each answer goes in
// while the program is in front, and none once the shell is: not even those
// of queries beyond the most stamps kept.
TEST(AnswerGate, AFloodOfQueriesIsAnsweredWhileItsProgramIsInFrontAndNeverInTheShell) {
  using Clock = AnswerGate::Clock;
  using std::chrono::milliseconds;
  constexpr pid_t kShell = 100;
  constexpr pid_t kProgram = 200;
  const auto t0 = Clock::now();
  const std::string setting = "\x1bP1$r0m\x1b\\";
  const std::string status = "\x1b[0n";
  struct Case {
    const char* what;
    std::vector<K> asked;  // in each read
    int reads;
    milliseconds apart;  // between two reads
  };
  const std::vector<Case> cases = {
      {"one kind, in few reads", std::vector<K>(2000, K::Setting), 5, milliseconds(1)},
      {"two kinds by turns", {K::Setting, K::Status}, 600, milliseconds(0)},
      {"reads further apart than a run", std::vector<K>(50, K::Setting), 150, milliseconds(150)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string one;
    for (K k : c.asked) one += k == K::Setting ? setting : status;
    std::string all;
    for (int r = 0; r < c.reads; ++r) all += one;
    for (pid_t front : {kProgram, kShell}) {
      AnswerGate gate(kShell);
      const auto asked_at = [&](int r) { return t0 + r * c.apart; };
      for (int r = 0; r < c.reads; ++r)
        for (K k : c.asked) gate.note(k, kProgram, asked_at(r));
      // Answered right after the last read, as the page parses on.
      const auto now = asked_at(c.reads - 1) + milliseconds(10);
      const auto in = admitted_answers(
          gate, all, now, [front] { return front; }, false);
      if (front == kShell) {
        EXPECT_EQ(in.size(), 0u);
      } else if (c.apart * (c.reads - 1) <= AnswerGate::kAnswerWait) {
        EXPECT_EQ(in.size(), all.size());
        EXPECT_TRUE(in == all);
      } else {
        // Queries read longer ago than programs wait for an answer: only answers to those read
        // since go in (what this side can still tell of them), and never more than were asked.
        EXPECT_LT(in.size(), all.size());
        EXPECT_GE(in.size(), one.size() * static_cast<std::size_t>(AnswerGate::kAnswerWait / c.apart));
      }
    }
  }
}

// After Ctrl+C, the answers the page still gives to what the interrupted
// program asked are dropped, whoever is in front, and they are taken as
// answers to its queries (the page answers in order) even where a query read
// since waits (what it left unread, read with the shell in front); what a
// group asks afterwards, and what another group asked, is answered as before.
TEST(AnswerGate, AnswersToWhatAnInterruptedGroupAskedBeforeAreDropped) {
  using Clock = AnswerGate::Clock;
  using V = AnswerGate::Verdict;
  constexpr pid_t kShell = 100;
  constexpr pid_t kProgram = 200;
  constexpr pid_t kOther = 300;
  const auto t0 = Clock::now();
  AnswerGate gate(kShell);
  for (int i = 0; i < 3; ++i) gate.note(K::Setting, kProgram, t0);
  gate.note(K::Status, kOther, t0);
  gate.interrupted(kProgram);
  gate.note(K::Setting, kShell, t0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(gate.judge(K::Setting, kShell, t0).verdict, V::Interrupted) << i;
  EXPECT_EQ(gate.judge(K::Setting, kShell, t0).verdict, V::Admitted);
  // It survived the signal (it catches it) and asks again.
  gate.note(K::Setting, kProgram, t0);
  EXPECT_EQ(gate.judge(K::Setting, kProgram, t0).verdict, V::Admitted);
  EXPECT_FALSE(gate.waiting(K::Setting, t0));
  EXPECT_EQ(gate.judge(K::Status, kOther, t0).verdict, V::Admitted);
}

// The page sends the answers it gave while parsing in one batch. Each answer
// in it is judged as if it had come in a call of its own: the same ones go
// in, in their order, and the same stamps are used up.
TEST(AdmittedAnswers, JudgesABatchAnswerByAnswerAsOneCallEachWould) {
  using Clock = AnswerGate::Clock;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  constexpr pid_t kProgram = 200;
  constexpr pid_t kOther = 300;
  const auto t0 = Clock::now();
  const auto now = t0 + AnswerGate::kStampLife + seconds(1);
  auto stamped = [&](AnswerGate& gate) {
    gate.note(K::Setting, kProgram, t0);  // expired unanswered by `now`
    gate.note(K::Colour, kProgram, now - seconds(3));
    gate.note(K::PrimaryAttributes, kProgram, now - milliseconds(100));
    gate.note(K::Status, kOther, now - milliseconds(100));
    gate.note(K::PrimaryAttributes, kProgram, now - milliseconds(90));
    gate.note(K::Status, kProgram, now - milliseconds(50));
  };
  struct Answer {
    std::string bytes;
    bool in;           // judged alone, in this order
    bool in_answered;  // the same, on a terminal that answers the cursor, status and attributes itself
  };
  const std::vector<Answer> answers = {
      {"\x1b[?1;2c", true, false},                         // its program in front, in time
      {"\x1b[0n", true, false},                            // the fresh stamp of the group in front
      {"\x1b]11;rgb:0000/0000/0000\x1b\\", false, false},  // 3 s after its query
      {"typed", true, true},                               // answers nothing
      {"\x1b[?1;2c", true, false},                         // the second stamp
      {"\x1b[?1;2c", true, false},                         // none left: a query this side does not know
      {"\x1bP1$r0m\x1b\\", false, false},                  // its stamp expired unanswered
      {"\x1b[?2004;2$y", true, true},                      // no stamp
      {"\x1b[3;1R", false, false},                         // only another group's stamp is left
      {"\x1b[O", true, true},                              // no stamp
  };
  for (bool answered_here : {false, true}) {
    SCOPED_TRACE(answered_here ? "answered here" : "answered by the page");
    AnswerGate alone(100);
    AnswerGate batched(100);
    stamped(alone);
    stamped(batched);
    int asked = 0;
    auto front = [&asked] {
      ++asked;
      return kProgram;
    };
    std::string one_by_one;
    std::string batch;
    std::string expected;
    for (const auto& a : answers) {
      one_by_one += admitted_answers(alone, a.bytes, now, front, answered_here);
      batch += a.bytes;
      if (answered_here ? a.in_answered : a.in) expected += a.bytes;
    }
    EXPECT_EQ(one_by_one, expected);
    asked = 0;
    std::vector<AnswerGate::Verdict> verdicts;
    EXPECT_EQ(admitted_answers(batched, batch, now, front, answered_here,
                               [&](const AnswerGate::Judgement& j) { verdicts.push_back(j.verdict); }),
              expected);
    // The group in front is read once for the whole batch.
    EXPECT_EQ(asked, 1);
    using V = AnswerGate::Verdict;
    const std::vector<V> by_page = {V::Admitted, V::Admitted, V::Late, V::Admitted, V::Late, V::NotInFront};
    const std::vector<V> by_terminal = {V::Late, V::Late};
    EXPECT_EQ(verdicts, answered_here ? by_terminal : by_page);
    // The same stamps are left in both gates.
    for (K kind : {K::PrimaryAttributes, K::Status, K::Colour, K::Setting})
      EXPECT_EQ(alone.waiting(kind, now), batched.waiting(kind, now)) << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace quorvelle::pty
