/*
 * Gathers the command lists of the bridge areas into one flat list, which fills both the caller's
 * table and the temporary table that command_names reads. Sharing that list keeps the names in
 * step with the handlers.
 */
#include "app/commands.hpp"

#include "app/lifecycle.hpp"
#include "bridge/account.hpp"
#include "bridge/agent_cli.hpp"
#include "bridge/auth.hpp"
#include "bridge/brisquel.hpp"
#include "bridge/chat.hpp"
#include "bridge/config.hpp"
#include "bridge/dialog.hpp"
#include "bridge/extensions.hpp"
#include "bridge/file.hpp"
#include "bridge/mcp.hpp"
#include "bridge/mcp_sync.hpp"
#include "bridge/project.hpp"
#include "bridge/secrets.hpp"
#include "bridge/storage.hpp"
#include "bridge/swarm.hpp"
#include "bridge/terminal.hpp"
#include "bridge/update.hpp"
#include "bridge/voice.hpp"
#include "bridge/window.hpp"

namespace quorvelle::app {

// Builds everything anew on each call, including an Updater, so calls share no updater. The two
// stop hooks differ: the window's stop_all_then_close returns early and runs a callback once the
// stopping and the keyring wait are over, while the updater's stop_all_agents does its stopping on
// the calling thread.
lib::CommandList command_entries() {
  // One list per command area. A new area: a file src/bridge/<area>.cpp with
  // its `<area>_commands()` list, and one line here.
  std::vector<lib::CommandList> areas = {
      bridge::config_commands(),
      bridge::window_commands(
          {.request_close = request_close, .stop_all = stop_all_then_close, .set_unsaved_edits = set_unsaved_edits}),
      bridge::voice_commands(),
      bridge::dialog_commands(),
      bridge::file_commands(),
      bridge::storage_commands(),
      bridge::secrets_commands(),
      bridge::account_commands(),
      bridge::terminal_commands(),
      bridge::swarm_commands(),
      bridge::auth_commands(),
      bridge::mcp_commands(),
      bridge::brisquel_commands(),
      bridge::project_commands(),
      bridge::mcp_sync_commands(),
      bridge::agent_cli_commands(),
      bridge::update_commands({.stop_all = stop_all_agents,
                               .updater = std::make_shared<update::Updater>(update::UpdaterSettings::from_build())}),
      bridge::extension_commands(),
      bridge::chat_commands(),
  };
  lib::CommandList all;
  // Taken by non-const reference so that the entries can be moved out; areas is local, so emptying
  // it affects nobody. Area order is kept.
  for (auto& area : areas) {
    for (auto& entry : area) all.push_back(std::move(entry));
  }
  return all;
}

void register_commands(lib::CommandTable& table) { table.add_all(command_entries()); }

// Runs no handler, but still goes through add_all, so a name listed twice is fatal here too.
std::vector<std::string> command_names() {
  lib::CommandTable table;
  register_commands(table);
  return table.names();
}

}  // namespace quorvelle::app
