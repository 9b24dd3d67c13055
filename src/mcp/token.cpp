/*
 * Fetches the operator token from a credential store, or makes one and stores it. A stored token
 * is returned only if it is not empty and the optional TokenRecord does not refuse it; otherwise a
 * new one overwrites it. The record is told that a token was kept only once the store has held or
 * accepted it.
 */
#include "mcp/token.hpp"

#include "lib/log.hpp"
#include "mcp/token_record.hpp"
#include "platform/keychain.hpp"
#include "platform/keyring_changes.hpp"
#include "platform/random.hpp"

#include <algorithm>

namespace quorvelle::mcp {
namespace {

std::string hex_uuid() {
  std::string u = platform::random_uuid_v4();
  u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
  return u;
}

// The system credential store (entries under the application's service).
class KeychainCredentials : public CredentialStore {
 public:
  using CredentialStore::get;
  using CredentialStore::set;
  Read get(std::string_view user, const Call& call) override {
    auto r = platform::keychain_get(user, platform::KeychainCall{call.wait, call.no_prompt, {}});
    if (!r.ok()) return {std::nullopt, std::move(r.error)};
    return {std::move(*r.value), std::nullopt};
  }
  std::optional<std::string> set(std::string_view user, std::string_view secret, const Call& call) override {
    auto r = platform::keyring_change(platform::KeyringChange{
        std::string(user), std::string(secret), std::string(kTokenLabel), call.wait, call.no_prompt, {}});
    if (!r.ok()) return std::move(r.error);
    return std::nullopt;
  }
  std::optional<bool> holds(std::string_view user) override { return platform::keychain_entry_exists(user); }
};

}  // namespace

std::shared_ptr<CredentialStore> default_credential_store() { return std::make_shared<KeychainCredentials>(); }

std::string format_mcp_token() { return "qv_mcp_" + hex_uuid() + hex_uuid(); }

TokenResult create_mcp_token(CredentialStore& store, std::optional<std::string> fresh,
                             const CredentialStore::Call& call) {
  std::string token = fresh ? std::move(*fresh) : format_mcp_token();
  // When the store fails, the token is dropped and only the error returned, even if the caller
  // supplied it.
  if (auto err = store.set(kTokenEntry, token, call)) return {std::nullopt, std::move(*err)};
  return {std::move(token), {}};
}

TokenResult get_or_create_mcp_token(CredentialStore& store, std::optional<std::string> fresh, TokenRecord* record) {
  auto read = store.get(kTokenEntry);
  // A failed read is not a missing entry: creating a token here could overwrite a valid one that
  // merely could not be read.
  if (read.error) return {std::nullopt, std::move(*read.error)};
  if (read.value && !read.value->empty()) {
    if (!record || !record->refused(*read.value)) {
      if (record) record->kept();
      return {std::move(*read.value), {}};
    }
    // The refusal may rest only on an awaited rotation or an unreadable record, and kept() below
    // clears both. Listing the old token's digest first keeps it refused after that.
    record->refuse(*read.value);
    lib::log::info("quorvelle_lib::bridge::mcp",
                   "The credential store holds an MCP token that a rotation replaced; a new token takes its place");
  }
  auto made = create_mcp_token(store, std::move(fresh));
  if (made.token && record) record->kept();
  return made;
}

}  // namespace quorvelle::mcp
