#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// Dictation: settings, start/stop/cancel, status, the widget window and the
// credit balance.
lib::CommandList voice_commands();

}  // namespace quorvelle::bridge
