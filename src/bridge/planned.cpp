#include "bridge/planned.hpp"

namespace quorvelle::bridge {

lib::CommandList planned_commands() {
  return {
      lib::planned_command("agent_cli_install"),
      lib::planned_command("agent_profile_save"),
      lib::planned_command("brisquel_agent_activity"),
      lib::planned_command("brisquel_mission_complexity"),
      lib::planned_command("brisquel_rerank"),
      lib::planned_command("brisquel_route_intent"),
      lib::planned_command("brisquel_suggest_assignee"),
      lib::planned_command("chat_cancel"),
      lib::planned_command("chat_send"),
      lib::planned_command("extension_import"),
      lib::planned_command("extension_install"),
      lib::planned_command("extensions_list"),
      lib::planned_command("update_check"),
      lib::planned_command("update_download"),
      lib::planned_command("update_install"),
      lib::planned_command("voice_cancel"),
      lib::planned_command("voice_get_balance"),
      lib::planned_command("voice_get_settings"),
      lib::planned_command("voice_get_status"),
      lib::planned_command("voice_set_settings"),
      lib::planned_command("voice_start"),
      lib::planned_command("voice_stop"),
  };
}

}  // namespace quorvelle::bridge
