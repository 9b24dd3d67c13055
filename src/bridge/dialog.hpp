#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// dialog_open_directory, dialog_register_directory.
void register_dialog_commands(lib::CommandTable& table);

}  // namespace quorvelle::bridge
