#include "bridge/voice.hpp"

#include "lib/app.hpp"
#include "lib/log.hpp"
#include "shell/main_thread.hpp"
#include "shell/plugins.hpp"
#include "shell/window_shell.hpp"
#include "voice/dictation.hpp"
#include "voice/shortcut_registry.hpp"

#include <cstdlib>
#include <future>

namespace quorvelle::bridge {
namespace {

namespace json = lib::json;
constexpr std::string_view kVoiceLog = "quorvelle_lib::bridge::voice";

voice::VoiceService& service(lib::Invocation& inv) { return inv.app().state().get<voice::VoiceService>(); }

// Null on success; an error text rejects the call with that text.
json::value error_or_null(const std::optional<std::string>& error) {
  if (error) throw lib::Rejection(*error);
  return nullptr;
}

}  // namespace

shell::WindowConfig voice_widget_config() {
  shell::WindowConfig c;
  c.label = "voice-widget";
  c.url = "index.html?quorvoice=widget";
  c.title = "QuorVoice";
  c.width = 380;
  c.height = 210;
  c.resizable = false;
  c.maximizable = false;
  c.always_on_top = true;
  c.focus = false;
  c.skip_taskbar = true;
  return c;
}

namespace {

// Shows (creating when absent) the widget on the main thread; the error text on failure.
std::optional<std::string> show_widget() {
  shell::WindowShell* shell = shell::WindowShell::current();
  if (shell == nullptr) return std::string("no window shell");
  if (shell->has_window("voice-widget")) return shell->show("voice-widget");
  return shell->create_window(voice_widget_config());
}

json::value voice_get_settings(lib::Invocation& inv) { return voice::voice_settings_json(service(inv).settings()); }

// The file is written on the blocking pool; the shortcut is (un)registered
// on the main loop's thread, which that work waits for.
lib::asio::awaitable<json::value> voice_set_settings(lib::Invocation inv) {
  auto raw = inv.raw("settings");
  if (!raw) throw lib::Rejection(inv.missing_text("settings"));
  auto read = voice::read_voice_settings(*raw);
  if (auto* error = std::get_if<std::string>(&read)) throw lib::Rejection(inv.invalid_text("settings", *error));
  lib::AppContext* app = &inv.app();
  auto work = [app, settings = std::get<voice::VoiceSettings>(read)] {
    shell::WindowShell* window_shell = shell::WindowShell::current();
    auto* plugin = window_shell ? window_shell->plugin<shell::GlobalShortcutPlugin>() : nullptr;
    voice::GlobalShortcutRegistry shortcuts(plugin, *app, false);
    return voice::voice_set_settings(*app, shortcuts, settings);
  };
  auto outcome = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  if (!outcome.ok()) throw lib::Rejection("voice settings unavailable");
  co_return error_or_null(*outcome);
}

json::value voice_start(lib::Invocation& inv) { return error_or_null(voice::voice_start(inv.app(), false)); }

json::value voice_stop(lib::Invocation& inv) {
  voice::stop_dictation(inv.app(), voice::kWorkerStop, false);
  return nullptr;
}

json::value voice_cancel(lib::Invocation& inv) {
  voice::stop_dictation(inv.app(), voice::kWorkerCancel, false);
  return nullptr;
}

// The status, and "unavailable" with the reason when dictation cannot work
// (a build without the account service or the voice cloud, or no microphone),
// so that no view offers dictation that can only fail. The microphone check
// asks the sound system, so it runs on the blocking pool; the views ask when
// they show and when the user tries again, not at every change.
lib::asio::awaitable<json::value> voice_get_status(lib::Invocation inv) {
  auto& voice = service(inv);
  json::object o = voice::voice_status_json(voice.status());
  auto check = [&voice] { return voice.unavailable(); };
  auto reason = co_await lib::run_blocking(inv.app().runtime(), std::move(check));
  if (reason.ok() && *reason) o["unavailable"] = **reason;
  co_return o;
}

lib::asio::awaitable<json::value> voice_show_widget(lib::Invocation inv) {
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = done->get_future();
  shell::run_on_main([done] { done->set_value(show_widget()); });
  auto wait = [result = std::move(result)]() mutable { return result.get(); };
  auto outcome = co_await lib::run_blocking(inv.app().runtime(), std::move(wait));
  if (!outcome.ok() || outcome->has_value()) {
    lib::log::warn(kVoiceLog, "voice_show_widget failed: {}", outcome.ok() ? **outcome : outcome.error().message);
    throw lib::Rejection("widget unavailable");
  }
  co_return nullptr;
}

lib::asio::awaitable<json::value> voice_get_balance(lib::Invocation inv) {
  auto answer = co_await voice::voice_get_balance(inv.app());
  if (auto* error = std::get_if<std::string>(&answer)) throw lib::Rejection(*error);
  co_return std::get<json::object>(std::move(answer));
}

#ifdef QV_DEBUG_BUILD
// End-to-end tests have no microphone to speak into and no voice cloud to
// transcribe. In debug builds only, started with QV_E2E_VOICE_DELIVERY=1,
// e2e_deliver_transcript hands {text, target} to the delivery a dictation
// ends with: the real clipboard, focus check and paste keys.
bool e2e_voice_delivery() {
  const char* on = std::getenv("QV_E2E_VOICE_DELIVERY");
  return on != nullptr && std::string_view(on) == "1";
}

lib::asio::awaitable<json::value> e2e_deliver_transcript(lib::Invocation inv) {
  auto text = inv.required<std::string>("text");
  auto target = inv.required<std::string>("target");
  auto output = service(inv).parts().output;
  if (!output) throw lib::Rejection("output unavailable");
  auto deliver = [output, text, target] { return voice::deliver_transcript(*output, text, target); };
  auto delivered = co_await lib::run_blocking(inv.app().runtime(), std::move(deliver));
  if (!delivered.ok()) throw lib::Rejection("output unavailable");
  co_return error_or_null(*delivered);
}
#endif

// A handler that only takes the service's short lock, run as a task.
lib::AsyncHandler quick(json::value (*handler)(lib::Invocation&)) {
  return [handler](lib::Invocation inv) -> lib::asio::awaitable<json::value> { co_return handler(inv); };
}

}  // namespace

lib::CommandList voice_commands() {
  lib::CommandList commands = {
      lib::async_command("voice_get_settings", quick(voice_get_settings)),
      lib::async_command("voice_set_settings", voice_set_settings),
      lib::async_command("voice_start", quick(voice_start)),
      lib::async_command("voice_stop", quick(voice_stop)),
      lib::async_command("voice_cancel", quick(voice_cancel)),
      lib::async_command("voice_get_status", voice_get_status),
      lib::async_command("voice_show_widget", voice_show_widget),
      lib::async_command("voice_get_balance", voice_get_balance),
  };
#ifdef QV_DEBUG_BUILD
  if (e2e_voice_delivery()) commands.push_back(lib::async_command("e2e_deliver_transcript", e2e_deliver_transcript));
#endif
  return commands;
}

}  // namespace quorvelle::bridge
