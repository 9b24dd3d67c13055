#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// Fills the command table with every command area that is built.
void register_all_commands(lib::CommandTable& table);

}  // namespace quorvelle::bridge
