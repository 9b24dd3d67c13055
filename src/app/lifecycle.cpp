#include "app/lifecycle.hpp"

#include "chat/chat_registry.hpp"
#include "lib/log.hpp"
#include "shell/window_shell.hpp"
#include "swarm/lifecycle.hpp"
#include "swarm/swarm_registry.hpp"
#include "terminal/terminal_registry.hpp"
#include "terminal/terminal_sessions.hpp"

namespace quorvelle::app {
namespace {

namespace json = lib::json;
namespace log = lib::log;

constexpr std::string_view kTarget = "quorvelle_lib";

void handle_main_window_event(shell::WindowShell& shell, const std::string& label, shell::WindowEvent& event) {
  if (label != "main") return;
  switch (event.kind) {
    case shell::WindowEventKind::CloseRequested: {
      std::uint64_t n = count_running(shell.app());
      if (n == 0) return;
      // A page that cannot answer would leave the window impossible to close:
      // let the close through; the destroyed handling stops everything.
      if (!event.page_can_answer) {
        log::warn(kTarget, "closing with {} running processes: the page cannot confirm the close", n);
        return;
      }
      event.prevent_close = true;
      emit_close_request(shell.app(), n);
      return;
    }
    case shell::WindowEventKind::Destroyed:
      stop_all_agents(shell.app());
      return;
  }
}

// Cancels a running dictation. Dictation sessions arrive with the voice
// service; until then there is never a session to cancel.
void cancel_dictation(AppContext&) {}

void handle_voice_window_events(shell::WindowShell& shell, const std::string& label, shell::WindowEvent& event) {
  if (label == "main" && event.kind == shell::WindowEventKind::Destroyed) {
    cancel_dictation(shell.app());
    if (shell.has_window("voice-widget")) (void)shell.destroy("voice-widget");
    return;
  }
  if (label == "voice-widget" && event.kind == shell::WindowEventKind::CloseRequested) {
    event.prevent_close = true;
    cancel_dictation(shell.app());
    (void)shell.hide("voice-widget");
  }
}

}  // namespace

void handle_window_event(shell::WindowShell& shell, const std::string& label, shell::WindowEvent& event) {
  handle_main_window_event(shell, label, event);
  handle_voice_window_events(shell, label, event);
}

std::uint64_t count_running(AppContext& app) {
  std::uint64_t n = 0;
  if (auto* terminals = app.state().try_get<terminal::TerminalRegistry>()) n += terminals->running();
  if (auto* swarms = app.state().try_get<swarm::SwarmRegistry>()) n += swarms->running_agents();
  if (auto* chats = app.state().try_get<chat::ChatRegistry>()) n += chats->running();
  return n;
}

void emit_close_request(AppContext& app, std::uint64_t count) {
  json::object payload;
  payload["runningCount"] = count;
  app.emit_all("app:close-request", std::move(payload));
}

void request_close(AppContext& app) { emit_close_request(app, count_running(app)); }

void stop_all_agents(AppContext& app) {
  // Chat, then terminals, then swarms, one registry lock at a time; the
  // processes are killed after each registry's lock is released. Chat
  // requests arrive with the chat commands; until then none runs.
  (void)app.state().try_get<chat::ChatRegistry>();
  terminal::kill_all_terminals(app);
  swarm::stop_all(app);
}

}  // namespace quorvelle::app
