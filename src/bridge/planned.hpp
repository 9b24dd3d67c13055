#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// The commands the pages may call whose handlers have not landed yet. Each is
// admitted by the main window's permissions and answered "Command <name> not
// found" until its area's list gives it a handler: then its line goes from
// here (a name listed twice stops the program at start).
lib::CommandList planned_commands();

}  // namespace quorvelle::bridge
