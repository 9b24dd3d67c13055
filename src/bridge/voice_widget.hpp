#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// voice_show_widget: shows the dictation widget window, creating it when absent.
void register_voice_widget_commands(lib::CommandTable& table);

}  // namespace quorvelle::bridge
