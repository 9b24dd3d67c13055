#include "localdata/secrets.hpp"

#include "lib/command.hpp"
#include "lib/log.hpp"
#include "localdata/keys.hpp"
#include "platform/keychain.hpp"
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

// How long a save or delete waits for another process to let go of the
// list's lock before it is refused.
constexpr auto kListLockWait = std::chrono::seconds(3);

// Why the list's lock cannot be had, as the refusal says it: `why` follows
// the lock file's name ("is a FIFO", "is held by another process").
std::string list_lock_text(const fs::path& dir, security::FileLock::Failure failure, const std::string& why) {
  std::string head = "the lock of the list of secret names, " + (dir / kSecretsIndexLockFile).string() + ", " + why;
  switch (failure) {
    case security::FileLock::Failure::Held:
      return head + " (another Quorvelle on this data folder saving or removing a key); nothing was changed: try " +
             "again once it is done";
    case security::FileLock::Failure::CannotOpen:
      return head + "; nothing is saved or removed until it can be";
    default:
      return head + "; nothing is saved or removed until it is moved away";
  }
}

// The flock on one data folder's list lock file, shared by the threads of
// this process: the first thread that needs it takes it (waiting a few
// seconds at most for other processes), the others join while it is held,
// and the last one to leave lets it go. Threads of this process keep apart
// by the key locks and secrets_index_lock; the flock keeps other processes
// out, for the whole of a save or delete: the index change and the keyring
// call.
struct ListLockShare {
  std::mutex mutex;
  std::condition_variable changed;
  int holders = 0;
  bool taking = false;  // a thread is waiting for the flock
  security::FileLock lock;
};

ListLockShare& list_lock_share(const fs::path& dir) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<ListLockShare>> shares;
  std::lock_guard lock(mutex);
  auto& share = shares[dir.string()];
  if (!share) share = std::make_unique<ListLockShare>();
  return *share;
}

// This thread's part in the list's lock, for the scope; error() says why it
// could not be had (then nothing may be changed).
class ListLock {
 public:
  explicit ListLock(const fs::path& dir) {
    auto& share = list_lock_share(dir);
    const auto deadline = std::chrono::steady_clock::now() + kListLockWait;
    std::unique_lock lock(share.mutex);
    share.changed.wait_until(lock, deadline, [&share] { return !share.taking; });
    if (share.holders > 0) {
      ++share.holders;
      share_ = &share;
      return;
    }
    if (share.taking) {  // another thread still waits for it, past this one's time
      error_ = list_lock_text(dir, security::FileLock::Failure::Held, "is held by another process");
      return;
    }
    share.taking = true;
    lock.unlock();
    security::FileLock taken = take(dir, deadline);
    lock.lock();
    share.taking = false;
    share.changed.notify_all();
    if (taken.held()) {
      share.lock = std::move(taken);
      share.holders = 1;
      share_ = &share;
    }
  }
  ~ListLock() {
    if (share_ == nullptr) return;
    std::lock_guard lock(share_->mutex);
    if (--share_->holders == 0) share_->lock = security::FileLock();
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

  const std::optional<std::string>& error() const { return error_; }

 private:
  // Takes the flock by the deadline, or sets error_.
  security::FileLock take(const fs::path& dir, std::chrono::steady_clock::time_point deadline) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    Folder folder(dir);
    if (folder.fd < 0) {
      error_ = list_lock_text(dir, security::FileLock::Failure::CannotOpen,
                              "cannot be opened (" + std::error_code(errno, std::generic_category()).message() + ")");
      return {};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto taken = security::FileLock::take(folder.fd, std::string(kSecretsIndexLockFile),
                                          std::max(left, std::chrono::milliseconds(0)));
    if (!taken.held()) error_ = list_lock_text(dir, taken.failure(), taken.why());
    return taken;
  }

  ListLockShare* share_ = nullptr;
  std::optional<std::string> error_;
};

// Saves and deletes of one key run one after the other: a save that takes
// its key's name back from the list must not take it from under another save
// of that key. Keys share these locks by their hash (keys sharing one just
// wait for each other). Taken before the list's lock and secrets_index_lock,
// never after them.
std::mutex& key_lock(const std::string& key) {
  static std::array<std::mutex, 16> locks;
  return locks[std::hash<std::string>{}(key) % locks.size()];
}

// A save or delete of `key` holds this from before its index change until
// after its keyring call: the key's lock in this process, and the list's
// lock, which keeps the saves and deletes of other processes on this data
// folder out meanwhile. error() says why the list's lock could not be had;
// then nothing may be changed.
class KeyLock {
 public:
  KeyLock(const fs::path& dir, const std::string& key) : key_(key_lock(key)), list_(dir) {}
  const std::optional<std::string>& error() const { return list_.error(); }

 private:
  std::lock_guard<std::mutex> key_;
  ListLock list_;
};

// Puts the key's name in the list (`listed`) or takes it out, under the
// list's lock (joined when the caller holds the key's KeyLock, taken when
// not) and the index lock; `changed` says whether the list changed (and was
// written). A damaged list is rebuilt from the keyring's names first. The
// error text when the list cannot be locked, read, rebuilt or written: then
// it is left as it was (`damaged`, when given, says it is damaged and the
// keyring cannot list its names now).
std::optional<std::string> set_listed(const fs::path& dir, const std::string& key, bool listed, bool& changed,
                                      bool* damaged = nullptr) {
  changed = false;
  ListLock list(dir);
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

json::value pending_reply(std::string_view message) {
  return json::object{{"success", false}, {"pending", true}, {"message", message}};
}

// The saves and deletes of this run whose reply said the keyring had not
// answered, by key, and what became of them: the page follows them through
// secrets_status. Each write of a key gets a number; a late answer changes
// the list only while no later write of that key has begun.
struct LateWrite {
  enum Action { Save, Delete };
  Action action = Save;
  std::string state;  // "pending", "done", "refused" or "unknown"
  std::string error;  // refused: what to tell the user
  std::uint64_t seq = 0;
};

class LateWrites {
 public:
  std::uint64_t begin(const std::string& key) {
    std::lock_guard lock(mutex_);
    std::uint64_t seq = ++next_;
    latest_[key] = seq;
    return seq;
  }
  void pending(const std::string& key, std::uint64_t seq, LateWrite::Action action) {
    std::lock_guard lock(mutex_);
    writes_[key] = LateWrite{action, "pending", {}, seq};
  }
  bool latest(const std::string& key, std::uint64_t seq) {
    std::lock_guard lock(mutex_);
    return latest_[key] == seq;
  }
  void settled(const std::string& key, std::uint64_t seq, std::string state, std::string error) {
    std::lock_guard lock(mutex_);
    auto it = writes_.find(key);
    if (it == writes_.end() || it->second.seq != seq) return;
    it->second.state = std::move(state);
    it->second.error = std::move(error);
  }
  json::array json() {
    std::lock_guard lock(mutex_);
    json::array a;
    for (const auto& [key, w] : writes_) {
      json::object o{{"key", key}, {"action", w.action == LateWrite::Save ? "save" : "delete"}, {"state", w.state}};
      if (!w.error.empty()) o["error"] = w.error;
      a.emplace_back(std::move(o));
    }
    return a;
  }

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::map<std::string, std::uint64_t> latest_;
  std::map<std::string, LateWrite> writes_;
};

LateWrites& late_writes() {
  static auto* w = new LateWrites();
  return *w;
}

// A save or delete the keyring never answered (the session bus gave up
// waiting for it) may or may not have been made. Once the keyring can keep
// values again (it answers, unlocked), the change is made again, without a
// prompt, so that what the user asked for holds either way; a later save or
// delete of the key (it settles the key itself) or the keyring refusing ends
// it. Blocking, on the late answer's own thread; a while at most.
platform::KeychainLateAnswer make_it_so(const std::string& key, std::uint64_t seq, LateWrite::Action action,
                                        const std::string& text) {
  platform::KeychainLateAnswer out;
  out.unknown = true;
  const std::string user = platform::keychain_secret_user(key);
  const platform::KeychainCall quietly{platform::KeychainWait::Short, /*no_prompt=*/true, {}};
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (std::chrono::steady_clock::now() < end && late_writes().latest(key, seq)) {
    if (platform::keychain_usable(platform::keychain_check_status())) {
      auto r = action == LateWrite::Save ? platform::keychain_set(user, text, quietly)
                                         : platform::keychain_delete(user, quietly);
      if (r.ok()) {
        out.unknown = false;
        out.ok = true;
        return out;
      }
      if (!r.pending && !platform::keychain_unreachable(r.error)) {
        out.unknown = false;
        out.error = r.error;
        return out;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  return out;
}

// The keyring answered a save or delete after its reply said it had not. A
// refused save takes back the name it listed, a delete made takes its name
// out, unless a later write of the key has begun (it settles the list
// itself). A call the keyring never answered (the bus gave up) is made again
// once the keyring can keep values; until then its name stays.
void settle_late_write(const fs::path& dir, const std::string& key, std::uint64_t seq, LateWrite::Action action,
                       bool added, platform::KeychainLateAnswer late, const std::string& text) {
  const char* what = action == LateWrite::Save ? "save" : "delete";
  if (late.unknown) {
    lib::log::warn(kSecretsLog,
                   "the keyring never answered the {} of key {}; it is made again once the keyring answers", what, key);
    late = make_it_so(key, seq, action, text);
  }
  std::string state = late.unknown ? "unknown" : late.ok ? "done" : "refused";
  if (late.unknown) {
    lib::log::warn(kSecretsLog, "what the keyring did with the {} of key {} is not known", what, key);
  } else if (late.ok) {
    lib::log::info(kSecretsLog, "the keyring answered the {} of key {} late: it was made", what, key);
  } else {
    lib::log::warn(kSecretsLog, "the keyring answered the {} of key {} late: refused: {}", what, key, late.error);
  }
  {
    std::lock_guard key_guard(key_lock(key));
    bool change = !late.unknown && late_writes().latest(key, seq) &&
                  ((action == LateWrite::Save && !late.ok && added) || (action == LateWrite::Delete && late.ok));
    if (change) {
      bool changed = false;
      if (auto err = set_listed(dir, key, false, changed)) {
        lib::log::error(kSecretsLog, "the list of secret names could not follow the late {} of key {}: {}", what, key,
                        *err);
      }
    }
  }
  late_writes().settled(key, seq, std::move(state),
                        late.ok || late.unknown ? std::string() : platform::keychain_user_text(late.error));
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

json::value secrets_save(const AppDataDir& dir, std::string_view key, const std::optional<json::value>& value,
                         platform::KeychainWait wait) {
  if (!dir) return lib::error_reply("App data directory unavailable");
  auto k = secret_key_check(key);
  if (!k) return lib::error_reply("Invalid secret key");
  if (!value || !value->is_string() || value->get_string().empty()) return lib::error_reply("Invalid secret value");
  std::string_view text = value->get_string();
  if (lib::utf16_length(text) > kMaxSecretUnits) {
    return lib::error_reply("Secret value is too long: the OS keychain stores at most " +
                            std::to_string(kMaxSecretUnits) + " characters");
  }
  // The name is listed before the value is stored, and taken back when the
  // store refuses: the list never lacks a name the keyring holds, and a list
  // that cannot be read or written refuses the save before anything is
  // stored (the earlier value stays). The key's lock keeps the saves and
  // deletes of one key from crossing, in this process and any other on this
  // data folder.
  KeyLock key_guard(*dir, *k);
  if (auto err = key_guard.error()) {
    lib::log::error(kSecretsLog, "secrets save error for key {}: {}", *k, *err);
    return lib::error_reply("Error: " + *err);
  }
  bool added = false;
  // A damaged list the keyring cannot give its names for now (it is locked)
  // stays as it is: the value is stored (the keyring's prompt unlocks it),
  // then the list is rebuilt from the keyring's names, this key's among them.
  bool damaged = false;
  if (auto err = set_listed(*dir, *k, true, added, &damaged)) {
    if (!damaged) {
      lib::log::error(kSecretsLog, "secrets save error for key {}: {}", *k, *err);
      return lib::error_reply("Error: " + *err);
    }
  }
  const std::uint64_t seq = late_writes().begin(*k);
  platform::KeychainCall call;
  call.wait = wait;
  // A save the keyring answers after its reply said it had not: kept if it
  // was made, its name taken back if it was refused.
  call.on_late_answer = [dir = *dir, key = *k, seq, added,
                         text = std::string(text)](const platform::KeychainLateAnswer& late) {
    settle_late_write(dir, key, seq, LateWrite::Save, added, late, text);
  };
  auto stored = platform::keychain_set(platform::keychain_secret_user(*k), text, call);
  if (stored.pending) {
    late_writes().pending(*k, seq, LateWrite::Save);
    lib::log::warn(kSecretsLog, "the keyring has not answered the save of key {}; it is kept if it answers", *k);
    return pending_reply(kSavePendingText);
  }
  if (!stored.ok()) {
    lib::log::error(kSecretsLog, "secrets save error for key {}: {}", *k, stored.error);
    bool removed = false;
    if (added) {
      if (auto err = set_listed(*dir, *k, false, removed)) {
        lib::log::error(kSecretsLog, "the name of the unsaved secret {} could not be taken back from the list: {}", *k,
                        *err);
      }
    }
    return lib::error_reply(platform::keychain_user_text(stored.error));
  }
  if (damaged) {
    bool listed = false;
    if (auto err = set_listed(*dir, *k, true, listed)) {
      lib::log::warn(kSecretsLog, "the list of secret names stays damaged after the save of key {}: {}", *k, *err);
    }
  }
  return lib::ok_reply();
}

json::value secrets_load(std::string_view key) {
  auto k = secret_key_check(key);
  if (!k) return success_with(false, "value", nullptr);
  auto got = platform::keychain_get(platform::keychain_secret_user(*k));
  // No entry and a store error look the same to the page (`value` null); the
  // text is dropped. A keyring that answered holding no value says so
  // (`missing`): a listed key whose save never reached it.
  if (got.ok() && !got.value->has_value()) {
    json::object reply{{"success", false}, {"value", nullptr}, {"missing", true}};
    return reply;
  }
  if (!got.ok()) return success_with(false, "value", nullptr);
  return success_with(true, "value", json::string(**got.value));
}

json::value secrets_delete(const AppDataDir& dir, std::string_view key, platform::KeychainWait wait) {
  json::object reply;
  if (!dir) {
    reply["success"] = false;
    return reply;
  }
  auto k = secret_key_check(key);
  if (!k) return lib::error_reply("Invalid secret key");
  // The value goes first, then its name: the list never lacks a name the
  // keyring holds. A list that cannot be read refuses the delete before the
  // keyring is asked; one that cannot be written afterwards keeps a name
  // whose value is gone, which the page shows as such.
  KeyLock key_guard(*dir, *k);
  if (auto err = key_guard.error()) {
    lib::log::warn(kSecretsLog, "failed to update secrets index: {}", *err);
    return lib::error_reply("Error: " + *err);
  }
  bool listed = false;
  // A damaged list the keyring cannot give its names for now stays as it is;
  // it is rebuilt once the delete (its prompt) unlocked the keyring.
  bool damaged = false;
  if (auto err = check_listed(*dir, *k, listed, &damaged); err && !damaged) {
    lib::log::warn(kSecretsLog, "failed to update secrets index: {}", *err);
    return lib::error_reply("Error: " + *err);
  }
  const std::uint64_t seq = late_writes().begin(*k);
  platform::KeychainCall call;
  call.wait = wait;
  call.on_late_answer = [dir = *dir, key = *k, seq](const platform::KeychainLateAnswer& late) {
    settle_late_write(dir, key, seq, LateWrite::Delete, false, late, {});
  };
  auto removed = platform::keychain_delete(platform::keychain_secret_user(*k), call);
  if (removed.pending) {
    late_writes().pending(*k, seq, LateWrite::Delete);
    lib::log::warn(kSecretsLog, "the keyring has not answered the delete of key {}; it is removed if it answers", *k);
    return pending_reply(kDeletePendingText);
  }
  if (!removed.ok()) {
    lib::log::warn(kSecretsLog, "secrets delete error for key {}: {}", *k, removed.error);
    reply["success"] = false;
    reply["error"] = platform::keychain_user_text(removed.error);
    return reply;
  }
  bool unlisted = false;
  if (auto err = set_listed(*dir, *k, false, unlisted)) {
    lib::log::warn(kSecretsLog, "failed to update secrets index: {}", *err);
  }
  reply["success"] = *removed.value;
  return reply;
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

json::value secrets_status() {
  auto status = platform::keychain_check_status();
  if (status.state == platform::KeychainState::Unreachable) {
    lib::log::debug(kSecretsLog, "no credential store can be reached: {}", status.error);
  }
  // A locked keyring (or none yet) can keep a key: the save shows its prompt.
  bool available = status.state != platform::KeychainState::Unreachable;
  return json::object{{"success", true},
                      {"available", available},
                      {"credentialStore", platform::keychain_status_json(status)},
                      {"writes", late_writes().json()}};
}

}  // namespace quorvelle::localdata
