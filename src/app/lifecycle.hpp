// Window lifecycle and shutdown: the window-event handler, the running
// count, the close request sent to the page, and the stop-all routine.
#pragma once

#include "lib/app.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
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

// How long a confirmed close waits for keyring changes still unanswered.
inline constexpr std::chrono::seconds kCloseKeyringWait{30};

// Sends `app:close-request` {runningCount} to every window, with
// `mcpTerminalCount` when some of the terminals counted were created through
// MCP (no view of the page shows them), and `keyringChanges` (what the user
// calls each, in order), `keyringEntries` (their keyring entries, in the same
// order) and `keyringWaitSeconds` while changes to the keyring wait for its
// answer. A system close is held back while any wait.
void emit_close_request(AppContext& app, std::uint64_t count);

// At a confirmed close, before the window goes: waits until `until` at the
// latest for the keyring changes still unanswered, after telling the page
// (`app:close-waiting` {keyringChanges, keyringEntries, keyringWaitSeconds:
// the seconds left until then}). Blocking.
void wait_for_keyring_changes(AppContext& app,
                              std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() +
                                                                            kCloseKeyringWait);

// A confirmed close: every process is stopped (stop_all_agents_async) and,
// side by side, the keyring changes still unanswered are waited for, at most
// kCloseKeyringWait from now, the time the close question names; `close`
// runs once both are over (on a thread of the blocking pool or of its own).
// The wait holds no thread of the blocking pool, and neither waits for the
// other: a keyring that does not answer never holds up the stopping, nor the
// close past its time. Returns at once.
void stop_all_then_close(AppContext& app, std::function<void()> close);

// At the end of the process: records the keyring changes still waiting
// (accepted and not begun yet, asked and not answered, or pending),
// for the next start to report (localdata/keyring_report.hpp). When they
// cannot be recorded at all, `tell` is given what to say to the user then (a
// title and a body; the desktop's notification), since no later start can.
// With `at_once`, they go to a file of this instance's own without waiting
// for the shared record's lock (the program ends now).
void record_keyring_changes_left(
    AppContext& app, const std::function<void(const std::string& title, const std::string& body)>& tell = {},
    bool at_once = false);

// The end of the process once its last window is gone: waits for the
// processes being stopped, records the keyring changes still waiting
// (record_keyring_changes_left: those accepted and not begun yet included),
// stops what is left and ends the process at once with `code`
// (std::_Exit), whatever still runs on the runtime. One ending at a time: a
// second caller (a signal's ending beside a close's) waits for the first one,
// which ends the process.
[[noreturn]] void end_process(AppContext& app, int code,
                              const std::function<void(const std::string& title, const std::string& body)>& tell = {});

// Sends `app:close-request` with the running count to every window.
void request_close(AppContext& app);

// What the page last said about its editor: true while it holds edits not
// saved yet. A system close of "main" is then held back and asked about like
// one with processes running. The page says so again whenever it loads.
void set_unsaved_edits(bool unsaved);
bool has_unsaved_edits();

// Stops every chat request, terminal and swarm agent: every session gets its
// hangup at the same moment and they share one grace before what is left is
// killed. Blocks for about the kill grace: call it on the blocking pool,
// never on the main thread or a runtime thread. Never fails.
void stop_all_agents(AppContext& app);

// stop_all_agents without the wait: every terminal and agent is taken out
// of its registry at once (nothing counts as running any more), the killing
// runs as a job on the blocking pool, and `done` runs on that pool once
// every process is gone. Returns at once.
void stop_all_agents_async(AppContext& app, std::function<void()> done = {});

// Waits until every stop_all_agents_async job has finished (before the
// process ends, so nothing it was stopping outlives it).
void wait_for_stop_all();

}  // namespace quorvelle::app
