#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// dialog_open_directory, dialog_register_directory.
lib::CommandList dialog_commands();

}  // namespace quorvelle::bridge
