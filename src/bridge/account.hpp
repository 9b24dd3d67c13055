#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// account_save, account_load, account_delete.
lib::CommandList account_commands();

}  // namespace quorvelle::bridge
