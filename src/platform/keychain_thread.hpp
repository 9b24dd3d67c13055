// The credential store's own thread and how its callers wait for it: the one
// thread every call into libsecret runs on, the caller's wait limit, giving up
// on a call the store leaves unanswered, undoing a write that ends after its
// caller gave up, and the store's status as the calls' outcomes leave it.
// keychain.cpp makes the calls into libsecret; nothing outside src/platform
// includes this header.
//
// libsecret's synchronous calls each drive a private main loop over one
// process-wide backend object (the D-Bus proxy or the open keyring file), which
// is not safe to use from several threads at once. Every call therefore runs on
// one thread of its own, one after the other.
//
// A call can wait on the user for good: a keyring that is locked or does not
// exist yet shows its password prompt and answers only once the prompt is
// answered. The caller waits at most the wait limit; after it, the call that
// shows the prompt keeps running on the store thread (cancelling it would take
// the prompt away), and calls queued behind it are dropped without running. A
// write whose caller has given up is not made, or is undone as soon as it
// ends (see StoreCall), so nothing a caller was told had failed happens later.
// The thread is never joined: a process may end while a prompt is open.
#pragma once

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

// The wait limit now (keychain_set_wait_limit changes it).
std::chrono::milliseconds wait_limit();

// One call on the store thread.
struct Job {
  enum class Phase { Queued, Running, Done, GivenUp };
  // Runs on the store thread; `given_up` says whether the caller has stopped waiting.
  std::function<void(Job&)> run;
  std::mutex mutex;
  std::condition_variable changed;
  Phase phase = Phase::Queued;

  bool given_up() {
    std::lock_guard lock(mutex);
    return phase == Phase::GivenUp;
  }
  // Marks the job answered unless its caller has given up; false then.
  // `on_answer` runs first, before the caller can see the answer.
  bool finish(const std::function<void()>& on_answer) {
    std::lock_guard lock(mutex);
    if (phase == Phase::GivenUp) return false;
    on_answer();
    phase = Phase::Done;
    changed.notify_all();
    return true;
  }
  // The caller's wait: true when the job was answered in time, else the job
  // is given up (dropped if it has not started) and false.
  // `on_give_up` runs before the job can finish.
  bool wait(std::chrono::milliseconds limit, const std::function<void()>& on_give_up) {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, limit, [this] { return phase == Phase::Done; })) return true;
    phase = Phase::GivenUp;
    on_give_up();
    return false;
  }
};

// Queues `job` on the store thread (started on first use).
void post(std::shared_ptr<Job> job);

// Since when the thread has been at work without a break (ms since the
// epoch), 0 when it is idle.
std::int64_t busy_since_ms();

// Waits until the thread is idle or `deadline_ms` (ms since the epoch).
void wait_idle_until(std::int64_t deadline_ms);

// The outcome of a call that reached the store (or learned that none can be
// reached). Said in the log when a wait ends.
// A prompt closed without an answer stays the state until a write succeeds:
// a read answers without the keyring that a write needs (`write`).
void record_answer(bool ok, bool unreachable, const std::string& error, bool write = false);

// A caller gave up waiting while a call was under way, or a call to the store
// timed out unanswered: the store waits for the user (its password prompt), or
// does not answer at all.
void record_waiting();

// What a call on the store thread gives: its outcome; whether the store
// answered at all (a D-Bus call that timed out did not: the store hangs); and,
// for a write that may have changed the store, the way back to the value it
// held before, run when the caller has already been told the call failed.
template <typename T>
struct StoreCall {
  KeychainResult<T> result;
  bool answered = true;
  std::function<void()> undo;
  bool write = false;   // a set or delete that reached the store
  bool no_bus = false;  // no session bus: no keyring to prompt at all
  // The store answered, but the caller had given up by then, so the call
  // left its write out: the store counts as answering (no prompt was closed).
  bool abandoned = false;
};

using GivenUp = std::function<bool()>;

// Runs `call` on the store thread and waits at most the wait limit for it. A
// call that ends after its caller gave up has its write undone at once; the
// thread being serial, no other call of this process can have written the
// entry in between.
template <typename T>
KeychainResult<T> on_store_thread(std::function<StoreCall<T>(const GivenUp&)> call) {
  auto result = std::make_shared<std::optional<KeychainResult<T>>>();
  auto job = std::make_shared<Job>();
  job->run = [call = std::move(call), result](Job& self) {
    std::int64_t began = now_ms();
    StoreCall<T> c = call([&self] { return self.given_up(); });
    // A call that waited for the keyring's prompt and then found no access:
    // the prompt was closed without an answer (the keyring is there).
    if (!c.result.ok() && keychain_unreachable(c.result.error) && !keychain_waiting(c.result.error) && c.answered &&
        !c.no_bus && (now_ms() - began >= kKeychainAnswerGrace.count() || self.given_up())) {
      c.result.error = std::string(kKeychainDismissedError);
    }
    // Unanswered until the bus's own timeout: the caller (given a wait limit
    // that long) hears that the store waits, as the status says.
    if (!c.answered) c.result.error = std::string(kKeychainWaitingError);
    *result = std::move(c.result);
    auto record = [&] {
      if (!c.answered) {
        record_waiting();
      } else if (c.abandoned) {
        record_answer(true, false, {});
      } else {
        const auto& r = **result;
        record_answer(r.ok(), !r.ok() && keychain_unreachable(r.error), r.error, c.write);
      }
    };
    // The state is recorded before a waiting caller sees the answer, and
    // after an undo.
    if (!self.finish(record)) {
      if (c.undo) c.undo();
      record();
    }
  };
  post(job);
  // A caller that gives up says so before the call can record its answer, so
  // the state read after an answer is never "waiting".
  if (job->wait(wait_limit(), record_waiting)) return std::move(**result);
  return {std::nullopt, std::string(kKeychainWaitingError)};
}

}  // namespace quorvelle::platform::keychain_thread
