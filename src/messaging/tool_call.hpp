// The refusals of the messaging tools (terminals_list, message_send,
// message_inbox, file_claim, file_release, file_claims) for a caller without
// a terminal identity. Their entries, checks and handlers are in the MCP
// tool registry (mcp/tool_table.cpp).
#pragma once

#include <string_view>

namespace quorvelle::messaging {

inline constexpr std::string_view kNoIdentityText =
    "This tool needs a terminal identity: call it from an agent terminal launched inside Quorvelle";
inline constexpr std::string_view kIdentityGoneText =
    "This tool needs a terminal identity: it works from agent terminals launched inside Quorvelle";

}  // namespace quorvelle::messaging
