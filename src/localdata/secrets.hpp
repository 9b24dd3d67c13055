// The user's secrets: each value in the credential store under
// "secret:<key>", and the sorted list of key names (never values) in
// <app data>/secrets-index.json, which `secrets_list` answers from.
//
// Program instances on one data folder share the index: every change of it
// holds an flock on secrets-index.json.lock beside it, waited for a few
// seconds at most, so no instance drops a name another one listed; and a
// save or delete holds its key's keyring entry lock (keyring_changes.hpp)
// from before its index change until its outcome is settled, so the saves and
// deletes of one key never cross, whichever instance makes them. The index is read as a small file of ours: never
// through a link, never waiting on a FIFO, never past 1 MiB.
#pragma once

#include "lib/json.hpp"
#include "lib/result.hpp"
#include "localdata/storage.hpp"
#include "platform/keychain.hpp"
#include "platform/keyring_changes.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::localdata {

inline constexpr std::string_view kSecretsIndexFile = "secrets-index.json";
// The lock file beside the index: program instances sharing one data folder
// change the index, and store or remove a secret, only under its flock.
inline constexpr std::string_view kSecretsIndexLockFile = "secrets-index.json.lock";
inline constexpr std::size_t kMaxSecretUnits = 1280;
// An index larger than this is not read (nor written): 1 MiB holds
// thousands of names.
inline constexpr std::size_t kSecretsIndexMaxBytes = 1024 * 1024;

// Serialises every read-modify-write of the index in this process.
std::mutex& secrets_index_lock();

// The keys of the index file: empty when it is missing, unreadable, not JSON,
// not an array or holds a non-string; keys failing the key rule are dropped.
std::set<std::string> secrets_index_load(const std::filesystem::path& dir);

// The keys as above, and whether the file was read but is no index at all
// (empty, not JSON, not an array, a non-string): such a list is damaged. It
// is rebuilt from the names the keyring holds (the damaged file kept aside
// first), and never written over while the keyring cannot list them.
// An index that is there but cannot be read (`unreadable` says why, as a
// sentence for the user) gives no keys and must not be written over either:
// its names are unknown. That is a file the process may not read, one
// larger than kSecretsIndexMaxBytes, and anything that is not a plain file
// (a link is never followed, a FIFO never waited on).
struct SecretsIndex {
  std::set<std::string> keys;
  bool corrupt = false;
  std::string damage;  // corrupt: what is wrong with it, for the user ("it is empty")
  std::string text;    // corrupt: the file's bytes
  std::optional<std::string> unreadable;
};
SecretsIndex secrets_index_read(const std::filesystem::path& dir);

// The index file's text: an indented JSON array, "[]" when empty.
std::string secrets_index_text(const std::set<std::string>& keys);

// What a save or delete answers when the keyring has not answered it (yet):
// {"success": false, "pending": true, "message": one of these}. The change goes
// on, and takes effect if the keyring answers it; secrets_status's `writes`
// says what became of it.
inline constexpr std::string_view kSavePendingText = "The keyring has not answered; the key is saved if it answers.";
inline constexpr std::string_view kDeletePendingText =
    "The keyring has not answered; the key is removed if it answers.";

// The save or delete of `key` a command has taken, counted among the keyring
// changes waiting from now on (keyring_changes.hpp), to be handed to
// secrets_save or secrets_delete. Nothing is counted for arguments the
// command refuses at once.
platform::KeyringAccepted secrets_accept_save(const AppDataDir& dir, std::string_view key,
                                              const std::optional<json::value>& value);
platform::KeyringAccepted secrets_accept_delete(const AppDataDir& dir, std::string_view key);
// The command bodies. `value` is absent when not given or null. A save or
// delete asked for in the window waits while the keyring shows its password
// prompt (KeychainWait::Prompt). None of them holds a thread while it waits
// (for the keyring, for the key's earlier changes, for another instance's
// lock): the list's own file work runs on the runtime's blocking pool, a few
// file calls at a time. `accepted` is the change the command took.
lib::asio::awaitable<json::value> secrets_save(lib::Runtime& rt, AppDataDir dir, std::string key,
                                               std::optional<json::value> value, platform::KeyringAccepted accepted,
                                               platform::KeychainWait wait = platform::KeychainWait::Prompt);
// {"success", "value"}, and "missing": true when the keyring answered holding
// no value for the key.
lib::asio::awaitable<json::value> secrets_load(std::string key);
// {"success": whether a value was deleted}, with "error" when the keyring or
// the list refused it (the value and its name then stay).
lib::asio::awaitable<json::value> secrets_delete(lib::Runtime& rt, AppDataDir dir, std::string key,
                                                 platform::KeyringAccepted accepted,
                                                 platform::KeychainWait wait = platform::KeychainWait::Prompt);
// The keys, or the text saying why the index cannot be read (the command
// rejects with it, so the page never shows an unread list as empty). A
// damaged index is rebuilt from the names the keyring holds, asked without a
// prompt; one the keyring cannot give its names for now (it is locked) is
// kept as it is and refused with the reason. Once a list was rebuilt in this
// run the reply is {"keys": [...], "notice": what happened and where the
// damaged list was kept}, else the bare array.
lib::Result<json::value> secrets_list(const AppDataDir& dir);
// {"success": true, "available": whether a credential store can be reached
// (a locked keyring can: a save shows its prompt), "credentialStore":
// {"state", "text", "prompt"}, "writes": [{"key", "action": "save"|"delete",
// "state": "pending"|"done"|"refused"|"unknown", "error"?}], "unfinished":
// [{"label", "action", "at", "key"?}]}: the store's state
// after a look at it (a second at most, never a prompt), and the saves and
// deletes of this run whose reply said the keyring had not answered. A store
// that answers with another error still counts as available: a save then
// reports that error. `unfinished`: the changes an earlier run ended before
// the keyring answered (keyring_report.hpp), by what the user calls them,
// as far as they were checked by then: a keyring that can be read is looked
// at for those not checked yet on a thread of its own, which the status
// waits for kStatusCheckWait at most (a later status says the rest).
inline constexpr std::chrono::milliseconds kStatusCheckWait{1000};
json::value secrets_status();

// The key list's line of `key` follows the keyring (listed when it holds a
// value for the key, not when it holds none), now or, when the locks or the
// keyring do not let it yet, again and again until they do; the record's list
// line of the key goes once it follows. For a start that took in an earlier
// run's record: `action`, `label` and `at_ms` are those of the change of the
// key the list is to follow.
void secrets_list_follow_keyring(const std::filesystem::path& dir, const std::string& key,
                                 platform::KeyringAction action, const std::string& label, std::int64_t at_ms);

// The key list's changes of `dir` still to be made (their locks were held
// elsewhere, or the keyring could not say what it holds), for the close to
// record: by entry ("secret:<key>"), label, action and time.
std::vector<platform::KeyringWaiting> secrets_list_changes_waiting(const std::filesystem::path& dir);

}  // namespace quorvelle::localdata
