// The registry of the 26 tools the local MCP server offers, in the order
// agents see them. One entry per tool holds everything about it: name,
// description and JSON input schema (what tools/list shows), who may call it,
// where its handler runs, and the handler. tools/list, the request checks
// and the one dispatcher (mcp_tool_dispatch) all read this table.
#pragma once

#include "mcp/caller.hpp"
#include "mcp/net.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::lib {
class AppContext;
}  // namespace quorvelle::lib

namespace quorvelle::mcp {

class McpBackend;

// Who may call a tool. The checks run before the handler; their refusals are
// part of each tool's answers.
enum class CallerRule {
  // Anyone holding a token: no check.
  Anyone,
  // The operator, or an agent whose terminal is still registered; a gone
  // agent gets {"success":false,"error":"This terminal is no longer
  // registered with Quorvelle"}.
  Registered,
  // As Registered, and refused to agents with {"success":false,"error":
  // <ToolDef::agent_refusal>}.
  OperatorOnly,
  // As Registered, and an agent reaches only swarms it created (argument
  // `swarmId`); any other swarm is {"success":false,"error":"Swarm <id> not found"}.
  OwnSwarm,
  // Needs the identity of a registered agent terminal: a tool error
  // (kNoIdentityText without one, kIdentityGoneText when it is gone).
  Identity,
};

// Where a tool's handler runs.
enum class ToolRun {
  // At once, where the request is read: quick work on in-memory state only.
  Inline,
  // On the blocking pool (files, processes, locks held for long).
  Blocking,
  // As a coroutine on the runtime.
  Async,
};

// One tool call as its handler sees it.
struct ToolCall {
  McpBackend& backend;
  lib::AppContext& app;
  // As the request's token said (absent: the operator).
  Caller caller;
  // The registered caller's id and workspace (absent for the operator, and
  // for an agent under CallerRule::Anyone).
  CallerScope scope;
  std::string name;
  json::object arguments;
};

using ToolHandler = std::function<ToolOutcome(const ToolCall&)>;
using AsyncToolHandler = std::function<asio::awaitable<ToolOutcome>(ToolCall)>;

struct ToolDef {
  std::string name;
  std::string description;
  json::object input_schema;
  CallerRule caller = CallerRule::Registered;
  ToolRun run = ToolRun::Blocking;
  ToolHandler handler;             // Inline and Blocking
  AsyncToolHandler async_handler;  // Async
  std::string agent_refusal;       // OperatorOnly: the refusal text agents get

  // No handler: the tool is listed and checked, then answers
  // "Tool \"<name>\" is not available yet".
  bool has_handler() const { return run == ToolRun::Async ? bool(async_handler) : bool(handler); }
};

// The table, built once on first use and read-only afterwards.
const std::vector<ToolDef>& mcp_tool_table();

// The entry named exactly `name`, or null.
const ToolDef* find_tool(std::string_view name);

// {"name", "description", "inputSchema"} for one entry.
json::object tool_json(const ToolDef& tool);

// {"tools": [...]} as tools/list answers it (built once).
const json::value& tool_list_result();

// {"type":"object","properties":{}}
json::object empty_object_schema();

// ["open","assigned","planning","building","review","done"]
json::array task_status_values();

}  // namespace quorvelle::mcp
