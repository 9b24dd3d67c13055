#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// project_worktrees, project_reveal.
void register_project_commands(lib::CommandTable& table);

}  // namespace quorvelle::bridge
