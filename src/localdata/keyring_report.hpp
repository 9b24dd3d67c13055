// Keyring changes a run of the program left unanswered when it ended (the
// keyring stalled or showed its prompt past the close's wait): kept in
// <app data>/keyring-unfinished.json, by what the user calls them and, for a
// save, a salted digest of the value asked (never a value), so that a later
// start can tell whether the keyring holds what was asked. Program instances
// on one data folder add to the file under an flock on
// keyring-unfinished.json.lock beside it, waited for a few seconds at most;
// an instance that cannot have the lock at its end writes a file of its own,
// keyring-unfinished-<uuid>.json, which the next start takes into the list.
//
// The file is bounded (kKeyringUnfinishedMaxBytes, for writing and reading
// alike): when the changes do not all fit, it keeps those that do (the other
// entries' before API keys', the latest first) and its last line says how
// many more were left unanswered ("more"), so none is dropped unsaid. Every
// line may carry "more"; a reader adds them up, to kKeyringUnfinishedMaxMore
// at most. With no line left to carry it, the file is {"changes": [],
// "more": N}. Written 0600, whatever mode an earlier file had.
//
// A line with "list": true is no keyring change: the key list's line of that
// API key was still to follow the keyring when the run ended (the list's lock
// was held elsewhere). The next start makes the list follow the keyring and
// drops the line then; it is not reported.
//
// The list lasts until the keyring is seen holding what was asked, the user
// changes that entry again, or the user dismisses it: a start that nobody
// looked at leaves it in place.
#pragma once

#include "lib/json.hpp"
#include "platform/keyring_changes.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvelle::localdata {

inline constexpr std::string_view kKeyringUnfinishedFile = "keyring-unfinished.json";
inline constexpr std::string_view kKeyringUnfinishedLockFile = "keyring-unfinished.json.lock";
// The files of instances that could not have the lock: this, a UUID, ".json".
inline constexpr std::string_view kKeyringUnfinishedOwnPrefix = "keyring-unfinished-";

// The largest such file written or read whole.
inline constexpr std::size_t kKeyringUnfinishedMaxBytes = 256 * 1024;
// An earlier version wrote the file with no bound. A file larger than
// kKeyringUnfinishedMaxBytes is read in pieces, never whole: its changes that
// fit are listed and those past them counted in "more", looking through this
// much of it at most (past that, some may be left uncounted: the log says so).
inline constexpr std::size_t kKeyringUnfinishedMaxScanBytes = 16 * 1024 * 1024;

// What a start reads of these files, all of them together: the record and
// the instances' own files (each at most kKeyringUnfinishedMaxScanBytes, so
// the record and one own file always fit). A file met twice (another name of
// the same file: a hard link) is read and counted once. Own files past these
// bounds are left as they are, for a later start to take in.
inline constexpr std::size_t kKeyringUnfinishedStartBytes = 2 * kKeyringUnfinishedMaxScanBytes;
inline constexpr std::size_t kKeyringUnfinishedStartFiles = 8192;

// The largest number of changes a count says ("more"; what the page shows
// exactly). A line saying a larger one, a negative one or no whole number is
// no line any run wrote: its file is damaged. Counts added up stop at it.
inline constexpr std::int64_t kKeyringUnfinishedMaxMore = (std::int64_t{1} << 53) - 1;

struct UnfinishedChange {
  std::string user;        // the entry
  std::string label;       // what the user calls it
  std::string action;      // "save" or "delete"
  std::int64_t at_ms = 0;  // when the change was asked for (ms since the epoch)
  std::string digest;      // a save: keyring_value_digest of the value asked; "" when not known
  // This run looked at the keyring and it does not hold what was asked;
  // false while it could not look (locked, not answering, no store).
  bool checked = false;
  // Not a keyring change: the key list's line of this API key is to follow
  // the keyring (`action` is the change of the key it followed).
  bool list = false;
};

// Adds `waiting` to the file (a change of an entry replaces an earlier one of
// the same entry). When the file's lock cannot be had, the changes go to a
// file of this instance's own; with `own_file` they go there at once, without
// waiting for the lock (the program ends now). The error text when neither
// can be written; nothing when `waiting` and `lists` are empty. `lists`: the
// key list's changes still to follow the keyring (API keys' entries),
// recorded as lines of their own.
std::optional<std::string> record_unfinished_keyring_changes(const std::filesystem::path& dir,
                                                             const std::vector<platform::KeyringWaiting>& waiting,
                                                             const std::vector<platform::KeyringWaiting>& lists = {},
                                                             bool own_file = false);

// At start: reads the file (taking the files of other instances into it)
// into this run's report, leaving it in place, then checks the keyring
// (check_unfinished_keyring_changes). A file that cannot be read as such a
// list is kept aside (".corrupt-<time>").
void adopt_unfinished_keyring_changes(const std::filesystem::path& dir);

// Looks at the keyring for the changes not checked yet, never with a prompt:
// a change the keyring holds as asked (the value of a save, no entry after a
// delete) leaves the report and the file; one it does not is `checked`. A
// keyring that cannot be read without the user now (locked, not answering, no
// store) leaves them unchecked, for a later look. One look at a time; blocks
// for as long as the keyring's reads take.
void check_unfinished_keyring_changes();

// The same on a thread of its own, when some are unchecked and the keyring
// can be read now; at most one such look runs at a time. The report follows
// each line as soon as it is looked at. A read the keyring leaves unanswered
// ends the look: the lines left are looked at again later.
void check_unfinished_keyring_changes_soon();

// Waits at most `limit` for such a look under way to end.
void wait_for_unfinished_check(std::chrono::milliseconds limit);

// This run's report: what an earlier run left unanswered and the keyring does
// not hold (or could not be checked yet), less the entries changed since.
// The key list's lines are not in it.
std::vector<UnfinishedChange> unfinished_keyring_changes();

// How many more changes earlier runs left unanswered than their record could
// hold: not listed, not checked, reported as a number until dismissed.
std::int64_t unfinished_keyring_more();

// The user changed the entry again: it leaves the report and the file.
void forget_unfinished_keyring_change(const std::string& user);

// The key list's line of `user` (an API key's entry) follows the keyring now:
// the record's list line of it in `dir` goes.
void forget_unfinished_list_change(const std::filesystem::path& dir, const std::string& user);

// The user dismissed these entries' lines (all of them, and the number of
// those not listed, when `users` is empty; that number too with `more`):
// they leave the report and the file.
void dismiss_unfinished_keyring_changes(const std::vector<std::string>& users, bool more = false);

// One line of the report as the user was shown it: the entry and when its
// change was asked for.
struct UnfinishedLine {
  std::string user;
  std::int64_t at_ms = 0;
};

// The user dismissed exactly these lines: a later change of the same entry
// (one another instance recorded since) stays in the file for a later start.
void dismiss_unfinished_keyring_lines(const std::vector<UnfinishedLine>& lines, bool more = false);

// [{"entry", "label", "action", "at", "checked", "key"?}] for the page
// ("entry": the keyring entry; "key": an API key's name in the key list).
lib::json::array unfinished_keyring_json(const std::vector<UnfinishedChange>& changes);

// The change of `user` in the report as {"action", "at", "checked"}, or null.
lib::json::value unfinished_keyring_entry_json(std::string_view user);

}  // namespace quorvelle::localdata
