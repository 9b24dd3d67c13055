// Environment variables the program sets for its own web engine. The
// engine's processes inherit them; programs started for the user (terminals,
// agents, git, the default handler of a link) get the environment without
// them, unless the user had set them before the program started. Those
// children never get the secret variables the program itself reads.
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

// Whether `name` holds a secret only this program reads (the judgement
// service's key): no child the program starts gets it.
bool is_secret_variable(std::string_view name);

// Whether a child started for the user must not inherit `name`: one of ours
// for the engine, or a secret one.
bool is_withheld_from_children(std::string_view name);

// Whether an environment entry "NAME=value" is withheld from children.
bool is_withheld_entry(std::string_view entry);

// The names to unset for a program started through a launcher that copies
// our environment: the engine variables and the secret ones.
std::vector<std::string> withheld_variables();

}  // namespace quorvelle::platform
