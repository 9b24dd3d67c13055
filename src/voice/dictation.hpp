// The dictation operations on the application: starting, stopping and
// cancelling a run, the push-to-talk handler, the settings command's
// register-save-unregister order, the run itself and the credit balance.
#pragma once

#include "lib/app.hpp"
#include "lib/runtime.hpp"
#include "voice/voice_service.hpp"

#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace quorvelle::voice {

// Sends voice://status to "main", then "voice-widget".
void emit_voice_status(lib::AppContext& app, const VoiceStatus& status);
// The only way back to idle: stores `error`, drops the worker and announces it.
void set_voice_idle(lib::AppContext& app, std::optional<std::string> error);

// Starts a dictation from the UI (by_shortcut false) or the shortcut; the
// error "voice is disabled" or "voice is busy". The run goes on as a task.
std::optional<std::string> voice_start(lib::AppContext& app, bool by_shortcut);
// 0 = stop, 1 = cancel.
void stop_dictation(lib::AppContext& app, std::uint8_t message, bool from_shortcut);
// The push-to-talk key went down (true) or up.
void on_voice_shortcut(lib::AppContext& app, bool pressed);

// The desktop's global shortcuts as the settings command uses them (all on
// the main loop's thread).
class ShortcutRegistry {
 public:
  virtual ~ShortcutRegistry() = default;
  virtual bool is_registered(const std::string& shortcut) = 0;
  // Whether two shortcut texts name the same key and modifiers: one
  // registration serves both spellings.
  virtual bool same_shortcut(const std::string& a, const std::string& b) { return a == b; }
  // Registers `shortcut` with the dictation handler; false when that failed.
  virtual bool register_shortcut(const std::string& shortcut) = 0;
  virtual void unregister_shortcut(const std::string& shortcut) = 0;
};

// Registers the dictation shortcut: nothing, or "shortcut unavailable".
std::optional<std::string> register_voice_shortcut(ShortcutRegistry& shortcuts, const std::string& shortcut);

// voice_set_settings: validates, plans the shortcut, saves the file, then
// swaps the registration and the stored settings and announces them.
std::optional<std::string> voice_set_settings(lib::AppContext& app, ShortcutRegistry& shortcuts,
                                              const VoiceSettings& settings);

// One dictation, from the sign-in check to the return to idle.
lib::asio::awaitable<void> run_dictation_session(lib::AppContext& app, VoiceSettings settings,
                                                 std::shared_ptr<WorkerReceiver> receiver, bool by_shortcut);

// voice_get_balance: the camel-case balance object or the error text.
lib::asio::awaitable<std::variant<json::object, std::string>> voice_get_balance(lib::AppContext& app);

// Cancels a running recording (the windows' close handling and shutdown).
void cancel_dictation(lib::AppContext& app);

}  // namespace quorvelle::voice
