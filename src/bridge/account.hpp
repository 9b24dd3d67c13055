#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// account_save, account_load, account_delete.
void register_account_commands(lib::CommandTable& table);

}  // namespace quorvelle::bridge
