// The application handle: shared state, runtime, command table, events and
// the application data folder. Handlers and subsystems reach everything
// through it.
#pragma once

#include "lib/command.hpp"
#include "lib/json.hpp"
#include "lib/runtime.hpp"
#include "lib/state.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::lib {

// Where events to the windows go. The window shell implements it; headless
// runs and tests use their own.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `window` empty: every window.
  virtual void emit(std::string_view window, std::string_view event, json::value payload) = 0;
  // Bytes of event payloads emitted to `window` and not yet handed to its
  // page. Producers of bulk output (terminal readers) stop reading while this
  // is high. A sink that delivers at once keeps the default.
  virtual std::size_t queued_bytes(std::string_view /*window*/) const { return 0; }
  // An event of one output stream (one terminal's or one agent's output,
  // named by `stream`): its bytes also count towards that stream's own
  // backlog until the page has taken them, so each producer can be held back on
  // its own stream while the others flow.
  virtual void emit_stream(std::string_view window, std::string_view event, std::string_view /*stream*/,
                           json::value payload) {
    emit(window, event, std::move(payload));
  }
  // Bytes of `stream`'s events for `window` its page has not taken yet.
  virtual std::size_t stream_queued_bytes(std::string_view /*window*/, std::string_view /*stream*/) const { return 0; }
  // Whether `window`'s page asked to hold `stream` (it has more of that
  // stream's output to work through than it wants).
  virtual bool stream_held(std::string_view /*window*/, std::string_view /*stream*/) const { return false; }
};

class AppContext {
 public:
  AppContext(std::shared_ptr<Runtime> runtime, std::shared_ptr<EventSink> events,
             std::optional<std::filesystem::path> app_data_dir);

  StateRegistry& state() { return state_; }
  Runtime& runtime() { return *runtime_; }
  CommandTable& commands() { return commands_; }
  const CommandTable& commands() const { return commands_; }

  // The per-user folder of "dev.quorvelle.app"; absent when no home can be found.
  const std::optional<std::filesystem::path>& app_data_dir() const { return app_data_dir_; }

  void emit_to(std::string_view window, std::string_view event, json::value payload);
  void emit_all(std::string_view event, json::value payload);
  // The sink's backlog towards `window` (0 without a sink).
  std::size_t queued_bytes(std::string_view window) const;
  // The sink's stream events and per-stream back-pressure (see EventSink).
  void emit_stream(std::string_view window, std::string_view event, std::string_view stream, json::value payload);
  std::size_t stream_queued_bytes(std::string_view window, std::string_view stream) const;
  bool stream_held(std::string_view window, std::string_view stream) const;
  void set_event_sink(std::shared_ptr<EventSink> events);

  // Dispatches `call`; an unknown name is rejected with "Command <name> not found".
  void invoke(CommandCall call);

 private:
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<EventSink> events_;
  std::optional<std::filesystem::path> app_data_dir_;
  StateRegistry state_;
  CommandTable commands_;
};

}  // namespace quorvelle::lib
