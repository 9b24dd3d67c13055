#include "bridge/planned.hpp"

namespace quorvelle::bridge {

lib::CommandList planned_commands() {
  return {
      lib::planned_command("agent_cli_install"),
  };
}

}  // namespace quorvelle::bridge
