#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// terminal_create, terminal_write, terminal_resize, terminal_kill, terminal_list.
void register_terminal_commands(lib::CommandTable& table);

}  // namespace quorvelle::bridge
