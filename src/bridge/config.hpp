#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// config_get_all, config_get, config_set, config_reset.
void register_config_commands(lib::CommandTable& table);

}  // namespace quorvelle::bridge
