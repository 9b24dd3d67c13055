// The asynchronous runtime (an io_context run by a few threads) and the
// blocking pool for file, credential-store and process work.
#pragma once

#include "lib/result.hpp"

#include <boost/asio.hpp>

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
  explicit Runtime(unsigned workers = 4, unsigned blocking_threads = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }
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
  std::vector<std::thread> threads_;
  bool stopped_ = false;
  std::mutex strands_mutex_;
  std::map<std::string, asio::strand<asio::any_io_executor>, std::less<>> strands_;
  std::map<std::string, asio::strand<asio::thread_pool::executor_type>, std::less<>> blocking_strands_;
};

std::string describe_exception(std::exception_ptr e);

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
    asio::post(ex, [handler = std::move(handler), fn = std::move(fn), exec]() mutable {
      std::optional<Answer> r;
      try {
        r.emplace(Answer::success(fn()));
      } catch (...) {
        r.emplace(Error{"Error: " + describe_exception(std::current_exception())});
      }
      asio::post(exec, [handler = std::move(handler), r = std::move(*r)]() mutable { std::move(handler)(std::move(r)); });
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
