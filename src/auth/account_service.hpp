// The client of the hosted account service: its compiled-in configuration,
// base-URL normalisation (shared with the auth server), the token request
// and the reading of its answer, and server-side sign-out.
#pragma once

#include "auth/http_client.hpp"
#include "lib/json.hpp"
#include "lib/runtime.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvelle::auth {

namespace json = lib::json;

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct AccountServiceConfig {
  std::string base_url;  // normalised, never ending in "/"
  std::string anon_key;  // the anonymous access token, trimmed
};

/// The signed-in user as the system keeps it.
struct SessionUser {
  std::string id;
  std::string email;  // empty when the service gave none
  std::string name;   // display name
  bool operator==(const SessionUser&) const = default;
};

struct TokenGrant {
  std::string access_token;
  std::string refresh_token;
  SessionUser user;
  UtcTime expires_at;
};

struct TokenError {
  enum class Kind { InvalidCredentials, Network, RateLimited, Unexpected };
  Kind kind;
  std::string message;
};

using TokenResult = std::variant<TokenGrant, TokenError>;

/// The service's configuration from an endpoint and anonymous token:
/// nothing when either is blank, the endpoint contains "placeholder", or it
/// is not an acceptable https URL.
std::optional<AccountServiceConfig> account_service_config(std::string_view endpoint, std::string_view anon_key);
/// The same from the build settings.
std::optional<AccountServiceConfig> account_service_config();

/// Origin (lower-case host, port only when not the scheme's default) and
/// path without trailing "/"; user, password, query and fragment dropped.
/// Nothing for a text over 2048 bytes, not an absolute URL, or a scheme
/// other than https (http too when `allow_http`).
std::optional<std::string> normalize_base_url(std::string_view text, bool allow_http = false);

/// An HTTPS client as sign-in uses it: no redirects, one time limit per
/// request (10 seconds unless `options` say otherwise), verified certificates.
std::shared_ptr<HttpsClient> auth_http_client(HttpClientOptions options = {});

/// Adds the `apikey` header with the anonymous access token.
void add_apikey_header(HttpRequest& request, std::string_view anon_key);

/// The display name: `full_name`, else `name`, from an object `metadata`
/// (the first that is a string, trimmed); when that is blank or there is
/// none, the e-mail's part before its first "@".
std::string display_name(const json::value* metadata, std::string_view email);

/// Reads a token answer; `now` is the moment it was read.
TokenResult parse_token_response(int status, std::string_view body, UtcTime now);

// Coroutine arguments are taken by reference: callers pass named values
// (GCC 12 mishandles temporaries inside a co_await expression).

/// POST <base>/auth/v1/token?grant_type=<grant_type> with `body` as JSON.
lib::asio::awaitable<TokenResult> request_token_grant(lib::Runtime& runtime, const AccountServiceConfig& config,
                                                      const HttpsClient& client, std::string_view grant_type,
                                                      const json::object& body);

/// POST <base>/auth/v1/logout with the access token; the answer is ignored
/// and a failure only logged at debug level. Never fails.
lib::asio::awaitable<void> server_sign_out(lib::Runtime& runtime, const AccountServiceConfig& config,
                                           const HttpsClient& client, const std::string& access_token);

/// White space trimmed from both ends.
std::string_view trim(std::string_view s);

}  // namespace quorvelle::auth
