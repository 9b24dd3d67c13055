#include "bridge/commands.hpp"

#include "bridge/config.hpp"
#include "bridge/dialog.hpp"
#include "bridge/voice_widget.hpp"
#include "bridge/window.hpp"
#include "bridge/terminal.hpp"

namespace quorvelle::bridge {

void register_all_commands(lib::CommandTable& table) {
  register_config_commands(table);
  register_window_commands(table);
  register_voice_widget_commands(table);
  register_dialog_commands(table);
  register_terminal_commands(table);
}

}  // namespace quorvelle::bridge
