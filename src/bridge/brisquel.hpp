#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// brisquel_status, brisquel_set_api_key, brisquel_clear_api_key,
// brisquel_ping, brisquel_ask, brisquel_command_risk, brisquel_rerank,
// brisquel_mission_complexity, brisquel_route_intent,
// brisquel_suggest_assignee, brisquel_agent_activity.
lib::CommandList brisquel_commands();

}  // namespace quorvelle::bridge
