#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// storage_save, storage_load, storage_list, storage_delete.
void register_storage_commands(lib::CommandTable& table);

}  // namespace quorvelle::bridge
