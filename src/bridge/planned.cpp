#include "bridge/planned.hpp"

namespace quorvelle::bridge {

lib::CommandList planned_commands() {
  return {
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
