// Per-user folders of the desktop (XDG base directories).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::platform {

inline constexpr std::string_view kAppIdentifier = "dev.quorvelle.app";

// The user's home: $HOME when set and absolute, else the passwd entry.
std::optional<std::filesystem::path> home_dir();

// $XDG_DATA_HOME when set and absolute, else <home>/.local/share.
std::optional<std::filesystem::path> data_home();

// $XDG_CONFIG_HOME when set and absolute, else <home>/.config.
std::optional<std::filesystem::path> config_home();

// <data home>/dev.quorvelle.app
std::optional<std::filesystem::path> app_data_dir();

// The same folder for a process whose environment `lookup` reads (a name's
// value, or none when unset); the passwd entry is this user's.
std::optional<std::filesystem::path> app_data_dir_in(
    const std::function<std::optional<std::string>(std::string_view)>& lookup);

}  // namespace quorvelle::platform

namespace quorvelle::platform {

// The user's login shell: $SHELL when set and absolute, else the passwd
// entry's shell, else "/bin/sh".
std::string login_shell();

}  // namespace quorvelle::platform
