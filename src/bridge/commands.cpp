#include "bridge/commands.hpp"

#include "bridge/config.hpp"
#include "bridge/mcp.hpp"

namespace quorvelle::bridge {

void register_all_commands(lib::CommandTable& table) {
  register_config_commands(table);
  register_mcp_commands(table);
}

}  // namespace quorvelle::bridge
