// The operating system's credential store (the Secret Service through
// libsecret): one entry per user name under the service "dev.quorvelle.app".
// Every secret the program keeps lives there, never in its own files; there is
// no fallback to a file when the store cannot be reached.
//
// The operations hold no cache of values. They run one at a time on a thread of
// their own and block their caller until the store answers, but for at most
// the wait limit: a keyring that shows its password prompt answers only when
// the user does, and meanwhile callers get the waiting error below. From an
// asynchronous command call the *_async forms (or run the plain ones through
// lib::run_blocking yourself): never call the plain ones on a runtime thread.
#pragma once

#include "lib/json.hpp"
#include "lib/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::platform {

// The service attribute of every entry; callers never pass it.
inline constexpr std::string_view kKeychainService = "dev.quorvelle.app";

// The user names the program uses (the whole vocabulary). A user secret is
// "secret:" + its key (keychain_secret_user).
inline constexpr std::string_view kKeychainAuthToken = "auth:token";
inline constexpr std::string_view kKeychainAuthApiKey = "auth:api-key";
inline constexpr std::string_view kKeychainAuthRefreshToken = "auth:refresh-token";
inline constexpr std::string_view kKeychainBrisquelApiKey = "brisquel:api-key";
inline constexpr std::string_view kKeychainMcpToken = "mcp:token";
inline constexpr std::string_view kKeychainMcpHostedConnection = "mcp:hosted-connection";
inline constexpr std::string_view kKeychainSecretPrefix = "secret:";
// Never stored: looked up only to learn whether a store answers at all.
inline constexpr std::string_view kKeychainStoreCheck = "store-check";

std::string keychain_secret_user(std::string_view key);

// Limits checked before every call to the store.
inline constexpr std::size_t kKeychainMaxUserBytes = 513;
inline constexpr std::size_t kKeychainMaxTargetBytes = 32767;
// A stored text is at most 1280 UTF-16 code units (2560 bytes once encoded as
// UTF-16); a character outside the Basic Multilingual Plane counts two.
inline constexpr std::size_t kKeychainMaxValueUnits = 1280;

// An outcome: `value` on success, else `error`, a text starting "Error: ".
template <typename T>
struct KeychainResult {
  std::optional<T> value;
  std::string error;
  bool ok() const { return value.has_value(); }
};

// An opened entry: the user name and the target name (user name + "." +
// service), which is also the label the desktop's key manager shows.
struct KeychainEntry {
  std::string user;
  std::string target;
};

// The error texts of a store that cannot be used at all (no session bus, no
// Secret Service on it, a locked or refused collection, a dismissed prompt)
// start with this; every other failure is the store answering.
inline constexpr std::string_view kKeychainUnreachablePrefix = "Error: Couldn't access platform secure storage";

// True when `error` (a text of the operations below) says that no credential
// store could be reached, as opposed to the store refusing or failing a call.
bool keychain_unreachable(std::string_view error);

// The sentence shown to the user instead of the store's raw message when no
// credential store can be reached.
inline constexpr std::string_view kKeychainUnreachableText =
    "No credential store is available: install and unlock a keyring such as gnome-keyring or KeePassXC's "
    "Secret Service, then try again.";

// What to show the user for an error of the operations below: the waiting
// sentence below for a store that waits for the user, the dismissed sentence
// below for a prompt closed without an answer, the sentence above when no
// store can be reached, else `error` unchanged. The status's `text` is the same
// sentence.
std::string keychain_user_text(std::string_view error);

// The log target of the store's own lines.
inline constexpr std::string_view kKeychainLogTarget = "quorvelle_lib::platform::keychain";

// How long a caller waits for the store before it is answered with the
// waiting error. The call itself goes on: a prompt stays open for the user.
inline constexpr std::chrono::milliseconds kKeychainWaitLimit{3000};

// The error of a call that the store did not answer within the wait limit. It
// starts with the unreachable prefix, so every caller that goes on without a
// store (a token kept in memory, a sign-in not remembered) does so here too.
inline constexpr std::string_view kKeychainWaitingError =
    "Error: Couldn't access platform secure storage: the keyring did not answer; it is waiting for its password "
    "prompt to be answered";

// True for kKeychainWaitingError.
bool keychain_waiting(std::string_view error);

// The sentence shown to the user instead of the waiting error: true of a
// keyring showing its password prompt and of one that hangs.
inline constexpr std::string_view kKeychainWaitingText =
    "The keyring has not answered: if it shows a password prompt, answer it (unlock or create the keyring); if it "
    "shows none, restart the keyring. Then try again.";

// The sentence shown when the keyring's password prompt was closed without
// an answer (the keyring stays locked, or was not created).
inline constexpr std::string_view kKeychainDismissedText =
    "The keyring's password prompt was closed without an answer, so nothing can be kept in it: try again and answer "
    "the prompt (unlock or create the keyring).";

// The error of a call that waited for the keyring's password prompt and
// ended without access (the prompt closed without an answer). It starts with
// the unreachable prefix: nothing can be kept until the user answers a prompt.
inline constexpr std::string_view kKeychainDismissedError =
    "Error: Couldn't access platform secure storage: the keyring's password prompt was closed without an answer";

// True for kKeychainDismissedError.
bool keychain_dismissed(std::string_view error);

// What the program last learned about the store, kept from the outcome of
// every call: nothing asked yet; it answered (even with an error of its own);
// it cannot be reached; a call has been under way beyond the wait limit (the
// keyring waits for the user). This is the one source the pages' statuses are
// answered from.
enum class KeychainState { Unknown, Available, Unreachable, Waiting };
struct KeychainStatus {
  KeychainState state = KeychainState::Unknown;
  std::string error;                  // the store's error when Unreachable
  std::int64_t waiting_since_ms = 0;  // when Waiting: since when (ms since the epoch)
  // Waits counted: begun (a call went beyond the wait limit) and ended (that
  // call answered at last), and how the last one ended: empty when the store
  // answered it as a store that can be used (the call succeeded, or its caller
  // had gone and the write was left out), else its error (a dismissed prompt,
  // a refusal).
  std::uint64_t waits_begun = 0;
  std::uint64_t waits_ended = 0;
  std::string last_wait_error;
  // Calls the store answered as a store that can be used (each leaves the
  // state Available): one that moved since it was last read means that the
  // store answered meanwhile, however briefly the state read so.
  std::uint64_t answers = 0;
};
//
// A call that has been under way for longer than kKeychainAnswerGrace makes
// the state Waiting at once (waiting_since_ms: when the call began), without
// waiting for a caller to give up: no status reads "available" or
// "unavailable" while the store leaves a call unanswered. The counters move
// only when a caller gives up (or a call times out unanswered) and when the
// store answers after that. Never blocks.
KeychainStatus keychain_status();

// How long a call may take before the status calls the store waiting: long
// enough that a store answering in a few milliseconds never reads "waiting".
inline constexpr std::chrono::milliseconds kKeychainAnswerGrace{250};

// Asks the store in the background (a lookup of kKeychainStoreCheck) unless
// such a question is already waiting its turn; the status follows its answer.
void keychain_refresh_status();

// Asks the store again (as keychain_refresh_status) and waits at most the
// answer grace for it: the status as the store answers now, or Waiting. For
// blocking contexts only.
KeychainStatus keychain_check_status();

// "available", "unavailable", "waiting" or "unknown".
std::string_view keychain_state_name(KeychainState state);

// {"state": name, "text": what to tell the user, or null when all is well}.
lib::json::value keychain_status_json(const KeychainStatus& status);

// For tests: another wait limit.
void keychain_set_wait_limit(std::chrono::milliseconds limit);

// Builds the entry for `user` and checks the name limits.
KeychainResult<KeychainEntry> keychain_entry(std::string_view user);

// The stored text; an empty optional when no entry exists (not an error). An
// entry that exists but stays locked (its unlock prompt was closed) is an
// error that starts with the unreachable prefix, never "no entry".
KeychainResult<std::optional<std::string>> keychain_get(std::string_view user);

// Stores `text` (replacing an existing value). On any failure nothing is
// written and an existing entry keeps its value. The value is true.
//
// A write (set or delete) that its caller was told had failed never takes
// effect: the earlier value is read first; a caller that gave up before the
// write began keeps it from being made; an entry that stays locked (as
// keychain_get says) refuses it before anything is written, with the same
// error; and a write that ends after its caller gave up (a prompt answered, a
// stopped keyring continued) is undone at once: the earlier value put back,
// or the new entry removed. A write that succeeds within the wait limit stays
// written.
KeychainResult<bool> keychain_set(std::string_view user, std::string_view text);

// True when an entry was deleted, false when none existed.
KeychainResult<bool> keychain_delete(std::string_view user);

// A number that changes after every keychain_set and keychain_delete of this
// process has finished (whether it succeeded or not). Something that keeps a
// stored value in memory reads it again once this number moved.
std::uint64_t keychain_write_generation();

// The same operations run on the runtime's blocking pool.
lib::asio::awaitable<KeychainResult<std::optional<std::string>>> keychain_get_async(lib::Runtime& rt, std::string user);
lib::asio::awaitable<KeychainResult<bool>> keychain_set_async(lib::Runtime& rt, std::string user, std::string text);
lib::asio::awaitable<KeychainResult<bool>> keychain_delete_async(lib::Runtime& rt, std::string user);

// The store as sign-in sees it, so that sign-in can be given another store in
// tests. Stateless: every instance is the same and simply forwards.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual KeychainResult<bool> set(std::string_view user, std::string_view text) { return keychain_set(user, text); }
  virtual KeychainResult<std::optional<std::string>> get(std::string_view user) { return keychain_get(user); }
  virtual KeychainResult<bool> remove(std::string_view user) { return keychain_delete(user); }
};

}  // namespace quorvelle::platform
