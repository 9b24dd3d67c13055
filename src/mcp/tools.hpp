// The handlers of the swarm, terminal, workspace, file and system tools, and
// the scoping of agent callers to what they created. Each handler is a plain
// function from the caller's scope and the decoded request to the tool's
// JSON value; the dispatcher decides where it runs.
#pragma once

#include "mcp/backend.hpp"
#include "mcp/tool_request.hpp"

#include <optional>

namespace quorvelle::mcp {

// Step 8 of a call: nothing when the caller may go on, else the refusal
// value. The operator (no callerId) is never refused here.
std::optional<json::value> scope_tool_call(McpBackend& backend, const CallerScope& scope, const ToolCall& call);

// Runs the handler of a decoded, prepared and scoped call. Blocking for every
// tool but swarm_list, swarm_status, terminal_list and system_info; the
// judgement tool is not answered here.
ToolOutcome run_tool_call(McpBackend& backend, const CallerScope& scope, ToolCall call);

// True for the handlers that do no blocking work.
bool runs_inline(const ToolCall& call);

// {"platform","arch","osVersion","appVersion","serverName","serverVersion"}
json::value system_info_json();

}  // namespace quorvelle::mcp
