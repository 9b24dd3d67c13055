// One answer handed from any thread (a worker of its own, such as the
// credential store's) to a coroutine that waits for it, with a limit: the
// coroutine holds no thread while it waits, and wakes as soon as the answer
// is given or the limit has passed, whichever comes first. A giver that
// outlives the waiter's context wakes nothing (lib/wakeup.hpp).
#pragma once

#include "lib/wakeup.hpp"

#include <boost/asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvelle::lib {

namespace asio = boost::asio;

// Shared by the giver and the waiter (hold it by shared_ptr): the giver may
// still give once the waiter has left, and is then told so.
template <typename T>
class Handoff {
 public:
  // Gives the answer; false when the waiter has left (take_or_leave found
  // none), in which case the answer is the giver's to deal with. Only the
  // first answer counts.
  bool give(T answer) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (left_ || answer_) return !left_;
      answer_ = std::move(answer);
      wake = std::move(wake_);
      wake_ = nullptr;
    }
    if (wake) wake();
    return true;
  }

  // Waits at most `limit` for the answer, on the calling coroutine's
  // executor; true once it was given. May be awaited again after a false.
  asio::awaitable<bool> wait_for(std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto initiate = [this, &timer](auto handler) {
      // The coroutine is woken once: at the answer or at the limit, whichever
      // comes first; the other finds it woken.
      Wakeup wakeup(std::move(handler));
      // The timer's wait starts under the lock, before a giver can see the
      // waiter: once the coroutine may wake, nothing here touches the timer
      // (the coroutine's frame, which it ends with) any more.
      {
        std::unique_lock lock(mutex_);
        if (!answer_) {
          timer.async_wait([wakeup](const boost::system::error_code&) { wakeup.wake(); });
          wake_ = [wakeup] { wakeup.wake(); };
          return;
        }
      }
      wakeup.wake();
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiate), asio::use_awaitable);
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
    co_return answer_.has_value();
  }

  // The answer when it was given; else the waiter leaves for good (a later
  // give() returns false) and nothing is answered.
  std::optional<T> take_or_leave() {
    std::lock_guard lock(mutex_);
    if (answer_) return std::exchange(answer_, std::nullopt);
    left_ = true;
    return std::nullopt;
  }

  // Whether the waiter has left.
  bool left() {
    std::lock_guard lock(mutex_);
    return left_;
  }

 private:
  std::mutex mutex_;  // guards the three below
  std::optional<T> answer_;
  std::function<void()> wake_;  // set while a coroutine waits
  bool left_ = false;
};

}  // namespace quorvelle::lib
