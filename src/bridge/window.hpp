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
  // Starts stopping every chat request, terminal and swarm agent off the
  // calling thread; the second argument runs once they are all gone.
  std::function<void(lib::AppContext&, std::function<void()>)> stop_all;
  // Records whether the page holds unsaved edits (a system close then asks).
  std::function<void(bool)> set_unsaved_edits;
};

// window_minimize, window_maximize, window_close, window_confirm_close,
// window_set_unsaved_edits, window_open_external, clipboard_read_text,
// system_get_info, app_get_version.
lib::CommandList window_commands(WindowHooks hooks);

// The serialised URL (lib::parse_url, the URL Standard's rules) when `url` is
// an https URL; nothing otherwise.
std::optional<std::string> normalized_https_url(std::string_view url);

}  // namespace quorvelle::bridge
