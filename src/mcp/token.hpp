// The operator token: the bearer token that acts as the operator, kept in
// the credential store under "mcp:token" and nowhere else.
#pragma once

#include "platform/keychain.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::mcp {

inline constexpr std::string_view kTokenEntry = "mcp:token";
// What the close question and the report after the next start call it.
inline constexpr std::string_view kTokenLabel = "the MCP token";

// The credential store as the MCP server uses it. Blocking calls; error texts
// have the form "Error: <the store's message>".
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  struct Read {
    std::optional<std::string> value;  // absent: no entry
    std::optional<std::string> error;
  };
  // How long a call waits, and whether it may show the keyring's prompt.
  struct Call {
    platform::KeychainWait wait = platform::KeychainWait::Short;
    bool no_prompt = false;
  };
  virtual Read get(std::string_view user, const Call& call) = 0;
  // Nothing on success, else the error text.
  virtual std::optional<std::string> set(std::string_view user, std::string_view secret, const Call& call) = 0;

  // Whether an entry for `user` exists, locked or not, found without
  // unlocking anything or showing a prompt; nothing when that cannot be
  // known (no store answers).
  virtual std::optional<bool> holds(std::string_view) { return std::nullopt; }

  Read get(std::string_view user) { return get(user, Call{}); }
  std::optional<std::string> set(std::string_view user, std::string_view secret) { return set(user, secret, Call{}); }
};

// The system credential store.
std::shared_ptr<CredentialStore> default_credential_store();

struct TokenResult {
  std::optional<std::string> token;
  std::string error;
};

// "qv_mcp_" and two version-4 UUIDs written as 32 lower-case hex digits each.
std::string format_mcp_token();

// A new token (`fresh`, made here when not given), stored under "mcp:token"
// (replacing any earlier one); `call` says how long the store is waited for.
TokenResult create_mcp_token(CredentialStore& store, std::optional<std::string> fresh = std::nullopt,
                             const CredentialStore::Call& call = {});

class TokenRecord;

// The stored token unchanged; a missing or empty entry is replaced by a new
// one (`fresh` when given, so a caller that goes on without the store's answer
// already holds the token it will be given). With a `record`, a stored token
// it refuses (a rotation replaced it) is replaced by a new one as well, and a
// stored token the record waited for settles it.
TokenResult get_or_create_mcp_token(CredentialStore& store, std::optional<std::string> fresh = std::nullopt,
                                    TokenRecord* record = nullptr);

}  // namespace quorvelle::mcp
