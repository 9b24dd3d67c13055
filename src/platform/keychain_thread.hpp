// The credential store's own thread, how its callers wait for it, and what the
// program knows of the store (the status). keychain.cpp makes the calls into
// libsecret and looks at the store; nothing outside src/platform includes this
// header.
//
// libsecret's synchronous calls each drive a private main loop over one
// process-wide backend object (the D-Bus proxy or the open keyring file), which
// is not safe to use from several threads at once. Every call therefore runs on
// one thread of its own, one after the other.
//
// A call can wait on the user for good: a keyring that is locked or does not
// exist yet shows its password prompt and answers only once the prompt is
// answered. Its caller waits as its KeychainWait says and is then told the
// call is pending. The call itself goes on (cancelling it would take the prompt
// away): a change it asks for takes effect if the store answers it, and its
// outcome is handed to the caller's late-answer callback. A read whose caller
// has stopped waiting is dropped if it has not started. The thread is never
// joined: a process may end while a prompt is open.
//
// A caller in a coroutine (a command) waits without a thread of its own
// (on_store_thread_async): a keyring that does not answer keeps its callers
// waiting, never the threads the program's other work runs on.
#pragma once

#include "lib/handoff.hpp"
#include "platform/keychain.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvelle::platform::keychain_thread {

// Milliseconds since the epoch.
std::int64_t now_ms();

// The limits now (keychain_set_wait_limits changes them).
std::chrono::milliseconds short_limit();
std::chrono::milliseconds prompt_limit();

// Queues `work` on the store thread (started on first use). `skip`, asked just
// before it would run, drops it when true.
void post(std::function<void()> work, std::function<bool()> skip = {});

// Since when the thread has been at work without a break (ms since the
// epoch), 0 when it is idle.
std::int64_t busy_since_ms();

// What the program knows of the store, from the calls' outcomes and from
// looking at it (keychain.cpp).
enum class Reach { Unknown, Answers, NoStore, Hung };
struct Facts {
  Reach reach = Reach::Unknown;
  std::string error;  // NoStore: why
  std::int64_t hung_since = 0;
  bool locked = false;       // Answers: its keyring is locked
  bool no_keyring = false;   // Answers: it has no keyring yet
  bool dismissed = false;    // a prompt of ours was closed; cleared once the keyring is unlocked
  bool no_prompter = false;  // dismissed: the keyring could not show its prompt at all
  // dismissed: the entry of the call whose prompt was closed, and whether
  // that call was a delete.
  std::string dismissed_user;
  bool dismissed_delete = false;
};
Facts facts();
// Changes the facts under their lock, and logs a change of the store's state.
void update(const std::function<void(Facts&)>& change);

// Whether the store answers at all right now (a second at most); false for a
// store that hangs. Defined in keychain.cpp.
bool store_answers();

// Whether a call of ours has asked the keyring to show its password prompt
// and the prompt has not completed yet. Never blocks. Defined in keychain.cpp.
bool prompt_shown();

// The caller's wait: `answered(limit)` waits at most `limit` for the answer
// and says whether it came. True when it came in time.
bool await_answer(KeychainWait wait, const std::function<bool(std::chrono::milliseconds)>& answered);

// The same wait for a coroutine, which holds no thread meanwhile:
// `answered(limit)` waits at most `limit` for the answer.
lib::asio::awaitable<bool> await_answer_async(
    KeychainWait wait, const std::function<lib::asio::awaitable<bool>(std::chrono::milliseconds)>& answered);

// Whether the store answers at all (store_answers), asked on a thread of its
// own: one look answers every coroutine that asked for it meanwhile.
lib::asio::awaitable<bool> store_answers_async();

// Runs `f` on the delivery thread: late outcomes, one after the other in the
// order they were handed over, never on the store thread (an outcome may
// itself call the store).
void deliver(std::function<void()> f);

// The answer of one call, between the store thread and its caller.
template <typename T>
struct Exchange {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<KeychainResult<T>> result;
  bool gone = false;  // the caller stopped waiting
};

// Runs `call` on the store thread and waits for it as `wait` says. A call that
// ends after its caller stopped waiting hands its result to `late` (a write's
// outcome), or is dropped unrun when `droppable` (a read) and not started yet.
template <typename T>
KeychainResult<T> on_store_thread(std::function<KeychainResult<T>()> call, KeychainWait wait, bool droppable,
                                  std::function<void(const KeychainResult<T>&)> late = {}) {
  auto x = std::make_shared<Exchange<T>>();
  auto skip = [x, droppable] {
    std::lock_guard lock(x->mutex);
    return droppable && x->gone;
  };
  auto work = [x, call = std::move(call), late = std::move(late)] {
    KeychainResult<T> r = call();
    {
      std::lock_guard lock(x->mutex);
      if (!x->gone) {
        x->result = std::move(r);
        x->changed.notify_all();
        return;
      }
    }
    if (late) deliver([late, r = std::move(r)] { late(r); });
  };
  post(std::move(work), std::move(skip));
  await_answer(wait, [&x](std::chrono::milliseconds limit) {
    std::unique_lock lock(x->mutex);
    return x->changed.wait_for(lock, limit, [&x] { return x->result.has_value(); });
  });
  std::lock_guard lock(x->mutex);
  if (x->result) return std::move(*x->result);
  x->gone = true;
  KeychainResult<T> pending{std::nullopt, std::string(kKeychainWaitingError)};
  pending.pending = true;
  return pending;
}

// on_store_thread for a coroutine: the caller's wait holds no thread (the
// store's answer is handed over to it), so any number of callers may wait for
// the store beside the program's other work.
template <typename T>
lib::asio::awaitable<KeychainResult<T>> on_store_thread_async(std::function<KeychainResult<T>()> call,
                                                              KeychainWait wait, bool droppable,
                                                              std::function<void(const KeychainResult<T>&)> late = {}) {
  auto x = std::make_shared<lib::Handoff<KeychainResult<T>>>();
  auto skip = [x, droppable] { return droppable && x->left(); };
  auto work = [x, call = std::move(call), late = std::move(late)] {
    KeychainResult<T> r = call();
    if (x->give(r)) return;
    if (late) deliver([late, r = std::move(r)] { late(r); });
  };
  post(std::move(work), std::move(skip));
  std::function<lib::asio::awaitable<bool>(std::chrono::milliseconds)> answered = [x](std::chrono::milliseconds limit) {
    return x->wait_for(limit);
  };
  co_await await_answer_async(wait, answered);
  if (auto r = x->take_or_leave()) co_return std::move(*r);
  KeychainResult<T> pending{std::nullopt, std::string(kKeychainWaitingError)};
  pending.pending = true;
  co_return pending;
}

}  // namespace quorvelle::platform::keychain_thread
