#include "mcp/token.hpp"

#include "platform/random.hpp"

#include <algorithm>

namespace quorvelle::mcp {
namespace {

std::string hex_uuid() {
  std::string u = platform::random_uuid_v4();
  u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
  return u;
}

}  // namespace

std::shared_ptr<CredentialStore> default_credential_store() { return nullptr; }

std::string format_mcp_token() { return "qv_mcp_" + hex_uuid() + hex_uuid(); }

TokenResult create_mcp_token(CredentialStore& store) {
  std::string token = format_mcp_token();
  if (auto err = store.set(kTokenEntry, token)) return {std::nullopt, std::move(*err)};
  return {std::move(token), {}};
}

TokenResult get_or_create_mcp_token(CredentialStore& store) {
  auto read = store.get(kTokenEntry);
  if (read.error) return {std::nullopt, std::move(*read.error)};
  if (!read.value || read.value->empty()) return create_mcp_token(store);
  return {std::move(*read.value), {}};
}

}  // namespace quorvelle::mcp
