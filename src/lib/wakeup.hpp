// A suspended coroutine's handler, kept for a thread that is not its
// context's (a worker of its own, such as the credential store's) to resume it
// later: the handler goes back through the coroutine's executor when woken.
//
// Such a thread may outlive the context (a runtime of a test ends while the
// keyring still holds a call). Every kept handler is registered with a
// service of its context, which the context shuts down first as it ends: the
// service drops the handlers still kept (their coroutines end there, while
// the context's other services still stand), and a wake after that does
// nothing. A thread therefore never posts to a context that is gone.
#pragma once

#include <boost/asio.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace quorvelle::lib {

namespace asio = boost::asio;

namespace detail {

class KeptHandlers : public asio::execution_context::service {
 public:
  using key_type = KeptHandlers;
  static inline asio::execution_context::id id;

  struct State {
    std::mutex mutex;  // guards the three below; never held while a handler is destroyed
    bool open = true;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::function<void()>> resumes;
  };

  explicit KeptHandlers(asio::execution_context& context) : asio::execution_context::service(context) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  void shutdown() override {
    std::map<std::uint64_t, std::function<void()>> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->open = false;
      dropped.swap(state_->resumes);
    }
    // The coroutines end here, outside the lock.
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace detail

class Wakeup {
 public:
  Wakeup() = default;

  // Keeps `handler` until wake() (or the end of its context).
  template <typename Handler>
  explicit Wakeup(Handler handler) {
    auto ex = asio::get_associated_executor(handler);
    auto& context = asio::query(ex, asio::execution::context);
    if (!asio::has_service<detail::KeptHandlers>(context)) {
      // The service is shut down before every service made before it: the
      // timers' among them, which the coroutines it ends may still hold.
      asio::steady_timer made_first(ex);
    }
    state_ = asio::use_service<detail::KeptHandlers>(context).state();
    auto held = std::make_shared<Handler>(std::move(handler));
    std::function<void()> resume = [held] {
      auto to = asio::get_associated_executor(*held);
      asio::post(to, [held]() mutable { std::move (*held)(); });
    };
    std::lock_guard lock(state_->mutex);
    if (!state_->open) return;  // the context is ending: the handler goes with `resume`
    id_ = ++state_->next;
    state_->resumes.emplace(id_, std::move(resume));
  }

  // Resumes the coroutine through its executor, from any thread; false when
  // it was woken before or its context has ended.
  bool wake() const {
    if (!state_) return false;
    std::function<void()> resume;  // destroyed after the lock is let go
    std::lock_guard lock(state_->mutex);
    auto it = state_->resumes.find(id_);
    if (it == state_->resumes.end()) return false;
    resume = std::move(it->second);
    state_->resumes.erase(it);
    // Posted under the lock: the context cannot begin to end meanwhile.
    resume();
    return true;
  }

 private:
  std::shared_ptr<detail::KeptHandlers::State> state_;
  std::uint64_t id_ = 0;
};

}  // namespace quorvelle::lib
