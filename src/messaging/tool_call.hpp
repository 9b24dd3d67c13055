// The entry of the six messaging tools (terminals_list, message_send,
// message_inbox, file_claim, file_release, file_claims).
#pragma once

#include "lib/app.hpp"
#include "lib/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::messaging {

namespace json = boost::json;

// A JSON value for the tool result, or an error text (a tool error).
struct ToolCallResult {
  json::value value;
  std::optional<std::string> error;

  static ToolCallResult ok(json::value v) { return {std::move(v), std::nullopt}; }
  static ToolCallResult failure(std::string text) { return {nullptr, std::move(text)}; }
};

bool is_messaging_tool(std::string_view name);

inline constexpr std::string_view kNoIdentityText =
    "This tool needs a terminal identity: call it from an agent terminal launched inside Quorvelle";
inline constexpr std::string_view kIdentityGoneText =
    "This tool needs a terminal identity: it works from agent terminals launched inside Quorvelle";

// Runs one messaging tool for `caller` (absent: the operator token). Blocking:
// call it on the blocking pool.
ToolCallResult messaging_tool_call(lib::AppContext& app, std::string_view tool, const std::optional<std::string>& caller,
                                   const json::object& arguments);

}  // namespace quorvelle::messaging
