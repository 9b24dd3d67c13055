#pragma once
// Runs the default GLib main context from a test until a condition holds.

#include <glib.h>

#include <chrono>
#include <thread>

namespace quorvelle::testing {

// Runs the main loop until `done` holds; false after a generous deadline.
template <typename Pred>
bool pump_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quorvelle::testing
