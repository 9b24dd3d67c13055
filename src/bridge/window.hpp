#pragma once

#include "lib/command.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::bridge {

// window_minimize, window_maximize, window_close, window_confirm_close,
// window_open_external, system_get_info, app_get_version.
void register_window_commands(lib::CommandTable& table);

// The serialised URL (lib::parse_url, the URL Standard's rules) when `url` is
// an https URL; nothing otherwise.
std::optional<std::string> normalized_https_url(std::string_view url);

}  // namespace quorvelle::bridge
