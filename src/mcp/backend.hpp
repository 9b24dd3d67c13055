// The MCP back end: created on the first server start of a run and kept
// across restarts. It holds the task board and which agent created which
// swarm. mcp_tool_dispatch runs any tool of the registry (mcp/tool_table).
#pragma once

#include "lib/app.hpp"
#include "mcp/caller.hpp"
#include "mcp/net.hpp"
#include "mcp/task_board.hpp"
#include "mcp/tool_request.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvelle::mcp {

// The judgement service's two uses in tool calls: the command guard, which
// may refuse a call that would run a destructive-looking command, and the
// brisquel_judge tool. The dispatcher calls the guard at one place for each
// call (after the path rules and the agent scoping) and once for
// message_send bodies; without hooks every call goes on and brisquel_judge
// has no handler.
class JudgementHooks {
 public:
  virtual ~JudgementHooks() = default;
  // The refusal value for a decoded request of `caller` (none: the
  // operator), or nothing to let it go on.
  virtual asio::awaitable<std::optional<json::value>> guard_tool_call(lib::AppContext& app, const ToolRequest& request,
                                                                      std::optional<std::string> caller) = 0;
  // The same for the body of a message_send (untrimmed, not blank).
  virtual asio::awaitable<std::optional<json::value>> guard_message_body(lib::AppContext& app, std::string body) = 0;
  // The brisquel_judge tool.
  virtual asio::awaitable<ToolOutcome> judge(lib::AppContext& app, json::object arguments) = 0;
};

class McpBackend {
 public:
  // Starts with the judgement service's hooks (mcp/judgement_hooks).
  explicit McpBackend(lib::AppContext& app);

  lib::AppContext& app() const { return *app_; }
  TaskBoard& tasks() { return tasks_; }

  // Records that the agent terminal `terminal_id` created `swarm_id`. Called
  // from the creation's own worker once it returns, so a creation whose
  // request was abandoned at the deadline still records its owner.
  void record_owner(std::string swarm_id, std::string terminal_id);
  std::optional<std::string> owner_of(std::string_view swarm_id) const;

  // The judgement hooks: the judgement service's from the start, or the ones
  // set here; when none are set, the JudgementHooks object of the
  // application's shared state, if any.
  void set_judgement_hooks(std::shared_ptr<JudgementHooks> hooks);
  JudgementHooks* judgement_hooks() const;

 private:
  lib::AppContext* app_;
  mutable std::mutex owners_mutex_;  // guards owners_; never held across an await
  std::unordered_map<std::string, std::string> owners_;
  TaskBoard tasks_;
  mutable std::mutex hooks_mutex_;  // guards hooks_
  std::shared_ptr<JudgementHooks> hooks_;
};

// {"success": false, "error": text}: the refusal value of the back end.
json::value backend_error(std::string_view text);

// The one dispatcher: runs the caller checks of the tool's entry, then its
// handler where the entry says. Completes with the tool's JSON value or an
// error text; a name the registry does not hold is "Tool \"<name>\" has no
// handler".
asio::awaitable<ToolOutcome> mcp_tool_dispatch(std::shared_ptr<McpBackend> backend, Caller caller, std::string name,
                                               json::object arguments);

}  // namespace quorvelle::mcp
