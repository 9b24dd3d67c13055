#include "swarm/agent_process.hpp"

#include "lib/log.hpp"
#include "pty/pty.hpp"
#include "pty/shell_path.hpp"
#include "pty/stream.hpp"
#include "security/path_rules.hpp"
#include "swarm/agent_launch.hpp"
#include "swarm/agent_names.hpp"
#include "swarm/lifecycle.hpp"
#include "swarm/swarm_registry.hpp"
#include "terminal/launch.hpp"
#include "terminal/terminal_registry.hpp"
#include "terminal/terminal_sessions.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <utility>

namespace quorvelle::swarm {
namespace fs = std::filesystem;
using Outcome = lib::Result<std::string>;

namespace {

Outcome failed(std::string text) { return lib::Error{std::move(text)}; }

// The agent's own working folder: the swarm's, or the option made absolute
// and normalised (relative to this process's folder).
std::variant<fs::path, std::string> agent_working_directory(const std::optional<std::string>& requested,
                                                            const fs::path& swarm_working_directory) {
  if (!requested || requested->empty()) return swarm_working_directory;
  std::string text = *requested;
  if (text.front() != '/') {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    text = (ec ? std::string("/") : cwd.string()) + "/" + text;
  }
  const std::string network = "workingDirectory must be a local path, not a network share";
  if (!security::is_plain_local_path(text)) return network;
  auto normal = security::normalize_path(text);
  if (!normal) return network;
  return *normal;
}

std::string pid_debug(std::optional<std::uint32_t> pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

// The reader and exit threads of one agent.
// `first`, when not empty, goes out ahead of the agent's first output.
// Each chunk is kept through `output` before it goes out, with the offset it
// ends at; the reader lets `output` go when it finishes, which ends the copy's
// agent.
void start_agent_threads(lib::AppContext& app, pty::SpawnedPty spawned, std::string label, std::string swarm_id,
                         std::string agent_id, std::uint64_t seq, std::string first,
                         std::shared_ptr<OutputWriter> output) {
  lib::AppContext* ctx = &app;
  pty::OutputHandler out;
  const std::string stream = terminal::agent_stream(swarm_id, agent_id);
  out.on_text = [ctx, swarm_id, agent_id, stream, first = std::move(first),
                 output = std::move(output)](std::string&& text) mutable {
    if (!first.empty()) text = std::exchange(first, std::string()) + text;
    std::uint64_t end = output->append(text);
    boost::json::object payload{{"swarmId", swarm_id}, {"agentId", agent_id}, {"data", std::move(text)}, {"end", end}};
    ctx->emit_stream("main", "swarm:agent-data", stream, std::move(payload));
  };
  // While the page is behind with this agent's output (or with everything),
  // the reader stops and the agent blocks on its full terminal, as a user
  // terminal does: a dozen agents printing at full speed neither grow the
  // queue towards the page without bound nor take the processor from the
  // page, and one agent's flood holds back only that agent.
  out.paused = [ctx, stream] { return terminal::stream_backlogged(*ctx, stream, terminal::kAgentStreamBacklogLimit); };
  auto on_exit = [ctx, label = std::move(label), swarm_id, agent_id, seq](std::uint32_t code) {
    lib::log::info(kLogTarget, "[Swarm] Agent {} exited with code {}", label, code);
    SwarmRegistry* registry = swarm_registry(*ctx);
    if (registry == nullptr) return;
    auto exit = registry->agent_exited(swarm_id, agent_id, seq, code);
    if (exit == AgentExit::silent) return;
    boost::json::object payload{{"swarmId", swarm_id}, {"agentId", agent_id}, {"exitCode", code}};
    // Ended by a stop (the user's, an MCP client's, or the program's close):
    // not a failure of the agent, whatever its exit code.
    if (exit == AgentExit::stopped) payload["stopped"] = true;
    ctx->emit_to("main", "swarm:agent-exit", std::move(payload));
  };
  pty::start_pty_threads(std::move(spawned), std::move(out), std::move(on_exit));
}

// A child that is not kept: killed, then waited for by a silent watcher so
// that it is reaped and its live slot comes back.
void discard_child(pty::SpawnedPty spawned) {
  pty::pty_kill(*spawned.session);
  pty::start_pty_threads(std::move(spawned), pty::OutputHandler{[](std::string&&) {}, {}}, {});
}

}  // namespace

std::string agent_shell() { return ::access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh"; }

std::vector<std::string> agent_shell_args(const std::string& shell) {
  if (fs::path(shell).filename() == "bash") return {"--noediting"};
  return {};
}

std::vector<std::string> agent_shell_args(const std::string& shell, std::string script) {
  std::vector<std::string> args = agent_shell_args(shell);
  args.insert(args.end(), {"-i", "-c", std::move(script)});
  return args;
}

namespace {

// Starts the agent whose checks passed, and lists it.
Outcome start_agent(lib::AppContext& app, SwarmRegistry* registry, const SpawnAgentOptions& options,
                    const SpawnTarget& target) {
  auto cwd = agent_working_directory(options.working_directory, target.working_directory);
  if (auto* text = std::get_if<std::string>(&cwd)) return failed(std::move(*text));

  auto names = list_dir_names(target.swarm_dir);
  if (auto* text = std::get_if<std::string>(&names)) return failed(std::move(*text));
  auto prompt_name = choose_prompt_file(std::get<0>(names), options.label);
  if (!prompt_name) return failed(fmt::format("Prompt file not found for agent \"{}\"", options.label));
  std::string prompt_path = (target.swarm_dir / *prompt_name).string();

  auto command = agent_command_line(options, prompt_path);
  if (command.index() == 1) return failed(std::get<1>(std::move(command)));
  std::string command_line = std::get<0>(std::move(command));

  pty::PtySpawnRequest request;
  request.program = agent_shell();
  request.cwd = std::get<fs::path>(cwd).string();
  request.cols = kAgentCols;
  request.rows = kAgentRows;
  // No process of the agent outlives it, whether it is stopped or ends by itself.
  request.end_session_on_exit = true;
  // The agent's terminal queries are answered as soon as they are read, whether or not a window shows
  // its card, however busy that window is: an agent CLI waits only a short while for them at start.
  request.answer_queries = true;
  request.scrollback = kAgentScrollback;
  request.env["SWARM_AGENT_NAME"] = options.label;
  // Where the CLIs were found installed: the user's shell's PATH as well as
  // this program's own, which a desktop launcher's start lacks.
  request.env["PATH"] = agent_path_value(target.swarm_dir / "bin", pty::cli_search_path());
  std::string agent_id = agent_id_for(options.swarm_id, options.label);
  // A custom command that is not found ends its own shell script with the
  // shell's message; a CLI of the table is run by "exec" and must be there.
  if (!has_custom_command(options)) {
    if (auto missing = missing_agent_program(command_line, request.env["PATH"], request.cwd)) {
      lib::log::warn(kLogTarget, "[Swarm] Agent {} not started: {}", options.label, *missing);
      return failed(std::move(*missing));
    }
  }

  // The default agent profiles' variables, then the MCP wiring (no hub
  // identity: a wired agent gets the operator token).
  auto* terminals = app.state().try_get<terminal::TerminalRegistry>();
  auto tooling = terminals ? terminals->agent_tooling() : std::make_shared<terminal::NoAgentLibrary>();
  auto launch = terminal::terminal_launch_env(app, *tooling, std::nullopt);
  if (!launch.ok()) return failed(launch.error_text());
  for (auto& [name, value] : launch->env) request.env[name] = value;
  std::shared_ptr<terminal::McpWiring> wiring =
      terminals ? terminals->mcp_wiring() : std::make_shared<terminal::NoMcpWiring>();
  auto wired = wiring->wire(app, command_line, std::nullopt);
  if (!wired.ok()) return failed(wired.error_text());
  if (wired->command) command_line = *wired->command;
  for (auto& [name, value] : wired->env) request.env[name] = value;
  std::optional<std::string> notice = std::move(wired->notice);
  wired->registration.reset();  // inert: agents have no hub identity

  // The page writes the mail scripts without execute bits; every prompt relies on `qv-mail`.
  make_mail_scripts_executable(target.swarm_dir);

  // A custom command runs as a script of the agent's own shell, unless it is
  // a plain program call.
  std::optional<std::string> script_shell;
  if (has_custom_command(options) && !is_plain_program_call(command_line, request.env["PATH"], request.cwd)) {
    script_shell = request.program;
  }
  request.args = agent_shell_args(request.program, agent_shell_script(request.program, command_line, script_shell));

  auto spawned = pty::pty_spawn(request);
  if (!spawned.ok()) {
    std::string text = spawned.error.with_causes();
    lib::log::error(kLogTarget, "[Swarm] Failed to spawn agent {}: {}", options.label, text);
    return failed(std::move(text));
  }
  std::shared_ptr<pty::PtySession> session = spawned.spawned->session;

  auto lane = [&app] {
    return std::make_shared<AgentInputLane>(lib::asio::make_strand(app.runtime().blocking().get_executor()));
  };
  auto insertion = registry->insert_agent(
      options.swarm_id, SwarmAgent{agent_id, options.label, options.role, session, 0, lane(), lane()});
  if (insertion.error) {
    discard_child(std::move(*spawned.spawned));
    return failed(std::move(*insertion.error));
  }
  if (insertion.replaced) kill_agent_process(insertion.replaced->pty);

  try {
    start_agent_threads(app, std::move(*spawned.spawned), options.label, options.swarm_id, agent_id, insertion.seq,
                        notice ? terminal::notice_line(*notice) : std::string(), std::move(insertion.output));
  } catch (const std::system_error& e) {
    // Without its threads the agent cannot be watched: take it out again.
    registry->close_agent(options.swarm_id, agent_id);
    pty::pty_kill(*session);
    return failed(fmt::format("Failed to start agent threads: {}", e.what()));
  }
  lib::log::info(kLogTarget, "[Swarm] Spawned agent {} ({}) pid={}", options.label, options.role,
                 pid_debug(session->pid()));
  return agent_id;
}

}  // namespace

Outcome swarm_spawn_agent_impl(lib::AppContext& app, const SpawnAgentOptions& options) {
  SwarmRegistry* registry = swarm_registry(app);
  if (registry == nullptr) return failed(std::string(kNoRegistryText));
  if (options.swarm_id.empty()) return failed("swarmId is required");
  auto checked = registry->check_spawn(options.swarm_id, options.label, options.role);
  if (auto* text = std::get_if<std::string>(&checked)) return failed(std::move(*text));
  if (auto* joined = std::get_if<SpawnJoined>(&checked)) {
    // Asked again while the first call still starts it (a page loaded again
    // carries its launch on): the one agent that call starts is the answer.
    lib::log::info(kLogTarget, "[Swarm] Agent {} is already being started; waiting for that start", options.label);
    auto outcome = joined->spawn->wait(kSpawnUnderWayLimit);
    if (!outcome) {
      return failed(fmt::format("Agent \"{}\" is still starting after {} s; try again when it has started",
                                options.label, kSpawnUnderWayLimit.count()));
    }
    if (outcome->success) return std::move(outcome->text);
    return failed(std::move(outcome->text));
  }
  SpawnTarget target = std::get<SpawnTarget>(std::move(checked));
  std::string agent_id = agent_id_for(options.swarm_id, options.label);
  Outcome outcome = failed("The agent could not be started");
  try {
    outcome = start_agent(app, registry, options, target);
  } catch (...) {
    registry->end_spawn(agent_id, target.spawn, {false, "The agent could not be started"});
    throw;
  }
  registry->end_spawn(agent_id, target.spawn,
                      outcome.ok() ? SpawnOutcome{true, *outcome} : SpawnOutcome{false, outcome.error_text()});
  return outcome;
}

namespace {

// The session of a listed agent, or the error text.
std::variant<std::shared_ptr<pty::PtySession>, std::string> agent_session(lib::AppContext& app,
                                                                          std::string_view swarm_id,
                                                                          std::string_view agent_id) {
  SwarmRegistry* registry = swarm_registry(app);
  if (registry == nullptr) return std::string(kNoRegistryText);
  if (swarm_id.empty() || agent_id.empty()) return std::string("swarmId and agentId are required");
  auto found = registry->find_agent_pty(swarm_id, agent_id);
  if (auto* text = std::get_if<std::string>(&found)) return std::move(*text);
  auto session = std::get<0>(std::move(found));
  if (!session) return std::string("Process has exited");
  return session;
}

}  // namespace

std::optional<std::string> swarm_write_agent_impl(lib::AppContext& app, std::string_view swarm_id,
                                                  std::string_view agent_id, std::string_view data) {
  auto session = agent_session(app, swarm_id, agent_id);
  if (auto* text = std::get_if<std::string>(&session)) return std::move(*text);
  if (auto error = pty::pty_write(*std::get<0>(session), data)) return error->with_causes();
  return std::nullopt;
}

lib::asio::awaitable<std::optional<std::string>> swarm_write_agent_input(lib::AppContext& app, std::string swarm_id,
                                                                         std::string agent_id, std::string data,
                                                                         bool answer) {
  SwarmRegistry* registry = swarm_registry(app);
  if (registry == nullptr) co_return std::string(kNoRegistryText);
  if (swarm_id.empty() || agent_id.empty()) co_return std::string("swarmId and agentId are required");
  auto found = registry->find_agent(swarm_id, agent_id);
  if (auto* text = std::get_if<std::string>(&found)) co_return std::move(*text);
  SwarmAgent agent = std::get<SwarmAgent>(std::move(found));
  if (!agent.pty) co_return std::string("Process has exited");
  // The record's session is written directly: an agent that took over the
  // id meanwhile does not receive input meant for the old one.
  // Keys queued behind answers the agent has no room for do not wait for them (see KeysComing).
  std::optional<pty::KeysComing> keys;
  if (!answer) keys.emplace(agent.pty);
  auto work = [session = agent.pty, data = std::move(data), answer,
               keys = std::move(keys)]() mutable -> std::optional<std::string> {
    auto error = answer ? pty::pty_write_answers(*session, data) : pty::pty_write(*session, data);
    keys.reset();
    if (error) return error->with_causes();
    return std::nullopt;
  };
  auto r = co_await lib::run_blocking_on(*agent.input, std::move(work));
  if (!r.ok()) co_return r.error().message;
  co_return std::move(*r);
}

lib::asio::awaitable<std::optional<std::string>> swarm_resize_agent_impl(lib::AppContext& app, std::string swarm_id,
                                                                         std::string agent_id, double cols,
                                                                         double rows) {
  SwarmRegistry* registry = swarm_registry(app);
  if (registry == nullptr) co_return std::string(kNoRegistryText);
  if (swarm_id.empty() || agent_id.empty()) co_return std::string("swarmId and agentId are required");
  if (std::isnan(cols) || std::isnan(rows) || cols < 1 || rows < 1) {
    co_return std::string("cols and rows must be positive numbers");
  }
  auto found = registry->find_agent(swarm_id, agent_id);
  if (auto* text = std::get_if<std::string>(&found)) co_return std::move(*text);
  SwarmAgent agent = std::get<SwarmAgent>(std::move(found));
  if (!agent.pty) co_return std::string("Process has exited");
  auto whole = [](double v) { return static_cast<std::uint16_t>(std::trunc(std::min(v, 65535.0))); };
  auto work = [session = agent.pty, c = whole(cols), r = whole(rows)]() -> std::optional<std::string> {
    if (auto error = pty::pty_resize(*session, c, r)) return error->with_causes();
    return std::nullopt;
  };
  auto result = co_await lib::run_blocking_on(*agent.sizes, std::move(work));
  if (!result.ok()) co_return result.error().message;
  co_return std::move(*result);
}

std::optional<std::string> swarm_close_agent_impl(lib::AppContext& app, std::string_view swarm_id,
                                                  std::string_view agent_id) {
  SwarmRegistry* registry = swarm_registry(app);
  if (registry == nullptr) return std::string(kNoRegistryText);
  if (swarm_id.empty() || !agent_id.starts_with(std::string(swarm_id) + "--")) {
    return std::string("A matching swarmId and agentId are required");
  }
  auto closed = registry->close_agent(swarm_id, agent_id);
  if (!closed) return fmt::format("Swarm {} not found", swarm_id);
  if (auto& agent = *closed) {
    kill_agent_process(agent->pty);
    lib::log::info(kLogTarget, "[Swarm] Closed agent {} in {}", agent_id, swarm_id);
  }
  return std::nullopt;
}

std::variant<OutputTailCopy, std::string> swarm_agent_output_impl(lib::AppContext& app, std::string_view swarm_id,
                                                                  std::string_view agent_id) {
  SwarmRegistry* registry = swarm_registry(app);
  if (registry == nullptr) return std::string(kNoRegistryText);
  if (swarm_id.empty() || agent_id.empty()) return std::string("swarmId and agentId are required");
  auto found = registry->find_tail(swarm_id, agent_id);
  if (auto* text = std::get_if<std::string>(&found)) return std::move(*text);
  return std::get<0>(found)->copy();
}

void kill_agent_process(const std::shared_ptr<pty::PtySession>& session) {
  if (session) pty::pty_kill(*session);
}

}  // namespace quorvelle::swarm
