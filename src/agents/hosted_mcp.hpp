// The hosted MCP connection: one HTTPS endpoint of the user's choice and the
// bearer token it issued, kept in the credential store under
// "mcp:hosted-connection" as compact JSON {"url": ..., "token": ...}. An
// existing entry means the connection is on; switching it off deletes it. The
// token never leaves the store except into an agent's environment.
#pragma once

#include "lib/json.hpp"
#include "platform/keyring_changes.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvelle::agents {

inline constexpr std::string_view kInvalidMcpUrlText = "Enter a valid HTTPS MCP URL";
inline constexpr std::string_view kMcpUrlPartsText =
    "Use an HTTPS endpoint without credentials, query parameters or fragments";
inline constexpr std::string_view kMcpUrlEncodedText = "Use an endpoint without encoded path characters";
inline constexpr std::string_view kHostedTokenText = "Enter the server bearer token (up to 1024 characters)";
inline constexpr std::string_view kHostedTooLargeText = "The connection exceeds the keychain storage limit";
inline constexpr std::string_view kHostedUnreadableText = "Cannot read remote MCP configuration";
inline constexpr std::string_view kHostedSavePendingText =
    "The keyring has not answered; the connection is saved if it answers.";
inline constexpr std::string_view kHostedRemovePendingText =
    "The keyring has not answered; the connection is removed if it answers.";
inline constexpr std::size_t kHostedTokenMaxBytes = 1024;
// What the close question and the report after the next start call the connection.
inline constexpr std::string_view kHostedConnectionLabel = "the Remote MCP connection";

// A value, or the text that refuses it.
template <typename T>
using Checked = std::variant<T, std::string>;

// The URL trimmed, parsed by the WHATWG URL Standard and serialised (lower-
// case scheme and host, IDNA host in ASCII, default port dropped, "/" for an
// empty path), when it is an https URL with a host and without user name,
// password, query or fragment, made only of ASCII letters, digits and
// `:/.-_~[]`; else one of the three texts above.
Checked<std::string> check_mcp_url(std::string_view url);

// Nothing when the token may be stored: 1 to 1024 bytes, no character below
// U+0021, none in U+007F..U+009F, no Unicode white space. Else kHostedTokenText.
std::optional<std::string> check_hosted_token(std::string_view token);

// Number of UTF-16 code units of valid UTF-8 text.
std::size_t utf16_units(std::string_view text);

// The stored record: absent when no entry exists; any JSON value otherwise
// (nothing of it is checked here). Errors: the store's "Error: ..." text, or
// kHostedUnreadableText for stored text that is not JSON.
Checked<std::optional<lib::json::value>> read_hosted_connection(platform::SessionStore& store);

// How long a kept hosted connection is used before the store is asked again,
// for an entry changed by another program (the desktop's key manager).
inline constexpr std::chrono::seconds kHostedConnectionMaxAge{10};

// read_hosted_connection against the credential store, with the last answer
// kept for the agents started after it: a swarm's agents start in a burst,
// and each read is a round trip to the store that every other read waits
// for. The store is asked again after any write to it by this program has
// finished (the settings' save, switching it off, ...), and once the kept
// answer is kHostedConnectionMaxAge old. Failures are not kept. One read at a
// time: starts that find nothing kept wait for the read under way and take
// its answer.
class HostedConnectionCache {
 public:
  Checked<std::optional<lib::json::value>> read();

 private:
  std::mutex mutex_;
  platform::SessionStore store_;
  std::optional<std::optional<lib::json::value>> kept_;  // guarded by mutex_
  std::uint64_t kept_generation_ = 0;
  std::chrono::steady_clock::time_point kept_at_;
};

// The reply of both commands: {"configured": bool, "url": text}.
lib::json::value hosted_reply(bool configured, std::string_view url);

// The text a save of the connection stores ({"url": the checked URL,
// "token"}), or the refusal of its URL or token.
Checked<std::string> hosted_connection_record(std::string_view url, std::string_view token);

// The blocking bodies of `mcp_remote_save` and `mcp_remote_status`: the reply
// or the rejection text. Nothing is stored when a check fails. A change asked
// for in the window waits while the keyring shows its password prompt; one
// the keyring has not answered by then replies {"pending": true, "message"}
// and goes on, and the status's `change` ({"action": "save"|"delete",
// "state": "pending"|"done"|"refused"|"unknown", "error"?}, or null) says
// what became of it. A refusal means nothing was changed.
Checked<lib::json::value> save_hosted_connection(platform::SessionStore& store, std::string_view url,
                                                 std::string_view token, bool enabled);
Checked<lib::json::value> hosted_connection_status(platform::SessionStore& store);

}  // namespace quorvelle::agents
