// Every change the program makes to the credential store (a value stored or
// deleted) goes through here, whoever asks for it: API keys, the MCP token,
// the Remote MCP connection, the judgement service key, sign-in. One rule for
// all of them:
//
// - The caller waits as its KeychainWait says (a change the user asked for in
//   the window waits while the keyring shows its password prompt). A change
//   whose wait ended is `pending` ("not answered yet"): it goes on, is never
//   undone, and its outcome (done, refused, or never answered) is handed to
//   the caller's `on_settled`, one outcome after the other in the order the
//   store answered them.
// - A change the store never answered (the session bus gave up on it) is made
//   again, without a prompt, once the keyring can keep values, unless a later
//   change of the same entry has begun meanwhile; its outcome comes after that.
// - A reply that says a change was refused means that it was not made.
// - An entry has a lock shared by program instances on one data folder
//   (<app data>/keyring-locks): a change holds it from before its call until
//   its outcome is settled, the redo included, so no instance changes an entry
//   while another's change of it is still open; the later one waits a few
//   seconds at most and is then refused with kKeyringEntryBusyText. Changes
//   of one entry within this process share the lock and run in order.
// - A redo that waits for a keyring that answers but is locked lets the lock
//   go meanwhile: another instance's change of the entry is made (it shows
//   the keyring's prompt), and a redo that finds a newer change of its entry
//   begun, by any instance, gives way to it (its outcome is `superseded`).
// - What is still waiting is known (the close question asks it), and what
//   became of each pending change is kept for the pages' statuses.
#pragma once

#include "platform/keychain.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvelle::platform {

// The refusal of a change while another program instance's change of the
// same entry is still open (its keyring has not answered it).
inline constexpr std::string_view kKeyringEntryBusyText =
    "Another Quorvelle on this data folder is still waiting for the keyring to answer its change of this entry; "
    "nothing was changed. Try again once the keyring has answered it.";

// How long a change waits for another instance's change of its entry.
inline constexpr std::chrono::milliseconds kKeyringEntryLockWait{3000};

// How long a change the store never answered is tried again for.
inline constexpr std::chrono::minutes kKeyringRedoLimit{10};

enum class KeyringAction { Save, Delete };

// The final outcome of a change whose reply was pending.
struct KeyringOutcome {
  enum class State {
    Done,     // the change was made (`existed`: a delete found a value)
    Refused,  // it was not made (`error`, a text of keychain.hpp's form)
    Unknown,  // the store never answered it and it could not be made again
              // (`error`, when given: why it was not tried again)
  };
  State state = State::Unknown;
  bool existed = false;
  std::string error;
  // A later change of the entry began before this one settled (in this
  // process, or in another instance while this one waited to be made again):
  // that one decides what the entry holds.
  bool superseded = false;
};

// A hold on an entry's lock (see above), given to keyring_change.
struct KeyringHold {
  std::shared_ptr<void> lock;  // null when the lock could not be had
  std::string error;           // then: why, as a sentence for the user
  bool busy = false;           // and whether another instance held it
  explicit operator bool() const { return lock != nullptr; }
};

// Takes the lock of `user`'s entry: joined at once when this process holds
// it, else waited for at most kKeyringEntryLockWait.
KeyringHold keyring_hold(std::string_view user);

// The same for a coroutine: each try is a few file calls on the runtime's
// blocking pool, and the wait for another instance between them holds no
// thread.
lib::asio::awaitable<KeyringHold> keyring_hold_async(lib::Runtime& rt, std::string user);

// The lock file of `user`'s entry (none without a data folder).
std::optional<std::filesystem::path> keyring_lock_file(std::string_view user);

// A change mark is written through a new file of its own renamed over it; a
// run that ended between the two left that file behind. At start, those in
// the locks' folder older than `age` (another instance may be writing one
// now) are removed: plain files only, no link followed, nor a linked folder.
inline constexpr auto kKeyringMarkTempAge = std::chrono::minutes(10);
void keyring_remove_left_mark_temps(std::chrono::seconds age = kKeyringMarkTempAge);

struct KeyringChange {
  std::string user;                 // the entry
  std::optional<std::string> text;  // stored when given, the entry deleted when not
  // What the user calls it, for the close question and the report after the
  // next start: "API key “Key C”", "the MCP token", ...
  std::string label;
  KeychainWait wait = KeychainWait::Short;
  bool no_prompt = false;
  // The outcome of a change whose reply was pending, on the store's delivery
  // thread (one outcome at a time, in order), while the entry's lock is still
  // held. Not called for a change answered in time.
  std::function<void(const KeyringOutcome&)> on_settled;
};

// Makes the change: the reply of keychain_set / keychain_delete (`value`:
// true for a save, whether a value was deleted for a delete; `pending` when
// the store has not answered yet). Without `hold`, the entry's lock is taken
// first; when it cannot be had the change is refused with its error. So is
// a change whose mark beside the lock finds something other than a plain
// file in its place, or in the folder's. A change of the entry of an
// accepted change whose work runs on this thread (KeyringAcceptedWork)
// takes its place among the changes waiting.
KeychainResult<bool> keyring_change(KeyringChange change, KeyringHold hold = {});

// A change a command has taken, counted from that moment, before its work is
// queued anywhere (the blocking pool may hold it for a long time while the
// keyring does not answer): it is among the changes waiting (the close asks
// them and records those left) until a keyring_change of its entry begins
// it, or until its work ends without one (it was refused before the keyring
// was asked). A change whose work never ran is so recorded at the end, and
// the next start reports it unless the keyring holds what was asked.
// Move-only; an empty one counts nothing.
class KeyringAccepted {
 public:
  KeyringAccepted() = default;
  KeyringAccepted(KeyringAccepted&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  KeyringAccepted& operator=(KeyringAccepted&& other) noexcept;
  KeyringAccepted(const KeyringAccepted&) = delete;
  KeyringAccepted& operator=(const KeyringAccepted&) = delete;
  // Withdraws the change unless it was begun.
  ~KeyringAccepted();
  explicit operator bool() const { return id_ != 0; }

 private:
  friend KeyringAccepted keyring_accept(std::string user, std::string label, std::optional<std::string_view> text);
  friend class KeyringAcceptedWork;
  friend lib::asio::awaitable<KeychainResult<bool>> keyring_change_async(lib::Runtime& rt, KeyringChange change,
                                                                         KeyringHold hold, KeyringAccepted accepted);
  explicit KeyringAccepted(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// Takes a change of `user` (a save of `text`, or a delete without it), called
// `label` as KeyringChange's label is; only a salted digest of `text` is kept.
KeyringAccepted keyring_accept(std::string user, std::string label, std::optional<std::string_view> text);

// The accepted change's work on this thread, for its scope: the first
// keyring_change of its entry made here begins it. At the end of the scope
// a change not begun is withdrawn (its work refused it before the keyring
// was asked).
class KeyringAcceptedWork {
 public:
  explicit KeyringAcceptedWork(KeyringAccepted accepted);
  ~KeyringAcceptedWork();
  KeyringAcceptedWork(const KeyringAcceptedWork&) = delete;
  KeyringAcceptedWork& operator=(const KeyringAcceptedWork&) = delete;

 private:
  // The accepted change of `user` whose work runs on this thread, or 0.
  static std::uint64_t of_entry(std::string_view user);
  friend KeychainResult<bool> keyring_change(KeyringChange change, KeyringHold hold);

  KeyringAccepted accepted_;
  KeyringAcceptedWork* outer_;  // the scope this one is inside of, on this thread
};

// `work` (a callable for the blocking pool) run inside a KeyringAcceptedWork
// of `accepted`.
template <typename F>
auto keyring_accepted_work(KeyringAccepted accepted, F work) {
  return [accepted = std::move(accepted), work = std::move(work)]() mutable {
    KeyringAcceptedWork taken(std::move(accepted));
    return work();
  };
}

// A change still waiting for the store: accepted and not begun yet, asked
// and not answered, or pending. In the order they were accepted (a change
// not accepted first, when it was begun).
struct KeyringWaiting {
  std::string user;
  std::string label;
  KeyringAction action = KeyringAction::Save;
  std::int64_t since_ms = 0;  // ms since the epoch: when it was accepted (or begun)
  bool pending = false;       // its caller was told "not answered yet"
  // A save's value as keyring_value_digest gives it (never the value), so
  // that a later look can tell whether the keyring holds what was asked.
  std::string value_digest;
};
std::vector<KeyringWaiting> keyring_changes_waiting();

// Waits at most `limit` until no change is waiting (accepted ones included);
// what is still waiting then.
std::vector<KeyringWaiting> keyring_changes_wait(std::chrono::milliseconds limit);

// What became of the changes of this run whose reply was pending, the latest
// per entry whose user name starts with `prefix`: "pending" (not answered
// yet), "done", "refused" (with the store's error) or "unknown".
struct KeyringPendingChange {
  std::string user;
  KeyringAction action = KeyringAction::Save;
  std::string state;
  std::string error;
};
std::vector<KeyringPendingChange> keyring_pending_changes(std::string_view prefix);

// Called after every change that settles (answered in time or late), with
// its entry: for a composition root that tells the pages. Set once at start.
void keyring_on_settled(std::function<void(const std::string& user)> listener);

// A salted SHA-256 of `value` ("sha256:<salt>:<digest>", a new random salt
// each time), and whether `value` is the one such a digest was made of.
std::string keyring_value_digest(std::string_view value);
bool keyring_value_matches(std::string_view digest, std::string_view value);

// What a refusal's sentence calls the thing changed: an API key, or the
// entries whose sentences must not speak of keys ("the connection", ...).
enum class KeyringSubject { ApiKey, RemoteConnection, JudgementKey };

// The subject whose words speak of `user`'s entry: the Remote MCP connection
// and the judgement service key have their own, every other entry an API key's.
KeyringSubject keyring_subject_of(std::string_view user);

// One of keychain.hpp's sentences for the user, with the action's own words
// where it speaks of saving, and the subject's where it speaks of a key.
std::string keyring_refusal_words(std::string text, KeyringAction action, KeyringSubject subject);

// The text to show for a change's refusal: keychain_user_text in
// keyring_refusal_words.
std::string keyring_refusal_text(std::string_view error, KeyringAction action,
                                 KeyringSubject subject = KeyringSubject::ApiKey);

// The store as sign-in and the Remote MCP connection see it, so that they can
// be given another store in tests. Stateless: every instance is the same and
// simply forwards; its changes go through keyring_change.
//
// How a change waits, what the user calls its entry, and what is done with its
// outcome when its reply was pending (KeyringChange's members).
struct SessionChange {
  KeychainWait wait = KeychainWait::Short;
  std::string label;
  std::function<void(const KeyringOutcome&)> on_settled;
};
class SessionStore {
 public:
  using Change = SessionChange;
  virtual ~SessionStore() = default;
  virtual KeychainResult<bool> set(std::string_view user, std::string_view text, const Change& how = {});
  virtual KeychainResult<std::optional<std::string>> get(std::string_view user) { return keychain_get(user); }
  virtual KeychainResult<bool> remove(std::string_view user, const Change& how = {});
};

// keyring_change for a coroutine, which waits for the keyring without holding
// a thread meanwhile: the entry's lock as keyring_hold_async takes it, the
// change's mark written on the runtime's blocking pool (a few file calls), the
// store's answer as keychain_set_async waits for it. `accepted`, the change a
// command took for it (keyring_accept), is among the changes waiting until
// this one takes its place.
lib::asio::awaitable<KeychainResult<bool>> keyring_change_async(lib::Runtime& rt, KeyringChange change,
                                                                KeyringHold hold = {}, KeyringAccepted accepted = {});

}  // namespace quorvelle::platform
