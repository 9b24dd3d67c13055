// The sign-in back end chosen once at start-up: the hosted account service,
// an auth server named by AUTH_SERVER_URL, or neither (a local account).
#pragma once

#include "auth/account_service.hpp"
#include "auth/async_mutex.hpp"
#include "auth/auth_server.hpp"
#include "auth/hosted_session.hpp"
#include "auth/http_client.hpp"
#include "auth/session_store.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvelle::lib {
class AppContext;
}

namespace quorvelle::auth {

class AuthRuntime {
 public:
  enum class Mode { Hosted, AuthServer, Unconfigured };

  /// What sign-out stops besides the session: every terminal, agent and chat
  /// process, then the local MCP server (waited for). Wired at start-up to
  /// the subsystems that own them; an unset hook is skipped.
  struct StopHooks {
    std::function<void(lib::AppContext&)> stop_all_agents;
    std::function<lib::asio::awaitable<void>(lib::AppContext&)> stop_mcp_server;
  };

  /// The start-up rule: Hosted when the build names an account service;
  /// else AuthServer when AUTH_SERVER_URL is set (valid or not; an invalid
  /// value logs its error line); else Unconfigured. `http` sets up the HTTPS
  /// clients (tests hand in their CA and a short time limit here).
  static std::shared_ptr<AuthRuntime> from_build_settings(std::shared_ptr<SessionStore> store,
                                                          HttpClientOptions http = {});
  static std::shared_ptr<AuthRuntime> hosted(AccountServiceConfig config, std::shared_ptr<SessionStore> store,
                                             HttpClientOptions http = {},
                                             std::shared_ptr<SessionClock> clock = std::make_shared<SessionClock>());
  static std::shared_ptr<AuthRuntime> auth_server(std::shared_ptr<SessionStore> store, HttpClientOptions http = {});
  static std::shared_ptr<AuthRuntime> unconfigured(std::shared_ptr<SessionStore> store);

  AuthRuntime(Mode mode, std::shared_ptr<SessionStore> store, HttpClientOptions http,
              std::unique_ptr<HostedRuntime> hosted);
  AuthRuntime(const AuthRuntime&) = delete;
  AuthRuntime& operator=(const AuthRuntime&) = delete;

  Mode mode() const { return mode_; }
  /// The hosted runtime; null outside Hosted mode.
  HostedRuntime* hosted_runtime() const { return hosted_.get(); }
  const std::shared_ptr<SessionStore>& store() const { return store_; }

  /// The per-command configuration of the auth-server requests; the
  /// setting is read from the environment when `read_setting` (else Unset).
  /// The shared client is built on first use.
  AuthClientConfig auth_client_config(bool read_setting);

  /// Set once at start-up, before any command runs.
  void set_stop_hooks(StopHooks hooks) { hooks_ = std::move(hooks); }
  const StopHooks& stop_hooks() const { return hooks_; }

  /// Keeps a sign-out's stopping steps from interleaving with other
  /// whole-session changes. Never taken while the session lock is held.
  AsyncMutex& session_change_lock() { return session_change_lock_; }

 private:
  const Mode mode_;
  const std::shared_ptr<SessionStore> store_;
  const HttpClientOptions http_;
  const std::unique_ptr<HostedRuntime> hosted_;
  std::once_flag auth_client_once_;
  std::shared_ptr<HttpsClient> auth_client_;  // written once under auth_client_once_
  StopHooks hooks_;
  AsyncMutex session_change_lock_;
};

}  // namespace quorvelle::auth
