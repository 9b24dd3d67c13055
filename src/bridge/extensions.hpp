#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// extensions_list, agent_profile_save, extension_import, extension_install.
lib::CommandList extension_commands();

}  // namespace quorvelle::bridge
