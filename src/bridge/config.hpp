#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// config_get_all, config_get, config_set, config_reset.
lib::CommandList config_commands();

}  // namespace quorvelle::bridge
