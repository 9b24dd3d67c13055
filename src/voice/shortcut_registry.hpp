// The dictation shortcut on the window shell's global-shortcut plugin.
#pragma once

#include "voice/dictation.hpp"

namespace quorvelle::shell {
class WindowShell;
}

namespace quorvelle::voice {

// Callable from any thread: the plugin is used on the main loop's thread,
// which a caller elsewhere waits for. Without a window shell every
// registration fails.
class GlobalShortcutRegistry : public ShortcutRegistry {
 public:
  GlobalShortcutRegistry(shell::WindowShell* shell, lib::AppContext& app) : shell_(shell), app_(&app) {}
  bool is_registered(const std::string& shortcut) override;
  bool register_shortcut(const std::string& shortcut) override;
  void unregister_shortcut(const std::string& shortcut) override;

 private:
  shell::WindowShell* shell_;
  lib::AppContext* app_;
};

}  // namespace quorvelle::voice
