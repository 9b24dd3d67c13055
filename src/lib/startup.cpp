/*
 * Brings the process up and runs it until there is an exit code. Logging goes in first, then the
 * shared objects and the command table are put into one application context, which is given both
 * to the shell's command handler and to the shell itself. The application configuration is built
 * on a helper thread that is joined before the shell is built. The failures handled here print a
 * message to stderr and end the process with a non-zero code.
 */
#include "lib/startup.hpp"

#include "auth/auth_runtime.hpp"
#include "bridge/commands.hpp"
#include "brisquel/service.hpp"
#include "chat/chat_registry.hpp"
#include "lib/config_store.hpp"
#include "lib/lifecycle.hpp"
#include "lib/log.hpp"
#include "lib/setup.hpp"
#include "mcp/mcp_state.hpp"
#include "messaging/hub.hpp"
#include "platform/known_folders.hpp"
#include "security/allowed_dirs.hpp"
#include "security/rate_limiter.hpp"
#include "shell/app_config.hpp"
#include "shell/plugins.hpp"
#include "shell/window_shell.hpp"
#include "swarm/swarm_registry.hpp"
#include "terminal/terminal_registry.hpp"
#include "update/update_state.hpp"
#include "voice/voice_service.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace quorvelle::lib {
namespace {

constexpr std::string_view kTarget = "quorvelle_lib";

// Until sign-in is built there is no account, so there is no token; before
// the setup hook has published the application there is nothing to ask.
class NoAccessToken : public auth::AccessTokenProvider {
 public:
  Result access_token() override {
    if (!app_handle()) return {std::nullopt, "Quorvelle is still starting"};
    return {std::nullopt, "Not signed in"};
  }
};

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Carries the result out of the helper thread. It lives on the stack of build_context_on_thread,
// which joins the thread before it reads config or returns.
struct ContextThread {
  std::shared_ptr<shell::AppConfig> config;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextThread*>(data);
  try {
    job->config = shell::build_app_config();
  } catch (const std::exception& e) {
    // An exception must not leave a thread's start function, so it ends the process here. _Exit
    // runs no static destructors or atexit handlers, which matters while the main thread is still
    // waiting in the join.
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

// The compiled-in application context, built on a thread with an 8 MiB stack.
std::shared_ptr<shell::AppConfig> build_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  ContextThread job;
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
  // StateRegistry::add throws DuplicateStateError for a type it already holds, so a second call on
  // the same context fails at the first add.
  auto& s = app.state();
  s.add(std::make_shared<voice::VoiceService>(std::make_shared<NoAccessToken>()));
  s.add(std::make_shared<chat::ChatRegistry>());
  s.add(std::make_shared<security::AllowedDirs>(security::protected_locations()));
  s.add(std::make_shared<security::RateLimiter>());
  s.add(std::make_shared<ConfigStore>());
  s.add(std::make_shared<brisquel::BrisquelService>());
  s.add(std::make_shared<terminal::TerminalRegistry>());
  s.add(std::make_shared<swarm::SwarmRegistry>());
  s.add(std::make_shared<update::UpdateState>());
  s.add(std::make_shared<mcp::McpState>());
  s.add(std::make_shared<auth::AuthRuntime>(auth::AuthRuntime::Mode::Unconfigured));
  s.add(std::make_shared<messaging::MessagingHub>());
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

  shell::Builder builder;
  shell::register_default_plugins(builder);

  std::shared_ptr<AppContext> app;
  try {
    app = build_app_context(nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  // The captured copy of app keeps the context alive for as long as the handler exists.
  builder.on_window_event(handle_window_event)
      .invoke_handler([app](CommandCall call) { app->invoke(std::move(call)); })
      .setup(setup_app);

  auto config = build_context_on_thread();

  std::shared_ptr<shell::WindowShell> shell;
  try {
    shell = builder.build(app, std::move(config));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running Quorvelle: %s\n", e.what());
    return 1;
  }
  int code = shell->run();
  // The runtime is shut down only once the event loop has returned, while app still holds the
  // context.
  app->runtime().shutdown();
  return code;
}

}  // namespace quorvelle::lib
