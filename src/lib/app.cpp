/*
 * Forwards events and command calls from the application handle to the object that serves them.
 * The event methods go through the shared events_ pointer, which may be empty and may be replaced
 * while calls run; without a sink, emission does nothing and the queries report no backlog.
 * invoke() hands a call to the command table and answers it itself only when the table declines.
 */
#include "lib/app.hpp"

#include <atomic>

namespace quorvelle::lib {

AppContext::AppContext(std::shared_ptr<Runtime> runtime, std::shared_ptr<EventSink> events,
                       std::optional<std::filesystem::path> app_data_dir)
    : runtime_(std::move(runtime)), events_(std::move(events)), app_data_dir_(std::move(app_data_dir)) {}

void AppContext::emit_to(std::string_view window, std::string_view event, json::value payload) {
  // The local copy keeps the sink alive through the call even if set_event_sink() replaces it
  // meanwhile.
  auto sink = std::atomic_load(&events_);
  if (sink) sink->emit(window, event, std::move(payload));
}

std::size_t AppContext::queued_bytes(std::string_view window) const {
  auto sink = std::atomic_load(&events_);
  return sink ? sink->queued_bytes(window) : 0;
}

void AppContext::emit_stream(std::string_view window, std::string_view event, std::string_view stream,
                             json::value payload) {
  auto sink = std::atomic_load(&events_);
  if (sink) sink->emit_stream(window, event, stream, std::move(payload));
}

std::size_t AppContext::stream_queued_bytes(std::string_view window, std::string_view stream) const {
  auto sink = std::atomic_load(&events_);
  return sink ? sink->stream_queued_bytes(window, stream) : 0;
}

bool AppContext::stream_held(std::string_view window, std::string_view stream) const {
  auto sink = std::atomic_load(&events_);
  return sink ? sink->stream_held(window, stream) : false;
}

void AppContext::emit_all(std::string_view event, json::value payload) { emit_to({}, event, std::move(payload)); }

void AppContext::set_event_sink(std::shared_ptr<EventSink> events) { std::atomic_store(&events_, std::move(events)); }

void AppContext::invoke(CommandCall call) {
  // Both are copied first, since moving call into dispatch() empties it even when no handler is
  // found.
  auto responder = call.responder;
  std::string name = call.name;
  if (!commands_.dispatch(*this, std::move(call))) responder->reject(command_not_found_text(name));
}

}  // namespace quorvelle::lib
