/*
 * Supplies an empty command list, so it registers no handlers.
 */
#include "bridge/planned.hpp"

namespace quorvelle::bridge {

lib::CommandList planned_commands() { return {}; }

}  // namespace quorvelle::bridge
