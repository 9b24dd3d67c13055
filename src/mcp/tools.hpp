// The handlers of the swarm, terminal, workspace, file and system tools, and
// the scoping of agent callers to what they created. Each handler is a plain
// function from the caller's scope and the decoded request to the tool's
// JSON value; the dispatcher decides where it runs.
#pragma once

#include "mcp/backend.hpp"
#include "mcp/tool_request.hpp"
#include "mcp/tool_table.hpp"

#include <optional>

namespace quorvelle::mcp {

// The agent scoping of a call: nothing when the caller may go on, else the
// refusal value. The operator (no callerId) is never refused here. (The
// saved workspaces are refused to agents by their registry entries.)
std::optional<json::value> scope_tool_call(McpBackend& backend, const CallerScope& scope, const ToolRequest& call);

// Runs the handler of a decoded, prepared and scoped call. Blocking for every
// tool but swarm_list, swarm_status, terminal_list and system_info; the
// judgement tool is not answered here.
ToolOutcome run_tool_call(McpBackend& backend, const CallerScope& scope, ToolRequest call);

// True for the handlers that do no blocking work.
bool runs_inline(const ToolRequest& call);

// {"platform","arch","osVersion","appVersion","serverName","serverVersion"}
json::value system_info_json();

// The registry's handlers.
//
// Every swarm, terminal, workspace, file, system and judge tool: decoding,
// the swarm folders, the path rules (on the blocking pool when the request
// names a path), the command guard, the agent scoping, then the handler. The
// registry has already checked that an agent caller is still registered.
asio::awaitable<ToolOutcome> backend_tool(ToolCall call);
// terminals_list, message_inbox, file_claim, file_release, file_claims
// (blocking).
ToolOutcome messaging_tool(const ToolCall& call);
// message_send: the command guard judges the body first, then the blocking
// messaging call.
asio::awaitable<ToolOutcome> message_send_tool(ToolCall call);

}  // namespace quorvelle::mcp
