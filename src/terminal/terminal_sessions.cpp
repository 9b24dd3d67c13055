#include "terminal/terminal_sessions.hpp"

#include "lib/app.hpp"
#include "lib/log.hpp"
#include "pty/shell.hpp"
#include "pty/stream.hpp"
#include "settings/config_store.hpp"
#include "terminal/launch.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace quorvelle::terminal {
namespace {

namespace json = lib::json;
constexpr std::string_view kTerminalSessionsLog = "quorvelle_lib::bridge::terminal";
constexpr std::size_t kSlowDownAt = 4;

lib::Error failure(std::string text) { return lib::Error{std::move(text)}; }

// Runs after the child has exited and the reader has delivered everything.
void report_exit(const std::shared_ptr<AppGate>& gate, const std::string& id, std::uint64_t seq,
                 const std::shared_ptr<HubRegistration>& registration, std::uint32_t code) {
  if (registration) registration->unregister();
  lib::log::info(kTerminalSessionsLog, "[Terminal] Terminal {} exited with code: {}", id, code);
  // Everything below runs inside the gate, the notification included, so
  // nothing of the application is reached once the registry is gone.
  gate->with_app([&](lib::AppContext& app) {
    auto* registry = app.state().try_get<TerminalRegistry>();
    if (!registry) return;
    auto exit = registry->finish(id, seq);
    if (exit == TerminalRegistry::Exit::silent) return;
    json::object payload;
    payload["id"] = id;
    payload["exitCode"] = code;
    // Ended by the user (closed, killed, stopped with the rest): a stop, whatever
    // signal ended it; the page plays no error chime and no notification shows.
    if (exit == TerminalRegistry::Exit::stopped) payload["stopped"] = true;
    app.emit_to("main", "terminal:exit", std::move(payload));
    if (id.starts_with("account-") || exit == TerminalRegistry::Exit::stopped) return;
    if (!settings::config_is_true(settings::config_get_value(app, "notifications.enabled"))) return;
    if (auto notify = registry->notifier()) {
      notify("Quorvelle", "Terminal process finished (exit code " + std::to_string(code) + ").");
    }
  });
}

// The PATH a launched child gets: the launch's own when it sets one, else ours.
std::string_view child_path(const LaunchSpec& launch) {
  auto own = launch.env.find("PATH");
  if (own != launch.env.end()) return own->second;
  const char* inherited = std::getenv("PATH");
  return inherited ? inherited : "";
}

}  // namespace

std::string terminal_stream(std::string_view id) { return "terminal:" + std::string(id); }

std::string agent_stream(std::string_view swarm_id, std::string_view agent_id) {
  return "agent:" + std::string(swarm_id) + "/" + std::string(agent_id);
}

bool stream_backlogged(const lib::AppContext& app, std::string_view stream, std::size_t stream_limit) {
  return app.queued_bytes("main") > kPageBacklogLimit || app.stream_queued_bytes("main", stream) > stream_limit ||
         app.stream_held("main", stream);
}

std::vector<NamedShell> terminal_shells_impl(lib::AppContext& app) {
  auto* registry = app.state().try_get<TerminalRegistry>();
  const char* inherited = std::getenv("PATH");
  if (!registry) return named_shells(inherited ? inherited : "");
  // A plain shell's launch: its variables (the default profiles') are those every such terminal starts with.
  auto launch = terminal_launch_env(app, *registry->agent_tooling(), std::string("bash"));
  if (!launch.ok()) return named_shells(inherited ? inherited : "");
  return named_shells(child_path(*launch));
}

std::size_t terminal_count(const TerminalRegistry& registry) { return registry.count(); }

lib::Result<std::optional<std::uint32_t>> terminal_create_impl(lib::AppContext& app,
                                                               const TerminalCreateRequest& request,
                                                               const std::optional<std::string>& cwd,
                                                               const std::optional<std::string>& command) {
  auto* registry = app.state().try_get<TerminalRegistry>();
  if (!registry) return failure("Terminal registry is not initialised");
  registry->gate().attach(app);

  if (auto old = registry->take(request.id, /*silence=*/true)) {
    lib::log::info(kTerminalSessionsLog, "[Terminal] Killing existing terminal with id: {}", request.id);
    pty::pty_kill(*old->pty);
  }
  if (registry->count() >= kTerminalLimit) {
    return failure("Too many terminals are open (limit " + std::to_string(kTerminalLimit) + "); close one first");
  }
  if (request.created_by && registry->count_created_by_agents() >= kAgentTerminalLimit) {
    return failure("Too many agent terminals are open (limit " + std::to_string(kAgentTerminalLimit) +
                   "); close one first");
  }
  if (registry->count() >= kSlowDownAt) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto folder = resolve_terminal_cwd(cwd);
  std::optional<std::string> trimmed;
  if (command) {
    auto t = trim_blank(*command);
    if (!t.empty()) trimmed = std::string(t);
  }
  auto launch = terminal_launch_env(app, *registry->agent_tooling(), trimmed);
  if (!launch.ok()) return failure(launch.error().message);
  if (launch->command) {
    if (auto missing = missing_shell(*launch->command, child_path(*launch))) return failure(*missing);
  }

  auto wiring = registry->mcp_wiring()->wire(app, launch->command,
                                             HubRegistrationRequest{request.id, request.label, request.workspace_id});
  if (!wiring.ok()) return failure(wiring.error().message);
  auto registration = wiring->registration;
  EnvMap env = std::move(launch->env);
  for (auto& [k, v] : wiring->env) env[k] = v;

  // A terminal asked for a shell (the default shell of a new pane) runs that
  // shell alone: `exit` in it ends the terminal.
  std::string shell_program = pty::user_login_shell();
  std::optional<std::string> to_run = wiring->command;
  if (to_run && (*to_run == shell_program || pty::names_a_shell(*to_run))) {
    shell_program = std::move(*to_run);
    to_run.reset();
  }
  auto shell = pty::shell_launch(shell_program, to_run);
  pty::PtySpawnRequest spawn_request{shell.program, shell.args, folder.string(), std::move(env)};
  spawn_request.cols = request.cols;
  spawn_request.rows = request.rows;
  auto spawned = pty::pty_spawn(spawn_request);
  if (!spawned.ok()) {
    auto text = spawned.error.with_causes();
    lib::log::error(kTerminalSessionsLog, "[Terminal] Failed to create terminal {}: {}", request.id, text);
    if (registration) registration->unregister();
    return failure(text);
  }

  auto session = spawned.spawned->session;
  TerminalSession record{request.id,
                         request.workspace_id,
                         request.created_by,
                         session,
                         0,
                         std::make_shared<InputLane>(lib::asio::make_strand(app.runtime().blocking().get_executor())),
                         request.for_view};
  std::optional<TerminalSession> displaced;
  std::uint64_t seq = registry->insert(std::move(record), displaced);
  if (displaced) pty::pty_kill(*displaced->pty);
  if (registration) registration->set_session_seq(seq);

  auto gate = registry->gate_handle();
  auto markers = registration ? registration->prompt_markers() : nullptr;
  // The wiring's notice goes out with the program's first output, so it
  // reaches the pane as its first line.
  std::string first = wiring->notice ? notice_line(*wiring->notice) : std::string();
  pty::OutputHandler out;
  out.on_text = [gate, markers, id = request.id, stream = terminal_stream(request.id), seq,
                 first = std::move(first)](std::string&& text) mutable {
    if (markers) markers->feed(text);
    if (!first.empty()) text = std::exchange(first, std::string()) + text;
    gate->with_app([&](lib::AppContext& a) {
      // A session killed or replaced under the same id (a reloaded page
      // creates its views' terminals again) must not write into the view
      // that now shows its successor.
      auto* registry = a.state().try_get<TerminalRegistry>();
      if (!registry || !registry->is_current(id, seq)) return;
      json::object payload;
      payload["id"] = id;
      payload["data"] = std::move(text);
      a.emit_stream("main", "terminal:data", stream, std::move(payload));
    });
  };
  // Held back on its own stream: while the page is behind with this
  // terminal's output, the program blocks on its full terminal, and the other
  // terminals' output goes on.
  out.paused = [gate, stream = terminal_stream(request.id)] {
    bool backlogged = false;
    gate->with_app([&](lib::AppContext& a) { backlogged = stream_backlogged(a, stream, kTerminalStreamBacklogLimit); });
    return backlogged;
  };
  auto on_exit = [gate, id = request.id, seq, registration](std::uint32_t code) {
    report_exit(gate, id, seq, registration, code);
  };
  try {
    pty::start_pty_threads(std::move(*spawned.spawned), std::move(out), std::move(on_exit));
  } catch (const std::system_error& e) {
    lib::log::error(kTerminalSessionsLog, "[Terminal] Failed to create terminal {}: {}", request.id, e.what());
    if (auto t = registry->take(request.id, /*silence=*/true)) pty::pty_kill(*t->pty);
    if (registration) registration->unregister();
    return failure(std::string("Failed to start terminal threads: ") + e.what());
  }

  lib::log::info(kTerminalSessionsLog, "[Terminal] Terminal created. Total terminals: {}", registry->count());
  return std::optional<std::uint32_t>(session->pid());
}

std::optional<std::string> terminal_kill_impl(lib::AppContext& app, const std::string& id) {
  auto* registry = app.state().try_get<TerminalRegistry>();
  if (!registry) return "Terminal not found";
  auto t = registry->take(id, /*silence=*/false);
  if (!t) return "Terminal not found";
  registry->mcp_wiring()->release_terminal(app, id);
  pty::pty_kill(*t->pty);
  return std::nullopt;
}

std::optional<std::string> terminal_resize_impl(lib::AppContext& app, const std::string& id, std::uint16_t cols,
                                                std::uint16_t rows) {
  auto* registry = app.state().try_get<TerminalRegistry>();
  auto session = registry ? registry->find(id) : nullptr;
  if (!session) return "Terminal not found";
  if (auto e = pty::pty_resize(*session, cols, rows)) return e->with_causes();
  return std::nullopt;
}

std::vector<std::shared_ptr<pty::PtySession>> take_all_terminal_sessions(lib::AppContext& app) {
  std::vector<std::shared_ptr<pty::PtySession>> sessions;
  auto* registry = app.state().try_get<TerminalRegistry>();
  if (!registry) return sessions;
  for (auto& t : registry->take_all()) sessions.push_back(std::move(t.pty));
  return sessions;
}

void kill_all_terminals(lib::AppContext& app) { pty::pty_kill_sessions(take_all_terminal_sessions(app)); }

}  // namespace quorvelle::terminal
