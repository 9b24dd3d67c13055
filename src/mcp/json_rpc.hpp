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
// Deepest nesting a request may have, as for the stored documents.
inline constexpr unsigned kMaxJsonDepth = 512;
// Largest tool-call answer that is built and sent. A result whose answer
// would be larger is measured first and answered with a tool error instead.
inline constexpr std::size_t kMaxToolAnswerBytes = 64 * 1024 * 1024;

struct RpcResponse {
  http::status status = http::status::ok;
  std::string body;  // a JSON text; empty for 202
};

// What a request body asks for: an answer that is ready now, or a tool call
// for the dispatcher (which may wait on other work).
struct RpcPlan {
  std::optional<RpcResponse> answer;
  std::string id = "null";  // the request's id as the JSON text it was sent as
  std::string tool;
  json::object arguments;
};

// Parses and validates the body and answers everything that needs no
// waiting: errors, notifications, initialize, ping, tools/list and the tools
// anyone may call that answer at once (ToolRun::Inline, the task tools).
RpcPlan plan_json_rpc(McpBackend& backend, std::string_view body);

// The JSON text of the last "id" member of the object `body`, byte for byte
// as sent, or "null" when there is none. `body` must be valid JSON.
std::string raw_request_id(std::string_view body);

// The envelope of a tool call's outcome; `id` is JSON text. Built once, at
// its exact size; over kMaxToolAnswerBytes it is the error "The tool result
// is too large to send (<n> bytes; the limit is <m> bytes)" instead.
RpcResponse tool_call_response(std::string_view id, const ToolOutcome& outcome);

// Carries out the tool call that plan_json_rpc left, through the dispatcher
// (which runs blocking tools such as task_list on the blocking pool). When the caller
// cancels it (the request was abandoned), it stops at its next step and
// throws operation_aborted.
asio::awaitable<RpcResponse> run_tool_call(std::shared_ptr<McpBackend> backend, Caller caller, RpcPlan plan);

// plan_json_rpc, then run_tool_call when the plan needs it.
asio::awaitable<RpcResponse> handle_json_rpc(std::shared_ptr<McpBackend> backend, Caller caller, std::string body);

// {"content":[{"type":"text","text":...}]} with "isError":true for an error text.
json::object tool_call_result(const ToolOutcome& outcome);

// The protocol version answered for initialize's params.
std::string_view negotiate_protocol_version(const json::value& params);

}  // namespace quorvelle::mcp
