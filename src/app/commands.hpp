// The command table of the program: every command the pages may call, with
// how it runs and its handler. The dispatcher and the main window's
// permission list are both built from it.
#pragma once

#include "lib/command.hpp"

#include <string>
#include <vector>

namespace quorvelle::app {

// Every command area's entries (src/bridge/<area>.cpp).
lib::CommandList command_entries();

// Adds every entry to `table`; a name listed twice is a fatal error.
void register_commands(lib::CommandTable& table);

// The table's names, sorted: what the main window's permissions admit.
std::vector<std::string> command_names();

}  // namespace quorvelle::app
