#include "localdata/secrets.hpp"

#include "lib/command.hpp"
#include "lib/log.hpp"
#include "localdata/keys.hpp"
#include "platform/keychain.hpp"
#include "security/atomic_write.hpp"

namespace quorvelle::localdata {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "quorvelle_lib::bridge::secrets";

// Creates the folder and replaces the index file; the error text on failure.
std::optional<std::string> write_index(const fs::path& dir, const std::set<std::string>& keys) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) ec = security::atomic_write(dir / kSecretsIndexFile, secrets_index_text(keys));
  if (ec) return io_error_text(ec);
  return std::nullopt;
}

}  // namespace

std::mutex& secrets_index_lock() {
  static std::mutex m;
  return m;
}

std::set<std::string> secrets_index_load(const fs::path& dir) {
  std::set<std::string> keys;
  std::error_code ec;
  auto text = read_whole_file(dir / kSecretsIndexFile, ec);
  if (!text) return keys;
  auto v = parse_document(*text);
  if (!v || !v->is_array()) return keys;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return {};
  }
  for (const auto& e : v->get_array()) {
    if (auto k = secret_key_check(e.get_string())) keys.insert(std::move(*k));
  }
  return keys;
}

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
    return lib::error_reply("Secret value is too long: the OS keychain stores at most " + std::to_string(kMaxSecretUnits) +
                         " characters");
  }
  // The credential first; the index only once the value is safely stored.
  auto stored = platform::keychain_set(platform::keychain_secret_user(*k), text);
  if (!stored.ok()) {
    lib::log::error(kTarget, "secrets save error for key {}: {}", *k, stored.error);
    return lib::error_reply(stored.error);
  }
  std::lock_guard lock(secrets_index_lock());
  auto keys = secrets_index_load(*dir);
  if (keys.insert(*k).second) {
    if (auto err = write_index(*dir, keys)) return lib::error_reply("Error: " + *err);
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
  auto removed = platform::keychain_delete(platform::keychain_secret_user(*k));
  bool deleted = removed.ok() && *removed.value;
  {
    // The index line goes even when no credential was there.
    std::lock_guard lock(secrets_index_lock());
    auto keys = secrets_index_load(*dir);
    if (keys.erase(*k) > 0) {
      if (auto err = write_index(*dir, keys)) lib::log::warn(kTarget, "failed to update secrets index: {}", *err);
    }
  }
  reply["success"] = deleted;
  return reply;
}

json::value secrets_list(const AppDataDir& dir) {
  json::array a;
  if (!dir) return a;
  for (const auto& k : secrets_index_load(*dir)) a.emplace_back(k);
  return a;
}

}  // namespace quorvelle::localdata
