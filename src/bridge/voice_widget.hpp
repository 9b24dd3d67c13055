#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// voice_show_widget: shows the dictation widget window, creating it when absent.
lib::CommandList voice_widget_commands();

}  // namespace quorvelle::bridge
