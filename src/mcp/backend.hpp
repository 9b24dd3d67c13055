// The MCP back end: created on the first server start of a run and kept
// across restarts. It holds the task board and which agent created which
// swarm, and dispatches every tool except the four task tools.
#pragma once

#include "lib/app.hpp"
#include "mcp/caller.hpp"
#include "mcp/command_guard.hpp"
#include "mcp/net.hpp"
#include "mcp/task_board.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvelle::mcp {

class McpBackend {
 public:
  explicit McpBackend(lib::AppContext& app) : app_(&app) {}

  lib::AppContext& app() const { return *app_; }
  TaskBoard& tasks() { return tasks_; }
  // The command guard's per-terminal text of unfinished lines.
  CommandGuard& guard() { return guard_; }

  // Records that the agent terminal `terminal_id` created `swarm_id`. Called
  // from the creation's own worker once it returns, so a creation whose
  // request was abandoned at the deadline still records its owner.
  void record_owner(std::string swarm_id, std::string terminal_id);
  std::optional<std::string> owner_of(std::string_view swarm_id) const;

 private:
  lib::AppContext* app_;
  mutable std::mutex owners_mutex_;  // guards owners_; never held across an await
  std::unordered_map<std::string, std::string> owners_;
  TaskBoard tasks_;
  CommandGuard guard_;
};

// {"success": false, "error": text}
json::value backend_error(std::string_view text);

// The caller's scope: absent fields for the operator.
struct CallerScope {
  std::optional<std::string> caller_id;
  std::optional<std::string> workspace_id;
};

// Runs one tool call that is not a task tool. Completes with the tool's JSON
// value or an error text.
asio::awaitable<ToolOutcome> mcp_tool_dispatch(std::shared_ptr<McpBackend> backend, Caller caller, std::string name,
                                               json::object arguments);

}  // namespace quorvelle::mcp
