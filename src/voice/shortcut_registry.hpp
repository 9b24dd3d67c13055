// The dictation shortcut on the window shell's global-shortcut plugin.
#pragma once

#include "voice/dictation.hpp"

namespace quorvelle::shell {
class GlobalShortcutPlugin;
}

namespace quorvelle::voice {

// The plugin lives on the main loop's thread. Made with `on_main_thread`
// true, the calls go to it directly (the caller is that thread: the setup
// hook); else each call is handed to the main loop and waited for. Without
// the plugin every registration fails.
class GlobalShortcutRegistry : public ShortcutRegistry {
 public:
  GlobalShortcutRegistry(shell::GlobalShortcutPlugin* plugin, lib::AppContext& app, bool on_main_thread)
      : plugin_(plugin), app_(&app), direct_(on_main_thread) {}
  bool is_registered(const std::string& shortcut) override;
  bool same_shortcut(const std::string& a, const std::string& b) override;
  bool register_shortcut(const std::string& shortcut) override;
  void unregister_shortcut(const std::string& shortcut) override;

 private:
  template <typename F>
  auto on_main(F fn) -> decltype(fn());

  shell::GlobalShortcutPlugin* plugin_;
  lib::AppContext* app_;
  bool direct_;
};

}  // namespace quorvelle::voice
