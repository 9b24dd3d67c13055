#include "mcp/tools.hpp"

#include "localdata/files.hpp"
#include "localdata/storage.hpp"
#include "mcp/json_rpc.hpp"
#include "shell/plugins.hpp"
#include "swarm/agent_process.hpp"
#include "swarm/lifecycle.hpp"
#include "terminal/terminal_input.hpp"
#include "terminal/terminal_sessions.hpp"

#include <fmt/format.h>

namespace quorvelle::mcp {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

json::value op(const std::optional<std::string>& error) { return error ? backend_error(*error) : json::object{{"success", true}}; }

json::value id_result(std::variant<std::string, std::string> r, std::string_view key) {
  if (r.index() == 1) return backend_error(std::get<1>(r));
  json::object o;
  o["success"] = true;
  o[key] = std::get<0>(std::move(r));
  return o;
}

terminal::TerminalRegistry* terminals(McpBackend& b) { return b.app().state().try_get<terminal::TerminalRegistry>(); }

bool created_by(McpBackend& b, std::string_view id, const std::string& caller) {
  auto* registry = terminals(b);
  auto record = registry ? registry->find_record(id) : std::nullopt;
  return record && record->created_by == caller;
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
  o["serverVersion"] = QV_VERSION;
  return o;
}

std::optional<json::value> scope_tool_call(McpBackend& b, const CallerScope& scope, const ToolCall& call) {
  if (!scope.caller_id) return std::nullopt;
  const std::string& caller = *scope.caller_id;
  auto swarm_owned = [&](const std::string& swarm_id) -> std::optional<json::value> {
    if (b.owner_of(swarm_id) == caller) return std::nullopt;
    return backend_error(fmt::format("Swarm {} not found", swarm_id));
  };
  auto terminal_owned = [&](const std::string& id) -> std::optional<json::value> {
    if (created_by(b, id, caller)) return std::nullopt;
    return backend_error("Terminal not found");
  };
  return std::visit(
      Overloaded{
          [&](const call::SwarmStatus& c) { return swarm_owned(c.swarm_id); },
          [&](const call::SwarmStop& c) { return swarm_owned(c.swarm_id); },
          [&](const call::SwarmSpawnAgent& c) { return swarm_owned(c.options.swarm_id); },
          [&](const call::TerminalWrite& c) { return terminal_owned(c.id); },
          [&](const call::TerminalResize& c) { return terminal_owned(c.id); },
          [&](const call::TerminalKill& c) { return terminal_owned(c.id); },
          [&](const call::TerminalCreate& c) -> std::optional<json::value> {
            auto* registry = terminals(b);
            if (!registry || !registry->find_record(c.id)) return std::nullopt;
            if (created_by(b, c.id, caller)) return std::nullopt;
            return backend_error("Terminal id is not available; choose another");
          },
          [&](const call::WorkspaceList&) -> std::optional<json::value> {
            return backend_error("Saved workspace configurations are not available to agent terminals");
          },
          [&](const call::WorkspaceGet&) -> std::optional<json::value> {
            return backend_error("Saved workspace configurations are not available to agent terminals");
          },
          [&](const auto&) -> std::optional<json::value> { return std::nullopt; },
      },
      call);
}

bool runs_inline(const ToolCall& call) {
  return std::holds_alternative<call::SwarmList>(call) || std::holds_alternative<call::SwarmStatus>(call) ||
         std::holds_alternative<call::TerminalList>(call) || std::holds_alternative<call::SystemInfo>(call);
}

ToolOutcome run_tool_call(McpBackend& b, const CallerScope& scope, ToolCall call) {
  lib::AppContext& app = b.app();
  auto value = [](json::value v) { return ToolOutcome::ok(std::move(v)); };
  return std::visit(
      Overloaded{
          [&](call::SwarmCreate& c) {
            auto r = swarm::swarm_create_impl(app, c.options);
            // Recorded here, by the creation's own worker, so a request
            // abandoned at its deadline still leaves its swarm with its owner.
            if (r.index() == 0 && scope.caller_id) b.record_owner(std::get<0>(r), *scope.caller_id);
            return value(id_result(std::move(r), "swarmId"));
          },
          [&](call::SwarmSpawnAgent& c) { return value(id_result(swarm::swarm_spawn_agent_impl(app, c.options), "agentId")); },
          [&](call::SwarmList&) {
            json::array out;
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
            if (!summary) return value(json::object{{"error", fmt::format("Swarm {} not found", c.swarm_id)}});
            return value(swarm::swarm_summary_json(*summary));
          },
          [&](call::SwarmStop& c) { return value(op(swarm::swarm_stop_impl(app, c.swarm_id))); },
          [&](call::TerminalCreate& c) {
            terminal::TerminalCreateRequest request{c.id, std::nullopt, scope.workspace_id, scope.caller_id};
            return value(terminal::terminal_create_impl(app, request, c.cwd, c.command).to_json());
          },
          [&](call::TerminalWrite& c) { return value(op(terminal::send_terminal_text(app, c.id, c.data))); },
          [&](call::TerminalResize& c) { return value(op(terminal::terminal_resize_impl(app, c.id, c.cols, c.rows))); },
          [&](call::TerminalKill& c) { return value(op(terminal::terminal_kill_impl(app, c.id))); },
          [&](call::TerminalList&) {
            json::array out;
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
            return value(doc ? std::move(*doc) : json::value(nullptr));
          },
          [&](call::FileRead& c) {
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
          [&](call::BrisquelJudge&) {
            return ToolOutcome::failure("Tool \"brisquel_judge\" has no handler");
          },
      },
      call);
}

}  // namespace quorvelle::mcp
