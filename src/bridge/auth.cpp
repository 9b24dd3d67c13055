/*
 * Bridges the sign-in commands to the auth functions, fetching the auth runtime and the rate
 * limiter from the application state. Sign-in and sign-out replies pass through
 * forgetting_sign_in, which drops outdated keyring reports after a success and hands the reply on
 * unchanged. The status and user commands only read, so they return the auth reply directly.
 */
#include "bridge/auth.hpp"

#include "auth/auth_runtime.hpp"
#include "auth/sign_in.hpp"
#include "lib/app.hpp"
#include "localdata/keyring_report.hpp"
#include "platform/keychain.hpp"
#include "security/rate_limiter.hpp"

namespace quorvelle::bridge {
namespace {

using lib::asio::awaitable;
using lib::json::value;

auth::AuthRuntime& runtime_of(const lib::Invocation& inv) { return inv.app().state().get<auth::AuthRuntime>(); }
security::RateLimiter& limiter_of(const lib::Invocation& inv) { return inv.app().state().get<security::RateLimiter>(); }

// A sign-in or sign-out made (or on its way to the keyring): what an earlier
// run said of the sign-in's entries is over. On the blocking pool: it may
// wait for the report's lock.
awaitable<value> forgetting_sign_in(lib::Invocation& inv, value reply) {
  // Only an object whose success is the boolean true counts. A reply without the key, or with a
  // value such as 1 or "true", goes back at once and the earlier reports stay.
  const auto* o = reply.if_object();
  const auto* success = o ? o->if_contains("success") : nullptr;
  if (success == nullptr || !success->is_bool() || !success->get_bool()) co_return reply;
  auto work = [] {
    // All three entries are forgotten whichever way the user signed in, so a token sign-in also
    // ends an old report about the API key entry.
    for (auto user : {platform::kKeychainAuthToken, platform::kKeychainAuthApiKey, platform::kKeychainAuthRefreshToken})
      localdata::forget_unfinished_keyring_change(std::string(user));
    return true;
  };
  (void)co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  // The outcome of the run above is discarded, so a failure to forget does not turn a completed
  // sign-in into an error.
  co_return reply;
}

awaitable<value> login_with_password(lib::Invocation inv) {
  auto email = inv.required<std::string>("email");
  auto password = inv.required<std::string>("password");
  // email and password are locals of this coroutine because the auth call takes them by reference;
  // the frame keeps them alive until the await is over.
  auto reply = co_await auth::login_with_password(inv.app(), runtime_of(inv), limiter_of(inv), email, password);
  co_return co_await forgetting_sign_in(inv, std::move(reply));
}

awaitable<value> login_with_token(lib::Invocation inv) {
  auto token = inv.required<std::string>("token");
  // Token and API key sign-in share one auth function and differ only in the argument name and the
  // credential kind.
  auto reply = co_await auth::login_with_credential(inv.app(), runtime_of(inv), limiter_of(inv), token,
                                                    auth::CredentialKind::Token);
  co_return co_await forgetting_sign_in(inv, std::move(reply));
}

awaitable<value> login_with_api_key(lib::Invocation inv) {
  auto key = inv.required<std::string>("apiKey");
  auto reply = co_await auth::login_with_credential(inv.app(), runtime_of(inv), limiter_of(inv), key,
                                                    auth::CredentialKind::ApiKey);
  co_return co_await forgetting_sign_in(inv, std::move(reply));
}

// A successful sign-out also makes the earlier reports obsolete, so it takes the same path as a
// sign-in.
awaitable<value> logout(lib::Invocation inv) {
  auto reply = co_await auth::logout(inv.app(), runtime_of(inv));
  co_return co_await forgetting_sign_in(inv, std::move(reply));
}

awaitable<value> get_status(lib::Invocation inv) { co_return co_await auth::sign_in_status(inv.app(), runtime_of(inv)); }

awaitable<value> get_user(lib::Invocation inv) { co_return co_await auth::signed_in_user(inv.app(), runtime_of(inv)); }

}  // namespace

lib::CommandList auth_commands() {
  return {
      lib::async_command("auth_login_with_password", login_with_password),
      lib::async_command("auth_login_with_token", login_with_token),
      lib::async_command("auth_login_with_api_key", login_with_api_key),
      lib::async_command("auth_logout", logout),
      lib::async_command("auth_get_status", get_status),
      lib::async_command("auth_get_user", get_user),
  };
}

}  // namespace quorvelle::bridge
