// The JSON-RPC 2.0 layer of POST /mcp: initialize, ping, tools/list and
// tools/call; notifications are accepted with 202 and run nothing.
#pragma once

#include "mcp/backend.hpp"
#include "mcp/caller.hpp"
#include "mcp/net.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::mcp {

inline constexpr std::string_view kServerName = "quorvelle-mcp";
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

struct RpcResponse {
  http::status status = http::status::ok;
  std::string body;  // a JSON text; empty for 202
};

// What a request body asks for: an answer that is ready now, or a tool call
// for the dispatcher (which may wait on other work).
struct RpcPlan {
  std::optional<RpcResponse> answer;
  json::value id;
  std::string tool;
  json::object arguments;
};

// Parses and validates the body and answers everything that needs no
// waiting: errors, notifications, initialize, ping, tools/list and the tools
// anyone may call that answer at once (ToolRun::Inline, the task tools).
RpcPlan plan_json_rpc(McpBackend& backend, std::string_view body);

// The envelope of a tool call's outcome.
RpcResponse tool_call_response(const json::value& id, const ToolOutcome& outcome);

// plan_json_rpc, then the dispatcher when the plan needs it.
asio::awaitable<RpcResponse> handle_json_rpc(std::shared_ptr<McpBackend> backend, Caller caller, std::string body);

// {"content":[{"type":"text","text":...}]} with "isError":true for an error text.
json::object tool_call_result(const ToolOutcome& outcome);

// The protocol version answered for initialize's params.
std::string_view negotiate_protocol_version(const json::value& params);

}  // namespace quorvelle::mcp
