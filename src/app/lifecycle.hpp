// Window lifecycle and shutdown: the window-event handler, the running
// count, the close request sent to the page, and the stop-all routine.
#pragma once

#include "lib/app.hpp"

#include <cstdint>
#include <string>

namespace quorvelle::shell {
class WindowShell;
struct WindowEvent;
}  // namespace quorvelle::shell

namespace quorvelle::app {

using lib::AppContext;

// Installed as the shell's window-event handler: the main window's handling,
// then the dictation widget's.
void handle_window_event(shell::WindowShell& shell, const std::string& label, shell::WindowEvent& event);

// User terminals + agents listed in all swarms + running chat requests.
std::uint64_t count_running(AppContext& app);

// Sends `app:close-request` {runningCount} to every window.
void emit_close_request(AppContext& app, std::uint64_t count);

// Sends `app:close-request` with the running count to every window.
void request_close(AppContext& app);

// Stops every chat request, terminal and swarm agent. Never fails.
void stop_all_agents(AppContext& app);

}  // namespace quorvelle::app
