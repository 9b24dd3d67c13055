#include "localdata/secrets.hpp"

#include "lib/command.hpp"
#include "lib/log.hpp"
#include "lib/turn_lock.hpp"
#include "localdata/keyring_report.hpp"
#include "localdata/keys.hpp"
#include "platform/file_lock.hpp"
#include "platform/keychain.hpp"
#include "platform/keyring_changes.hpp"
#include "security/atomic_write.hpp"
#include "security/data_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvelle::localdata {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSecretsLog = "quorvelle_lib::bridge::secrets";

std::string utc_stamp() {
  auto now = std::chrono::system_clock::now();
  return fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(now));
}

// The data folder, opened for the *at calls (an O_PATH descriptor), closed
// at the end of the scope.
struct Folder {
  int fd = -1;
  explicit Folder(const fs::path& dir) : fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~Folder() {
    if (fd >= 0) ::close(fd);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

// Copies the bytes of an index that could not be read as one to
// "secrets-index.json.corrupt-<UTC time>" (a free name) with a warning, before
// the index is written over: the damaged file stays where it is until the new
// list replaces it whole. `aside` gets the copy's path; the error text on
// failure.
std::optional<std::string> keep_corrupt_index_aside(const fs::path& dir, const std::string& text, fs::path& aside) {
  std::string base = std::string(kSecretsIndexFile) + ".corrupt-" + utc_stamp();
  std::string name = base;
  std::error_code ec;
  for (int n = 1; fs::symlink_status(dir / name, ec).type() != fs::file_type::not_found && n < 1000; ++n) {
    name = base + "-" + std::to_string(n);
  }
  Folder folder(dir);
  if (folder.fd < 0) return io_error_text({errno, std::generic_category()});
  auto absent = [&folder, &name] {
    struct stat st {};
    return ::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  };
  ec = security::atomic_write_at(folder.fd, name, text, absent);
  if (ec) return io_error_text(ec);
  aside = dir / name;
  lib::log::warn(kSecretsLog, "secrets-index.json could not be read as a list of secret names; kept it as {}",
                 aside.string());
  return std::nullopt;
}

// The refusal for an index that exists but could not be read.
std::string unreadable_index_text(const fs::path& dir, const std::error_code& ec) {
  return "the list of secret names " + (dir / kSecretsIndexFile).string() + " could not be read (" + io_error_text(ec) +
         "); it was not changed";
}

// The refusal for an index that is not read at all: not a plain file, or
// too large.
std::string index_left_alone_text(const fs::path& dir, const std::string& what) {
  return "the list of secret names " + (dir / kSecretsIndexFile).string() + " is " + what +
         ": it is neither read nor changed until it is moved away";
}

constexpr std::string_view kTooLarge = "larger than 1 MiB, too large for a list of names";

// Creates the folder and replaces the index file; the error text on
// failure. An index that could not be read, or a damaged one (rebuild_index
// replaces it), is never written over, and nothing but a plain file is
// replaced (just before the rename the name must still hold one, or nothing).
std::optional<std::string> write_index(const fs::path& dir, const SecretsIndex& index) {
  if (index.unreadable) return index.unreadable;
  if (index.corrupt) return "the list of secret names " + (dir / kSecretsIndexFile).string() + " is damaged";
  const std::string text = secrets_index_text(index.keys);
  if (text.size() > kSecretsIndexMaxBytes) {
    return "the list of secret names " + (dir / kSecretsIndexFile).string() + " would be " + std::string(kTooLarge) +
           "; it was not changed";
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return io_error_text(ec);
  Folder folder(dir);
  if (folder.fd < 0) return io_error_text({errno, std::generic_category()});
  const std::string name(kSecretsIndexFile);
  auto plain_or_absent = [&folder, &name] {
    struct stat st {};
    if (::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
  };
  if (!plain_or_absent()) return index_left_alone_text(dir, "not a plain file");
  ec = security::atomic_write_at(folder.fd, name, text, plain_or_absent);
  if (ec == std::errc::operation_canceled) return index_left_alone_text(dir, "not a plain file");
  if (ec) return io_error_text(ec);
  return std::nullopt;
}

// What the page is told of the lists rebuilt in this run, by data folder:
// the last one's notice, given with every listing until the program ends.
std::mutex rebuilt_mutex;
std::map<std::string, std::string>& rebuilt_notices() {
  static auto* notices = new std::map<std::string, std::string>();
  return *notices;
}

std::optional<std::string> rebuilt_notice(const fs::path& dir) {
  std::lock_guard lock(rebuilt_mutex);
  auto it = rebuilt_notices().find(dir.string());
  if (it == rebuilt_notices().end()) return std::nullopt;
  return it->second;
}

// The refusal for a damaged list the keyring cannot give its names for now
// (`error`, its refusal).
std::string damaged_kept_text(const fs::path& dir, const SecretsIndex& index, const std::string& error) {
  std::string text = "the list of secret names " + (dir / kSecretsIndexFile).string() + " is damaged (" + index.damage +
                     "); it was kept as it is, since the names of the keys the keyring holds cannot " +
                     "be listed now. " + platform::keychain_user_text(error);
  if (platform::keychain_locked(error))
    return text + " Unlocking the keyring lets Quorvelle rebuild the list from them.";
  return text + " Quorvelle rebuilds the list from them once the keyring can list them.";
}

// Rebuilds a damaged index from the names the keyring holds, asked without a
// prompt: the damaged file is copied aside, then replaced by the list of
// those names (`index` then holds them), and the next listings say so. The
// error text when the keyring cannot list its names now (`unlisted` is set)
// or the list cannot be written; the damaged file then stays as it is. Under
// the list's lock and secrets_index_lock.
std::optional<std::string> rebuild_index(const fs::path& dir, SecretsIndex& index, bool& unlisted) {
  unlisted = false;
  const std::string_view prefix = platform::kKeychainSecretPrefix;
  auto names = platform::keychain_list_users(prefix);
  if (!names.ok()) {
    unlisted = true;
    lib::log::warn(kSecretsLog, "secrets-index.json is damaged ({}); the keyring cannot list its names now: {}",
                   index.damage, names.error);
    return damaged_kept_text(dir, index, names.error);
  }
  SecretsIndex rebuilt;
  for (const auto& user : *names.value) {
    if (auto k = secret_key_check(std::string_view(user).substr(prefix.size()))) rebuilt.keys.insert(std::move(*k));
  }
  fs::path aside;
  if (auto err = keep_corrupt_index_aside(dir, index.text, aside)) return err;
  if (auto err = write_index(dir, rebuilt)) {
    std::error_code ec;
    fs::remove(aside, ec);
    return err;
  }
  lib::log::warn(kSecretsLog, "secrets-index.json was damaged ({}); rebuilt it from the {} names the keyring holds",
                 index.damage, rebuilt.keys.size());
  {
    std::lock_guard lock(rebuilt_mutex);
    rebuilt_notices()[dir.string()] = "The list of saved key names, " + (dir / kSecretsIndexFile).string() +
                                      ", was damaged (" + index.damage +
                                      "), so it was rebuilt from the keys the keyring holds. The damaged list was " +
                                      "kept as " + aside.string() + ".";
  }
  index = std::move(rebuilt);
  return std::nullopt;
}

// The index as the list's lock holder reads it: a damaged one is rebuilt
// first. The error text when it cannot be read, or is damaged and cannot be
// rebuilt now (`damaged` then says so when given).
std::optional<std::string> read_for_change(const fs::path& dir, SecretsIndex& index, bool* damaged) {
  index = secrets_index_read(dir);
  if (index.unreadable) return index.unreadable;
  if (!index.corrupt) return std::nullopt;
  bool unlisted = false;
  auto err = rebuild_index(dir, index, unlisted);
  if (err && damaged != nullptr) *damaged = unlisted;
  return err;
}

// How long a list change waits for another process to let go of the list's
// lock before it is refused.
constexpr auto kListLockWait = std::chrono::seconds(3);

// Why the list's lock cannot be had, as the refusal says it: `why` follows
// the lock file's name ("is a FIFO", "is held by another process").
std::string list_lock_text(const fs::path& dir, platform::FileLock::Failure failure, const std::string& why) {
  std::string head = "the lock of the list of secret names, " + (dir / kSecretsIndexLockFile).string() + ", " + why;
  switch (failure) {
    case platform::FileLock::Failure::Held:
      return head + " (another Quorvelle on this data folder saving or removing a key); nothing was changed: try " +
             "again once it is done";
    case platform::FileLock::Failure::CannotOpen:
      return head + "; nothing is saved or removed until it can be";
    default:
      return head + "; nothing is saved or removed until it is moved away";
  }
}

// This thread's part in the list's lock, for the scope (shared with the
// process's other threads, exclusive against other processes); error() says
// why it could not be had (then the list may not be changed).
class ListLock {
 public:
  explicit ListLock(const fs::path& dir, std::chrono::milliseconds wait = kListLockWait) {
    auto taken = platform::take_shared_lock(dir, std::string(kSecretsIndexLockFile), wait);
    hold_ = std::move(taken.hold);
    if (!hold_) error_ = list_lock_text(dir, taken.failure, taken.why);
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::shared_ptr<void> hold_;
  std::optional<std::string> error_;
};

// Saves and deletes of one key in this process run one after the other, and
// so does the settling of their late outcomes: a save that takes its key's
// name back from the list must not take it from under another save of that
// key. Each key has its turns of its own (a save waiting for the keyring
// holds its key's turn, and only that key's changes wait behind it); a save
// or delete waits for its turn without a thread, the list's follower on its
// own thread. Taken after the key's keyring entry lock (which keeps other
// processes' changes of the key out until this one is settled) and before the
// list's lock and secrets_index_lock, never after them.
std::shared_ptr<lib::TurnLock> key_turns(const std::string& key) {
  static std::mutex mutex;  // guards the map (never its locks)
  static auto* turns = new std::map<std::string, std::shared_ptr<lib::TurnLock>>();
  std::lock_guard lock(mutex);
  auto& t = (*turns)[key];
  if (!t) t = std::make_shared<lib::TurnLock>();
  return t;
}

// The names the user gave the keys whose values this run saved or read (a
// value is the page's record, {"name", "provider", "key", ...}): a change
// still waiting for the keyring is called by it (the close question, the
// report after the next start). Names are not secret; values never leave.
class KeyNames {
 public:
  void note(const std::string& key, std::string_view value) {
    bool ok = false;
    json::value v = lib::parse_json(value, ok);
    const json::value* name = ok && v.is_object() ? v.get_object().if_contains("name") : nullptr;
    if (name == nullptr || !name->is_string() || name->get_string().empty() || name->get_string().size() > 200) return;
    std::lock_guard lock(mutex_);
    names_[key] = std::string(name->get_string());
  }
  std::string label(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = names_.find(key);
    if (it == names_.end()) return "an API key";
    return "API key \u201c" + it->second + "\u201d";
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> names_;
};

KeyNames& key_names() {
  static auto* n = new KeyNames();
  return *n;
}

std::string key_label(const std::string& key) { return key_names().label(key); }

// Puts the key's name in the list (`listed`) or takes it out, under the
// list's lock and the index lock; `changed` says whether the list changed (and was
// written). A damaged list is rebuilt from the keyring's names first. The
// error text when the list cannot be locked, read, rebuilt or written: then
// it is left as it was (`damaged`, when given, says it is damaged and the
// keyring cannot list its names now).
std::optional<std::string> set_listed(const fs::path& dir, const std::string& key, bool listed, bool& changed,
                                      bool* damaged = nullptr,
                                      std::chrono::milliseconds wait = std::chrono::milliseconds(kListLockWait)) {
  changed = false;
  ListLock list(dir, wait);
  if (list.error()) return list.error();
  std::lock_guard lock(secrets_index_lock());
  SecretsIndex index;
  if (auto err = read_for_change(dir, index, damaged)) return err;
  bool differs = listed ? index.keys.insert(key).second : index.keys.erase(key) > 0;
  if (!differs) return std::nullopt;
  if (auto err = write_index(dir, index)) return err;
  changed = true;
  return std::nullopt;
}

// Whether the key's name is in the list (`listed`), under the index lock; a
// listed name is written back unchanged, so a list that cannot be written
// refuses a delete before the keyring is asked. The error text when the list
// cannot be read, rebuilt or written (`damaged` as for set_listed).
std::optional<std::string> check_listed(const fs::path& dir, const std::string& key, bool& listed,
                                        bool* damaged = nullptr) {
  ListLock list(dir);
  if (list.error()) return list.error();
  std::lock_guard lock(secrets_index_lock());
  SecretsIndex index;
  if (auto err = read_for_change(dir, index, damaged)) return err;
  listed = index.keys.contains(key);
  if (!listed) return std::nullopt;
  return write_index(dir, index);
}

// The changes of each key asked for in this run, counted: a list change that
// follows one of them is dropped once a later one began (that one sets the
// list itself). Read and moved under the key's lock.
std::mutex generations_mutex;
std::map<std::string, std::uint64_t>& generations() {
  static auto* g = new std::map<std::string, std::uint64_t>();
  return *g;
}
std::uint64_t next_generation(const std::string& key) {
  std::lock_guard lock(generations_mutex);
  return ++generations()[key];
}
std::uint64_t generation(const std::string& key) {
  std::lock_guard lock(generations_mutex);
  return generations()[key];
}

// Makes the key's line in the list agree with the keyring: listed when the
// keyring holds a value for it, not when it holds none. Under the key's
// keyring entry lock (no instance changes the key meanwhile), the key's lock
// and the list's lock. Done when the line agrees, or when a later change of
// the key in this run took over; false when it cannot be done now (a lock
// held elsewhere, a keyring that cannot say whether it holds the value, a
// list that cannot be written), with `why`.
bool list_follows_keyring(const fs::path& dir, const std::string& key, std::uint64_t change, std::string& why) {
  const std::string user = platform::keychain_secret_user(key);
  auto hold = platform::keyring_hold(user);
  if (!hold) {
    why = hold.error;
    return false;
  }
  auto turn = key_turns(key)->take_blocking();
  if (generation(key) != change) return true;
  auto held = platform::keychain_entry_exists(user);
  if (!held) {
    why = "the keyring cannot say now whether it holds the key";
    return false;
  }
  bool changed = false;
  if (auto err = set_listed(dir, key, *held, changed)) {
    why = *err;
    return false;
  }
  if (changed) {
    lib::log::info(kSecretsLog, "the list of secret names follows the keyring for key {}: {}", key,
                   *held ? "listed" : "taken out");
  }
  return true;
}

// The list changes that follow a change of a key and could not be made at
// once, chiefly those that follow the keyring's late outcomes: made on a
// thread of their own, never on the keyring's delivery thread (whose other
// outcomes would wait behind the list's lock), again and again until they can
// be made (every second at first, then less often) or a later change of the
// key takes over. One per key and data folder: the latest change's.
//
// What is still to follow when the program ends is recorded with the keyring
// changes left unanswered (keyring_report.hpp), and the next start makes it
// follow: no name is left without its value by a close.
class ListFollower {
 public:
  // `action`, `label`, `since_ms`: the change of the key the list follows.
  void follow(const fs::path& dir, const std::string& key, std::uint64_t change, platform::KeyringAction action,
              std::string label = {}, std::int64_t since_ms = 0) {
    std::lock_guard lock(mutex_);
    auto& item = items_[{dir.string(), key}];
    item.change = change;
    item.next = Clock::now();
    item.delay = std::chrono::seconds(1);
    item.action = action;
    item.label = label.empty() ? key_label(key) : std::move(label);
    item.since_ms =
        since_ms != 0
            ? since_ms
            : std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    ready_.notify_one();
  }

  // The list changes of `dir` not made yet, as the close records them.
  std::vector<platform::KeyringWaiting> waiting(const fs::path& dir) {
    std::lock_guard lock(mutex_);
    std::vector<platform::KeyringWaiting> out;
    for (const auto& [which, item] : items_) {
      if (which.first != dir.string() || generation(which.second) != item.change) continue;
      out.push_back({platform::keychain_secret_user(which.second), item.label, item.action, item.since_ms, false, ""});
    }
    return out;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Item {
    std::uint64_t change = 0;
    Clock::time_point next;
    std::chrono::seconds delay{1};
    bool told = false;  // its failure was logged
    platform::KeyringAction action = platform::KeyringAction::Delete;
    std::string label;
    std::int64_t since_ms = 0;
  };
  using Key = std::pair<std::string, std::string>;  // data folder, key

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (items_.empty()) {
        ready_.wait(lock, [this] { return !items_.empty(); });
        continue;
      }
      auto due = std::min_element(items_.begin(), items_.end(),
                                  [](const auto& a, const auto& b) { return a.second.next < b.second.next; });
      if (due->second.next > Clock::now()) {
        ready_.wait_until(lock, due->second.next);
        continue;
      }
      const Key which = due->first;
      const Item item = due->second;
      lock.unlock();
      std::string why;
      bool done = list_follows_keyring(which.first, which.second, item.change, why);
      lock.lock();
      auto it = items_.find(which);
      if (it == items_.end() || it->second.change != item.change) continue;  // followed again meanwhile
      if (done) {
        if (item.told) lib::log::info(kSecretsLog, "the list of secret names follows key {} again", which.second);
        items_.erase(it);
        // An earlier run's record of it, if any, is done with.
        lock.unlock();
        forget_unfinished_list_change(which.first, platform::keychain_secret_user(which.second));
        lock.lock();
        continue;
      }
      if (!item.told) {
        lib::log::warn(kSecretsLog, "the list of secret names cannot follow key {} yet ({}); tried again until it can",
                       which.second, why);
      }
      it->second.told = true;
      it->second.next = Clock::now() + item.delay;
      it->second.delay = std::min<std::chrono::seconds>(item.delay * 2, std::chrono::seconds(30));
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::map<Key, Item> items_;
  bool started_ = false;
};

ListFollower& list_follower() {
  static auto* f = new ListFollower();
  return *f;
}

// After a keyring outcome, on the delivery thread, while the change still
// holds the key's keyring entry lock: the key listed or not, as the outcome
// left the keyring, at once when the locks it needs are free now, else by the
// list follower. Never waits.
void list_after_outcome(const fs::path& dir, const std::string& key, std::uint64_t change, bool listed,
                        platform::KeyringAction action) {
  if (auto turn = key_turns(key)->try_take()) {
    if (generation(key) != change) return;
    bool changed = false;
    if (!set_listed(dir, key, listed, changed, nullptr, std::chrono::milliseconds(0))) return;
  }
  list_follower().follow(dir, key, change, action);
}

json::value pending_reply(std::string_view message) {
  return json::object{{"success", false}, {"pending", true}, {"message", message}};
}

}  // namespace

std::mutex& secrets_index_lock() {
  static std::mutex m;
  return m;
}

SecretsIndex secrets_index_read(const fs::path& dir) {
  SecretsIndex index;
  Folder folder(dir);
  if (folder.fd < 0) {
    if (errno != ENOENT) index.unreadable = unreadable_index_text(dir, {errno, std::generic_category()});
    return index;
  }
  auto file = security::read_data_file_at(folder.fd, std::string(kSecretsIndexFile), kSecretsIndexMaxBytes);
  switch (file.state) {
    case security::DataFile::State::Absent:
      return index;
    case security::DataFile::State::NotAFile:
      index.unreadable = index_left_alone_text(dir, file.kind + ", not a plain file");
      return index;
    case security::DataFile::State::TooLarge:
      index.unreadable = index_left_alone_text(dir, std::string(kTooLarge));
      return index;
    case security::DataFile::State::Failed:
      index.unreadable = unreadable_index_text(dir, file.error);
      return index;
    case security::DataFile::State::Read:
      break;
  }
  auto v = parse_document(file.text);
  bool strings =
      v && v->is_array() &&
      std::all_of(v->get_array().begin(), v->get_array().end(), [](const json::value& e) { return e.is_string(); });
  if (!strings) {
    index.corrupt = true;
    bool blank = file.text.find_first_not_of(" \t\r\n") == std::string::npos;
    index.damage = blank ? "it is empty" : !v ? "it is not JSON" : "it is not a list of names";
    index.text = std::move(file.text);
    return index;
  }
  for (const auto& e : v->get_array()) {
    if (auto k = secret_key_check(e.get_string())) index.keys.insert(std::move(*k));
  }
  return index;
}

std::set<std::string> secrets_index_load(const fs::path& dir) { return secrets_index_read(dir).keys; }

std::string secrets_index_text(const std::set<std::string>& keys) {
  json::array a;
  for (const auto& k : keys) a.emplace_back(k);
  return lib::write_json(a, lib::JsonStyle::Indented);
}

namespace {

// The refusal of a save's arguments, the first failing check's; nothing when
// the save can be asked for.
std::optional<std::string> save_refusal(const AppDataDir& dir, std::optional<std::string>& k, std::string_view key,
                                        const std::optional<json::value>& value) {
  if (!dir) return "App data directory unavailable";
  k = secret_key_check(key);
  if (!k) return "Invalid secret key";
  if (!value || !value->is_string() || value->get_string().empty()) return "Invalid secret value";
  if (lib::utf16_length(value->get_string()) > kMaxSecretUnits) {
    return "Secret value is too long: the OS keychain stores at most " + std::to_string(kMaxSecretUnits) +
           " characters";
  }
  return std::nullopt;
}

}  // namespace

platform::KeyringAccepted secrets_accept_save(const AppDataDir& dir, std::string_view key,
                                              const std::optional<json::value>& value) {
  std::optional<std::string> k;
  if (save_refusal(dir, k, key, value)) return {};
  std::string_view text = value->get_string();
  key_names().note(*k, text);
  return platform::keyring_accept(platform::keychain_secret_user(*k), key_label(*k), text);
}

platform::KeyringAccepted secrets_accept_delete(const AppDataDir& dir, std::string_view key) {
  auto k = secret_key_check(key);
  if (!dir || !k) return {};
  return platform::keyring_accept(platform::keychain_secret_user(*k), key_label(*k), std::nullopt);
}

namespace {

// The key list's own file work of the commands (the list's locks, its reads
// and writes, the record of earlier runs' changes): on the runtime's blocking
// pool, one piece at a time, in the order asked. The pieces take the list's
// locks anyway, so a burst of saves waits for its turns here, holding no
// thread, rather than on those locks with a thread each.
const std::shared_ptr<lib::TurnLock>& list_turns() {
  static auto* turns = new std::shared_ptr<lib::TurnLock>(std::make_shared<lib::TurnLock>());
  return *turns;
}
template <typename F>
lib::asio::awaitable<lib::Result<std::invoke_result_t<F&>>> on_list_turn(lib::Runtime& rt, F work) {
  auto turn = co_await list_turns()->take();
  co_return co_await lib::run_blocking(rt, std::move(work));
}

// What a list change before the keyring is asked found (on the blocking pool).
struct ListedBefore {
  std::optional<std::string> error;
  bool changed = false;  // a save: the name was added; a delete: the name is listed
  bool damaged = false;  // the list is damaged and the keyring cannot give its names now
};

}  // namespace

lib::asio::awaitable<json::value> secrets_save(lib::Runtime& rt, AppDataDir dir, std::string key,
                                               std::optional<json::value> value, platform::KeyringAccepted accepted,
                                               platform::KeychainWait wait) {
  std::optional<std::string> k;
  if (auto refused = save_refusal(dir, k, key, value)) co_return lib::error_reply(*refused);
  const std::string text(value->get_string());
  // The name is listed before the value is stored, and taken back when the
  // store refuses: the list never lacks a name the keyring holds, and a list
  // that cannot be read or written refuses the save before anything is
  // stored (the earlier value stays). The key's keyring entry lock keeps
  // other processes' changes of the key out until this one is settled, late
  // answer included; the key's turn keeps this process's saves and deletes of
  // the key from crossing. Neither wait, nor the keyring's, holds a thread.
  const std::string user = platform::keychain_secret_user(*k);
  auto hold = co_await platform::keyring_hold_async(rt, user);
  if (!hold) {
    lib::log::error(kSecretsLog, "secrets save error for key {}: {}", *k, hold.error);
    co_return lib::error_reply(hold.error);
  }
  auto turn = co_await key_turns(*k)->take();
  const std::uint64_t change_no = next_generation(*k);
  // A damaged list the keyring cannot give its names for now (it is locked)
  // stays as it is: the value is stored (the keyring's prompt unlocks it),
  // then the list is rebuilt from the keyring's names, this key's among them.
  auto list = [dir = *dir, key = *k] {
    ListedBefore l;
    l.error = set_listed(dir, key, true, l.changed, &l.damaged);
    return l;
  };
  auto before = co_await on_list_turn(rt, std::move(list));
  if (!before.ok()) co_return lib::error_reply(before.error());
  if (before->error && !before->damaged) {
    lib::log::error(kSecretsLog, "secrets save error for key {}: {}", *k, *before->error);
    co_return lib::error_reply("Error: " + *before->error);
  }
  const bool added = before->changed;
  const bool damaged = before->damaged;
  key_names().note(*k, text);
  platform::KeyringChange change{user, text, key_label(*k), wait, false, {}};
  // A save the keyring answers after its reply said it had not: kept if it
  // was made, its name taken back if it was refused (unless a later change of
  // the key settles the list itself). The list follows on a thread of its
  // own: the outcomes after this one never wait for the list's lock.
  change.on_settled = [dir = *dir, key = *k, added, damaged, change_no](const platform::KeyringOutcome& outcome) {
    if (outcome.state == platform::KeyringOutcome::State::Done) {
      forget_unfinished_keyring_change(platform::keychain_secret_user(key));
      // A list damaged when the save was asked is rebuilt now, this key among the keyring's names.
      // (By the list follower: rebuilding it asks the keyring for its names.)
      if (damaged && !outcome.superseded) list_follower().follow(dir, key, change_no, platform::KeyringAction::Save);
    }
    if (outcome.state != platform::KeyringOutcome::State::Refused || !added || outcome.superseded) return;
    list_after_outcome(dir, key, change_no, false, platform::KeyringAction::Save);
  };
  // The hold is kept to the end: taking a refused save's name back is part
  // of the change, which no other instance may cross.
  auto stored = co_await platform::keyring_change_async(rt, std::move(change), hold, std::move(accepted));
  if (stored.pending) co_return pending_reply(kSavePendingText);
  if (!stored.ok()) {
    lib::log::error(kSecretsLog, "secrets save error for key {}: {}", *k, stored.error);
    if (added) {
      auto take_back = [dir = *dir, key = *k, change_no] {
        bool removed = false;
        if (auto err = set_listed(dir, key, false, removed)) {
          lib::log::error(kSecretsLog, "the name of the unsaved secret {} could not be taken back from the list: {}",
                          key, *err);
          list_follower().follow(dir, key, change_no, platform::KeyringAction::Save);
        }
        return true;
      };
      (void)co_await on_list_turn(rt, std::move(take_back));
    }
    co_return lib::error_reply(platform::keyring_refusal_text(stored.error, platform::KeyringAction::Save));
  }
  auto after = [dir = *dir, key = *k, user, damaged, change_no] {
    if (damaged) {
      bool listed = false;
      if (auto err = set_listed(dir, key, true, listed)) {
        lib::log::warn(kSecretsLog, "the list of secret names stays damaged after the save of key {}: {}", key, *err);
        list_follower().follow(dir, key, change_no, platform::KeyringAction::Save);
      }
    }
    forget_unfinished_keyring_change(user);
    return true;
  };
  (void)co_await on_list_turn(rt, std::move(after));
  co_return lib::ok_reply();
}

lib::asio::awaitable<json::value> secrets_load(std::string key) {
  auto k = secret_key_check(key);
  if (!k) co_return success_with(false, "value", nullptr);
  std::string user = platform::keychain_secret_user(*k);
  auto got = co_await platform::keychain_get_async(std::move(user));
  // No entry and a store error look the same to the page (`value` null); the
  // text is dropped. A keyring that answered holding no value says so
  // (`missing`): a listed key whose save never reached it.
  if (got.ok() && !got.value->has_value()) {
    json::object reply{{"success", false}, {"value", nullptr}, {"missing", true}};
    co_return reply;
  }
  if (!got.ok()) co_return success_with(false, "value", nullptr);
  key_names().note(*k, **got.value);
  co_return success_with(true, "value", json::string(**got.value));
}

lib::asio::awaitable<json::value> secrets_delete(lib::Runtime& rt, AppDataDir dir, std::string key,
                                                 platform::KeyringAccepted accepted, platform::KeychainWait wait) {
  if (!dir) co_return json::object{{"success", false}};
  auto k = secret_key_check(key);
  if (!k) co_return lib::error_reply("Invalid secret key");
  // The value goes first, then its name: the list never lacks a name the
  // keyring holds. A list that cannot be read refuses the delete before the
  // keyring is asked; one that cannot be written afterwards keeps a name
  // whose value is gone, which the page shows as such.
  const std::string user = platform::keychain_secret_user(*k);
  auto hold = co_await platform::keyring_hold_async(rt, user);
  if (!hold) {
    lib::log::warn(kSecretsLog, "secrets delete error for key {}: {}", *k, hold.error);
    co_return lib::error_reply(hold.error);
  }
  auto turn = co_await key_turns(*k)->take();
  const std::uint64_t change_no = next_generation(*k);
  // A damaged list the keyring cannot give its names for now stays as it is;
  // it is rebuilt once the delete (its prompt) unlocked the keyring.
  auto check = [dir = *dir, key = *k] {
    ListedBefore l;
    l.error = check_listed(dir, key, l.changed, &l.damaged);
    return l;
  };
  auto before = co_await on_list_turn(rt, std::move(check));
  if (!before.ok()) co_return lib::error_reply(before.error());
  if (before->error && !before->damaged) {
    lib::log::warn(kSecretsLog, "failed to update secrets index: {}", *before->error);
    co_return lib::error_reply("Error: " + *before->error);
  }
  platform::KeyringChange change{user, std::nullopt, key_label(*k), wait, false, {}};
  // A delete the keyring made after its reply said it had not answered takes
  // the name out (unless a later change of the key settles the list itself),
  // on the list follower's thread: the outcomes after this one never wait for
  // the list's lock.
  change.on_settled = [dir = *dir, key = *k, change_no](const platform::KeyringOutcome& outcome) {
    if (outcome.state != platform::KeyringOutcome::State::Done || outcome.superseded) return;
    forget_unfinished_keyring_change(platform::keychain_secret_user(key));
    list_after_outcome(dir, key, change_no, false, platform::KeyringAction::Delete);
  };
  // The hold is kept to the end: taking the deleted key's name out is part of
  // the change, which no other instance may cross.
  auto removed = co_await platform::keyring_change_async(rt, std::move(change), hold, std::move(accepted));
  if (removed.pending) co_return pending_reply(kDeletePendingText);
  if (!removed.ok()) {
    lib::log::warn(kSecretsLog, "secrets delete error for key {}: {}", *k, removed.error);
    co_return json::object{{"success", false},
                           {"error", platform::keyring_refusal_text(removed.error, platform::KeyringAction::Delete)}};
  }
  auto after = [dir = *dir, key = *k, user, change_no] {
    bool unlisted = false;
    if (auto err = set_listed(dir, key, false, unlisted)) {
      lib::log::warn(kSecretsLog, "failed to update secrets index: {}", *err);
      list_follower().follow(dir, key, change_no, platform::KeyringAction::Delete);
    }
    forget_unfinished_keyring_change(user);
    return true;
  };
  (void)co_await on_list_turn(rt, std::move(after));
  co_return json::object{{"success", *removed.value}};
}

lib::Result<json::value> secrets_list(const AppDataDir& dir) {
  json::array a;
  if (!dir) return json::value(std::move(a));
  // Read without a lock: the index is only ever replaced whole. A damaged one
  // is rebuilt under the locks a save takes.
  auto index = secrets_index_read(*dir);
  if (index.corrupt) {
    ListLock list(*dir);
    if (list.error()) return lib::Error{"Error: " + *list.error()};
    std::lock_guard lock(secrets_index_lock());
    if (auto err = read_for_change(*dir, index, nullptr)) return lib::Error{"Error: " + *err};
  }
  if (index.unreadable) return lib::Error{"Error: " + *index.unreadable};
  for (const auto& k : index.keys) a.emplace_back(k);
  if (auto notice = rebuilt_notice(*dir)) return json::value(json::object{{"keys", std::move(a)}, {"notice", *notice}});
  return json::value(std::move(a));
}

namespace {

// The saves and deletes of this run whose reply said the keyring had not
// answered, by key, and what became of them.
json::array pending_writes() {
  json::array a;
  for (const auto& w : platform::keyring_pending_changes(platform::kKeychainSecretPrefix)) {
    json::object o{{"key", w.user.substr(platform::kKeychainSecretPrefix.size())},
                   {"action", w.action == platform::KeyringAction::Save ? "save" : "delete"},
                   {"state", w.state}};
    // A change not made again says why, when something kept it from a try.
    if (w.state == "refused" || (w.state == "unknown" && !w.error.empty())) {
      o["error"] = platform::keyring_refusal_text(w.error, w.action);
    }
    a.emplace_back(std::move(o));
  }
  return a;
}

}  // namespace

void secrets_list_follow_keyring(const fs::path& dir, const std::string& key, platform::KeyringAction action,
                                 const std::string& label, std::int64_t at_ms) {
  auto k = secret_key_check(key);
  if (!k) return;
  list_follower().follow(dir, *k, generation(*k), action, label, at_ms);
}

std::vector<platform::KeyringWaiting> secrets_list_changes_waiting(const fs::path& dir) {
  return list_follower().waiting(dir);
}

json::value secrets_status() {
  auto status = platform::keychain_check_status();
  if (status.state == platform::KeychainState::Unreachable) {
    lib::log::debug(kSecretsLog, "no credential store can be reached: {}", status.error);
  }
  // An earlier run's unanswered changes are checked once the keyring can be
  // read without the user (never a prompt), by a look of their own: the
  // status waits a moment for it and answers with what is known by then,
  // however many there are and whatever the keyring does meanwhile.
  if (platform::keychain_usable(status)) {
    check_unfinished_keyring_changes_soon();
    wait_for_unfinished_check(kStatusCheckWait);
  }
  // A locked keyring (or none yet) can keep a key: the save shows its prompt.
  bool available = status.state != platform::KeychainState::Unreachable;
  json::object reply{{"success", true},
                     {"available", available},
                     {"credentialStore", platform::keychain_status_json(status)},
                     {"writes", pending_writes()},
                     {"unfinished", unfinished_keyring_json(unfinished_keyring_changes())}};
  // Changes an earlier run left unanswered beyond what its record could list.
  if (auto more = unfinished_keyring_more(); more > 0) reply["unfinishedMore"] = more;
  return reply;
}

}  // namespace quorvelle::localdata
