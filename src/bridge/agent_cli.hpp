#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// agent_cli_status_all, agent_cli_latest_versions, agent_cli_list_models.
void register_agent_cli_commands(lib::CommandTable& table);

}  // namespace quorvelle::bridge
