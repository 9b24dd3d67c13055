#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// agent_cli_status_all, agent_cli_latest_versions, agent_cli_list_models.
lib::CommandList agent_cli_commands();

}  // namespace quorvelle::bridge
