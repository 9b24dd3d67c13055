// Sign-in commands: auth_login_with_password, auth_login_with_token,
// auth_login_with_api_key, auth_logout, auth_get_status, auth_get_user.
#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

lib::CommandList auth_commands();

}  // namespace quorvelle::bridge
