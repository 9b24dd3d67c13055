/*
 * Turns named tool calls with JSON arguments into typed requests and runs them against the swarm,
 * terminal, storage and file code. backend_tool drives the sequence: decode, apply the path rules,
 * scope the agent, let the judgement hooks refuse, then run the handler on the coroutine or on the
 * blocking pool. scope_tool_call and run_tool_call visit the same request variant: the first
 * refuses ids that belong to someone else, the second does the work and filters lists by the same
 * owner. The messaging tools skip these steps and go to the messaging code, message_send after a
 * hook has seen its body. Refusals by scoping, path rules or hooks are ordinary results holding an
 * error value, while ToolOutcome::failure marks a tool error.
 */
#include "mcp/tools.hpp"

#include "localdata/files.hpp"
#include "localdata/storage.hpp"
#include "mcp/json_rpc.hpp"
#include "mcp/path_checks.hpp"
#include "messaging/hub.hpp"
#include "messaging/text.hpp"
#include "messaging/tool_call.hpp"
#include "shell/plugins.hpp"
#include "swarm/agent_process.hpp"
#include "swarm/lifecycle.hpp"
#include "swarm/swarm_registry.hpp"
#include "terminal/terminal_input.hpp"
#include "terminal/terminal_sessions.hpp"

#include <fmt/format.h>

namespace quorvelle::mcp {
namespace {

// Merges several lambdas into one callable, so std::visit picks the branch by the request's type.
// An exact parameter type wins over a generic `const auto&` branch.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets the lambda types be deduced from the braces, since they cannot be named.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Here a present string means failure and an absent one success, the reverse of the usual reading
// of an optional result.
json::value op(const std::optional<std::string>& error) {
  return error ? backend_error(*error) : json::object{{"success", true}};
}

// Takes the result by value so the id can be moved out. With key "agentId" and id "a1" the answer
// is {"success":true,"agentId":"a1"}.
json::value id_result(lib::Result<std::string> r, std::string_view key) {
  if (!r.ok()) return backend_error(r.error().message);
  json::object o;
  o["success"] = true;
  o[key] = std::move(*r);
  return o;
}

// {"success": true, "pid": N} (no pid when the child has none), or the error.
json::value created_json(const lib::Result<std::optional<std::uint32_t>>& pid) {
  if (!pid.ok()) return backend_error(pid.error().message);
  json::object o;
  o["success"] = true;
  // Two layers: the Result says whether creation worked, the optional inside whether there is a
  // pid. Success without a pid is still success.
  if (*pid) o["pid"] = **pid;
  return o;
}

// Null when the app state holds no terminal registry, so each use tests it first.
terminal::TerminalRegistry* terminals(McpBackend& b) { return b.app().state().try_get<terminal::TerminalRegistry>(); }

// False also for an unknown id or a missing registry, so scoping refuses in those cases instead of
// letting the call through.
bool created_by(McpBackend& b, std::string_view id, const std::string& caller) {
  auto* registry = terminals(b);
  auto record = registry ? registry->find_record(id) : std::nullopt;
  return record && record->created_by == caller;
}

// The calls whose folders or paths the preparation resolves and checks.
bool names_a_path(const ToolRequest& request) {
  // backend_tool branches on this. A new request kind that carries a folder or path has to be
  // listed here, or it takes the branch that never calls prepare_tool_call.
  return std::holds_alternative<call::SwarmCreate>(request) || std::holds_alternative<call::SwarmSpawnAgent>(request) ||
         std::holds_alternative<call::TerminalCreate>(request) || std::holds_alternative<call::FileRead>(request) ||
         std::holds_alternative<call::FileList>(request);
}

// The outer Result tells whether the blocking run itself succeeded. Its failure becomes a tool
// error, and otherwise the handler's own outcome passes through unchanged, be it success or
// failure.
ToolOutcome from_blocking(lib::Result<ToolOutcome> r) {
  if (!r.ok()) return ToolOutcome::failure(r.error().message);
  return std::move(*r);
}

// terminal_write takes the window's keystroke road: the terminal's own input
// lane, so an agent's writes and the window's keys reach it one after another.
asio::awaitable<ToolOutcome> write_terminal(lib::AppContext& app, call::TerminalWrite c) {
  auto error = co_await terminal::send_terminal_text_ordered(app, std::move(c.id), std::move(c.data));
  co_return ToolOutcome::ok(error ? backend_error(*error) : json::value(json::object{{"success", true}}));
}

// A messaging error becomes a tool error here, unlike the swarm and terminal errors, which op()
// and id_result() place inside an ordinary result.
ToolOutcome from_messaging(messaging::ToolCallResult r) {
  if (r.error) return ToolOutcome::failure(std::move(*r.error));
  return ToolOutcome::ok(std::move(r.value));
}

}  // namespace

json::value system_info_json() {
  auto info = shell::OsPlugin::info();
  json::object o;
  o["platform"] = info.platform;
  o["arch"] = info.arch;
  o["osVersion"] = info.version;
  o["appVersion"] = QV_VERSION;
  o["serverName"] = kServerName;
  // The same build constant as appVersion, so the two fields always agree.
  o["serverVersion"] = QV_VERSION;
  return o;
}

// Tests ownership by the id inside the request, so it has to run on the decoded form. Calls that
// name no swarm or terminal pass, and the list tools are narrowed later, in run_tool_call.
std::optional<json::value> scope_tool_call(McpBackend& b, const CallerScope& scope, const ToolRequest& call) {
  if (!scope.caller_id) return std::nullopt;
  const std::string& caller = *scope.caller_id;
  auto swarm_owned = [&](const std::string& swarm_id) -> std::optional<json::value> {
    if (b.owner_of(swarm_id) == caller) return std::nullopt;
    // The answer is the same whether the swarm is missing or belongs to someone else, so an agent
    // cannot learn from it that another's swarm exists.
    return backend_error(fmt::format("Swarm {} not found", swarm_id));
  };
  auto terminal_owned = [&](const std::string& id) -> std::optional<json::value> {
    if (created_by(b, id, caller)) return std::nullopt;
    // Unknown and foreign terminals share this text for the same reason.
    return backend_error("Terminal not found");
  };
  // The generic last branch lets through every kind without a branch of its own. A new request
  // kind that acts on an existing swarm or terminal needs its own branch here, as the compiler
  // will not ask for one.
  return std::visit(Overloaded{
                        [&](const call::SwarmStatus& c) { return swarm_owned(c.swarm_id); },
                        [&](const call::SwarmStop& c) { return swarm_owned(c.swarm_id); },
                        [&](const call::SwarmSpawnAgent& c) { return swarm_owned(c.options.swarm_id); },
                        [&](const call::TerminalWrite& c) { return terminal_owned(c.id); },
                        [&](const call::TerminalResize& c) { return terminal_owned(c.id); },
                        [&](const call::TerminalKill& c) { return terminal_owned(c.id); },
                        [&](const call::TerminalCreate& c) -> std::optional<json::value> {
                          auto* registry = terminals(b);
                          // A free id may be used, and the caller's own existing id goes on to
                          // terminal_create_impl, which decides what happens. Only an id held by
                          // another creator is refused.
                          if (!registry || !registry->find_record(c.id)) return std::nullopt;
                          if (created_by(b, c.id, caller)) return std::nullopt;
                          return backend_error("Terminal id is not available; choose another");
                        },
                        [&](const auto&) -> std::optional<json::value> { return std::nullopt; },
                    },
                    call);
}

// backend_tool runs these directly on its coroutine, so a handler that touches the disk or waits
// must stay off this list. The workspace tools are absent because they read storage.
bool runs_inline(const ToolRequest& call) {
  return std::holds_alternative<call::SwarmList>(call) || std::holds_alternative<call::SwarmStatus>(call) ||
         std::holds_alternative<call::TerminalList>(call) || std::holds_alternative<call::SystemInfo>(call);
}

// There is no generic branch in this visit, so a new request kind does not compile until it has a
// handler. Ownership of a named swarm or terminal is not tested again here: scope_tool_call must
// have passed the request first.
ToolOutcome run_tool_call(McpBackend& b, const CallerScope& scope, ToolRequest call) {
  lib::AppContext& app = b.app();
  auto value = [](json::value v) { return ToolOutcome::ok(std::move(v)); };
  return std::visit(
      Overloaded{
          [&](call::SwarmCreate& c) {
            auto r = swarm::swarm_create_impl(app, c.options, swarm::SwarmRequester::McpClient);
            // Recorded here, by the creation's own worker, so a request
            // abandoned at its deadline still leaves its swarm with its owner.
            if (r.ok() && scope.caller_id) b.record_owner(*r, *scope.caller_id);
            // Moves the result away, so it has to follow record_owner, which still reads the id
            // from it.
            return value(id_result(std::move(r), "swarmId"));
          },
          [&](call::SwarmSpawnAgent& c) {
            return value(id_result(swarm::swarm_spawn_agent_impl(app, c.options), "agentId"));
          },
          [&](call::SwarmList&) {
            json::array out;
            // Without a registry the answer is an empty array, not an error. An agent sees only
            // swarms recorded under its id, the operator sees all.
            if (auto* registry = swarm::swarm_registry(app)) {
              for (const auto& s : registry->summaries())
                if (!scope.caller_id || b.owner_of(s.id) == scope.caller_id)
                  out.push_back(swarm::swarm_summary_json(s));
            }
            return value(std::move(out));
          },
          [&](call::SwarmStatus& c) {
            auto* registry = swarm::swarm_registry(app);
            auto summary = registry ? registry->summary(c.swarm_id) : std::nullopt;
            // This error object has no "success" field, unlike the refusal for the same text in
            // scope_tool_call.
            if (!summary) return value(json::object{{"error", fmt::format("Swarm {} not found", c.swarm_id)}});
            return value(swarm::swarm_summary_json(*summary));
          },
          [&](call::SwarmStop& c) { return value(op(swarm::swarm_stop_impl(app, c.swarm_id))); },
          [&](call::TerminalCreate& c) {
            // Hands on the caller's workspace and id, both absent for the operator. created_by
            // later compares a terminal's recorded creator with such a caller id.
            terminal::TerminalCreateRequest request{c.id, std::nullopt, scope.workspace_id, scope.caller_id};
            return value(created_json(terminal::terminal_create_impl(app, request, c.cwd, c.command)));
          },
          [&](call::TerminalWrite& c) { return value(op(terminal::send_terminal_text(app, c.id, c.data))); },
          [&](call::TerminalResize& c) { return value(op(terminal::terminal_resize_impl(app, c.id, c.cols, c.rows))); },
          [&](call::TerminalKill& c) { return value(op(terminal::terminal_kill_impl(app, c.id))); },
          [&](call::TerminalList&) {
            json::array out;
            // The same filter as for swarms, but the creator is read from the terminal record
            // itself, not from the backend's owner records.
            if (auto* registry = terminals(b)) {
              for (const auto& t : registry->list())
                if (!scope.caller_id || t.created_by == scope.caller_id) out.emplace_back(json::string(t.id));
            }
            return value(std::move(out));
          },
          [&](call::WorkspaceList&) {
            json::array out;
            for (auto& k : localdata::storage_keys(app.app_data_dir())) out.emplace_back(json::string(k));
            return value(std::move(out));
          },
          [&](call::WorkspaceGet& c) {
            auto doc = localdata::storage_read(app.app_data_dir(), c.key);
            // A key with no stored document answers JSON null, not an error.
            return value(doc ? std::move(*doc) : json::value(nullptr));
          },
          [&](call::FileRead& c) {
            // The access context is fetched for each call, and without one the file is not touched
            // and the error is returned as an ordinary result.
            auto access = security::file_access_context(app);
            if (!access) return value(backend_error(security::app_data_dir_error()));
            return value(localdata::read_text_file(*access, c.path).to_json());
          },
          [&](call::FileList& c) {
            auto access = security::file_access_context(app);
            if (!access) return value(backend_error(security::app_data_dir_error()));
            return value(localdata::list_directory(*access, c.path).to_json());
          },
          [&](call::SystemInfo&) { return value(system_info_json()); },
          [&](call::BrisquelJudge&) { return ToolOutcome::failure("Tool \"brisquel_judge\" is not available yet"); },
      },
      call);
}

// Takes the call by value so that name, arguments and scope live in the coroutine frame across
// each co_await.
asio::awaitable<ToolOutcome> backend_tool(ToolCall call) {
  McpBackend& backend = call.backend;
  lib::AppContext& app = call.app;
  // May be empty. Then no command guard runs and brisquel_judge answers that it is not available,
  // while the other tools work as usual.
  auto hooks = backend.judgement_hooks();
  const CallerScope& scope = call.scope;

  // Decoding.
  auto decoded = decode_tool_call(call.name, call.arguments);
  // Bad arguments end the call as a tool error before any folder is looked up or any hook is
  // asked.
  if (!decoded.call) co_return ToolOutcome::failure(std::move(decoded.error));

  // The swarm folders, stopped swarms included.
  std::vector<fs::path> swarm_folders;
  // With no registry the list stays empty and preparation gets no swarm folders.
  if (auto* registry = swarm::swarm_registry(app)) swarm_folders = registry->real_directories();

  // The path rules, and the second own-folder test of the read tools.
  ToolRequest request;
  // Runs on the request as decoded, before the call is moved into the blocking work below.
  if (auto refused = refuse_long_path(*decoded.call)) co_return ToolOutcome::ok(std::move(*refused));
  if (names_a_path(*decoded.call)) {
    // Worked out now because the next statement moves the request away.
    bool reads_file =
        std::holds_alternative<call::FileRead>(*decoded.call) || std::holds_alternative<call::FileList>(*decoded.call);
    auto prepare = [&app, request = std::move(*decoded.call), folders = std::move(swarm_folders),
                    reads_file]() mutable -> std::variant<ToolRequest, json::value> {
      auto prepared = prepare_tool_call(app, std::move(request), folders);
      // Index 0 means preparation gave back a request, index 1 a refusal. The test uses the path
      // as preparation left it, not as the caller typed it, and a refusal skips the test.
      if (reads_file && prepared.index() == 0) {
        const auto& r = std::get<ToolRequest>(prepared);
        std::string_view path = std::holds_alternative<call::FileRead>(r) ? std::get<call::FileRead>(r).path
                                                                          : std::get<call::FileList>(r).path;
        if (path_inside_roots(path, own_data_folders(app))) return backend_error(kOwnDataText);
      }
      return prepared;
    };
    // Three ways out: the run itself failed, preparation refused, or a prepared request comes back
    // to be scoped and run.
    auto prepared = co_await lib::run_blocking(app.runtime(), std::move(prepare));
    if (!prepared.ok()) co_return ToolOutcome::ok(backend_error(prepared.error().message));
    if (prepared->index() == 1) co_return ToolOutcome::ok(std::get<1>(std::move(*prepared)));
    request = std::get<0>(std::move(*prepared));
  } else {
    // Nothing to resolve: only the file access check applies, and it needs no
    // file system, so the call does not wait for a blocking worker.
    if (!app.app_data_dir() || app.state().try_get<security::AllowedDirs>() == nullptr)
      co_return ToolOutcome::ok(backend_error(kNoFileAccessText));
    request = std::move(*decoded.call);
  }

  // Agent scoping, then the command guard: what an agent may not write to
  // a terminal is neither judged nor kept as part of that terminal's line.
  if (auto refused = scope_tool_call(backend, scope, request)) co_return ToolOutcome::ok(std::move(*refused));
  // Asked only after scoping has passed, and on the prepared request, so the hook sees what the
  // handler would get.
  if (hooks) {
    if (auto refused = co_await hooks->guard_tool_call(app, request, scope.caller_id))
      co_return ToolOutcome::ok(std::move(*refused));
  }

  // The handler.
  if (auto* judge = std::get_if<call::BrisquelJudge>(&request)) {
    if (!hooks) co_return ToolOutcome::failure("Tool \"brisquel_judge\" is not available yet");
    co_return co_await hooks->judge(app, std::move(judge->arguments));
  }
  // Taken out here to keep the ordered input lane; run_tool_call would send the text by the direct
  // call instead.
  if (auto* write = std::get_if<call::TerminalWrite>(&request))
    co_return co_await write_terminal(app, std::move(*write));
  if (runs_inline(request)) co_return run_tool_call(backend, scope, std::move(request));
  // Owns copies of the scope and the request, so the worker does not depend on this coroutine's
  // frame. The backend is held by reference and has to outlive the work.
  auto work = [&backend, scope, request = std::move(request)]() mutable {
    return run_tool_call(backend, scope, std::move(request));
  };
  co_return from_blocking(co_await lib::run_blocking(app.runtime(), std::move(work)));
}

ToolOutcome messaging_tool(const ToolCall& call) {
  // The sender's identity comes from the caller, never from the arguments, so a call cannot name
  // another terminal as its own.
  return from_messaging(messaging::messaging_tool_call(call.app, call.name, call.caller.terminal_id, call.arguments));
}

asio::awaitable<ToolOutcome> message_send_tool(ToolCall call) {
  if (auto hooks = call.backend.judgement_hooks()) {
    const json::value* body = call.arguments.if_contains("body");
    // An absent, non-text or blank body gives the hook nothing to judge and goes straight to
    // messaging_tool, which answers it.
    if (body && body->is_string() && !messaging::trim_white(body->get_string()).empty()) {
      if (auto refused = co_await hooks->guard_message_body(call.app, std::string(body->get_string())))
        co_return ToolOutcome::ok(std::move(*refused));
    }
  }
  // Fetched before the call is moved into the work, since the runtime is still needed afterwards.
  lib::AppContext& app = call.app;
  auto work = [call = std::move(call)] { return messaging_tool(call); };
  co_return from_blocking(co_await lib::run_blocking(app.runtime(), std::move(work)));
}

}  // namespace quorvelle::mcp
