#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// project_worktrees, project_reveal.
lib::CommandList project_commands();

}  // namespace quorvelle::bridge
