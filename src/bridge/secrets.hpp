#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// secrets_save, secrets_load, secrets_delete, secrets_list.
void register_secrets_commands(lib::CommandTable& table);

}  // namespace quorvelle::bridge
