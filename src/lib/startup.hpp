// Process start-up: logging, the shared state in its fixed order, the
// command table, then the event loop.
#pragma once

#include "lib/app.hpp"

#include <memory>

namespace quorvelle::lib {

// Registers the twelve shared objects in their fixed order.
void register_shared_state(AppContext& app);

// A context with the shared state registered and the command table filled,
// for the program and for tools that run commands without a window.
std::shared_ptr<AppContext> build_app_context(std::shared_ptr<EventSink> events);

// The process's run: never returns while the application runs; the value is
// the process's exit code.
int run();

// The event loop that owns the main thread until the last window is gone.
int run_event_loop(std::shared_ptr<AppContext> app);

}  // namespace quorvelle::lib
