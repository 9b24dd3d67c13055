// A lock for coroutines: a task that waits for it is suspended, not a
// thread. Waiters get the lock in the order they asked for it.
#pragma once

#include "lib/runtime.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvelle::auth {

class AsyncMutex {
 public:
  /// Holds the lock until destroyed (or released).
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  lib::asio::awaitable<Guard> lock() {
    auto exec = co_await lib::asio::this_coro::executor;
    auto initiate = [this, exec](auto handler) {
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      std::function<void()> resume = [h, exec] { lib::asio::post(exec, [h]() mutable { std::move(*h)(); }); };
      std::unique_lock lock(mutex_);
      if (!locked_) {
        locked_ = true;
        lock.unlock();
        resume();
      } else {
        waiters_.push_back(std::move(resume));
      }
    };
    co_await lib::asio::async_initiate<const lib::asio::use_awaitable_t<>, void()>(std::move(initiate),
                                                                                    lib::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  // Hands the lock to the first waiter, or frees it.
  void unlock() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

  std::mutex mutex_;  // guards locked_ and waiters_; never held while a task resumes
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace quorvelle::auth
