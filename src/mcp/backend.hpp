// The MCP back end: created on the first server start of a run and kept
// across restarts. It holds the task board and which agent created which
// swarm. mcp_tool_dispatch runs any tool of the registry (mcp/tool_table).
#pragma once

#include "lib/app.hpp"
#include "mcp/caller.hpp"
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
};

// The one dispatcher: runs the caller checks of the tool's entry, then its
// handler where the entry says. Completes with the tool's JSON value or an
// error text; a name the registry does not hold is "Tool \"<name>\" has no
// handler".
asio::awaitable<ToolOutcome> mcp_tool_dispatch(std::shared_ptr<McpBackend> backend, Caller caller, std::string name,
                                               json::object arguments);

}  // namespace quorvelle::mcp
