/*
 * Sends command calls through AppContext::invoke and checks what reaches the Responder: a resolved
 * value or a rejection text. The fixture fills a table with small synchronous, asynchronous,
 * ordered and blocking commands, and tests reach them through call(), which waits for one answer,
 * through dispatch_all(), which sends a burst before waiting, or by invoking directly. Commands
 * that record their n share marks_ under marks_mutex_, and tests read it once the answers are in.
 * The last test instead asks a TestApp's own table for the kind of its config commands.
 */
#include "lib/command.hpp"
#include "lib/app.hpp"
#include "lib/reply.hpp"
#include "lib/runtime.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <numeric>
#include <stdexcept>

namespace quorvelle::lib {
namespace {

using testing::Reply;
using testing::TestApp;

// A context with a hand-made table, for the frame itself.
class CommandFrame : public ::testing::Test {
 protected:
  CommandFrame() : app_(std::make_shared<Runtime>(2, 2), nullptr, std::nullopt) {
    auto& t = app_.commands();
    // Opens nothing here: it echoes its url, so a missing or mistyped argument is the one thing
    // that can make it fail.
    t.add_sync("window_open_external",
               [](Invocation& inv) -> json::value { return json::value(inv.required<std::string>("url")); });
    t.add_sync("sync_null", [](Invocation&) -> json::value { return nullptr; });
    t.add_sync("sync_reject", [](Invocation&) -> json::value { throw Rejection("No microphone found"); });
    t.add_async("async_sum", [](Invocation inv) -> asio::awaitable<json::value> {
      auto a = inv.required<std::int64_t>("a");
      auto b = inv.optional<std::int64_t>("b");
      // Both a missing b and a null b fall back to 100, so a=1 alone gives 101.
      co_return json::value(a + b.value_or(100));
    });
    t.add_async("async_raw", [](Invocation inv) -> asio::awaitable<json::value> {
      auto v = inv.raw("value");
      co_return v ? json::value(json::string("given")) : json::value(json::string("absent"));
    });
    t.add_ordered("ordered_mark", [this](Invocation inv) -> asio::awaitable<json::value> {
      // The argument is read and the mark stored before the first suspension, so the order of
      // marks_ is the order in which the calls started.
      auto n = inv.required<std::int64_t>("n");
      {
        // The inner block drops the lock before the co_await. The coroutine may resume on another
        // thread, and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(marks_mutex_);
        marks_.push_back(n);
      }
      // Suspends, so the next call may start while this one is still running.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return json::value(n);
    });
    // Blocking commands answer where they ran: on the blocking pool.
    t.add(blocking_command("blocking_where", [this](Invocation& inv) -> json::value {
      bool on_pool = inv.app().runtime().blocking().get_executor().running_in_this_thread();
      std::lock_guard lock(marks_mutex_);
      // A missing n throws while the argument is evaluated, before push_back runs, so a rejected
      // call leaves no mark, and unwinding frees the lock.
      marks_.push_back(inv.required<std::int64_t>("n"));
      return json::value(on_pool);
    }));
    // A Rejection reaches the caller with its text unchanged, while another exception, as in the
    // next command, arrives with "Error: " in front.
    t.add(blocking_command("blocking_reject", [](Invocation&) -> json::value { throw Rejection("Not now"); }));
    t.add(blocking_command("blocking_throws", [](Invocation&) -> json::value { throw std::runtime_error("boom"); }));
    t.add(blocking_command("blocking_reply_of", [](Invocation&) -> json::value {
      // The exception is caught inside reply_of, so this command resolves with an error object
      // instead of being rejected.
      return reply_of([]() -> json::value { throw std::runtime_error("boom"); });
    }));
    t.add_async("async_blocking_throws", [](Invocation inv) -> asio::awaitable<json::value> {
      auto work = []() -> int { throw std::runtime_error("boom"); };
      // The exception thrown in work comes back as a failed outcome in r, not as a throw at the
      // co_await, so the command can still choose its reply.
      auto r = co_await run_blocking(inv.app().runtime(), std::move(work));
      co_return r.ok() ? ok_reply() : error_reply(r.error().message);
    });
  }

  // Sends one call and blocks until it is answered. The local r keeps the promise alive until the
  // return, so a command that never answers leaves get() waiting instead of raising
  // broken_promise.
  Reply call(const std::string& name, json::object args = {}) {
    struct R : Responder {
      void resolve(json::value v) override { p.set_value({true, std::move(v), {}}); }
      void reject(std::string t) override { p.set_value({false, nullptr, std::move(t)}); }
      std::promise<Reply> p;
    };
    auto r = std::make_shared<R>();
    auto f = r->p.get_future();
    app_.invoke(CommandCall{name, std::move(args), "main", r});
    return f.get();
  }

  // Dispatches `count` calls of `name` without waiting between them, then waits for every answer.
  void dispatch_all(const std::string& name, int count) {
    // Rejections count down as well, so a failed call cannot hang the wait; it shows up later as a
    // mark that is missing.
    struct R : Responder {
      explicit R(std::shared_ptr<std::latch> l) : left(std::move(l)) {}
      void resolve(json::value) override { left->count_down(); }
      void reject(std::string) override { left->count_down(); }
      std::shared_ptr<std::latch> left;
    };
    // Shared by the responders, because wait() may return while the last one is still inside
    // count_down() or about to be released.
    auto left = std::make_shared<std::latch>(count);
    for (int i = 0; i < count; ++i) {
      app_.invoke(CommandCall{name, json::object{{"n", i}}, "main", std::make_shared<R>(left)});
    }
    left->wait();
  }

  // Declared before app_, so that app_ is destroyed first and the mutex and marks_, which its
  // handlers reach through this, outlive it.
  std::mutex marks_mutex_;
  std::vector<std::int64_t> marks_;
  AppContext app_;
};

TEST_F(CommandFrame, LookupIsExactAndCaseSensitive) {
  // Near misses of sync_null: other case, a space at either end, and a bare prefix. The call after
  // the loop shows that the exact name does resolve.
  for (const char* name : {"Sync_null", "sync_null ", " sync_null", "sync", "SYNC_NULL"}) {
    Reply r = call(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.text, std::string("Command ") + name + " not found");
  }
  EXPECT_TRUE(call("sync_null").ok);
}

TEST_F(CommandFrame, MissingRequiredKeyText) {
  Reply r = call("window_open_external");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.text,
            "invalid args `url` for command `window_open_external`: command window_open_external missing "
            "required key url");
}

TEST_F(CommandFrame, TypeMismatchIsRejectedWithTheKey) {
  Reply r = call("window_open_external", {{"url", 5}});
  ASSERT_FALSE(r.ok);
  // rfind with position 0 matches only at the start, so this pins the prefix naming key and
  // command and leaves the rest of the message free.
  EXPECT_EQ(r.text.rfind("invalid args `url` for command `window_open_external`: ", 0), 0u) << r.text;
  Reply s = call("async_sum", {{"a", "x"}});
  ASSERT_FALSE(s.ok);
  EXPECT_EQ(s.text.rfind("invalid args `a` for command `async_sum`: ", 0), 0u) << s.text;
}

TEST_F(CommandFrame, OptionalAndRawArguments) {
  EXPECT_EQ(call("async_sum", {{"a", 1}}).value, json::value(101));
  EXPECT_EQ(call("async_sum", {{"a", 1}, {"b", nullptr}}).value, json::value(101));
  EXPECT_EQ(call("async_sum", {{"a", 1}, {"b", 2}, {"extra", "ignored"}}).value, json::value(3));
  EXPECT_EQ(call("async_raw").value, json::value("absent"));
  EXPECT_EQ(call("async_raw", {{"value", nullptr}}).value, json::value("absent"));
  // False counts as given, so raw() separates null from other values rather than truthy from falsy
  // ones.
  EXPECT_EQ(call("async_raw", {{"value", false}}).value, json::value("given"));
}

TEST_F(CommandFrame, ReplyForms) {
  EXPECT_EQ(write_json(ok_reply()), "{\"success\":true}");
  EXPECT_EQ(write_json(error_reply("Invalid config key")), "{\"success\":false,\"error\":\"Invalid config key\"}");
  Reply null_reply = call("sync_null");
  EXPECT_TRUE(null_reply.ok);
  EXPECT_TRUE(null_reply.value.is_null());
  Reply rejected = call("sync_reject");
  EXPECT_FALSE(rejected.ok);
  EXPECT_EQ(rejected.text, "No microphone found");
}

TEST_F(CommandFrame, FailedBlockingWorkGivesAnErrorOutcome) {
  Reply r = call("async_blocking_throws");
  // The command itself succeeds although its work threw; the failure is carried inside the value.
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.at("success"), json::value(false));
  std::string error(r.value.at("error").as_string());
  EXPECT_EQ(error.rfind("Error: ", 0), 0u) << error;
  EXPECT_NE(error.find("boom"), std::string::npos);
}

TEST_F(CommandFrame, BlockingCommandsRunOnTheBlockingPoolAndAnswerEachCallOnce) {
  // Leaves the mark -1, which is why the expected list at the end starts there and not at 0.
  Reply where = call("blocking_where", {{"n", -1}});
  ASSERT_TRUE(where.ok);
  EXPECT_EQ(where.value, json::value(true));
  EXPECT_EQ(call("blocking_where").text,
            "invalid args `n` for command `blocking_where`: command blocking_where missing required key n");
  EXPECT_EQ(call("blocking_reject").text, "Not now");
  EXPECT_EQ(call("blocking_throws").text, "Error: boom");
  // Work that throws gives the same error reply as on the blocking pool behind an asynchronous command.
  EXPECT_EQ(call("blocking_reply_of").value, call("async_blocking_throws").value);

  // Many calls at once, more than the pool has threads: every one is answered, once.
  struct Counting : Responder {
    void resolve(json::value v) override { count(v == json::value(true)); }
    void reject(std::string) override { count(false); }
    void count(bool good) {
      std::lock_guard lock(mutex);
      ++answers;
      if (good) ++on_pool;
      cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    int answers = 0;
    int on_pool = 0;
  };
  constexpr int kCalls = 500;
  std::vector<std::shared_ptr<Counting>> responders;
  for (int i = 0; i < kCalls; ++i) {
    responders.push_back(std::make_shared<Counting>());
    app_.invoke(CommandCall{"blocking_where", json::object{{"n", i}}, "main", responders.back()});
  }
  for (auto& r : responders) {
    std::unique_lock lock(r->mutex);
    // The predicate is tested before sleeping, so an answer that came before this wait began is
    // not missed.
    ASSERT_TRUE(r->cv.wait_for(lock, std::chrono::seconds(30), [&] { return r->answers > 0; }));
  }
  for (auto& r : responders) {
    std::lock_guard lock(r->mutex);
    EXPECT_EQ(r->answers, 1);
    EXPECT_EQ(r->on_pool, 1);
  }
  std::lock_guard lock(marks_mutex_);
  std::vector<std::int64_t> seen = marks_;
  // Pool threads may record their marks in any order, so only the set is compared: -1 from the
  // first call plus 0 to 499, which makes 501 values. A call run twice or dropped would break the
  // match.
  std::sort(seen.begin(), seen.end());
  std::vector<std::int64_t> expected(kCalls + 1);
  std::iota(expected.begin(), expected.end(), -1);
  EXPECT_EQ(seen, expected);
}

TEST_F(CommandFrame, OrderedCommandCallsStartInTheOrderTheyWereDispatched) {
  // One thread dispatches n = 0 to 1999 in turn, and marks_ is compared unsorted, since the order
  // itself is under test.
  dispatch_all("ordered_mark", 2000);
  std::vector<std::int64_t> expected(2000);
  std::iota(expected.begin(), expected.end(), 0);
  std::lock_guard lock(marks_mutex_);
  EXPECT_EQ(marks_, expected);
}

TEST(CommandTableContents, ConfigCommandsAreAsynchronous) {
  TestApp app;
  for (const char* name : {"config_get_all", "config_get", "config_set", "config_reset"}) {
    EXPECT_EQ(app.app().commands().kind(name), CommandKind::Async) << name;
  }
}

}  // namespace
}  // namespace quorvelle::lib
