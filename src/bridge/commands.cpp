/*
 * Fills one command table by passing it, by reference, to the register function of each area in
 * turn. It holds no state and adds no command of its own. A further area joins by including its
 * header above and adding its register call to the list.
 */
#include "bridge/commands.hpp"

#include "bridge/account.hpp"
#include "bridge/auth.hpp"
#include "bridge/config.hpp"
#include "bridge/dialog.hpp"
#include "bridge/file.hpp"
#include "bridge/mcp.hpp"
#include "bridge/project.hpp"
#include "bridge/secrets.hpp"
#include "bridge/storage.hpp"
#include "bridge/swarm.hpp"
#include "bridge/terminal.hpp"
#include "bridge/voice_widget.hpp"
#include "bridge/window.hpp"

namespace quorvelle::bridge {

void register_all_commands(lib::CommandTable& table) {
  register_config_commands(table);
  register_window_commands(table);
  register_voice_widget_commands(table);
  register_dialog_commands(table);
  register_file_commands(table);
  register_storage_commands(table);
  register_secrets_commands(table);
  register_account_commands(table);
  register_terminal_commands(table);
  register_swarm_commands(table);
  register_auth_commands(table);
  register_mcp_commands(table);
  register_project_commands(table);
}

}  // namespace quorvelle::bridge
