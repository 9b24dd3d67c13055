/*
 * Shows the dictation widget window on request. The command hands the window work to the main
 * thread, waits for its result on the blocking pool, and turns a failure into a logged warning and
 * a rejection.
 */
#include "bridge/voice_widget.hpp"

#include "lib/app.hpp"
#include "lib/log.hpp"
#include "shell/main_thread.hpp"
#include "shell/window_shell.hpp"

#include <future>

namespace quorvelle::bridge {
namespace {

namespace json = lib::json;
constexpr std::string_view kTarget = "quorvelle_lib::bridge::voice";

shell::WindowConfig widget_config() {
  shell::WindowConfig c;
  c.label = "voice-widget";
  c.url = "index.html?quorvoice=widget";
  c.title = "QuorVoice";
  c.width = 380;
  c.height = 210;
  c.resizable = false;
  c.maximizable = false;
  c.center = true;
  return c;
}

// Shows (creating when absent) the widget on the main thread; the error text on failure.
std::optional<std::string> show_widget() {
  shell::WindowShell* shell = shell::WindowShell::current();
  if (shell == nullptr) return std::string("no window shell");
  if (shell->has_window("voice-widget")) return shell->show("voice-widget");
  return shell->create_window(widget_config());
}

}  // namespace

lib::CommandList voice_widget_commands() {
  return {
    lib::async_command("voice_show_widget", [](lib::Invocation inv) -> lib::asio::awaitable<json::value> {
      (void)inv;
      // Shared with the main-thread task, so the promise lives until that task has set its value.
      auto done = std::make_shared<std::promise<std::optional<std::string>>>();
      auto result = done->get_future();
      shell::run_on_main([done] { done->set_value(show_widget()); });
      // get() blocks until show_widget has run, so it must not hold up a runtime thread.
      auto wait = [result = std::move(result)]() mutable { return result.get(); };
      auto outcome = co_await lib::run_blocking(inv.app().runtime(), std::move(wait));
      // Either the blocking work failed or show_widget returned an error text; the log gets the
      // detail, the caller a fixed text.
      if (!outcome.ok() || outcome->has_value()) {
        lib::log::warn(kTarget, "voice_show_widget failed: {}", outcome.ok() ? **outcome : outcome.error().message);
        throw lib::Rejection("widget unavailable");
      }
      co_return nullptr;
    }),
  };
}

}  // namespace quorvelle::bridge
