// The six sign-in commands' work: password sign-in against the account
// service, token and API-key sign-in against an auth server, sign-out, the
// status and the signed-in user. Each takes the road of the runtime's mode.
#pragma once

#include "auth/auth_runtime.hpp"
#include "lib/json.hpp"
#include "security/rate_limiter.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::lib {
class AppContext;
}

namespace quorvelle::auth {

inline constexpr std::string_view kNotConfiguredText = "Quorvelle sign-in is not configured in this build";
inline constexpr std::string_view kPasswordLimiterKey = "login-password";

/// The trimmed e-mail, or the text that refuses the input ("Enter a valid
/// email address", then "Enter your password").
struct CheckedLogin {
  std::string email;
  std::optional<std::string> error;
};
CheckedLogin check_login_input(std::string_view email, std::string_view password);

struct LoginError {
  enum class Kind { InvalidCredentials, RateLimited, Network, Storage };
  Kind kind;
  std::string text;  // the service's message, or the store's error text
};
json::value login_error_reply(const LoginError& error);
LoginError login_error_from(const TokenError& error);
json::value password_required_error();

// Coroutine arguments are references to values the caller keeps alive
// across the await (GCC 12 mishandles temporaries inside co_await).

lib::asio::awaitable<json::value> login_with_password(lib::AppContext& app, AuthRuntime& runtime,
                                                      security::RateLimiter& limiter, const std::string& email,
                                                      const std::string& password);
lib::asio::awaitable<json::value> login_with_credential(lib::AppContext& app, AuthRuntime& runtime,
                                                        security::RateLimiter& limiter, const std::string& secret,
                                                        CredentialKind kind);
lib::asio::awaitable<json::value> login_with_secret(lib::Runtime& rt, const AuthClientConfig& config,
                                                    security::RateLimiter& limiter, const std::string& input,
                                                    CredentialKind kind);
lib::asio::awaitable<json::value> logout(lib::AppContext& app, AuthRuntime& runtime);
lib::asio::awaitable<json::value> sign_in_status(lib::AppContext& app, AuthRuntime& runtime);
lib::asio::awaitable<json::value> signed_in_user(lib::AppContext& app, AuthRuntime& runtime);

/// Stops every terminal, agent and chat process and then the MCP server,
/// under the runtime's session-change lock.
lib::asio::awaitable<void> logout_session(lib::AppContext& app, AuthRuntime& runtime);

}  // namespace quorvelle::auth
