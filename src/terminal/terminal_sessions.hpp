// User terminals: creation (shell, launch command, environment, working
// folder, MCP wiring), input, resize, kill, and the exit watcher that
// reports `terminal:exit` after the last `terminal:data`.
#pragma once

#include "lib/json.hpp"
#include "lib/result.hpp"
#include "lib/runtime.hpp"
#include "terminal/launch.hpp"
#include "terminal/terminal_registry.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvelle::terminal {

struct TerminalCreateRequest {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> workspace_id;
  std::optional<std::string> created_by;
  // Created for a terminal view of the page (the `terminal_create` command);
  // not for what MCP clients create, which no view shows.
  bool for_view = false;
  // The grid the program starts at: the size its view shows, when known.
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

// Backlog towards the page above which terminal readers stop reading.
inline constexpr std::size_t kPageBacklogLimit = 4 * 1024 * 1024;
// One stream's own backlog towards the page (queued, or delivered and not
// yet taken) above which its reader stops: a flood waits in its own
// terminal, and the events of the other streams (a key's echo, an agent's
// end) queue behind at most this much of it. A paused reader looks again
// every few milliseconds, so the bound also caps a single flood's rate: at
// 128 KiB a workspace terminal's `cat` ran at half the rate its view parses
// (6.3-7.0 against 13.0-13.5 MiB/s), at 1 MiB at that rate.
inline constexpr std::size_t kTerminalStreamBacklogLimit = 1024 * 1024;
// An agent's stream keeps the small bound: once the page holds the stream at
// most this much more reaches the agent's card, which is what the card parses
// after the agent's end before it shows that end.
inline constexpr std::size_t kAgentStreamBacklogLimit = 128 * 1024;

// The names of the output streams of a terminal and of a swarm's agent, as
// the page names them when it holds one (`plugin:event|hold`).
std::string terminal_stream(std::string_view id);
std::string agent_stream(std::string_view swarm_id, std::string_view agent_id);

// Whether the reader of `stream`, whose output goes to the window "main",
// should stop: the page's whole backlog is over kPageBacklogLimit, the
// stream's own over `stream_limit`, or the page holds the stream.
bool stream_backlogged(const lib::AppContext& app, std::string_view stream, std::size_t stream_limit);

// The new terminal's process id (when known), or the refusal. Blocking (it
// may sleep and spawns): run it on the blocking pool.
lib::Result<std::optional<std::uint32_t>> terminal_create_impl(lib::AppContext& app,
                                                               const TerminalCreateRequest& request,
                                                               const std::optional<std::string>& cwd,
                                                               const std::optional<std::string>& command);

// Each returns nothing on success or the error text ("Terminal not found",
// "Process has exited", a write or resize error with its causes).
// Kill blocks for up to the pty layer's kill grace.
std::optional<std::string> terminal_kill_impl(lib::AppContext& app, const std::string& id);
std::optional<std::string> terminal_resize_impl(lib::AppContext& app, const std::string& id, std::uint16_t cols,
                                                std::uint16_t rows);

// The shells the page offers by name and whether each would start: the same
// check terminal_create makes, on the PATH a new terminal gets. Blocking (it
// reads the file system): run it on the blocking pool.
std::vector<NamedShell> terminal_shells_impl(lib::AppContext& app);

std::size_t terminal_count(const TerminalRegistry& registry);

// Takes every terminal out of the registry and kills them all at once (one
// shared grace); each exit is reported. Blocks up to the kill grace.
void kill_all_terminals(lib::AppContext& app);

// Takes every terminal out of the registry and hands back their sessions
// for the caller to kill (with pty::pty_kill_sessions); each exit is reported.
std::vector<std::shared_ptr<pty::PtySession>> take_all_terminal_sessions(lib::AppContext& app);

}  // namespace quorvelle::terminal
