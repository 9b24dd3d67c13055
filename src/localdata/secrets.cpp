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

json::value secrets_save(const AppDataDir& dir, std::string_view key, const std::optional<json::value>& value) {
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
  auto stored = platform::keychain_set(platform::keychain_secret_user(*k), text);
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
  // No entry and a store error look the same to the page; the text is dropped.
  if (!got.ok() || !got.value->has_value()) return success_with(false, "value", nullptr);
  return success_with(true, "value", json::string(**got.value));
}

json::value secrets_delete(const AppDataDir& dir, std::string_view key) {
  json::object reply;
  if (!dir) {
    reply["success"] = false;
    return reply;
  }
  auto k = secret_key_check(key);
  if (!k) return lib::error_reply("Invalid secret key");
  // The name leaves the list first, and comes back when the store refuses
  // or leaves the delete unanswered (a refused delete never takes effect): a
  // list that cannot be read or written refuses the delete before the
  // keyring is asked. A key the keyring does not hold leaves the list too.
  std::lock_guard key_guard(key_lock(*k));
  bool unlisted = false;
  if (auto err = set_listed(*dir, *k, false, unlisted)) {
    lib::log::warn(kSecretsLog, "failed to update secrets index: {}", *err);
    return lib::error_reply("Error: " + *err);
  }
  auto removed = platform::keychain_delete(platform::keychain_secret_user(*k));
  if (!removed.ok()) {
    lib::log::warn(kSecretsLog, "secrets delete error for key {}: {}", *k, removed.error);
    bool relisted = false;
    if (unlisted) {
      if (auto err = set_listed(*dir, *k, true, relisted)) {
        lib::log::error(kSecretsLog, "the name of the undeleted secret {} could not be put back in the list: {}", *k,
                        *err);
      }
    }
  }
  reply["success"] = removed.ok() && *removed.value;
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
  bool available =
      status.state != platform::KeychainState::Unreachable && status.state != platform::KeychainState::Waiting;
  return json::object{
      {"success", true}, {"available", available}, {"credentialStore", platform::keychain_status_json(status)}};
}

}  // namespace quorvelle::localdata
