#pragma once

#include "lib/command.hpp"
#include "shell/app_config.hpp"

namespace quorvelle::bridge {

// Dictation: settings, start/stop/cancel, status, the widget window and the
// credit balance.
lib::CommandList voice_commands();

// The widget window: "voice-widget", 380 x 210, not resizable, always on
// top, no taskbar button, not focused when shown.
shell::WindowConfig voice_widget_config();

}  // namespace quorvelle::bridge
