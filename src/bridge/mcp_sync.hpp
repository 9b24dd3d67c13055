#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// mcp_sync_agent_clis.
void register_mcp_sync_commands(lib::CommandTable& table);

}  // namespace quorvelle::bridge
