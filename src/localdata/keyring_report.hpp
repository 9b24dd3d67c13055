// Keyring changes a run of the program left unanswered when it ended (the
// keyring stalled or showed its prompt past the close's wait): kept in
// <app data>/keyring-unfinished.json, by what the user calls them (never a
// value), so that the next start can say which changes may not have been
// made. Program instances on one data folder add to the file under an flock
// on keyring-unfinished.json.lock beside it, waited for a few seconds at most.
#pragma once

#include "lib/json.hpp"
#include "platform/keyring_changes.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvelle::localdata {

inline constexpr std::string_view kKeyringUnfinishedFile = "keyring-unfinished.json";
inline constexpr std::string_view kKeyringUnfinishedLockFile = "keyring-unfinished.json.lock";

struct UnfinishedChange {
  std::string user;        // the entry
  std::string label;       // what the user calls it
  std::string action;      // "save" or "delete"
  std::int64_t at_ms = 0;  // when the change was asked for (ms since the epoch)
};

// Adds `waiting` to the file (a change of an entry replaces an earlier one of
// the same entry). The error text when it cannot be written; nothing when
// `waiting` is empty.
std::optional<std::string> record_unfinished_keyring_changes(const std::filesystem::path& dir,
                                                             const std::vector<platform::KeyringWaiting>& waiting);

// At start: takes the changes out of the file (the first instance to start
// after they were recorded reports them) into this run's report. A file that
// cannot be read as such a list is kept aside (".corrupt-<time>").
void adopt_unfinished_keyring_changes(const std::filesystem::path& dir);

// This run's report: what an earlier run left unanswered, less the entries
// changed since (forget_unfinished_keyring_change).
std::vector<UnfinishedChange> unfinished_keyring_changes();
void forget_unfinished_keyring_change(const std::string& user);

// [{"label", "action", "at", "key"?}] for the page ("key": an API key's name
// in the key list).
lib::json::array unfinished_keyring_json(const std::vector<UnfinishedChange>& changes);

}  // namespace quorvelle::localdata
