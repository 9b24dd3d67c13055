/*
 * Takes one MCP tool call from its name to its outcome. The tool's registry entry decides who may
 * call it, which swarms an agent may touch and where the handler runs. The caller check gives
 * either a refusal or a scope, and that scope feeds the agent rules and then the handler. A
 * refusal is either a tool error or a normal value with success false. The back end also keeps the
 * swarm owners that the scope check reads, and the judgement hooks, each under its own mutex.
 */
#include "mcp/backend.hpp"

#include "mcp/judgement_hooks.hpp"
#include "mcp/tool_table.hpp"
#include "messaging/hub.hpp"
#include "messaging/tool_call.hpp"

#include <fmt/format.h>

namespace quorvelle::mcp {
namespace {

// The key's value when it is a JSON string, else the empty text.
std::string text_arg(const json::object& args, std::string_view key) {
  auto it = args.find(key);
  return it != args.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

// {"success": false, "error": text}: a refusal answered as the tool's value.
ToolOutcome refusal(std::string_view text) { return ToolOutcome::ok(lib::error_reply(text)); }

// Who the caller is, by `tool`'s entry: a refusal, or the caller's scope.
std::variant<ToolOutcome, CallerScope> check_caller(McpBackend& backend, const ToolDef& tool, const Caller& caller) {
  CallerScope scope;
  // An open tool gets an empty scope even when an agent calls it: no identity is looked up or
  // required.
  if (tool.caller == CallerRule::Anyone) return scope;
  auto* hub = backend.app().state().try_get<messaging::MessagingHub>();
  if (tool.caller == CallerRule::Identity) {
    if (hub == nullptr) return ToolOutcome::failure("Messaging is not initialised");
    if (!caller.terminal_id) return ToolOutcome::failure(std::string(messaging::kNoIdentityText));
    auto record = hub->find(*caller.terminal_id);
    if (!record) return ToolOutcome::failure(std::string(messaging::kIdentityGoneText));
    return CallerScope{record->id, record->workspace_id};
  }
  // An agent caller must still be registered; its workspace is copied now,
  // so a record removed later does not stop the call.
  if (caller.terminal_id) {
    // A missing hub counts the same as a missing record, so an agent is turned away while
    // messaging is not there.
    auto record = hub ? hub->find(*caller.terminal_id) : std::nullopt;
    if (!record) return refusal("This terminal is no longer registered with Quorvelle");
    scope = {record->id, record->workspace_id};
  }
  return scope;
}

// The scoping rules of `tool`'s entry for an agent caller: a refusal or nothing.
std::optional<ToolOutcome> check_scope(McpBackend& backend, const ToolDef& tool, const CallerScope& scope,
                                       const json::object& arguments) {
  if (scope.caller_id && tool.caller == CallerRule::OperatorOnly) return refusal(tool.agent_refusal);
  if (scope.caller_id && tool.caller == CallerRule::OwnSwarm) {
    std::string swarm_id = text_arg(arguments, "swarmId");
    // Both sides are optionals. A swarm without a recorded owner gives nothing, which differs from
    // the caller's id, so an unknown swarm and another agent's swarm get the same answer.
    if (backend.owner_of(swarm_id) != scope.caller_id) return refusal(fmt::format("Swarm {} not found", swarm_id));
  }
  return std::nullopt;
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

McpBackend::McpBackend(lib::AppContext& app) : app_(&app), hooks_(make_judgement_hooks()) {}

void McpBackend::set_judgement_hooks(std::shared_ptr<JudgementHooks> hooks) {
  std::lock_guard lock(hooks_mutex_);
  // A null pointer unsets the hooks; judgement_hooks() then falls back to the shared state.
  hooks_ = std::move(hooks);
}

JudgementHooks* McpBackend::judgement_hooks() const {
  {
    std::lock_guard lock(hooks_mutex_);
    if (hooks_) return hooks_.get();
  }
  return app_->state().try_get<JudgementHooks>();
}

json::value backend_error(std::string_view text) { return lib::error_reply(text); }

asio::awaitable<ToolOutcome> mcp_tool_dispatch(std::shared_ptr<McpBackend> backend, Caller caller, std::string name,
                                               json::object arguments) {
  const ToolDef* tool = find_tool(name);
  if (tool == nullptr) co_return ToolOutcome::failure(fmt::format("Tool \"{}\" has no handler", name));
  lib::AppContext& app = backend->app();

  auto checked = check_caller(*backend, *tool, caller);
  if (auto* refused = std::get_if<ToolOutcome>(&checked)) co_return std::move(*refused);
  if (auto refused = check_scope(*backend, *tool, std::get<CallerScope>(checked), arguments))
    co_return std::move(*refused);
  // Tested after the caller rules, so a caller who may not use the tool gets that refusal and not
  // this text.
  if (!tool->has_handler()) co_return ToolOutcome::failure(fmt::format("Tool \"{}\" is not available yet", name));

  // The caller, scope, name and arguments are moved out here; the steps below must take them from
  // `call`.
  ToolCall call{*backend, app, std::move(caller), std::get<CallerScope>(std::move(checked)), std::move(name),
                std::move(arguments)};
  switch (tool->run) {
    case ToolRun::Inline:
      co_return tool->handler(call);
    case ToolRun::Async:
      co_return co_await tool->async_handler(std::move(call));
    case ToolRun::Blocking:
      break;
  }
  auto work = [handler = tool->handler, call = std::move(call)] { return handler(call); };
  auto r = co_await lib::run_blocking(app.runtime(), std::move(work));
  // An error in r means the work gave no outcome at all. A failure the tool itself reports arrives
  // inside *r and passes through unchanged.
  if (!r.ok()) co_return ToolOutcome::failure(r.error().message);
  co_return std::move(*r);
}

}  // namespace quorvelle::mcp
