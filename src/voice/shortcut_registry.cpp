#include "voice/shortcut_registry.hpp"

#include "lib/log.hpp"
#include "shell/plugins.hpp"
#include "shell/window_shell.hpp"

namespace quorvelle::voice {
namespace {

constexpr std::string_view kTarget = "quorvelle_lib::voice";

shell::GlobalShortcutPlugin* plugin(shell::WindowShell* shell) {
  return shell == nullptr ? nullptr : shell->plugin<shell::GlobalShortcutPlugin>();
}

}  // namespace

bool GlobalShortcutRegistry::is_registered(const std::string& shortcut) {
  auto* p = plugin(shell_);
  return p != nullptr && p->is_registered(shortcut);
}

bool GlobalShortcutRegistry::register_shortcut(const std::string& shortcut) {
  auto* p = plugin(shell_);
  if (p == nullptr) return false;
  lib::AppContext* app = app_;
  auto error = p->register_shortcut(
      shortcut, [app](shell::ShortcutState state) { on_voice_shortcut(*app, state == shell::ShortcutState::Pressed); });
  if (error) lib::log::debug(kTarget, "the dictation shortcut could not be registered: {}", *error);
  return !error;
}

void GlobalShortcutRegistry::unregister_shortcut(const std::string& shortcut) {
  if (auto* p = plugin(shell_)) (void)p->unregister_shortcut(shortcut);
}

}  // namespace quorvelle::voice
