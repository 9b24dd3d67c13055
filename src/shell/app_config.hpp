// The compiled-in application configuration: identity, the window "main",
// the content security policy, the plugin settings, the default window icon,
// the embedded assets and the command permissions. Built once at start-up.
#pragma once

#include "lib/json.hpp"
#include "shell/acl.hpp"
#include "shell/assets.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::shell {

struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height, max_width, max_height;
  bool center = false;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool visible = true;
  bool drag_drop = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool incognito = false;
  bool zoom_hotkeys = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::vector<WindowConfig> windows;
  ContentSecurityPolicy csp;
  lib::json::object plugins;
  std::vector<std::uint8_t> icon_rgba;  // 16 x 16, 4 bytes per pixel
  const AssetSet* assets = nullptr;
  std::shared_ptr<Authority> authority;
};

// The configuration's file name, for messages.
std::string_view app_config_file_name();

// Parses a configuration document (identity, windows, policy, plugins).
// Throws std::runtime_error with a description when it is not one.
AppConfig parse_app_config(std::string_view text);

// The compiled-in configuration with the embedded assets and the resolved
// permissions of the window "main", which admit every name of `app_commands`
// (the command table's names).
std::shared_ptr<AppConfig> build_app_config(const std::vector<std::string>& app_commands);

// The compiled-in configuration document alone (identity, windows, policy,
// plugins), without assets or permissions.
AppConfig compiled_app_config();

// The first window configuration whose label is exactly `label`.
const WindowConfig* find_window_config(const AppConfig& config, std::string_view label);

// The default window icon: a dark disc with an orange ring and centre dot.
std::vector<std::uint8_t> default_icon_rgba();

}  // namespace quorvelle::shell
