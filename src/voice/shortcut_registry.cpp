#include "voice/shortcut_registry.hpp"

#include "lib/log.hpp"
#include "shell/main_thread.hpp"
#include "shell/plugins.hpp"

#include <future>
#include <memory>

namespace quorvelle::voice {
namespace {

constexpr std::string_view kShortcutRegistryLog = "quorvelle_lib::voice";

}  // namespace

// Runs `fn` on the main loop's thread and waits for it.
template <typename F>
auto GlobalShortcutRegistry::on_main(F fn) -> decltype(fn()) {
  if (direct_ || shell::on_main_thread()) return fn();
  auto done = std::make_shared<std::promise<decltype(fn())>>();
  auto result = done->get_future();
  shell::post_to_main([done, fn = std::move(fn)]() mutable { done->set_value(fn()); });
  return result.get();
}

bool GlobalShortcutRegistry::is_registered(const std::string& shortcut) {
  auto* p = plugin_;
  return p != nullptr && on_main([p, &shortcut] { return p->is_registered(shortcut); });
}

bool GlobalShortcutRegistry::same_shortcut(const std::string& a, const std::string& b) {
  return shell::GlobalShortcutPlugin::same_shortcut(a, b);
}

bool GlobalShortcutRegistry::register_shortcut(const std::string& shortcut) {
  auto* p = plugin_;
  if (p == nullptr) return false;
  lib::AppContext* app = app_;
  auto error = on_main([p, app, &shortcut] {
    return p->register_shortcut(shortcut, [app](shell::ShortcutState state) {
      on_voice_shortcut(*app, state == shell::ShortcutState::Pressed);
    });
  });
  if (error) lib::log::debug(kShortcutRegistryLog, "the dictation shortcut could not be registered: {}", *error);
  return !error;
}

void GlobalShortcutRegistry::unregister_shortcut(const std::string& shortcut) {
  if (auto* p = plugin_) (void)on_main([p, &shortcut] { return p->unregister_shortcut(shortcut); });
}

}  // namespace quorvelle::voice
