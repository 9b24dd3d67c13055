#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// swarm_create, swarm_stop, swarm_status, swarm_list, swarm_spawn_agent,
// swarm_write_agent, swarm_resize_agent, swarm_close_agent.
lib::CommandList swarm_commands();

}  // namespace quorvelle::bridge
