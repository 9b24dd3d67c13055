#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

// chat_send, chat_cancel.
lib::CommandList chat_commands();

}  // namespace quorvelle::bridge
