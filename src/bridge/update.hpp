#pragma once

#include "lib/command.hpp"
#include "update/updater.hpp"

#include <functional>
#include <memory>

namespace quorvelle::bridge {

// What the update commands need from the whole application; the composition
// root provides both.
struct UpdateHooks {
  // Stops every chat request, terminal and swarm agent (before install).
  std::function<void(lib::AppContext&)> stop_all;
  // The update plugin, configured from the application configuration.
  std::shared_ptr<const update::Updater> updater;
};

// update_check, update_download, update_install.
lib::CommandList update_commands(UpdateHooks hooks);

}  // namespace quorvelle::bridge
