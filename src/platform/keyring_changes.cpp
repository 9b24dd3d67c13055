#include "platform/keyring_changes.hpp"

#include "lib/digest.hpp"
#include "lib/log.hpp"
#include "platform/file_lock.hpp"
#include "platform/keychain_thread.hpp"
#include "platform/known_folders.hpp"
#include "platform/random.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace quorvelle::platform {
namespace {

constexpr std::string_view kLocksFolder = "keyring-locks";

// The lock file of an entry: named by a hash of its user name (user names
// may hold any character and be long); two entries sharing one only wait for
// each other.
std::string lock_file_name(std::string_view user) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : user) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return fmt::format("entry-{:016x}.lock", h);
}

// The refusal when the folder of the entries' locks is not a folder of the
// program's own (a link to elsewhere is never followed) or cannot be opened.
std::string locks_folder_refusal(const std::filesystem::path& dir, const std::string& why) {
  return "The folder of the keyring entries' locks, " + dir.string() + ", " + why +
         "; nothing is changed in the keyring until it can be used.";
}

std::string lock_refusal(const std::filesystem::path& file, const SharedLock& taken) {
  if (taken.failure == FileLock::Failure::Held) return std::string(kKeyringEntryBusyText);
  if (taken.folder) return locks_folder_refusal(file.parent_path(), taken.why);
  return "The lock of this keyring entry, " + file.string() + ", " + taken.why +
         "; nothing is changed in the keyring until it can be used.";
}

// The last change begun on an entry, by any instance on the data folder: a
// token of its own that each change writes beside the entry's lock file while
// it holds the lock. A change made again later (a redo) that finds another
// token there knows that a newer change of the entry began meanwhile.
//
// The mark is one of the program's small shared files: read and replaced
// only as a plain file in the locks' own folder (no link followed, no wait on
// a FIFO, never more than kMarkMaxBytes read), written 0600. Anything else in
// its place refuses the change with its name.
std::optional<std::filesystem::path> stamp_file(std::string_view user) {
  auto lock = keyring_lock_file(user);
  if (!lock) return std::nullopt;
  return lock->parent_path() / (lock->stem().string() + ".last");
}

constexpr std::size_t kMarkMaxBytes = 256;

std::string mark_refusal(const std::filesystem::path& file, const std::string& why) {
  return "The change mark of this keyring entry, " + file.string() + ", " + why +
         "; nothing is changed in the keyring until it is moved away.";
}

std::string new_token() {
  static std::atomic<std::uint64_t> made{0};
  return fmt::format("{}-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count(), ++made);
}

// The locks' folder of the mark `file`, opened without following a link
// (closed at the end of the scope); `refusal` says why it cannot be used
// when something else is in its place.
struct MarksFolder {
  int fd = -1;
  std::string refusal;
  std::error_code error;
  explicit MarksFolder(const std::filesystem::path& file) {
    std::string kind;
    fd = open_own_folder(file.parent_path(), /*make=*/false, kind, error);
    if (!kind.empty()) refusal = locks_folder_refusal(file.parent_path(), "is " + kind);
  }
  ~MarksFolder() {
    if (fd >= 0) ::close(fd);
  }
  MarksFolder(const MarksFolder&) = delete;
  MarksFolder& operator=(const MarksFolder&) = delete;
};

// Written whole (a new file renamed over it), under the entry's lock. The
// refusal when something other than a plain file is in the mark's place or
// the folder's; a mark that cannot be written for another reason is logged
// and the change goes on.
std::optional<std::string> write_stamp(std::string_view user, const std::string& token) {
  auto file = stamp_file(user);
  if (!file) return std::nullopt;
  MarksFolder folder(*file);
  if (!folder.refusal.empty()) return folder.refusal;
  std::string kind;
  std::error_code ec = folder.error;
  if (folder.fd >= 0) ec = replace_plain_file_at(folder.fd, file->filename().string(), token, kind);
  if (!kind.empty()) return mark_refusal(*file, "is " + kind);
  if (ec)
    lib::log::warn(kKeychainLogTarget, "the change mark of keyring entry {} could not be written: {}", user,
                   ec.message());
  return std::nullopt;
}

// The token of the last change begun on the entry (nothing when none is
// known), or the refusal when the mark cannot be told.
struct Mark {
  std::optional<std::string> token;
  std::string refusal;
};
Mark read_stamp(std::string_view user) {
  auto file = stamp_file(user);
  if (!file) return {};
  MarksFolder folder(*file);
  if (!folder.refusal.empty()) return {std::nullopt, folder.refusal};
  if (folder.fd < 0) return {};
  auto got = read_data_file_at(folder.fd, file->filename().string(), kMarkMaxBytes);
  switch (got.state) {
    case DataFile::State::Read:
      return {std::move(got.text), {}};
    case DataFile::State::NotAFile:
      return {std::nullopt, mark_refusal(*file, "is " + got.kind)};
    case DataFile::State::TooLarge:
      return {std::nullopt,
              mark_refusal(*file, fmt::format("is larger than {} bytes, too large for a change mark", kMarkMaxBytes))};
    case DataFile::State::Failed:
      lib::log::warn(kKeychainLogTarget, "the change mark of keyring entry {} could not be read: {}", user,
                     got.error.message());
      return {};
    case DataFile::State::Absent:
      break;
  }
  return {};
}

// A change accepted and not begun yet, or under way from its call until its
// outcome is settled; `order`: when it was accepted (or begun, when it was
// not accepted first), for the order the close lists them in.
struct Open {
  std::uint64_t order = 0;
  KeyringWaiting waiting;
};

// What is known of the changes of this run.
class Ledger {
 public:
  // `accepted`: the accepted change this one begins (0 when none); it is
  // waiting from then on as this one, since it was accepted.
  std::uint64_t begin(const KeyringChange& change, std::uint64_t accepted) {
    std::lock_guard lock(mutex_);
    std::uint64_t seq = ++next_;
    latest_[change.user] = seq;
    std::int64_t since = keychain_thread::now_ms();
    std::uint64_t order = ++next_order_;
    if (auto it = accepted_.find(accepted); it != accepted_.end()) {
      since = it->second.waiting.since_ms;
      order = it->second.order;
      accepted_.erase(it);
    }
    KeyringWaiting w{change.user, change.label, change.text ? KeyringAction::Save : KeyringAction::Delete,
                     since,       false,        change.text ? keyring_value_digest(*change.text) : ""};
    open_[seq] = Open{order, std::move(w)};
    return seq;
  }

  std::uint64_t accept(KeyringWaiting w) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = ++next_accepted_;
    accepted_[id] = Open{++next_order_, std::move(w)};
    return id;
  }

  // The user name of an accepted change not begun yet, or nothing.
  std::optional<std::string> accepted_user(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = accepted_.find(id);
    if (it == accepted_.end()) return std::nullopt;
    return it->second.waiting.user;
  }

  // An accepted change whose work ended without beginning it.
  void withdraw(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (accepted_.erase(id) > 0) idle_.notify_all();
  }

  // The caller was told the change has not been answered yet.
  void pending(std::uint64_t seq) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(seq);
    if (it == open_.end()) return;
    it->second.waiting.pending = true;
    const auto& w = it->second.waiting;
    pending_[w.user] = {seq, KeyringPendingChange{w.user, w.action, "pending", {}}};
  }

  bool latest(const std::string& user, std::uint64_t seq) {
    std::lock_guard lock(mutex_);
    return latest_[user] == seq;
  }

  // The change is over (answered in time, or its outcome settled).
  void end(std::uint64_t seq, const KeyringOutcome* outcome) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(seq);
    if (it == open_.end()) return;
    const std::string user = it->second.waiting.user;
    const KeyringAction action = it->second.waiting.action;
    open_.erase(it);
    // An outcome is only ever settled for a change whose caller was told it
    // is pending (the outcome may come before pending() was called).
    if (outcome != nullptr) {
      auto p = pending_.find(user);
      if (p == pending_.end() || p->second.first <= seq) {
        KeyringPendingChange change{user, action, "unknown", outcome->error};
        if (outcome->state == KeyringOutcome::State::Done) change.state = "done";
        else if (outcome->state == KeyringOutcome::State::Refused) change.state = "refused";
        pending_[user] = {seq, std::move(change)};
      }
    }
    idle_.notify_all();
  }

  std::vector<KeyringWaiting> waiting() {
    std::lock_guard lock(mutex_);
    return waiting_locked();
  }

  std::vector<KeyringWaiting> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, limit, [this] { return open_.empty() && accepted_.empty(); });
    return waiting_locked();
  }

  std::vector<KeyringPendingChange> pending_changes(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    std::vector<KeyringPendingChange> out;
    for (const auto& [user, entry] : pending_) {
      if (user.starts_with(prefix)) out.push_back(entry.second);
    }
    return out;
  }

  void set_listener(std::function<void(const std::string&)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }
  std::function<void(const std::string&)> listener() {
    std::lock_guard lock(mutex_);
    return listener_;
  }

 private:
  std::vector<KeyringWaiting> waiting_locked() {
    std::vector<const Open*> all;
    for (const auto& [seq, o] : open_) all.push_back(&o);
    for (const auto& [id, o] : accepted_) all.push_back(&o);
    std::sort(all.begin(), all.end(), [](const Open* a, const Open* b) { return a->order < b->order; });
    std::vector<KeyringWaiting> out;
    for (const auto* o : all) out.push_back(o->waiting);
    return out;
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::uint64_t next_ = 0;
  std::uint64_t next_accepted_ = 0;
  std::uint64_t next_order_ = 0;
  std::map<std::string, std::uint64_t> latest_;
  std::map<std::uint64_t, Open> open_;
  std::map<std::uint64_t, Open> accepted_;  // by their own ids
  std::map<std::string, std::pair<std::uint64_t, KeyringPendingChange>> pending_;
  std::function<void(const std::string&)> listener_;
};

Ledger& ledger() {
  static auto* l = new Ledger();
  return *l;
}

void tell_listener(const std::string& user) {
  if (auto listener = ledger().listener()) {
    try {
      listener(user);
    } catch (const std::exception& e) {
      lib::log::warn(kKeychainLogTarget, "a listener of keyring changes failed: {}", e.what());
    }
  }
}

// A pending change from its reply until its outcome: what settling it needs,
// the entry's lock among them.
struct Late {
  std::uint64_t seq = 0;
  KeyringChange change;
  KeyringHold hold;
  std::string token;  // this change's mark beside the entry's lock
};

const char* action_words(const KeyringChange& change) { return change.text ? "save" : "delete"; }

void settle(const std::shared_ptr<Late>& late, KeyringOutcome outcome) {
  outcome.superseded = outcome.superseded || !ledger().latest(late->change.user, late->seq);
  switch (outcome.state) {
    case KeyringOutcome::State::Done:
      lib::log::info(kKeychainLogTarget, "the keyring answered the {} of {} late: it was made",
                     action_words(late->change), late->change.label);
      break;
    case KeyringOutcome::State::Refused:
      lib::log::warn(kKeychainLogTarget, "the keyring answered the {} of {} late: refused: {}",
                     action_words(late->change), late->change.label, outcome.error);
      break;
    case KeyringOutcome::State::Unknown:
      if (outcome.error.empty())
        lib::log::warn(kKeychainLogTarget, "what the keyring did with the {} of {} is not known",
                       action_words(late->change), late->change.label);
      else
        lib::log::warn(kKeychainLogTarget, "what the keyring did with the {} of {} is not known: {}",
                       action_words(late->change), late->change.label, outcome.error);
      break;
  }
  if (late->change.on_settled) {
    try {
      late->change.on_settled(outcome);
    } catch (const std::exception& e) {
      lib::log::error(kKeychainLogTarget, "settling the {} of {} failed: {}", action_words(late->change),
                      late->change.label, e.what());
    }
  }
  ledger().end(late->seq, &outcome);
  tell_listener(late->change.user);
  late->hold = {};  // the entry's lock goes once the outcome is settled
}

KeyringOutcome outcome_of(const KeychainLateAnswer& answer) {
  KeyringOutcome o;
  if (answer.ok) {
    o.state = KeyringOutcome::State::Done;
    o.existed = answer.existed;
  } else if (!answer.unknown) {
    o.state = KeyringOutcome::State::Refused;
    o.error = answer.error;
  }
  return o;
}

// A change the store never answered may or may not have been made. Once the
// keyring can keep values again (it answers, unlocked), the change is made
// again without a prompt, so that what was asked for holds either way; a
// later change of the entry (it decides the entry itself), the keyring
// refusing, or kKeyringRedoLimit ends it. On a thread of its own; the outcome
// is settled on the delivery thread.
//
// While the keyring answers but is locked, nothing is under way: the entry's
// lock is let go, so that another instance may change the entry meanwhile
// (its change shows the keyring's prompt). The lock is taken again before the
// change is made again, and a newer change begun meanwhile by any instance
// (its mark beside the lock) ends the redo: the newer change decides the
// entry. While the keyring does not answer at all the lock stays held: the
// first call may still reach it.
void redo(std::shared_ptr<Late> late) {
  lib::log::warn(kKeychainLogTarget,
                 "the keyring never answered the {} of {}; it is made again once the keyring answers",
                 action_words(late->change), late->change.label);
  std::thread([late] {
    KeyringOutcome out;  // Unknown
    const auto end = std::chrono::steady_clock::now() + kKeyringRedoLimit;
    while (std::chrono::steady_clock::now() < end) {
      if (!ledger().latest(late->change.user, late->seq)) break;
      auto status = keychain_check_status();
      if (status.state == KeychainState::Locked && late->hold) {
        lib::log::info(kKeychainLogTarget, "the keyring is locked: the {} of {} waits for it without its entry's lock",
                       action_words(late->change), late->change.label);
        late->hold = {};
      }
      if (keychain_usable(status)) {
        if (!late->hold) {
          late->hold = keyring_hold(late->change.user);
          // Another instance's change is waited for; anything else in the
          // lock's place ends the redo, said as the refusal of a change is.
          if (!late->hold && !late->hold.busy) {
            out.error = late->hold.error;
            break;
          }
        }
        if (late->hold) {
          auto mark = read_stamp(late->change.user);
          if (!mark.refusal.empty()) {
            // Whether a newer change began cannot be told: the change is not
            // made again over it, and nothing waits for the mark to change.
            out.error = std::move(mark.refusal);
            break;
          }
          if (mark.token && *mark.token != late->token) {
            lib::log::info(kKeychainLogTarget, "the {} of {} is not made again: a newer change of its entry began",
                           action_words(late->change), late->change.label);
            out.superseded = true;
            break;
          }
          auto answered = std::make_shared<std::promise<KeychainLateAnswer>>();
          KeychainCall quietly{KeychainWait::Short, /*no_prompt=*/true,
                               [answered](const KeychainLateAnswer& a) { answered->set_value(a); }};
          auto r = late->change.text ? keychain_set(late->change.user, *late->change.text, quietly)
                                     : keychain_delete(late->change.user, quietly);
          KeychainLateAnswer a{r.ok(), r.pending, r.ok() ? std::string() : r.error, r.ok() && *r.value};
          if (r.pending) {
            auto got = answered->get_future();
            if (got.wait_until(end) != std::future_status::ready) break;
            a = got.get();
          }
          if (a.ok || (!a.unknown && !keychain_unreachable(a.error))) {
            out = outcome_of(a);
            break;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    keychain_thread::deliver([late, out] { settle(late, out); });
  }).detach();
}

std::function<void(const KeychainLateAnswer&)> late_answer(std::shared_ptr<Late> late) {
  // Runs on the delivery thread.
  return [late](const KeychainLateAnswer& answer) {
    if (answer.unknown) redo(late);
    else settle(late, outcome_of(answer));
  };
}

}  // namespace

std::optional<std::filesystem::path> keyring_lock_file(std::string_view user) {
  auto data = app_data_dir();
  if (!data) return std::nullopt;
  return *data / std::string(kLocksFolder) / lock_file_name(user);
}

void keyring_remove_left_mark_temps(std::chrono::seconds age) {
  auto data = app_data_dir();
  if (!data) return;
  const auto dir = *data / std::string(kLocksFolder);
  std::string kind;
  std::error_code error;
  int folder = open_own_folder(dir, /*make=*/false, kind, error);
  if (folder < 0) return;
  // The O_PATH descriptor cannot list the folder: one for reading, of the same folder.
  int list_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* list = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (list == nullptr && list_fd >= 0) ::close(list_fd);
  const auto before = std::chrono::system_clock::now() - age;
  int removed = 0;
  // The names replace_plain_file_at gives them: ".entry-<hash>.last.<uuid>.tmp".
  for (dirent* e = list != nullptr ? ::readdir(list) : nullptr; e != nullptr; e = ::readdir(list)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(".entry-") || name.find(".last.") == std::string_view::npos || !name.ends_with(".tmp"))
      continue;
    struct stat st {};
    if (::fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) > before) continue;
    if (::unlinkat(folder, e->d_name, 0) == 0) ++removed;
  }
  if (list != nullptr) ::closedir(list);
  ::close(folder);
  if (removed > 0)
    lib::log::info(kKeychainLogTarget, "removed {} change marks' files left unfinished by an earlier run in {}",
                   removed, dir.string());
}

namespace {

// The lock of the entry, waited for at most `wait`; a failure is logged when
// `log` says so.
KeyringHold hold_entry(std::string_view user, std::chrono::milliseconds wait, bool log) {
  auto file = keyring_lock_file(user);
  // Without a data folder there is no other instance to keep out: the hold
  // only marks the change as this process's.
  if (!file) return KeyringHold{std::make_shared<int>(0), {}};
  auto taken = take_shared_lock(file->parent_path(), file->filename().string(), wait, /*own_folder=*/true);
  if (taken.hold) return KeyringHold{std::move(taken.hold), {}};
  if (log)
    lib::log::warn(kKeychainLogTarget, "the lock of keyring entry {} could not be had: {} {}", user,
                   taken.folder ? file->parent_path().string() : file->string(), taken.why);
  return KeyringHold{nullptr, lock_refusal(*file, taken), taken.failure == FileLock::Failure::Held};
}

// A change begun: its mark written and counted as under way, with the call
// that makes it; or why it was refused.
struct Begun {
  std::shared_ptr<Late> late;
  KeychainCall call;
  std::optional<std::string> refusal;
};

// Begins `change` under `hold`: its mark beside the entry's lock, then the
// ledger (the accepted change `accepted` takes its place, when not 0).
Begun begin_change(KeyringChange change, KeyringHold hold, std::uint64_t accepted) {
  std::string token = new_token();
  if (auto refused = write_stamp(change.user, token)) {
    lib::log::warn(kKeychainLogTarget, "the {} of {} is refused: {}", action_words(change), change.label, *refused);
    return {nullptr, {}, std::move(refused)};
  }
  auto late = std::make_shared<Late>();
  late->seq = ledger().begin(change, accepted);
  late->change = std::move(change);
  late->hold = std::move(hold);
  late->token = std::move(token);
  KeychainCall call{late->change.wait, late->change.no_prompt, late_answer(late)};
  return {std::move(late), std::move(call), std::nullopt};
}

// The reply of the call `late` made: a pending one goes on, one answered in
// time ends the change now (the late path never runs for it).
KeychainResult<bool> end_change(const std::shared_ptr<Late>& late, KeychainResult<bool> r) {
  if (r.pending) {
    ledger().pending(late->seq);
    lib::log::warn(kKeychainLogTarget, "the keyring has not answered the {} of {}; it goes on",
                   action_words(late->change), late->change.label);
    return r;
  }
  ledger().end(late->seq, nullptr);
  tell_listener(late->change.user);
  late->hold = {};
  return r;
}

}  // namespace

KeyringHold keyring_hold(std::string_view user) { return hold_entry(user, kKeyringEntryLockWait, true); }

lib::asio::awaitable<KeyringHold> keyring_hold_async(lib::Runtime& rt, std::string user) {
  // Tried without waiting, on the blocking pool (a few file calls), and again
  // after a pause while another instance holds it: the wait holds no thread.
  const auto end = std::chrono::steady_clock::now() + kKeyringEntryLockWait;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    const bool last = std::chrono::steady_clock::now() >= end;
    auto attempt = [user] { return hold_entry(user, std::chrono::milliseconds(0), false); };
    auto tried = co_await lib::run_blocking(rt, std::move(attempt));
    if (!tried.ok()) co_return KeyringHold{nullptr, tried.error().message};
    if (*tried) co_return std::move(*tried);
    if (!tried->busy || last) {
      lib::log::warn(kKeychainLogTarget, "the lock of keyring entry {} could not be had: {}", user, tried->error);
      co_return std::move(*tried);
    }
    lib::asio::steady_timer timer(co_await lib::asio::this_coro::executor, pause);
    co_await timer.async_wait(lib::asio::use_awaitable);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

KeychainResult<bool> keyring_change(KeyringChange change, KeyringHold hold) {
  if (!hold) hold = keyring_hold(change.user);
  if (!hold) return {std::nullopt, std::move(hold.error)};
  const std::uint64_t accepted = KeyringAcceptedWork::of_entry(change.user);
  auto begun = begin_change(std::move(change), std::move(hold), accepted);
  if (!begun.late) return {std::nullopt, std::move(*begun.refusal)};
  const auto& c = begun.late->change;
  auto r = c.text ? keychain_set(c.user, *c.text, begun.call) : keychain_delete(c.user, begun.call);
  return end_change(begun.late, std::move(r));
}

lib::asio::awaitable<KeychainResult<bool>> keyring_change_async(lib::Runtime& rt, KeyringChange change,
                                                                KeyringHold hold, KeyringAccepted accepted) {
  if (!hold) {
    std::string user = change.user;
    hold = co_await keyring_hold_async(rt, std::move(user));
  }
  if (!hold) co_return KeychainResult<bool>{std::nullopt, std::move(hold.error)};
  // The accepted change is kept until this one has taken its place.
  const std::uint64_t id = accepted.id_;
  auto begin = [change = std::move(change), hold = std::move(hold), id]() mutable {
    return begin_change(std::move(change), std::move(hold), id);
  };
  auto begun = co_await lib::run_blocking(rt, std::move(begin));
  if (!begun.ok()) co_return KeychainResult<bool>{std::nullopt, begun.error().message};
  if (!begun->late) co_return KeychainResult<bool>{std::nullopt, std::move(*begun->refusal)};
  auto late = begun->late;
  std::string user = late->change.user;
  KeychainCall call = std::move(begun->call);
  KeychainResult<bool> r;
  if (late->change.text) {
    std::string text = *late->change.text;
    r = co_await keychain_set_async(std::move(user), std::move(text), std::move(call));
  } else {
    r = co_await keychain_delete_async(std::move(user), std::move(call));
  }
  co_return end_change(late, std::move(r));
}

namespace {
// The innermost accepted change's work on this thread.
thread_local KeyringAcceptedWork* t_accepted_work = nullptr;
}  // namespace

KeyringAccepted& KeyringAccepted::operator=(KeyringAccepted&& other) noexcept {
  if (this != &other) {
    if (id_ != 0) ledger().withdraw(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

KeyringAccepted::~KeyringAccepted() {
  if (id_ != 0) ledger().withdraw(id_);
}

KeyringAccepted keyring_accept(std::string user, std::string label, std::optional<std::string_view> text) {
  KeyringWaiting w{std::move(user),
                   std::move(label),
                   text ? KeyringAction::Save : KeyringAction::Delete,
                   keychain_thread::now_ms(),
                   false,
                   text ? keyring_value_digest(*text) : ""};
  return KeyringAccepted(ledger().accept(std::move(w)));
}

KeyringAcceptedWork::KeyringAcceptedWork(KeyringAccepted accepted)
    : accepted_(std::move(accepted)), outer_(t_accepted_work) {
  t_accepted_work = this;
}

KeyringAcceptedWork::~KeyringAcceptedWork() { t_accepted_work = outer_; }

std::uint64_t KeyringAcceptedWork::of_entry(std::string_view user) {
  for (auto* work = t_accepted_work; work != nullptr; work = work->outer_) {
    if (work->accepted_.id_ == 0) continue;
    if (ledger().accepted_user(work->accepted_.id_) == user) return work->accepted_.id_;
  }
  return 0;
}

std::vector<KeyringWaiting> keyring_changes_waiting() { return ledger().waiting(); }

std::vector<KeyringWaiting> keyring_changes_wait(std::chrono::milliseconds limit) { return ledger().wait(limit); }

std::vector<KeyringPendingChange> keyring_pending_changes(std::string_view prefix) {
  return ledger().pending_changes(prefix);
}

void keyring_on_settled(std::function<void(const std::string& user)> listener) {
  ledger().set_listener(std::move(listener));
}

std::string keyring_value_digest(std::string_view value) {
  unsigned char salt[16];
  random_bytes(salt, sizeof salt);
  std::string hex;
  for (unsigned char c : salt) hex += fmt::format("{:02x}", c);
  return "sha256:" + hex + ":" + lib::sha256_hex(hex + std::string(value));
}

bool keyring_value_matches(std::string_view digest, std::string_view value) {
  constexpr std::string_view kScheme = "sha256:";
  if (!digest.starts_with(kScheme)) return false;
  digest.remove_prefix(kScheme.size());
  auto colon = digest.find(':');
  if (colon == std::string_view::npos) return false;
  auto salt = digest.substr(0, colon);
  return lib::sha256_hex(std::string(salt) + std::string(value)) == digest.substr(colon + 1);
}

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

KeyringSubject keyring_subject_of(std::string_view user) {
  if (user == kKeychainMcpHostedConnection) return KeyringSubject::RemoteConnection;
  if (user == kKeychainBrisquelApiKey) return KeyringSubject::JudgementKey;
  return KeyringSubject::ApiKey;
}

std::string keyring_refusal_words(std::string text, KeyringAction action, KeyringSubject subject) {
  if (action == KeyringAction::Delete) {
    if (text == kKeychainDismissedText) text = kKeychainDismissedDeleteText;
  }
  // The store's sentences speak of API keys; the other entries' own words.
  if (subject == KeyringSubject::RemoteConnection) {
    replace_all(text, "the key stays in it. Removing the key", "the connection stays in it. Disconnecting it");
    replace_all(text, "Saving a key", "Saving the connection");
    replace_all(text, "saving a key", "saving the connection");
  } else if (subject == KeyringSubject::JudgementKey) {
    replace_all(text, "the key stays in it. Removing the key", "the judgement service key stays in it. Clearing it");
    replace_all(text, "Saving a key", "Setting the judgement service key");
    replace_all(text, "saving a key", "setting the judgement service key");
  }
  return text;
}

std::string keyring_refusal_text(std::string_view error, KeyringAction action, KeyringSubject subject) {
  return keyring_refusal_words(keychain_user_text(error), action, subject);
}

KeychainResult<bool> SessionStore::set(std::string_view user, std::string_view text, const Change& how) {
  return keyring_change(KeyringChange{std::string(user), std::string(text),
                                      how.label.empty() ? std::string(user) : how.label, how.wait, false,
                                      how.on_settled});
}

KeychainResult<bool> SessionStore::remove(std::string_view user, const Change& how) {
  return keyring_change(KeyringChange{std::string(user), std::nullopt,
                                      how.label.empty() ? std::string(user) : how.label, how.wait, false,
                                      how.on_settled});
}

}  // namespace quorvelle::platform
