#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// mcp_start, mcp_stop, mcp_status, mcp_connection_info, mcp_rotate_token, mcp_list_tools.
lib::CommandList mcp_commands();

}  // namespace quorvelle::bridge
