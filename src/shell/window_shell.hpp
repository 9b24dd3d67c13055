// The window shell: GTK windows holding WebKit web views that show the
// embedded front end, the command bridge between page and back end with its
// per-window permission check, events to the windows, and dialogs.
//
// Everything that touches a window runs on the main thread; `emit` may be
// called from any thread.
#pragma once

#include "lib/app.hpp"
#include "shell/app_config.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace quorvelle::shell {

// Sets the web engine's process-wide environment. Call it first thing in
// main's thread, before any other thread starts: setenv is not thread-safe.
void prepare_web_engine_environment();

class WindowShell;

// A platform plugin: registered in order on the builder, started in that
// order once the shell exists.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual void start(WindowShell&) {}
};

enum class WindowEventKind { CloseRequested, Destroyed };

struct WindowEvent {
  WindowEventKind kind;
  // For CloseRequested: whether the page could answer a close request (its
  // web process runs and it listens to "app:close-request").
  bool page_can_answer = true;
  // Set by the handler to keep the window open.
  bool prevent_close = false;
};

using WindowEventHandler = std::function<void(WindowShell&, const std::string& label, WindowEvent&)>;
using CommandHandler = std::function<void(lib::CommandCall)>;
// Runs once when the event loop is ready; an error text stops the application.
using SetupHook = std::function<std::optional<std::string>(WindowShell&)>;

enum class MessageKind { Info, Warning, Error };

class Builder {
 public:
  Builder& plugin(std::shared_ptr<Plugin> plugin);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);

  const std::vector<std::shared_ptr<Plugin>>& plugins() const { return plugins_; }

  // The application from the builder and the context. Throws std::runtime_error
  // when it cannot be built (no display, no web context).
  std::shared_ptr<WindowShell> build(std::shared_ptr<lib::AppContext> app, std::shared_ptr<AppConfig> config);

 private:
  std::vector<std::shared_ptr<Plugin>> plugins_;
  WindowEventHandler window_events_;
  CommandHandler commands_;
  SetupHook setup_;
};

// "Failed to setup app: error encountered during setup hook: <error>"
std::string setup_failure_message(std::string_view error);

class WindowShell : public lib::EventSink, public std::enable_shared_from_this<WindowShell> {
 public:
  struct Impl;

  WindowShell(std::shared_ptr<lib::AppContext> app, std::shared_ptr<AppConfig> config,
              std::vector<std::shared_ptr<Plugin>> plugins, WindowEventHandler window_events, CommandHandler commands,
              SetupHook setup);
  ~WindowShell() override;
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // The running shell (set while `run` runs), or nullptr.
  static WindowShell* current();

  lib::AppContext& app() { return *app_; }
  std::shared_ptr<lib::AppContext> app_ptr() const { return app_; }
  const AppConfig& config() const { return *config_; }
  Authority& authority() { return *config_->authority; }

  template <typename T>
  T* plugin() const {
    for (const auto& p : plugins_) {
      if (auto* t = dynamic_cast<T*>(p.get())) return t;
    }
    return nullptr;
  }

  // Runs the event loop until the last window is gone or `exit` is called;
  // returns the exit code. The setup hook runs once the loop is ready.
  int run();
  void exit(int code);

  // Windows (main thread). Errors are texts.
  std::optional<std::string> create_window(const WindowConfig& config);
  bool has_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  std::optional<std::string> minimize(std::string_view label);
  std::optional<std::string> maximize(std::string_view label);
  std::optional<std::string> unmaximize(std::string_view label);
  std::optional<bool> is_maximized(std::string_view label) const;
  std::optional<std::string> show(std::string_view label);
  std::optional<std::string> hide(std::string_view label);
  // Destroys the window without a close request (on the next turn of the loop).
  std::optional<std::string> destroy(std::string_view label);
  std::optional<std::string> start_dragging(std::string_view label);
  std::optional<std::string> toggle_maximize(std::string_view label);
  // Whether the window's page listens to `event`.
  bool listens(std::string_view label, std::string_view event) const;

  // Events (any thread): queued in order and delivered on the main thread,
  // several per script evaluation, to the windows whose page listens.
  void emit(std::string_view window, std::string_view event, lib::json::value payload) override;
  // Bytes of events for `window` (or for every window) not yet handed to its
  // page: queued, or held back while the page works through earlier batches.
  std::size_t queued_bytes(std::string_view window) const override;
  // An event of one output stream, whose bytes also count on that stream's
  // own account until its page has taken them; the stream's bytes so far; whether
  // the window's page holds the stream (`plugin:event|hold` with `stream`).
  void emit_stream(std::string_view window, std::string_view event, std::string_view stream,
                   lib::json::value payload) override;
  std::size_t stream_queued_bytes(std::string_view window, std::string_view stream) const override;
  bool stream_held(std::string_view window, std::string_view stream) const override;

  // A message dialog over `parent` (main thread). `done` runs on the main thread.
  void message_dialog(std::string_view parent, const std::string& title, const std::string& text, MessageKind kind,
                      std::function<void()> done = {});

  // Runs `script` in the window's page; `done` gets the JSON text of its
  // value, or nothing when the script failed or the window is gone.
  void evaluate_script(std::string_view label, const std::string& script,
                       std::function<void(std::optional<std::string>)> done);

  // A window's GTK widget (GtkWindow*), or nullptr; for plugins.
  void* native_window(std::string_view label) const;

 private:
  std::shared_ptr<lib::AppContext> app_;
  std::shared_ptr<AppConfig> config_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvelle::shell
