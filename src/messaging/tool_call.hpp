// The entry of the six messaging tools (terminals_list, message_send,
// message_inbox, file_claim, file_release, file_claims) and their refusals
// for a caller without a terminal identity. Their registry entries are in
// the MCP tool registry (mcp/tool_table.cpp).
#pragma once

#include "lib/app.hpp"
#include "lib/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::messaging {

namespace json = boost::json;

inline constexpr std::string_view kNoIdentityText =
    "This tool needs a terminal identity: call it from an agent terminal launched inside Quorvelle";
inline constexpr std::string_view kIdentityGoneText =
    "This tool needs a terminal identity: it works from agent terminals launched inside Quorvelle";

// A JSON value for the tool result, or an error text (a tool error).
struct ToolCallResult {
  json::value value;
  std::optional<std::string> error;

  static ToolCallResult ok(json::value v) { return {std::move(v), std::nullopt}; }
  static ToolCallResult failure(std::string text) { return {nullptr, std::move(text)}; }
};

// Runs one messaging tool for `caller` (absent: the operator token): the hub,
// the delivery setting, the identity the tool needs, then its handler.
// Blocking: call it on the blocking pool.
ToolCallResult messaging_tool_call(lib::AppContext& app, std::string_view tool,
                                   const std::optional<std::string>& caller, const json::object& arguments);

}  // namespace quorvelle::messaging
