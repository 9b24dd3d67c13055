#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// terminal_create, terminal_write, terminal_resize, terminal_kill, terminal_list,
// terminal_shells.
lib::CommandList terminal_commands();

}  // namespace quorvelle::bridge
