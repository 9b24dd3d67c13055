#include "localdata/secrets.hpp"

#include "lib/command.hpp"
#include "lib/log.hpp"
#include "localdata/keys.hpp"
#include "platform/keychain.hpp"
#include "security/atomic_write.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

namespace quorvelle::localdata {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSecretsLog = "quorvelle_lib::bridge::secrets";

std::string utc_stamp() {
  auto now = std::chrono::system_clock::now();
  return fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(now));
}

// Renames an index that could not be read as one to
// "secrets-index.json.corrupt-<UTC time>" (a free name) with a warning.
std::optional<std::string> keep_corrupt_index_aside(const fs::path& dir) {
  fs::path file = dir / kSecretsIndexFile;
  std::string base = std::string(kSecretsIndexFile) + ".corrupt-" + utc_stamp();
  fs::path aside = dir / base;
  std::error_code ec;
  for (int n = 1; fs::symlink_status(aside, ec).type() != fs::file_type::not_found && n < 1000; ++n) {
    aside = dir / (base + "-" + std::to_string(n));
  }
  fs::rename(file, aside, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
  if (ec) return io_error_text(ec);
  lib::log::warn(kSecretsLog, "secrets-index.json could not be read as a list of secret names; kept it as {}",
                 aside.string());
  return std::nullopt;
}

// The refusal for an index that exists but could not be read.
std::string unreadable_index_text(const fs::path& dir, const std::error_code& ec) {
  return "the list of secret names " + (dir / kSecretsIndexFile).string() + " could not be read (" + io_error_text(ec) +
         "); it was not changed";
}

// Creates the folder and replaces the index file, keeping a corrupt one
// aside first; the error text on failure. An index that could not be read
// is never written over.
std::optional<std::string> write_index(const fs::path& dir, const SecretsIndex& index) {
  if (index.read_error) return unreadable_index_text(dir, index.read_error);
  if (index.corrupt) {
    if (auto err = keep_corrupt_index_aside(dir)) return err;
  }
  const auto& keys = index.keys;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) ec = security::atomic_write_own_file(dir / kSecretsIndexFile, secrets_index_text(keys));
  if (ec) return io_error_text(ec);
  return std::nullopt;
}

// Saves and deletes of one key run one after the other: a save that takes
// its key's name back from the list must not take it from under another save
// of that key. Keys share these locks by their hash (keys sharing one just
// wait for each other). Taken before secrets_index_lock, never after it.
std::mutex& key_lock(const std::string& key) {
  static std::array<std::mutex, 16> locks;
  return locks[std::hash<std::string>{}(key) % locks.size()];
}

// Puts the key's name in the list (`listed`) or takes it out, under the index
// lock; `changed` says whether the list changed (and was written). The error
// text when the list cannot be read or written: then it is left as it was.
std::optional<std::string> set_listed(const fs::path& dir, const std::string& key, bool listed, bool& changed) {
  changed = false;
  std::lock_guard lock(secrets_index_lock());
  auto index = secrets_index_read(dir);
  if (index.read_error) return unreadable_index_text(dir, index.read_error);
  bool differs = listed ? index.keys.insert(key).second : index.keys.erase(key) > 0;
  if (!differs) return std::nullopt;
  if (auto err = write_index(dir, index)) return err;
  changed = true;
  return std::nullopt;
}

// Whether the key's name is in the list (`listed`), under the index lock; a
// listed name is written back unchanged, so a list that cannot be written
// refuses a delete before the keyring is asked. The error text when the list
// cannot be read or written.
std::optional<std::string> check_listed(const fs::path& dir, const std::string& key, bool& listed) {
  std::lock_guard lock(secrets_index_lock());
  auto index = secrets_index_read(dir);
  if (index.read_error) return unreadable_index_text(dir, index.read_error);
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
    lib::log::warn(kSecretsLog, "the keyring never answered the {} of key {}; it is made again once the keyring answers",
                   what, key);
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
      if (auto err = set_listed(dir, key, action == LateWrite::Save, changed)) {
        lib::log::error(kSecretsLog, "the list of secret names could not follow the late {} of key {}: {}", what, key,
                        *err);
      }
    }
  }
  late_writes().settled(key, seq, std::move(state), late.ok || late.unknown ? std::string()
                                                                            : platform::keychain_user_text(late.error));
}

}  // namespace

std::mutex& secrets_index_lock() {
  static std::mutex m;
  return m;
}

SecretsIndex secrets_index_read(const fs::path& dir) {
  SecretsIndex index;
  std::error_code ec;
  auto text = read_whole_file(dir / kSecretsIndexFile, ec);
  if (!text) {
    if (ec != std::errc::no_such_file_or_directory) index.read_error = ec;
    return index;
  }
  auto v = parse_document(*text);
  bool strings =
      v && v->is_array() &&
      std::all_of(v->get_array().begin(), v->get_array().end(), [](const json::value& e) { return e.is_string(); });
  if (!strings) {
    index.corrupt = true;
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
  // deletes of one key from crossing.
  std::lock_guard key_guard(key_lock(*k));
  bool added = false;
  if (auto err = set_listed(*dir, *k, true, added)) {
    lib::log::error(kSecretsLog, "secrets save error for key {}: {}", *k, *err);
    return lib::error_reply("Error: " + *err);
  }
  const std::uint64_t seq = late_writes().begin(*k);
  platform::KeychainCall call;
  call.wait = wait;
  // A save the keyring answers after its reply said it had not: kept if it
  // was made, its name taken back if it was refused.
  call.on_late_answer = [dir = *dir, key = *k, seq, added, text = std::string(text)](
                            const platform::KeychainLateAnswer& late) {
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
  std::lock_guard key_guard(key_lock(*k));
  bool listed = false;
  if (auto err = check_listed(*dir, *k, listed)) {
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

json::value secrets_list(const AppDataDir& dir) {
  json::array a;
  if (!dir) return a;
  for (const auto& k : secrets_index_load(*dir)) a.emplace_back(k);
  return a;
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
