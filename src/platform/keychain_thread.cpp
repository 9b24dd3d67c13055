#include "platform/keychain_thread.hpp"

#include "lib/json.hpp"
#include "lib/log.hpp"

#include <atomic>
#include <deque>
#include <thread>

namespace quorvelle::platform {
namespace keychain_thread {
namespace {

// The one thread the calls run on, one after the other (see the header).
class StoreThread {
 public:
  void post(std::shared_ptr<Job> job) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    if (!running_ && queue_.empty()) busy_since_ms_ = now_ms();
    queue_.push_back(std::move(job));
    ready_.notify_one();
  }

  std::int64_t busy_since_ms() {
    std::lock_guard lock(mutex_);
    return busy_since_ms_;
  }

  void wait_idle_until(std::int64_t deadline_ms) {
    std::unique_lock lock(mutex_);
    auto left = std::chrono::milliseconds(deadline_ms - now_ms());
    if (left.count() > 0) idle_.wait_for(lock, left, [this] { return busy_since_ms_ == 0; });
  }

 private:
  void loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
        running_ = true;
      }
      bool start = false;
      {
        std::lock_guard lock(job->mutex);
        if (job->phase == Job::Phase::Queued) {
          job->phase = Job::Phase::Running;
          start = true;
        }
      }
      if (start) {
        // The thread stays busy from the first queued call to the last: a
        // call dropped unrun does not count as an answer.
        job->run(*job);
      }
      std::lock_guard lock(mutex_);
      running_ = false;
      if (queue_.empty()) {
        busy_since_ms_ = 0;
        idle_.notify_all();
      } else if (start) {
        busy_since_ms_ = now_ms();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool running_ = false;
  bool started_ = false;
  std::int64_t busy_since_ms_ = 0;
};

// Never destroyed: its thread may still be inside a call at exit.
StoreThread& store_thread() {
  static auto* t = new StoreThread();
  return *t;
}

std::atomic<std::int64_t> wait_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kKeychainWaitLimit).count()};

// What the program last learned about the store.
struct StatusCell {
  std::mutex mutex;
  KeychainStatus status;
};
StatusCell& status_cell() {
  static auto* c = new StatusCell();
  return *c;
}

}  // namespace

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::milliseconds wait_limit() { return std::chrono::milliseconds(wait_limit_ms.load()); }

void post(std::shared_ptr<Job> job) { store_thread().post(std::move(job)); }

std::int64_t busy_since_ms() { return store_thread().busy_since_ms(); }

void wait_idle_until(std::int64_t deadline_ms) { store_thread().wait_idle_until(deadline_ms); }

void record_answer(bool ok, bool unreachable, const std::string& error, bool write) {
  auto& cell = status_cell();
  std::lock_guard lock(cell.mutex);
  auto& s = cell.status;
  if (ok && !write && s.state == KeychainState::Unreachable && keychain_dismissed(s.error)) return;
  if (s.state == KeychainState::Waiting) {
    ++s.waits_ended;
    s.last_wait_error = ok ? std::string() : error;
    double seconds = static_cast<double>(now_ms() - s.waiting_since_ms) / 1000.0;
    if (unreachable) {
      lib::log::warn(kKeychainLogTarget, "The credential store answered after {:.1f} s waiting for the user: {}",
                     seconds, error);
    } else {
      lib::log::info(kKeychainLogTarget, "The credential store answered after {:.1f} s waiting for the user", seconds);
    }
  }
  s.state = unreachable ? KeychainState::Unreachable : KeychainState::Available;
  s.error = unreachable ? error : std::string();
  s.waiting_since_ms = 0;
  if (!unreachable) ++s.answers;
}

void record_waiting() {
  auto& cell = status_cell();
  std::lock_guard lock(cell.mutex);
  auto& s = cell.status;
  if (s.state == KeychainState::Waiting) return;
  s.state = KeychainState::Waiting;
  s.error.clear();
  s.waiting_since_ms = now_ms();
  ++s.waits_begun;
  lib::log::warn(kKeychainLogTarget,
                 "The credential store has not answered for {} ms: it is probably waiting for the user to answer its "
                 "password prompt (unlock or create the keyring); calls to it give up after that long until it answers",
                 wait_limit_ms.load());
}

}  // namespace keychain_thread

KeychainStatus keychain_status() {
  KeychainStatus status;
  {
    auto& cell = keychain_thread::status_cell();
    std::lock_guard lock(cell.mutex);
    status = cell.status;
  }
  // A call under way for longer than the answer grace: whatever the store
  // said before, it now waits for the user or hangs.
  std::int64_t since = keychain_thread::busy_since_ms();
  if (since != 0 && keychain_thread::now_ms() - since >= kKeychainAnswerGrace.count() &&
      status.state != KeychainState::Waiting) {
    status.state = KeychainState::Waiting;
    status.error.clear();
    status.waiting_since_ms = since;
  }
  return status;
}

KeychainStatus keychain_check_status() {
  // Asked again, and given the answer grace: a store that answers at once is
  // reported as it answers now, one that does not as waiting.
  keychain_refresh_status();
  std::int64_t since = keychain_thread::busy_since_ms();
  if (since != 0) keychain_thread::wait_idle_until(since + kKeychainAnswerGrace.count());
  return keychain_status();
}

std::string_view keychain_state_name(KeychainState state) {
  switch (state) {
    case KeychainState::Available:
      return "available";
    case KeychainState::Unreachable:
      return "unavailable";
    case KeychainState::Waiting:
      return "waiting";
    case KeychainState::Unknown:
      break;
  }
  return "unknown";
}

lib::json::value keychain_status_json(const KeychainStatus& status) {
  lib::json::object o;
  o["state"] = keychain_state_name(status.state);
  switch (status.state) {
    case KeychainState::Unreachable:
      o["text"] = keychain_dismissed(status.error) ? kKeychainDismissedText : kKeychainUnreachableText;
      break;
    case KeychainState::Waiting:
      o["text"] = kKeychainWaitingText;
      break;
    default:
      o["text"] = nullptr;
  }
  return o;
}

void keychain_set_wait_limit(std::chrono::milliseconds limit) { keychain_thread::wait_limit_ms.store(limit.count()); }

}  // namespace quorvelle::platform
