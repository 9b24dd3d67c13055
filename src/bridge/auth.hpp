// Sign-in commands: auth_login_with_password, auth_login_with_token,
// auth_login_with_api_key, auth_logout, auth_get_status, auth_get_user.
#pragma once

#include "lib/command.hpp"

namespace quorvelle::bridge {

void register_auth_commands(lib::CommandTable& table);

}  // namespace quorvelle::bridge
