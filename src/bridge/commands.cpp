#include "bridge/commands.hpp"

#include "bridge/config.hpp"
#include "bridge/dialog.hpp"
#include "bridge/swarm.hpp"

namespace quorvelle::bridge {

void register_all_commands(lib::CommandTable& table) {
  register_config_commands(table);
  register_dialog_commands(table);
  register_swarm_commands(table);
}

}  // namespace quorvelle::bridge
