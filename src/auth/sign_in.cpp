/*
 * Answers the sign-in commands of the app with JSON replies, choosing the path by the runtime's
 * mode. In hosted mode a password is exchanged for a token grant and the session is kept in
 * HostedRuntime, whose session_lock guards it in login and in both queries. With an auth server, a
 * token or API key is first accepted by that server and then stored in the keyring. An
 * unconfigured build refuses logins but reports a local account. Expected failures become replies
 * with success false, and keyring work runs on the blocking pool.
 */
#include "auth/sign_in.hpp"

#include "lib/app.hpp"
#include "lib/log.hpp"
#include "platform/keychain.hpp"

namespace quorvelle::auth {
namespace {

constexpr std::string_view kSignInLog = "quorvelle_lib::auth::commands";
constexpr std::size_t kMaxEmailBytes = 320;
// Also the upper bound for passwords in check_login_input. The sizes are in bytes, so non-ASCII
// characters count more than once.
constexpr std::size_t kMaxSecretBytes = 4096;
constexpr std::size_t kMinSecretBytes = 10;

json::value limiter_refusal() {
  return json::object{{"success", false}, {"error", "Too many login attempts. Try again later."}};
}

// Carries no "code", unlike the replies of login_error_reply.
json::value refusal(std::string_view text) { return json::object{{"success", false}, {"error", text}}; }

json::value user_json(const SessionUser& u) { return auth_user_json(u.email, u.name); }

}  // namespace

CheckedLogin check_login_input(std::string_view email, std::string_view password) {
  std::string_view e = trim(email);
  auto at = e.find('@');
  // Needs something on both sides of the first @: "a@b" passes, "@b" and "a@" do not. An empty
  // address has no @ and is refused before size() - 1 is worked out, which would wrap around for
  // it.
  if (e.size() > kMaxEmailBytes || at == std::string_view::npos || at == 0 || at == e.size() - 1) {
    return {{}, "Enter a valid email address"};
  }
  // The password is not trimmed, since spaces may be part of it.
  if (password.empty() || password.size() > kMaxSecretBytes) return {{}, "Enter your password"};
  return {std::string(e), std::nullopt};
}

// Turns a failure into the reply for the page, with a "code" that stays the same whatever the
// wording. error.text is used only for refused credentials and storage failures; the other kinds
// have fixed texts.
json::value login_error_reply(const LoginError& error) {
  switch (error.kind) {
    case LoginError::Kind::InvalidCredentials:
      return json::object{{"success", false}, {"error", error.text}, {"code", "invalid_credentials"}};
    case LoginError::Kind::RateLimited:
      return json::object{
          {"success", false}, {"error", "Too many attempts — try again shortly"}, {"code", "rate_limited"}};
    case LoginError::Kind::Network:
      return json::object{
          {"success", false},
          {"error", "Could not reach the Quorvelle account service. Check your connection and try again."},
          {"code", "network"}};
    case LoginError::Kind::Storage:
      // An unreachable keychain gets a text of its own for the user; other storage errors are
      // shown with their detail.
      if (platform::keychain_unreachable(error.text)) {
        return json::object{
            {"success", false}, {"error", platform::keychain_user_text(error.text)}, {"code", "storage"}};
      }
      return json::object{{"success", false},
                          {"error", fmt::format("Could not store your session in the system keychain: {}", error.text)},
                          {"code", "storage"}};
  }
  return nullptr;
}

LoginError login_error_from(const TokenError& error) {
  switch (error.kind) {
    case TokenError::Kind::InvalidCredentials:
      return {LoginError::Kind::InvalidCredentials, error.message};
    case TokenError::Kind::RateLimited:
      return {LoginError::Kind::RateLimited, {}};
    case TokenError::Kind::Network:
    // An unexpected answer is reported to the user like a network failure, and its message is
    // dropped.
    case TokenError::Kind::Unexpected:
      break;
  }
  return {LoginError::Kind::Network, {}};
}

json::value password_required_error() {
  return json::object{
      {"success", false}, {"error", "Sign in with your Quorvelle email and password."}, {"code", "password_required"}};
}

// The reference parameters are not copied into the coroutine, so the caller must keep them alive
// until it has finished.
lib::asio::awaitable<json::value> login_with_password(lib::AppContext& app, AuthRuntime& runtime,
                                                      security::RateLimiter& limiter, const std::string& email,
                                                      const std::string& password) {
  if (runtime.mode() == AuthRuntime::Mode::AuthServer) {
    co_return refusal("Email sign-in is not available with AUTH_SERVER_URL; use an API key.");
  }
  if (runtime.mode() == AuthRuntime::Mode::Unconfigured) co_return refusal(kNotConfiguredText);

  // Comes before the input check, so badly formed attempts go through the limiter as well.
  if (!limiter.rate_limit_check(kPasswordLimiterKey)) {
    lib::log::warn(kSignInLog, "rate limit exceeded for password login");
    co_return limiter_refusal();
  }
  CheckedLogin checked = check_login_input(email, password);
  if (checked.error) co_return refusal(*checked.error);

  // Both other modes have returned above, so this is hosted mode, where the runtime has a
  // HostedRuntime to point to.
  HostedRuntime& hosted = *runtime.hosted_runtime();
  std::optional<LoginError> failure;
  std::optional<SessionUser> user;
  bool keyring_pending = false;
  {
    // Held from the token request until the session has begun, so sign_in_status and
    // signed_in_user wait for the outcome and do not see a half-finished login. It is released
    // before the reply is built.
    auto guard = co_await hosted.session_lock.lock();
    json::object body{{"email", checked.email}, {"password", password}};
    TokenResult r = co_await request_token_grant(app.runtime(), hosted.config, *hosted.client, "password", body);
    if (auto* e = std::get_if<TokenError>(&r)) {
      failure = login_error_from(*e);
    } else {
      const auto& grant = std::get<TokenGrant>(r);
      auto stored = co_await begin_hosted_session(app.runtime(), hosted, hosted.session, grant, &keyring_pending);
      // Here begin_hosted_session returns an error text or nothing. When the block ends, exactly
      // one of `failure` and `user` is set, and the reply below relies on that when it
      // dereferences user.
      if (stored) failure = LoginError{LoginError::Kind::Storage, *stored};
      else user = grant.user;
    }
  }
  if (failure) {
    lib::log::warn(kSignInLog, "password login failed");
    co_return login_error_reply(*failure);
  }
  // Reached only after a full success; a login that fails to store its session leaves the limiter
  // as it is.
  limiter.rate_limit_reset(kPasswordLimiterKey);
  json::object reply{{"success", true}, {"authenticated", true}, {"user", user_json(*user)}};
  // The keyring has not answered the sign-in record yet: the sign-in holds
  // for this run, and the record is kept if the keyring answers.
  if (keyring_pending) reply["keyringPending"] = true;
  co_return reply;
}

lib::asio::awaitable<json::value> login_with_secret(lib::Runtime& rt, const AuthClientConfig& config,
                                                    security::RateLimiter& limiter, const std::string& input,
                                                    CredentialKind kind) {
  const CredentialKindInfo& info = kind_info(kind);
  if (!limiter.rate_limit_check(info.limiter_key)) {
    lib::log::warn(kSignInLog, "rate limit exceeded for {} login", info.label);
    co_return limiter_refusal();
  }
  std::string secret(trim(input));
  // The minimum applies to the trimmed secret and the maximum to the raw input. Eight characters
  // with four spaces around them are 12 bytes of input but still too short.
  if (secret.size() < kMinSecretBytes || input.size() > kMaxSecretBytes) {
    co_return refusal(fmt::format("Invalid {} format", info.label));
  }
  json::object body{{info.json_key, secret}};
  ServerResponse answer = co_await auth_server_request(rt, config, info.route, body);
  if (!answer.success) {
    lib::log::warn(kSignInLog, "{} login failed", info.label);
    // Stays a JSON null when the server gives no reason, so the "error" key is present either way.
    json::value error = nullptr;
    if (answer.error) error = json::string(*answer.error);
    co_return json::object{{"success", false}, {"error", std::move(error)}};
  }
  // The server has accepted the secret, so the limiter is cleared even if storing it fails below.
  limiter.rate_limit_reset(info.limiter_key);
  // Asked for in the window: waits while the keyring shows its password
  // prompt. A credential the keyring has not answered yet is kept if it
  // answers: the sign-in holds for this run meanwhile, and the reply says so.
  SessionStore::Change how{platform::KeychainWait::Prompt, kSignInLabel, {}};
  // May run after this coroutine has ended, so it holds its own copy of the label. It only logs,
  // and only when the keyring did not keep the credential.
  how.on_settled = [label = std::string(info.label)](const platform::KeyringOutcome& outcome) {
    if (outcome.state == platform::KeyringOutcome::State::Done) return;
    lib::log::warn(kSignInLog, "the {} was not kept in the keyring ({}); the next start asks to sign in again", label,
                   outcome.state == platform::KeyringOutcome::State::Refused ? outcome.error : "it never answered");
  };
  // Counted among the keyring changes waiting from here on, before it waits for the pool.
  auto work = platform::keyring_accepted_work(
      platform::keyring_accept(std::string(info.entry), how.label, secret),
      [store = config.store, entry = info.entry, secret, how] { return store->set(entry, secret, how); });
  auto stored = co_await lib::run_blocking(rt, std::move(work));
  // Tested before the errors: a keyring that has not answered yet counts as a successful sign-in,
  // marked with keyringPending.
  if (stored.ok() && stored->pending) {
    lib::log::warn(kSignInLog, "the keyring has not answered the {} yet; it is kept if it answers", info.label);
    json::value user = nullptr;
    if (answer.user) user = auth_user_json(answer.user->email, answer.user->name);
    co_return json::object{{"success", true}, {"user", std::move(user)}, {"keyringPending", true}};
  }
  // There are two layers of failure: stored.ok() is about the pool's job, stored->ok() about the
  // keyring's answer. The error text comes from whichever failed.
  if (!stored.ok() || !stored->ok()) {
    std::string error = stored.ok() ? stored->error : stored.error().message;
    if (platform::keychain_unreachable(error)) {
      lib::log::warn(kSignInLog, "{} login could not be kept: {}", info.label, error);
      co_return refusal(platform::keychain_user_text(error));
    }
    co_return refusal(fmt::format("Could not store credentials: {}", error));
  }
  // The server may accept a credential without naming a user; the sign-in still succeeds and
  // "user" is null.
  json::value user = nullptr;
  if (answer.user) user = auth_user_json(answer.user->email, answer.user->name);
  co_return json::object{{"success", true}, {"user", std::move(user)}};
}

lib::asio::awaitable<json::value> login_with_credential(lib::AppContext& app, AuthRuntime& runtime,
                                                        security::RateLimiter& limiter, const std::string& secret,
                                                        CredentialKind kind) {
  if (runtime.mode() == AuthRuntime::Mode::Hosted) co_return password_required_error();
  if (runtime.mode() == AuthRuntime::Mode::Unconfigured) co_return refusal(kNotConfiguredText);
  AuthClientConfig config = runtime.auth_client_config(true);
  // login_with_secret takes the config by reference. Awaiting it here keeps the local config alive
  // until it has finished; handing back its awaitable would leave that reference dangling.
  co_return co_await login_with_secret(app.runtime(), config, limiter, secret, kind);
}

// Stops the agents first and then the MCP server, holding the session change lock throughout.
// Either hook may be unset, and a failure to stop the agents is logged without ending the logout.
lib::asio::awaitable<void> logout_session(lib::AppContext& app, AuthRuntime& runtime) {
  auto guard = co_await runtime.session_change_lock().lock();
  const auto& hooks = runtime.stop_hooks();
  if (hooks.stop_all_agents) {
    // Stopping waits for the processes' grace: on the blocking pool, never
    // on this runtime thread.
    auto work = [&app, stop = hooks.stop_all_agents] {
      stop(app);
      return true;
    };
    auto stopped = co_await lib::run_blocking(app.runtime(), std::move(work));
    if (!stopped.ok()) lib::log::warn(kSignInLog, "stopping every process failed: {}", stopped.error().message);
  }
  if (hooks.stop_mcp_server) co_await hooks.stop_mcp_server(app);
}

lib::asio::awaitable<json::value> logout(lib::AppContext& app, AuthRuntime& runtime) {
  // The removals are counted among the keyring changes waiting from the moment
  // the command takes them, while every process is stopped first.
  std::vector<platform::KeyringAccepted> removals;
  // No new value is passed, where login_with_secret hands over the secret. Both entries are taken
  // in every mode, whichever kind is stored.
  for (CredentialKind kind : {CredentialKind::Token, CredentialKind::ApiKey})
    removals.push_back(platform::keyring_accept(std::string(kind_info(kind).entry), kSignInLabel, std::nullopt));
  if (HostedRuntime* hosted = runtime.hosted_runtime()) co_await end_hosted_session(app.runtime(), *hosted);
  co_await logout_session(app, runtime);
  std::size_t n = 0;
  for (CredentialKind kind : {CredentialKind::Token, CredentialKind::ApiKey}) {
    const CredentialKindInfo& info = kind_info(kind);
    auto work =
        platform::keyring_accepted_work(std::move(removals[n++]), [store = runtime.store(), entry = info.entry] {
          return store->remove(entry, {platform::KeychainWait::Prompt, kSignInLabel, {}});
        });
    auto r = co_await lib::run_blocking(app.runtime(), std::move(work));
    if (r.ok() && r->pending) {
      lib::log::warn(kSignInLog,
                     "the keyring has not answered the removal of the stored {} yet; it is removed if it answers",
                     info.label);
    } else if (!r.ok() || !r->ok()) {
      lib::log::warn(kSignInLog, "could not remove stored {}: {}", info.label, r.ok() ? r->error : r.error().message);
    }
  }
  // The reply is a success even when a removal fails or is still waiting; such cases appear only
  // in the log.
  co_return json::object{{"success", true}};
}

lib::asio::awaitable<json::value> sign_in_status(lib::AppContext& app, AuthRuntime& runtime) {
  switch (runtime.mode()) {
    case AuthRuntime::Mode::Hosted: {
      HostedRuntime& hosted = *runtime.hosted_runtime();
      // Waits while a password login holds the lock, then answers from the session in memory
      // without asking the service.
      auto guard = co_await hosted.session_lock.lock();
      co_return json::object{{"success", true}, {"authenticated", hosted.session.user.has_value()}};
    }
    case AuthRuntime::Mode::AuthServer: {
      AuthClientConfig config = runtime.auth_client_config(true);
      co_return co_await auth_server_status(app.runtime(), config);
    }
    case AuthRuntime::Mode::Unconfigured:
      break;
  }
  // A build without sign-in is a local, single-user install; the page shows
  // no sign-in form that could only fail.
  co_return json::object{{"success", true}, {"authenticated", true}, {"localAccount", true}};
}

// In hosted mode the user comes from memory. With an auth server, each call loads the stored
// credential and asks the server who it belongs to, so it costs a keyring read and a request.
lib::asio::awaitable<json::value> signed_in_user(lib::AppContext& app, AuthRuntime& runtime) {
  const json::value no_user = json::object{{"success", false}, {"user", nullptr}};
  switch (runtime.mode()) {
    case AuthRuntime::Mode::Hosted: {
      HostedRuntime& hosted = *runtime.hosted_runtime();
      auto guard = co_await hosted.session_lock.lock();
      if (!hosted.session.user) co_return no_user;
      co_return json::object{{"success", true}, {"user", user_json(*hosted.session.user)}};
    }
    case AuthRuntime::Mode::AuthServer: {
      AuthClientConfig config = runtime.auth_client_config(true);
      // An invalid server setting gets its own error text and returns before the keyring is read.
      if (config.auth_server.state == AuthServerSetting::State::Invalid) {
        co_return json::object{{"success", false}, {"user", nullptr}, {"error", kInvalidAuthServerText}};
      }
      auto work = [store = config.store] { return load_stored_credential(*store); };
      auto stored = co_await lib::run_blocking(app.runtime(), std::move(work));
      // Covers a failed pool job and an empty store alike. After this check the double dereference
      // below reaches the credential, which lives inside `stored`.
      if (!stored.ok() || !*stored) co_return no_user;
      const StoredCredential& cred = **stored;
      json::object body{{kind_info(cred.kind).json_key, cred.secret}};
      ServerResponse answer = co_await auth_server_request(app.runtime(), config, "/api/auth/user", body);
      // A success without a user counts as no user here, unlike in login_with_secret.
      if (!answer.success || !answer.user) co_return no_user;
      co_return json::object{{"success", true}, {"user", auth_user_json(answer.user->email, answer.user->name)}};
    }
    case AuthRuntime::Mode::Unconfigured:
      break;
  }
  // Matches sign_in_status, which reports an unconfigured build as signed in; the local account
  // has no email address.
  co_return json::object{{"success", true}, {"user", auth_user_json("", "Local account")}};
}

}  // namespace quorvelle::auth
