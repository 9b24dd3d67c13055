#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// file_read, file_write, file_list, file_stat, file_exists, file_mkdir,
// file_delete, file_rename: the file system inside the permitted folders.
lib::CommandList file_commands();

}  // namespace quorvelle::bridge
