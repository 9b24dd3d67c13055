#include "voice/shortcut_registry.hpp"

#include "lib/log.hpp"
#include "shell/main_thread.hpp"
#include "shell/plugins.hpp"
#include "shell/window_shell.hpp"

#include <future>
#include <memory>

namespace quorvelle::voice {
namespace {

constexpr std::string_view kTarget = "quorvelle_lib::voice";

shell::GlobalShortcutPlugin* plugin(shell::WindowShell* shell) {
  return shell == nullptr ? nullptr : shell->plugin<shell::GlobalShortcutPlugin>();
}

// Runs `fn` on the main loop's thread (the plugin's only thread) and waits for it.
template <typename F>
auto on_main(F fn) -> decltype(fn()) {
  if (shell::on_main_thread()) return fn();
  auto done = std::make_shared<std::promise<decltype(fn())>>();
  auto result = done->get_future();
  shell::run_on_main([done, fn = std::move(fn)]() mutable { done->set_value(fn()); });
  return result.get();
}

}  // namespace

bool GlobalShortcutRegistry::is_registered(const std::string& shortcut) {
  auto* p = plugin(shell_);
  return p != nullptr && on_main([p, &shortcut] { return p->is_registered(shortcut); });
}

bool GlobalShortcutRegistry::register_shortcut(const std::string& shortcut) {
  auto* p = plugin(shell_);
  if (p == nullptr) return false;
  lib::AppContext* app = app_;
  auto error = on_main([p, app, &shortcut] {
    return p->register_shortcut(shortcut, [app](shell::ShortcutState state) {
      on_voice_shortcut(*app, state == shell::ShortcutState::Pressed);
    });
  });
  if (error) lib::log::debug(kTarget, "the dictation shortcut could not be registered: {}", *error);
  return !error;
}

void GlobalShortcutRegistry::unregister_shortcut(const std::string& shortcut) {
  if (auto* p = plugin(shell_)) (void)on_main([p, &shortcut] { return p->unregister_shortcut(shortcut); });
}

}  // namespace quorvelle::voice
