#include "platform/keychain_thread.hpp"

#include "platform/keyring_changes.hpp"

#include "lib/json.hpp"
#include "lib/log.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

namespace quorvelle::platform {
namespace keychain_thread {
namespace {

// The one thread the calls run on, one after the other (see the header).
class StoreThread {
 public:
  void post(std::function<void()> work, std::function<bool()> skip) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    if (!running_ && queue_.empty()) busy_since_ms_ = now_ms();
    queue_.push_back({std::move(work), std::move(skip)});
    ready_.notify_one();
  }

  std::int64_t busy_since_ms() {
    std::lock_guard lock(mutex_);
    return busy_since_ms_;
  }

 private:
  struct Job {
    std::function<void()> work;
    std::function<bool()> skip;
  };

  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
        running_ = true;
      }
      // The thread stays busy from the first queued call to the last: a call
      // dropped unrun does not count as an answer.
      bool ran = !(job.skip && job.skip());
      if (ran) job.work();
      std::lock_guard lock(mutex_);
      running_ = false;
      if (queue_.empty()) busy_since_ms_ = 0;
      else if (ran) busy_since_ms_ = now_ms();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  bool running_ = false;
  bool started_ = false;
  std::int64_t busy_since_ms_ = 0;
};

// Never destroyed: its thread may still be inside a call at exit.
StoreThread& store_thread() {
  static auto* t = new StoreThread();
  return *t;
}

std::atomic<std::int64_t> short_limit_ms{kKeychainWaitLimit.count()};
std::atomic<std::int64_t> prompt_limit_ms{kKeychainPromptLimit.count()};

struct FactsCell {
  std::mutex mutex;
  Facts facts;
};
FactsCell& facts_cell() {
  static auto* c = new FactsCell();
  return *c;
}

const char* reach_words(const Facts& f) {
  switch (f.reach) {
    case Reach::Answers:
      if (f.no_keyring) return "answers and has no keyring yet";
      return f.locked ? "answers and its keyring is locked" : "answers and its keyring is unlocked";
    case Reach::NoStore:
      return "cannot be reached";
    case Reach::Hung:
      return "does not answer";
    case Reach::Unknown:
      break;
  }
  return "is not known";
}

}  // namespace

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::milliseconds short_limit() { return std::chrono::milliseconds(short_limit_ms.load()); }
std::chrono::milliseconds prompt_limit() { return std::chrono::milliseconds(prompt_limit_ms.load()); }

void post(std::function<void()> work, std::function<bool()> skip) {
  store_thread().post(std::move(work), std::move(skip));
}

std::int64_t busy_since_ms() { return store_thread().busy_since_ms(); }

Facts facts() {
  auto& cell = facts_cell();
  std::lock_guard lock(cell.mutex);
  return cell.facts;
}

void update(const std::function<void(Facts&)>& change) {
  auto& cell = facts_cell();
  std::lock_guard lock(cell.mutex);
  Facts before = cell.facts;
  change(cell.facts);
  Facts& f = cell.facts;
  if (f.reach == Reach::Hung && before.reach != Reach::Hung) f.hung_since = now_ms();
  if (f.reach == Reach::Answers && !f.locked && !f.no_keyring) f.dismissed = false;
  if (!f.dismissed) {
    f.no_prompter = false;
    f.dismissed_user.clear();
    f.dismissed_delete = false;
  }
  if (std::string_view(reach_words(f)) == reach_words(before)) return;
  if (f.reach == Reach::Hung || f.reach == Reach::NoStore) {
    lib::log::warn(kKeychainLogTarget, "The credential store {}{}{}", reach_words(f), f.error.empty() ? "" : ": ",
                   f.reach == Reach::NoStore ? f.error : std::string());
  } else if (f.reach == Reach::Answers) {
    lib::log::info(kKeychainLogTarget, "The credential store {}", reach_words(f));
  }
}

namespace {

// A caller waiting while the store shows its prompt has looked whether the
// store answers (`answers`): the facts follow, and the next wait for the call
// (a second at most, until `end`), or nothing when the wait is over (a store
// that answers nothing is not waited for).
std::optional<std::chrono::milliseconds> after_look(bool answers, std::chrono::steady_clock::time_point end) {
  update([answers](Facts& f) {
    if (answers && f.reach == Reach::Hung) f.reach = Reach::Answers;
    if (!answers) f.reach = Reach::Hung;
  });
  if (!answers) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  return std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1));
}

}  // namespace

bool await_answer(KeychainWait wait, const std::function<bool(std::chrono::milliseconds)>& answered) {
  if (answered(short_limit())) return true;
  if (wait != KeychainWait::Prompt) return false;
  // Waited for as long as the store answers other calls (it shows its
  // prompt), up to the prompt limit; a store that answers nothing is not.
  auto end = std::chrono::steady_clock::now() + (prompt_limit() - short_limit());
  for (;;) {
    auto next = after_look(store_answers(), end);
    if (!next) return false;
    if (answered(*next)) return true;
  }
}

lib::asio::awaitable<bool> await_answer_async(
    KeychainWait wait, const std::function<lib::asio::awaitable<bool>(std::chrono::milliseconds)>& answered) {
  if (co_await answered(short_limit())) co_return true;
  if (wait != KeychainWait::Prompt) co_return false;
  auto end = std::chrono::steady_clock::now() + (prompt_limit() - short_limit());
  for (;;) {
    auto next = after_look(co_await store_answers_async(), end);
    if (!next) co_return false;
    if (co_await answered(*next)) co_return true;
  }
}

namespace {

// The thread that asks whether the store answers for the coroutines waiting
// on it: every one that asked before a look began gets that look's answer,
// so a hundred callers waiting on a keyring that shows its prompt cost one
// look a second, not a hundred.
class Pinger {
 public:
  void ask(std::shared_ptr<lib::Handoff<bool>> answer) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    asked_.push_back(std::move(answer));
    ready_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::vector<std::shared_ptr<lib::Handoff<bool>>> round;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !asked_.empty(); });
        round.swap(asked_);
      }
      bool answers = store_answers();
      for (auto& a : round) a->give(answers);
    }
  }

  std::mutex mutex_;  // guards the two below
  std::vector<std::shared_ptr<lib::Handoff<bool>>> asked_;
  bool started_ = false;
  std::condition_variable ready_;
};

// Never destroyed: its thread may be inside a look at exit.
Pinger& pinger() {
  static auto* p = new Pinger();
  return *p;
}

}  // namespace

lib::asio::awaitable<bool> store_answers_async() {
  auto answer = std::make_shared<lib::Handoff<bool>>();
  pinger().ask(answer);
  // A look ends within its own limit (a second); this one only keeps a
  // waiter from waiting for good.
  co_await answer->wait_for(std::chrono::seconds(30));
  co_return answer->take_or_leave().value_or(false);
}

void deliver(std::function<void()> f) {
  // One thread for the life of the process, started on first use.
  struct Delivery {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
  };
  static auto* d = [] {
    auto* made = new Delivery();
    std::thread([made] {
      for (;;) {
        std::function<void()> next;
        {
          std::unique_lock lock(made->mutex);
          made->ready.wait(lock, [made] { return !made->queue.empty(); });
          next = std::move(made->queue.front());
          made->queue.pop_front();
        }
        try {
          next();
        } catch (const std::exception& e) {
          lib::log::error(kKeychainLogTarget, "a late answer of the credential store could not be delivered: {}",
                          e.what());
        }
      }
    }).detach();
    return made;
  }();
  std::lock_guard lock(d->mutex);
  d->queue.push_back(std::move(f));
  d->ready.notify_one();
}

}  // namespace keychain_thread

KeychainStatus keychain_status() {
  using keychain_thread::Reach;
  auto f = keychain_thread::facts();
  KeychainStatus status;
  // A call under way for longer than the answer grace: whatever the store
  // said before, it now waits for the user or hangs. The prompt is up only
  // when the call asked for it and it has not completed: a keyring that
  // answers again (it was stopped, and continued) while the call is still
  // under way shows none.
  std::int64_t since = keychain_thread::busy_since_ms();
  if (since != 0 && keychain_thread::now_ms() - since >= kKeychainAnswerGrace.count()) {
    status.state = KeychainState::Waiting;
    status.prompt = f.reach == Reach::Answers && keychain_thread::prompt_shown();
    status.waiting_since_ms = f.reach == Reach::Hung ? std::min(since, f.hung_since) : since;
    return status;
  }
  switch (f.reach) {
    case Reach::Unknown:
      break;
    case Reach::NoStore:
      status.state = KeychainState::Unreachable;
      status.error = f.error;
      break;
    case Reach::Hung:
      status.state = KeychainState::Waiting;
      status.waiting_since_ms = f.hung_since;
      break;
    case Reach::Answers:
      status.state = f.locked || f.no_keyring ? KeychainState::Locked : KeychainState::Available;
      status.no_keyring = f.no_keyring;
      status.dismissed = f.dismissed && status.state == KeychainState::Locked;
      status.no_prompter = status.dismissed && f.no_prompter;
      if (status.dismissed) {
        status.dismissed_user = f.dismissed_user;
        status.dismissed_delete = f.dismissed_delete;
      }
      break;
  }
  return status;
}

std::string_view keychain_state_name(KeychainState state) {
  switch (state) {
    case KeychainState::Available:
      return "available";
    case KeychainState::Locked:
      return "locked";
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
      o["text"] = kKeychainUnreachableText;
      break;
    case KeychainState::Locked:
      if (status.no_prompter) o["text"] = kKeychainNoPromptText;
      else if (status.dismissed) {
        // In the words of the refusal the closed prompt gave.
        o["text"] =
            keyring_refusal_words(std::string(status.no_keyring ? kKeychainNotCreatedText : kKeychainDismissedText),
                                  status.dismissed_delete ? KeyringAction::Delete : KeyringAction::Save,
                                  keyring_subject_of(status.dismissed_user));
      } else o["text"] = status.no_keyring ? kKeychainNoKeyringText : kKeychainLockedText;
      break;
    case KeychainState::Waiting:
      o["text"] = status.prompt ? kKeychainPromptText : kKeychainWaitingText;
      break;
    default:
      o["text"] = nullptr;
  }
  o["prompt"] = status.state == KeychainState::Waiting && status.prompt;
  return o;
}

void keychain_set_wait_limits(std::chrono::milliseconds short_limit, std::chrono::milliseconds prompt_limit) {
  if (short_limit.count() > 0) keychain_thread::short_limit_ms.store(short_limit.count());
  if (prompt_limit.count() > 0) keychain_thread::prompt_limit_ms.store(prompt_limit.count());
}

}  // namespace quorvelle::platform
