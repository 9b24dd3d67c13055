#include "bridge/commands.hpp"

#include "bridge/auth.hpp"
#include "bridge/config.hpp"

namespace quorvelle::bridge {

void register_all_commands(lib::CommandTable& table) {
  register_config_commands(table);
  register_auth_commands(table);
}

}  // namespace quorvelle::bridge
