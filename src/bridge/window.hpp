#pragma once

#include "lib/command.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::bridge {

// What the window commands need from the whole application; the composition
// root provides both.
struct WindowHooks {
  // Sends `app:close-request` {runningCount} to every window.
  std::function<void(lib::AppContext&)> request_close;
  // Stops every chat request, terminal and swarm agent.
  std::function<void(lib::AppContext&)> stop_all;
};

// window_minimize, window_maximize, window_close, window_confirm_close,
// window_open_external, system_get_info, app_get_version.
lib::CommandList window_commands(WindowHooks hooks);

// The normalised text of `url` when it is an absolute https URL with a host
// (white space trimmed, scheme and host lower-cased, "/" for an empty path,
// the default port dropped); nothing otherwise.
std::optional<std::string> normalized_https_url(std::string_view url);

}  // namespace quorvelle::bridge
