#include "lib/startup.hpp"

#include "auth/auth_runtime.hpp"
#include "auth/token_provider.hpp"
#include "bridge/commands.hpp"
#include "brisquel/service.hpp"
#include "chat/chat_registry.hpp"
#include "lib/config_store.hpp"
#include "lib/log.hpp"
#include "mcp/lifecycle.hpp"
#include "mcp/mcp_state.hpp"
#include "messaging/hub.hpp"
#include "platform/keychain.hpp"
#include "platform/known_folders.hpp"
#include "security/allowed_dirs.hpp"
#include "security/rate_limiter.hpp"
#include "swarm/swarm_registry.hpp"
#include "terminal/terminal_registry.hpp"
#include "update/update_state.hpp"
#include "voice/voice_service.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvelle::lib {
namespace {

constexpr std::string_view kTarget = "quorvelle_lib";

}  // namespace

void register_shared_state(AppContext& app) {
  auto& s = app.state();
  auto tokens = std::make_shared<auth::SessionAccessTokenProvider>();
  s.add(std::make_shared<voice::VoiceService>(tokens));
  s.add(std::make_shared<chat::ChatRegistry>());
  s.add(std::make_shared<security::AllowedDirs>(security::protected_locations()));
  s.add(std::make_shared<security::RateLimiter>());
  s.add(std::make_shared<ConfigStore>());
  s.add(std::make_shared<brisquel::BrisquelService>());
  s.add(std::make_shared<terminal::TerminalRegistry>());
  s.add(std::make_shared<swarm::SwarmRegistry>());
  s.add(std::make_shared<update::UpdateState>());
  s.add(std::make_shared<mcp::McpState>(app.runtime().executor(), mcp::default_credential_store()));
  auto& auth_runtime = s.add(auth::AuthRuntime::from_build_settings(std::make_shared<platform::SessionStore>()));
  // Sign-out stops everything the user was running: the stop-all routine
  // (chat, terminals, swarm agents) and then the MCP server.
  auth_runtime.set_stop_hooks({.stop_all_agents = nullptr, .stop_mcp_server = mcp::stop_mcp_server});
  s.add(std::make_shared<messaging::MessagingHub>());
  // The stored application handle: from here on the token provider answers.
  tokens->attach(app);
}

std::shared_ptr<AppContext> build_app_context(std::shared_ptr<EventSink> events) {
  auto app = std::make_shared<AppContext>(std::make_shared<Runtime>(), std::move(events), platform::app_data_dir());
  register_shared_state(*app);
  bridge::register_all_commands(app->commands());
  return app;
}

int run() {
  if (!log::install_from_environment()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return 1;
  }
  log::info(kTarget, "Starting Quorvelle");
  std::shared_ptr<AppContext> app;
  try {
    app = build_app_context(nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return run_event_loop(std::move(app));
}

}  // namespace quorvelle::lib
