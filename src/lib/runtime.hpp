// The asynchronous runtime (an io_context run by a few threads) and the
// blocking pool for file, credential-store and process work.
#pragma once

#include "lib/result.hpp"

#include <boost/asio.hpp>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace quorvelle::lib {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 4, unsigned blocking_threads = 64, unsigned status_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }
  // A few threads of their own for the statuses the pages follow, whose work
  // takes a few seconds at most: they answer while blocking work fills the
  // pool (a page reading many keys from a keyring that does not answer keeps
  // each of its threads for seconds), never waiting behind it in its queue.
  asio::thread_pool& statuses() { return statuses_; }
  // The runtime's strand named `key`: every call with the same key gets the
  // same strand, so work posted to it runs one piece at a time, in order.
  asio::strand<asio::any_io_executor> strand(const std::string& key);
  // The same on the blocking pool: blocking work posted to one key runs in order.
  asio::strand<asio::thread_pool::executor_type> blocking_strand(const std::string& key);

  // Stops both pools and joins their threads. Called by the destructor.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  asio::thread_pool statuses_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
  std::mutex strands_mutex_;
  std::map<std::string, asio::strand<asio::any_io_executor>, std::less<>> strands_;
  std::map<std::string, asio::strand<asio::thread_pool::executor_type>, std::less<>> blocking_strands_;
};

std::string describe_exception(std::exception_ptr e);

// True while the piece of blocking work running on this thread has been
// given up by the one that waits for it: the awaiting coroutine was
// cancelled (a request abandoned at its deadline). Long blocking work checks
// it between its steps and stops, so a worker is not held for an answer
// nobody will read. False outside work started by run_blocking_on.
bool work_abandoned();

// Marks the work that runs on this thread while it lives: work_abandoned()
// reads `flag`. run_blocking_on sets it; tests use it to act as abandoned work.
class AbandonScope {
 public:
  explicit AbandonScope(const std::atomic<bool>* flag);
  ~AbandonScope();
  AbandonScope(const AbandonScope&) = delete;
  AbandonScope& operator=(const AbandonScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// Runs `f` on `ex` (the blocking pool, or a strand of it so that pieces of
// work keep their order) and waits for it without holding the calling
// runtime thread. The answer comes back on the caller's executor: what `f`
// returned, or the Error "Error: <description>" when it threw.
//
// GCC 12 mishandles non-trivial temporaries inside a co_await expression:
// bind the closure to a local first and pass it with std::move.
template <typename Executor, typename F>
asio::awaitable<Result<std::invoke_result_t<F&>>> run_blocking_on(Executor ex, F f) {
  using T = std::invoke_result_t<F&>;
  using Answer = Result<T>;
  auto exec = co_await asio::this_coro::executor;
  auto initiate = [ex, exec](auto handler, F fn) {
    // Cancelling the wait marks the work abandoned: work that has not started
    // is skipped, and running work sees work_abandoned() at its next check.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([abandoned](asio::cancellation_type) { abandoned->store(true); });
    asio::post(ex, [handler = std::move(handler), fn = std::move(fn), exec, abandoned]() mutable {
      std::optional<Answer> r;
      if (abandoned->load()) {
        r.emplace(Error{"Error: abandoned before it started"});
      } else {
        AbandonScope scope(abandoned.get());
        try {
          r.emplace(Answer::success(fn()));
        } catch (...) {
          r.emplace(Error{"Error: " + describe_exception(std::current_exception())});
        }
      }
      asio::post(exec, [handler = std::move(handler), r = std::move(*r)]() mutable {
        auto done = asio::get_associated_cancellation_slot(handler);
        if (done.is_connected()) done.clear();
        std::move(handler)(std::move(r));
      });
    });
  };
  Answer result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Answer)>(
      std::move(initiate), asio::use_awaitable, std::move(f));
  co_return result;
}

// Runs `f` on the blocking pool (see run_blocking_on).
template <typename F>
asio::awaitable<Result<std::invoke_result_t<F&>>> run_blocking(Runtime& rt, F f) {
  return run_blocking_on(rt.blocking().get_executor(), std::move(f));
}

}  // namespace quorvelle::lib
