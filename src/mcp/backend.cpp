#include "mcp/backend.hpp"

#include "messaging/hub.hpp"
#include "messaging/tool_call.hpp"

#include <fmt/format.h>

#include <array>

namespace quorvelle::mcp {
namespace {

// The tools this dispatcher knows, besides the messaging tools.
constexpr std::array<std::string_view, 16> kDispatchTools{
    "swarm_create",  "swarm_spawn_agent", "swarm_list",     "swarm_status",   "swarm_stop",    "terminal_create",
    "terminal_write", "terminal_resize",  "terminal_kill",  "terminal_list",  "workspace_list", "workspace_get",
    "file_read",     "file_list",         "system_info",    "brisquel_judge",
};

bool is_dispatch_tool(std::string_view name) {
  for (auto t : kDispatchTools)
    if (t == name) return true;
  return false;
}

// The key's value when it is a JSON string, else the empty text.
std::string text_arg(const json::object& args, std::string_view key) {
  auto it = args.find(key);
  return it != args.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

}  // namespace

void McpBackend::record_owner(std::string swarm_id, std::string terminal_id) {
  std::lock_guard lock(owners_mutex_);
  owners_.insert_or_assign(std::move(swarm_id), std::move(terminal_id));
}

std::optional<std::string> McpBackend::owner_of(std::string_view swarm_id) const {
  std::lock_guard lock(owners_mutex_);
  auto it = owners_.find(std::string(swarm_id));
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

json::value backend_error(std::string_view text) { return json::object{{"success", false}, {"error", text}}; }

asio::awaitable<ToolOutcome> mcp_tool_dispatch(std::shared_ptr<McpBackend> backend, Caller caller, std::string name,
                                               json::object arguments) {
  lib::AppContext& app = backend->app();

  // The messaging tools check their caller in the hub themselves. A message
  // body is judged first: an agent may be told to run it.
  if (messaging::is_messaging_tool(name)) {
    if (name == "message_send") {
      auto refusal = co_await guard_tool_call(app, backend->guard(), name, arguments);
      if (refusal) co_return ToolOutcome::ok(std::move(*refusal));
    }
    auto work = [&app, name, caller = caller.terminal_id, args = std::move(arguments)] {
      return messaging::messaging_tool_call(app, name, caller, args);
    };
    auto r = co_await lib::run_blocking(app.runtime(), std::move(work));
    if (!r.ok()) co_return ToolOutcome::failure(r.error);
    if (r.value->error) co_return ToolOutcome::failure(std::move(*r.value->error));
    co_return ToolOutcome::ok(std::move(r.value->value));
  }

  // An agent caller must still be registered; its workspace is copied now,
  // so a record removed later does not stop the call.
  CallerScope scope;
  if (caller.terminal_id) {
    auto* hub = app.state().try_get<messaging::MessagingHub>();
    auto record = hub ? hub->find(*caller.terminal_id) : std::nullopt;
    if (!record) co_return ToolOutcome::ok(backend_error("This terminal is no longer registered with Quorvelle"));
    scope = {record->id, record->workspace_id};
  }

  if (!is_dispatch_tool(name)) co_return ToolOutcome::failure(fmt::format("Tool \"{}\" has no handler", name));

  // The command guard of swarm_spawn_agent, terminal_create and
  // terminal_write belongs here, after decoding and preparation and before
  // the agent scoping below (a refused command is refused even for a target
  // the caller could not reach): a refusal from
  // guard_tool_call(app, backend->guard(), name, arguments) ends the call.

  if (scope.caller_id) {
    if (name == "workspace_list" || name == "workspace_get")
      co_return ToolOutcome::ok(backend_error("Saved workspace configurations are not available to agent terminals"));
    if (name == "swarm_status" || name == "swarm_stop" || name == "swarm_spawn_agent") {
      std::string swarm_id = text_arg(arguments, "swarmId");
      if (backend->owner_of(swarm_id) != scope.caller_id)
        co_return ToolOutcome::ok(backend_error(fmt::format("Swarm {} not found", swarm_id)));
    }
  }

  if (name == "brisquel_judge") co_return co_await brisquel_judge_tool(app, std::move(arguments));

  // Swarm, terminal, workspace, file and system tools are listed in the
  // tool table but their handlers are not part of this build yet.
  co_return ToolOutcome::failure(fmt::format("Tool \"{}\" is not available yet", name));
}

}  // namespace quorvelle::mcp
