#include "app/startup.hpp"

#include "agents/agent_wiring.hpp"
#include "app/agent_tooling.hpp"
#include "app/commands.hpp"
#include "app/ending_signals.hpp"
#include "app/lifecycle.hpp"
#include "app/setup.hpp"
#include "auth/auth_runtime.hpp"
#include "auth/token_provider.hpp"
#include "brisquel/service.hpp"
#include "chat/chat_registry.hpp"
#include "chat/chat_request.hpp"
#include "lib/log.hpp"
#include "mcp/lifecycle.hpp"
#include "mcp/mcp_state.hpp"
#include "messaging/hub.hpp"
#include "messaging/messages.hpp"
#include "platform/keychain.hpp"
#include "platform/known_folders.hpp"
#include "platform/process_tree.hpp"
#include "security/allowed_dirs.hpp"
#include "security/rate_limiter.hpp"
#include "settings/config_store.hpp"
#include "shell/app_config.hpp"
#include "shell/glib_log.hpp"
#include "shell/plugins.hpp"
#include "shell/window_shell.hpp"
#include "swarm/swarm_registry.hpp"
#include "terminal/terminal_registry.hpp"
#include "update/update_state.hpp"
#include "voice/voice_service.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace quorvelle::app {
namespace {

using lib::AppContext;
namespace log = lib::log;

constexpr std::string_view kStartupLog = "quorvelle_lib";

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextThread {
  std::vector<std::string> commands;
  std::shared_ptr<shell::AppConfig> config;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextThread*>(data);
  try {
    job->config = shell::build_app_config(job->commands);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

// The compiled-in application context, built on a thread with an 8 MiB stack.
std::shared_ptr<shell::AppConfig> build_context_on_thread(std::vector<std::string> commands) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  ContextThread job;
  job.commands = std::move(commands);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(1);
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  return job.config;
}

}  // namespace

void register_shared_state(AppContext& app) {
  auto& s = app.state();
  auto tokens = std::make_shared<auth::SessionAccessTokenProvider>();
  s.add(std::make_shared<voice::VoiceService>(tokens));
  s.add(std::make_shared<chat::ChatRegistry>());
  s.add(std::make_shared<security::AllowedDirs>(security::protected_locations()));
  s.add(std::make_shared<security::RateLimiter>());
  s.add(std::make_shared<settings::ConfigStore>());
  s.add(std::make_shared<brisquel::BrisquelService>());
  auto& terminals = s.add(std::make_shared<terminal::TerminalRegistry>());
  terminals.set_mcp_wiring(std::make_shared<agents::AgentMcpWiring>());
  // Terminals and swarm agents get the agent library's profile folders.
  terminals.set_agent_tooling(std::make_shared<LibraryAgentTooling>());
  s.add(std::make_shared<swarm::SwarmRegistry>());
  s.add(std::make_shared<update::UpdateState>());
  s.add(std::make_shared<mcp::McpState>(app.runtime().executor(), mcp::default_credential_store(), app.app_data_dir()));
  auto& auth_runtime = s.add(auth::AuthRuntime::from_build_settings(std::make_shared<platform::SessionStore>()));
  // Sign-out stops everything the user was running: the stop-all routine
  // (chat, terminals, swarm agents) and then the MCP server.
  auth_runtime.set_stop_hooks({.stop_all_agents = stop_all_agents, .stop_mcp_server = mcp::stop_mcp_server});
  auto& hub = s.add(std::make_shared<messaging::MessagingHub>());
  // Typing into a user terminal marks its agent record, so a message wake
  // does not submit a prompt someone is typing into.
  s.get<terminal::TerminalRegistry>().set_typing_mark(
      [&hub](const std::string& terminal_id) { messaging::mark_typed(hub, terminal_id); });
  // The stored application handle: from here on the token provider answers.
  tokens->attach(app);
}

std::shared_ptr<AppContext> build_app_context(std::shared_ptr<lib::EventSink> events) {
  auto app =
      std::make_shared<AppContext>(std::make_shared<lib::Runtime>(), std::move(events), platform::app_data_dir());
  register_shared_state(*app);
  register_commands(app->commands());
  return app;
}

int run() {
  shell::prepare_web_engine_environment();
  if (!log::install_from_environment()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return 1;
  }
  shell::route_glib_logs();
  log::info(kStartupLog, "Starting Quorvelle");

  shell::Builder builder;
  shell::register_default_plugins(builder);

  std::shared_ptr<AppContext> app;
  try {
    app = build_app_context(nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  builder.on_window_event(handle_window_event)
      .invoke_handler([app](lib::CommandCall call) { app->invoke(std::move(call)); })
      .setup(setup_app);

  auto config = build_context_on_thread(app->commands().names());

  std::shared_ptr<shell::WindowShell> shell;
  try {
    shell = builder.build(app, std::move(config));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running Quorvelle: %s\n", e.what());
    return 1;
  }
  // Keyring changes still waiting at the end are reported by the next start;
  // when they cannot be noted for it, the desktop's notification says so now.
  EndingNotice tell = [shell](const std::string& title, const std::string& body) {
    if (auto* notes = shell->plugin<shell::NotificationPlugin>()) {
      if (auto err = notes->show(title, body)) log::warn(kStartupLog, "the notification could not be shown: {}", *err);
    }
  };
  // A logout, a plain kill or Ctrl+C ends the program as a close does.
  end_on_signals(*app, tell);
  int code = shell->run();
  end_process(*app, code, tell);
}

}  // namespace quorvelle::app
