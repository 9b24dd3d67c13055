#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// mcp_sync_agent_clis.
lib::CommandList mcp_sync_commands();

}  // namespace quorvelle::bridge
