// The client of an auth server named by AUTH_SERVER_URL: it signs users in
// with a long-lived token or API key sent in the request body, and answers
// who the user is.
#pragma once

#include "auth/account_service.hpp"
#include "auth/http_client.hpp"
#include "auth/session_store.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::auth {

inline constexpr std::string_view kAuthServerVariable = "AUTH_SERVER_URL";
inline constexpr std::string_view kInvalidAuthServerText =
    "AUTH_SERVER_URL is invalid: an https:// URL is required (http:// only in debug builds)";

/// Whether an http:// auth server is accepted: only in debug builds.
bool auth_server_allows_http();

struct AuthServerSetting {
  enum class State { Unset, Valid, Invalid };
  State state = State::Unset;
  std::string base_url;  // with Valid
};

/// Reads AUTH_SERVER_URL now. An invalid value logs
/// "<kInvalidAuthServerText>; logins are refused" as an error line.
AuthServerSetting auth_server_url();
/// The same for a given value (nothing: the variable is absent).
AuthServerSetting auth_server_setting(const std::optional<std::string>& value, bool allow_http);

enum class CredentialKind { Token, ApiKey };

struct CredentialKindInfo {
  std::string_view entry;        // credential-store user name
  std::string_view json_key;     // key in request bodies
  std::string_view limiter_key;  // rate-limiter key
  std::string_view label;        // in texts
  std::string_view route;        // sign-in route
};
const CredentialKindInfo& kind_info(CredentialKind kind);

struct StoredCredential {
  CredentialKind kind;
  std::string secret;
};

/// The first non-empty stored secret, the token before the API key; store
/// errors count as no secret. Blocks: call it from the blocking pool.
std::optional<StoredCredential> load_stored_credential(SessionStore& store);

struct AuthUser {
  std::string email;
  std::string name;
};

/// What every route answers with.
struct ServerResponse {
  bool success = false;
  std::optional<std::string> error;
  std::optional<AuthUser> user;
};

/// Reads a 2xx body; nothing when it does not fit.
std::optional<ServerResponse> parse_server_response(std::string_view body);

struct AuthClientConfig {
  AuthServerSetting auth_server;
  std::shared_ptr<HttpsClient> client;
  std::shared_ptr<SessionStore> store;
};

/// POST <base><path> with `body`; never fails: failures come back with
/// `success` false and their fixed text.
lib::asio::awaitable<ServerResponse> auth_server_request(lib::Runtime& rt, const AuthClientConfig& config,
                                                         std::string_view path, const json::object& body);

/// {"email", "name"}.
json::object auth_user_json(std::string_view email, std::string_view name);

/// The status reply of the auth-server mode (the server is not asked).
lib::asio::awaitable<json::value> auth_server_status(lib::Runtime& rt, const AuthClientConfig& config);

}  // namespace quorvelle::auth
