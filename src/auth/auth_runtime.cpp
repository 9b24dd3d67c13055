/*
 * Picks the sign-in back end at start-up and builds the object that holds it. from_build_settings
 * chooses among three factories, and each ends in the same constructor with its own mode. The
 * hosted factory builds its HTTPS client at once, while the auth-server client waits for the first
 * auth_client_config call. Both back ends work on the one session store.
 */
#include "auth/auth_runtime.hpp"

#include "lib/log.hpp"

namespace quorvelle::auth {
namespace {

constexpr std::string_view kAuthRuntimeLog = "quorvelle_lib::auth";

}  // namespace

AuthRuntime::AuthRuntime(Mode mode, std::shared_ptr<SessionStore> store, HttpClientOptions http,
                         std::unique_ptr<HostedRuntime> hosted)
    : mode_(mode), store_(std::move(store)), http_(std::move(http)), hosted_(std::move(hosted)) {}

std::shared_ptr<AuthRuntime> AuthRuntime::from_build_settings(std::shared_ptr<SessionStore> store,
                                                              HttpClientOptions http) {
  // Both settings are read before the choice, so an invalid AUTH_SERVER_URL logs its error line
  // even when the hosted service wins.
  auto config = account_service_config();
  AuthServerSetting server = auth_server_url();
  if (config) return hosted(std::move(*config), std::move(store), std::move(http));
  if (server.state != AuthServerSetting::State::Unset) return auth_server(std::move(store), std::move(http));
  lib::log::info(kAuthRuntimeLog, "no account service in this build: running as a local account");
  return unconfigured(std::move(store));
}

std::shared_ptr<AuthRuntime> AuthRuntime::hosted(AccountServiceConfig config, std::shared_ptr<SessionStore> store,
                                                 HttpClientOptions http, std::shared_ptr<SessionClock> clock) {
  // A copy, so that forcing https here leaves the options kept in the runtime as they were given.
  HttpClientOptions hosted_http = http;
  hosted_http.allow_http = false;
  auto hr = std::make_unique<HostedRuntime>(std::move(config), auth_http_client(hosted_http), store,
                                            std::move(clock));
  return std::make_shared<AuthRuntime>(Mode::Hosted, std::move(store), std::move(http), std::move(hr));
}

std::shared_ptr<AuthRuntime> AuthRuntime::auth_server(std::shared_ptr<SessionStore> store, HttpClientOptions http) {
  return std::make_shared<AuthRuntime>(Mode::AuthServer, std::move(store), std::move(http), nullptr);
}

std::shared_ptr<AuthRuntime> AuthRuntime::unconfigured(std::shared_ptr<SessionStore> store) {
  return std::make_shared<AuthRuntime>(Mode::Unconfigured, std::move(store), HttpClientOptions{}, nullptr);
}

AuthClientConfig AuthRuntime::auth_client_config(bool read_setting) {
  // The client is built once and shared by later calls; the setting below is read anew on each
  // call that asks for it.
  std::call_once(auth_client_once_, [this] {
    HttpClientOptions o = http_;
    o.allow_http = auth_server_allows_http();
    auth_client_ = auth_http_client(o);
  });
  return AuthClientConfig{read_setting ? auth_server_url() : AuthServerSetting{}, auth_client_, store_};
}

}  // namespace quorvelle::auth
