// Coroutines that wait on other threads without holding one: an answer
// handed over (Handoff) and turns of a lock (TurnLock), and what becomes of
// a waiter whose runtime ends before the other thread gets to it.
#include "lib/handoff.hpp"
#include "lib/runtime.hpp"
#include "lib/turn_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quorvelle::lib {
namespace {

using namespace std::chrono_literals;

// Sets `ended` when the coroutine's frame goes, however it ends.
struct FrameEnd {
  std::shared_ptr<std::promise<void>> ended;
  ~FrameEnd() { ended->set_value(); }
};

// Runs on `rt` after the jobs posted before it: with one runtime thread, a
// coroutine spawned before it is then suspended in its wait.
void after_queued(Runtime& rt) {
  std::promise<void> ran;
  asio::post(rt.io(), [&ran] { ran.set_value(); });
  ran.get_future().wait();
}

TEST(Handoff, AnAnswerFromAnotherThreadWakesTheWaiterAndALeftWaiterHandsItBack) {
  Runtime rt(1, 1);
  auto answer = std::make_shared<Handoff<int>>();
  auto got = asio::co_spawn(
      rt.executor(),
      [answer]() -> asio::awaitable<std::optional<int>> {
        if (!co_await answer->wait_for(std::chrono::minutes(30))) co_return std::nullopt;
        co_return answer->take_or_leave();
      },
      asio::use_future);
  after_queued(rt);
  std::thread([answer] { EXPECT_TRUE(answer->give(7)); }).join();
  // Long before the waiter's limit (this one only ends a test that would wait for good).
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready) << "the answer did not wake the waiter";
  EXPECT_EQ(got.get(), 7);

  // A waiter whose limit passed leaves; the answer given later is the giver's.
  auto late = std::make_shared<Handoff<int>>();
  auto left = asio::co_spawn(
      rt.executor(),
      [late]() -> asio::awaitable<bool> {
        bool came = co_await late->wait_for(1ms);
        co_return came || late->take_or_leave().has_value();
      },
      asio::use_future);
  EXPECT_FALSE(left.get());
  EXPECT_FALSE(late->give(8)) << "taken by a waiter that had left";
  rt.shutdown();
}

// A giver outliving the waiter's runtime (the credential store's thread
// outlives a test's runtime): the waiter ends with its runtime, and the later
// answer wakes nothing (a post to the ended runtime would touch freed memory).
TEST(Handoff, AWaiterEndsWithItsRuntimeAndALaterAnswerWakesNothing) {
  auto answer = std::make_shared<Handoff<int>>();
  auto ended = std::make_shared<std::promise<void>>();
  auto frame_gone = ended->get_future();
  {
    Runtime rt(1, 1);
    asio::co_spawn(
        rt.executor(),
        [answer, ended]() -> asio::awaitable<void> {
          FrameEnd end{ended};
          co_await answer->wait_for(std::chrono::minutes(30));
        },
        asio::detached);
    after_queued(rt);
  }
  EXPECT_EQ(frame_gone.wait_for(0s), std::future_status::ready) << "the waiter outlived its runtime";
  std::thread([answer] { answer->give(1); }).join();
}

// Turns go in the order asked, one at a time, and a turn taken on one thread
// is let go on another.
TEST(TurnLock, TurnsGoInTheOrderAskedOneAtATime) {
  Runtime rt(2, 1);
  auto lock = std::make_shared<TurnLock>();
  auto first = lock->take_blocking();
  std::mutex mutex;
  std::vector<int> order;
  int inside = 0;
  bool overlapped = false;
  std::vector<std::future<void>> takers;
  for (int i = 1; i <= 3; ++i) {
    takers.push_back(asio::co_spawn(
        rt.executor(),
        [lock, i, &mutex, &order, &inside, &overlapped]() -> asio::awaitable<void> {
          auto turn = co_await lock->take();
          {
            std::lock_guard g(mutex);
            overlapped = overlapped || inside > 0;
            ++inside;
            order.push_back(i);
          }
          // The turn is held across a wait on another thread's work.
          auto work = [] { return 0; };
          co_await run_blocking_on(asio::make_strand(asio::system_executor()), std::move(work));
          std::lock_guard g(mutex);
          --inside;
        },
        asio::use_future));
    after_queued(rt);  // each asks before the next
  }
  EXPECT_FALSE(lock->try_take()) << "free while held";
  std::thread([&first] { first.release(); }).join();
  for (auto& t : takers) ASSERT_EQ(t.wait_for(60s), std::future_status::ready) << "a turn never came";
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(overlapped) << "two held a turn at once";
  EXPECT_TRUE(lock->try_take()) << "still held after every turn ended";
  rt.shutdown();
}

// A coroutine waiting for its turn when its runtime ends takes no turn: the
// turn goes on to the next one waiting.
TEST(TurnLock, ATurnDueToACoroutineWhoseRuntimeEndedGoesOn) {
  auto lock = std::make_shared<TurnLock>();
  auto held = lock->take_blocking();
  {
    Runtime rt(1, 1);
    asio::co_spawn(
        rt.executor(), [lock]() -> asio::awaitable<void> { auto turn = co_await lock->take(); }, asio::detached);
    after_queued(rt);
  }
  auto next = std::async(std::launch::async, [lock] { return static_cast<bool>(lock->take_blocking()); });
  held.release();
  ASSERT_EQ(next.wait_for(60s), std::future_status::ready) << "the turn stayed with the ended coroutine";
  EXPECT_TRUE(next.get());
}

}  // namespace
}  // namespace quorvelle::lib
