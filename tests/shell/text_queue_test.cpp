#include "shell/text_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace quorvelle::shell {
namespace {

// The queue against a deque of strings through a long interleaving of pushes
// and pops, with texts small and large (empty ones too), so that the buffer
// drops what was taken many times over while texts are still queued.
TEST(TextQueue, KeepsTextsInOrderWhileTheBufferIsCompacted) {
  TextQueue q;
  std::deque<std::string> want;
  std::size_t want_bytes = 0;
  unsigned seed = 7;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xffff;
  };
  for (int step = 0; step < 20000; ++step) {
    if (next() % 5 < 3) {
      const std::size_t size = next() % 16 == 0 ? 5000 + next() % 30000 : next() % 200;
      std::string text(size, static_cast<char>('a' + step % 26));
      if (!text.empty()) text.front() = static_cast<char>('0' + step % 10);
      q.push(text);
      want.push_back(text);
      want_bytes += size;
    } else if (!want.empty()) {
      ASSERT_EQ(q.front(), want.front()) << "step " << step;
      want_bytes -= want.front().size();
      want.pop_front();
      q.pop_front();
    }
    ASSERT_EQ(q.size(), want.size());
    ASSERT_EQ(q.bytes(), want_bytes);
    ASSERT_EQ(q.empty(), want.empty());
    if (!want.empty()) {
      ASSERT_EQ(q.size_of(want.size() - 1), want.back().size());
      ASSERT_EQ(q.text().size(), want_bytes);
      ASSERT_EQ(q.text().substr(0, want.front().size()), want.front());
    }
  }
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
  q.push("after");
  EXPECT_EQ(q.front(), "after");
}

// A burst's buffer stays while texts are queued (a stream reuses it) and is
// given back by trim() once the queue is empty.
TEST(TextQueue, GivesBackALargeBufferOnlyWhenEmpty) {
  TextQueue q;
  const std::string big(3 << 20, 'x');
  q.push(big);
  q.push("tail");
  EXPECT_TRUE(q.large());
  q.trim();
  EXPECT_TRUE(q.large());
  EXPECT_EQ(q.front(), big);
  q.pop_front();
  q.pop_front();
  EXPECT_TRUE(q.large());  // kept until asked
  q.trim();
  EXPECT_FALSE(q.large());
  q.push("again");
  EXPECT_EQ(q.front(), "again");
}

}  // namespace
}  // namespace quorvelle::shell
