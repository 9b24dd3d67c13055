// Environment variables the program sets for its own web engine. The
// engine's processes inherit them; programs started for the user (terminals,
// agents, git, the default handler of a link) get the environment without
// them, unless the user had set them before the program started.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::platform {

// Sets `name` to `value` unless the environment already has `name`. Call it
// before any other thread starts: setenv is not thread-safe.
void set_engine_variable(const char* name, const char* value);

// Whether `name` is a variable set_engine_variable set (and the user had not).
bool is_engine_variable(std::string_view name);

// The names of those variables.
std::vector<std::string> engine_variables();

// Whether an environment entry "NAME=value" names such a variable.
bool is_engine_variable_entry(std::string_view entry);

}  // namespace quorvelle::platform
