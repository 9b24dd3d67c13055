#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// secrets_save, secrets_load, secrets_delete, secrets_list, secrets_status.
lib::CommandList secrets_commands();

}  // namespace quorvelle::bridge
