// Process start-up, the composition root: logging, the window shell's builder
// with its plugins, the shared state in its fixed order, the command table
// (src/app/commands.cpp), the application configuration with the permissions
// built from that table (on a thread of its own), then the window shell's
// event loop.
#pragma once

#include "lib/app.hpp"

#include <memory>

namespace quorvelle::app {

// Registers the twelve shared objects in their fixed order.
void register_shared_state(lib::AppContext& app);

// A context with the shared state registered and the command table filled,
// for the program and for tools that run commands without a window.
std::shared_ptr<lib::AppContext> build_app_context(std::shared_ptr<lib::EventSink> events);

// The process's run: never returns while the application runs; the value is
// the process's exit code.
int run();

}  // namespace quorvelle::app
