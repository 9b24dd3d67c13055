// A lock taken in turns by coroutines and threads alike: a coroutine waits
// for its turn without holding a thread, a thread may wait for it or take it
// only when it is free, and a turn is let go from any thread (a coroutine may
// end on another thread than the one it took its turn on). Turns are given in
// the order they were asked for.
#pragma once

#include "lib/wakeup.hpp"

#include <boost/asio.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace quorvelle::lib {

namespace asio = boost::asio;

class TurnLock : public std::enable_shared_from_this<TurnLock> {
 public:
  // A turn held until it is destroyed (or moved from); an empty one holds
  // nothing.
  class Turn {
   public:
    Turn() = default;
    explicit Turn(std::shared_ptr<TurnLock> lock) : lock_(std::move(lock)) {}
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::move(other.lock_);
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }
    explicit operator bool() const { return lock_ != nullptr; }
    void release() {
      if (auto lock = std::move(lock_)) lock->next();
    }

   private:
    std::shared_ptr<TurnLock> lock_;
  };

  // Waits for the turn on the calling coroutine's executor.
  asio::awaitable<Turn> take() {
    auto self = shared_from_this();
    auto initiate = [self](auto handler) {
      Wakeup wakeup(std::move(handler));
      {
        std::lock_guard lock(self->mutex_);
        if (self->held_) {
          self->waiting_.push_back([wakeup] { return wakeup.wake(); });
          return;
        }
        self->held_ = true;
      }
      // Not woken only when its context has ended: the turn goes on.
      if (!wakeup.wake()) self->next();
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiate), asio::use_awaitable);
    co_return Turn(self);
  }

  // Waits for the turn on the calling thread.
  Turn take_blocking() {
    auto given = std::make_shared<Given>();
    {
      std::lock_guard lock(mutex_);
      if (!held_) {
        held_ = true;
        return Turn(shared_from_this());
      }
      waiting_.push_back([given] {
        std::lock_guard g(given->mutex);
        given->done = true;
        given->changed.notify_all();
        return true;
      });
    }
    std::unique_lock g(given->mutex);
    given->changed.wait(g, [&given] { return given->done; });
    return Turn(shared_from_this());
  }

  // The turn when it is free now and nobody waits for it; else an empty one.
  Turn try_take() {
    std::lock_guard lock(mutex_);
    if (held_) return {};
    held_ = true;
    return Turn(shared_from_this());
  }

 private:
  struct Given {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };

  // The turn goes to the first one waiting that takes it (a coroutine whose
  // context has ended does not), or the lock is free.
  void next() {
    for (;;) {
      std::function<bool()> granted;
      {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
          held_ = false;
          return;
        }
        granted = std::move(waiting_.front());
        waiting_.pop_front();
      }
      if (granted()) return;
    }
  }

  std::mutex mutex_;  // guards the two below
  bool held_ = false;
  std::deque<std::function<bool()>> waiting_;
};

}  // namespace quorvelle::lib
