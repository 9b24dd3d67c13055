#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// storage_save, storage_load, storage_list, storage_delete.
lib::CommandList storage_commands();

}  // namespace quorvelle::bridge
