// The user's secrets: each value in the credential store under
// "secret:<key>", and the sorted list of key names (never values) in
// <app data>/secrets-index.json, which `secrets_list` answers from.
#pragma once

#include "lib/json.hpp"
#include "localdata/storage.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvelle::localdata {

inline constexpr std::string_view kSecretsIndexFile = "secrets-index.json";
inline constexpr std::size_t kMaxSecretUnits = 1280;

// Serialises every read-modify-write of the index in this process.
std::mutex& secrets_index_lock();

// The keys of the index file: empty when it is missing, unreadable, not JSON,
// not an array or holds a non-string; keys failing the key rule are dropped.
std::set<std::string> secrets_index_load(const std::filesystem::path& dir);

// The keys as above, and whether the file was read but is no index at all
// (not JSON, not an array, a non-string): such a file is kept aside, never
// written over.
// A file that exists but cannot be read (`read_error` set) gives no keys and
// must not be written over either: its names are unknown.
struct SecretsIndex {
  std::set<std::string> keys;
  bool corrupt = false;
  std::error_code read_error;
};
SecretsIndex secrets_index_read(const std::filesystem::path& dir);

// The index file's text: an indented JSON array, "[]" when empty.
std::string secrets_index_text(const std::set<std::string>& keys);

// The command bodies (blocking). `value` is absent when not given or null.
json::value secrets_save(const AppDataDir& dir, std::string_view key, const std::optional<json::value>& value);
json::value secrets_load(std::string_view key);  // {"success", "value"}
json::value secrets_delete(const AppDataDir& dir, std::string_view key);
json::value secrets_list(const AppDataDir& dir);  // a bare array
// {"success": true, "available": whether a credential store can be reached
// now, "credentialStore": {"state", "text"}}, so the page can say before a
// save that nothing can be kept, or that the keyring waits for its password
// prompt. Answered from the store's last known state (asked again in the
// background); only the first ask waits for the store, within its wait limit.
// A store that answers with another error still counts as available: a save
// then reports that error.
json::value secrets_status();

}  // namespace quorvelle::localdata
