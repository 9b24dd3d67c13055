// The operating system's credential store (the Secret Service through
// libsecret): one entry per user name under the service "dev.quorvelle.app".
// Every secret the program keeps lives there, never in its own files; there is
// no fallback to a file when the store cannot be reached.
//
// The operations hold no cache of values. They run one at a time on a thread of
// their own and block their caller until the store answers, but only for as
// long as the caller's wait (KeychainWait): a keyring that shows its password
// prompt answers only when the user does. A call its caller stopped waiting
// for is not undone and not dropped if it changes the store: it goes on, and
// takes effect if the store answers it (the result says `pending`). From an
// asynchronous command call the *_async forms, which wait without a thread:
// never call the plain ones on a runtime thread.
#pragma once

#include "lib/json.hpp"
#include "lib/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

std::string keychain_secret_user(std::string_view key);

// Limits checked before every call to the store.
inline constexpr std::size_t kKeychainMaxUserBytes = 513;
inline constexpr std::size_t kKeychainMaxTargetBytes = 32767;
// A stored text is at most 1280 UTF-16 code units (2560 bytes once encoded as
// UTF-16); a character outside the Basic Multilingual Plane counts two.
inline constexpr std::size_t kKeychainMaxValueUnits = 1280;

// An outcome: `value` on success, else `error`, a text starting "Error: ".
// `pending`: the store has not answered yet (it waits for its password prompt,
// or hangs); the call goes on, and a change it asks for takes effect if the
// store answers it. `error` is then kKeychainWaitingError.
template <typename T>
struct KeychainResult {
  std::optional<T> value;
  std::string error;
  bool pending = false;
  bool ok() const { return value.has_value(); }
};

// An opened entry: the user name and the target name (user name + "." +
// service), which is also the label the desktop's key manager shows.
struct KeychainEntry {
  std::string user;
  std::string target;
};

// How long a caller waits for the store's answer.
enum class KeychainWait {
  // The program's own calls (the MCP server, statuses, reads at start, sign-in):
  // at most kKeychainWaitLimit.
  Short,
  // A change the user asked for in the window: as long as the keyring shows its
  // password prompt (it answers other calls meanwhile), at most
  // kKeychainPromptLimit; a keyring that answers nothing at all is waited for
  // only kKeychainWaitLimit.
  Prompt,
};

// The outcome of a write that was pending when its caller stopped waiting.
struct KeychainLateAnswer {
  bool ok = false;       // the change was made
  bool unknown = false;  // the store never answered it: it may or may not have been made
  std::string error;
  bool existed = false;  // ok: a delete found a value
};

// What a call may do besides waiting.
struct KeychainCall {
  KeychainWait wait = KeychainWait::Short;
  // Never shows a prompt: a locked keyring (or none yet) refuses the call with
  // kKeychainLockedError. For calls the program makes by itself.
  bool no_prompt = false;
  // For a write whose result was `pending`: its outcome once the store
  // answers, on the delivery thread (never the store's), one outcome after
  // the other in the order the store answered them.
  std::function<void(const KeychainLateAnswer&)> on_late_answer;
};

// The error texts of a store that cannot be used now (no session bus, no
// Secret Service on it, a locked keyring, a closed prompt, no answer) start
// with this; every other failure is the store answering.
inline constexpr std::string_view kKeychainUnreachablePrefix = "Error: Couldn't access platform secure storage";

// True when `error` (a text of the operations below) says that the store could
// not be used, as opposed to the store refusing or failing a call.
bool keychain_unreachable(std::string_view error);

// The error of a call the store has not answered (yet).
inline constexpr std::string_view kKeychainWaitingError =
    "Error: Couldn't access platform secure storage: the keyring has not answered yet";
bool keychain_waiting(std::string_view error);

// The error of a call that needed the keyring unlocked (or created) and whose
// password prompt was closed without an answer: the keyring stays locked.
inline constexpr std::string_view kKeychainDismissedError =
    "Error: Couldn't access platform secure storage: the keyring's password prompt was closed without an answer";
// True for kKeychainNoPrompterError too.
bool keychain_dismissed(std::string_view error);

// The error of a call that needed the keyring unlocked (or created) when the
// keyring could not show its password prompt at all (gnome-keyring whose
// prompter cannot start, typically for want of a display): the keyring stays
// locked, and asking again shows nothing either.
inline constexpr std::string_view kKeychainNoPrompterError =
    "Error: Couldn't access platform secure storage: the keyring could not show its password prompt";

// The error of a call made with `no_prompt` that found the keyring locked (or
// none yet).
inline constexpr std::string_view kKeychainLockedError =
    "Error: Couldn't access platform secure storage: the keyring is locked";
bool keychain_locked(std::string_view error);

// The sentences shown to the user instead of the errors above.
inline constexpr std::string_view kKeychainUnreachableText =
    "No credential store is available: install and unlock a keyring such as gnome-keyring or KeePassXC's "
    "Secret Service, then try again.";
inline constexpr std::string_view kKeychainWaitingText =
    "The keyring has not answered yet: if it shows a password prompt, answer it (unlock or create the keyring); if it "
    "shows none, restart the keyring.";
inline constexpr std::string_view kKeychainPromptText =
    "The keyring is showing its password prompt: answer it to unlock (or create) the keyring.";
inline constexpr std::string_view kKeychainDismissedText =
    "The keyring's password prompt was closed without an answer, so the keyring stays locked and nothing new is kept "
    "in it until it is unlocked. Saving a key shows the prompt again.";
inline constexpr std::string_view kKeychainNotCreatedText =
    "The keyring's password prompt was closed without an answer, so no keyring was created and nothing new is kept "
    "until one is. Saving a key shows the prompt again.";
inline constexpr std::string_view kKeychainDismissedDeleteText =
    "The keyring's password prompt was closed without an answer, so the keyring stays locked and the key stays in "
    "it. Removing the key shows the prompt again.";
inline constexpr std::string_view kKeychainNoPromptText =
    "The keyring is locked and could not show its password prompt (it may have no display to show it on), so "
    "nothing was changed. Unlock the keyring from the desktop session it runs in, then try again.";
inline constexpr std::string_view kKeychainLockedText = "The keyring is locked: saving a key asks for its password.";
inline constexpr std::string_view kKeychainNoKeyringText =
    "There is no keyring yet: saving a key asks you to create one and choose its password.";

// What to show the user for an error of the operations below: one of the
// sentences above for a store that could not be used, else `error` unchanged.
std::string keychain_user_text(std::string_view error);

// The log target of the store's own lines.
inline constexpr std::string_view kKeychainLogTarget = "quorvelle_lib::platform::keychain";

// How long a Short call waits, and how long a Prompt call waits at most while
// the keyring shows its prompt.
inline constexpr std::chrono::milliseconds kKeychainWaitLimit{3000};
inline constexpr std::chrono::milliseconds kKeychainPromptLimit{120000};

// For tests: other limits (zero keeps the one it has).
void keychain_set_wait_limits(std::chrono::milliseconds short_limit, std::chrono::milliseconds prompt_limit);

// What the program knows of the store now:
// - Unknown: nothing asked yet;
// - Available: the store answers and can keep values now (its keyring is
//   unlocked; the file store always);
// - Locked: it answers, but its keyring is locked or not created yet: a write
//   asks the user (its password prompt). `no_keyring` when there is none yet,
//   `dismissed` when a prompt of ours was closed without an answer;
// - Unreachable: no credential store can be reached (`error`);
// - Waiting: a call has been under way for longer than kKeychainAnswerGrace,
//   or the store left a call unanswered: `prompt` when the store answers other
//   calls meanwhile (it shows its password prompt), else it does not answer.
// This is the one source the pages' statuses are answered from.
enum class KeychainState { Unknown, Available, Locked, Unreachable, Waiting };
struct KeychainStatus {
  KeychainState state = KeychainState::Unknown;
  std::string error;         // Unreachable: the store's error
  bool no_keyring = false;   // Locked
  bool dismissed = false;    // Locked
  bool no_prompter = false;  // Locked and dismissed: the keyring could not show its prompt
  // Locked and dismissed: the entry whose call's prompt was closed, and
  // whether that call was a delete (the status's words speak of them).
  std::string dismissed_user;
  bool dismissed_delete = false;
  bool prompt = false;                // Waiting
  std::int64_t waiting_since_ms = 0;  // Waiting: since when (ms since the epoch)
};

// Never blocks.
KeychainStatus keychain_status();

// How long a call may take before the status calls the store waiting: long
// enough that a store answering in a few milliseconds never reads "waiting".
inline constexpr std::chrono::milliseconds kKeychainAnswerGrace{250};

// Looks at the store again in the background (whether it answers, whether its
// keyring is locked; never a prompt) unless such a look is already under way;
// the status follows.
void keychain_refresh_status();

// Looks at the store now (as above, in the calling thread, a second or two at
// most) and answers the status. For blocking contexts only.
KeychainStatus keychain_check_status();

// True when the store can keep values without asking the user now.
inline bool keychain_usable(const KeychainStatus& s) { return s.state == KeychainState::Available; }

// "available", "locked", "unavailable", "waiting" or "unknown".
std::string_view keychain_state_name(KeychainState state);

// {"state": name, "text": what to tell the user, or null when all is well,
//  "prompt": whether the keyring shows its password prompt now}. After a
// closed prompt the text is the refusal's own sentence for the call that was
// refused (a removal, the Remote connection, the judgement service key).
lib::json::value keychain_status_json(const KeychainStatus& status);

// Builds the entry for `user` and checks the name limits.
KeychainResult<KeychainEntry> keychain_entry(std::string_view user);

// The stored text; an empty optional when no entry exists (not an error). An
// entry that exists but stays locked (its unlock prompt was closed) is an
// error that starts with the unreachable prefix, never "no entry". After the
// user closed a prompt of the program's, a read shows none (it is refused as
// `no_prompt` is) until the keyring is unlocked.
KeychainResult<std::optional<std::string>> keychain_get(std::string_view user, const KeychainCall& call = {});

// Stores `text` (replacing an existing value). On any failure nothing is
// written and an existing entry keeps its value. The value is true. A locked
// keyring is unlocked first (its prompt), one not created yet is created.
KeychainResult<bool> keychain_set(std::string_view user, std::string_view text, const KeychainCall& call = {});

// True when an entry was deleted, false when none existed. A locked entry is
// unlocked first (its prompt); one that stays locked is an error.
KeychainResult<bool> keychain_delete(std::string_view user, const KeychainCall& call = {});

// The user names of the program's own entries that start with `prefix`,
// sorted, each once: a search on the service attribute alone, on the store
// thread, never a prompt (a Short wait). A keyring that is locked (or none
// yet), or an entry found locked, refuses it with kKeychainLockedError: not
// every name can be seen then.
KeychainResult<std::vector<std::string>> keychain_list_users(std::string_view prefix);

// Whether an entry for `user` exists, locked or not: a search that unlocks
// nothing and never shows a prompt. It does not wait for the calls before it
// (a keyring showing its prompt for one of them answers it at once); nothing
// when it cannot be known (no store, no answer within a second).
std::optional<bool> keychain_entry_exists(std::string_view user);

// A number that changes after every keychain_set and keychain_delete of this
// process has finished (whether it succeeded or not). Something that keeps a
// stored value in memory reads it again once this number moved.
std::uint64_t keychain_write_generation();

// The same operations for a coroutine: it waits for the store as `call`
// says without holding a thread (of the runtime or of its blocking pool)
// meanwhile, so that callers waiting on a keyring that does not answer never
// keep the program's other work waiting.
lib::asio::awaitable<KeychainResult<std::optional<std::string>>> keychain_get_async(std::string user,
                                                                                    KeychainCall call = {});
lib::asio::awaitable<KeychainResult<bool>> keychain_set_async(std::string user, std::string text,
                                                              KeychainCall call = {});
lib::asio::awaitable<KeychainResult<bool>> keychain_delete_async(std::string user, KeychainCall call = {});

}  // namespace quorvelle::platform
