// User terminals: creation (shell, launch command, environment, working
// folder, MCP wiring), input, resize, kill, and the exit watcher that
// reports `terminal:exit` after the last `terminal:data`.
#pragma once

#include "lib/json.hpp"
#include "terminal/terminal_registry.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvelle::terminal {

struct TerminalCreateRequest {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> workspace_id;
  std::optional<std::string> created_by;
};

struct TerminalCreateOutcome {
  bool success = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> error;
  // {"success":true,"pid":n} or {"success":false,"error":"..."}.
  lib::json::value to_json() const;
};

// Backlog towards the page above which terminal readers stop reading.
inline constexpr std::size_t kPageBacklogLimit = 4 * 1024 * 1024;

// Blocking (it may sleep and spawns): run it on the blocking pool.
TerminalCreateOutcome terminal_create_impl(lib::AppContext& app, const TerminalCreateRequest& request,
                                           const std::optional<std::string>& cwd,
                                           const std::optional<std::string>& command);

// Each returns nothing on success or the error text ("Terminal not found",
// "Process has exited", a write or resize error with its causes).
// Kill blocks for up to the pty layer's kill grace.
std::optional<std::string> terminal_kill_impl(lib::AppContext& app, const std::string& id);
std::optional<std::string> terminal_resize_impl(lib::AppContext& app, const std::string& id, std::uint16_t cols,
                                                std::uint16_t rows);

std::size_t terminal_count(const TerminalRegistry& registry);

// Takes every terminal out of the registry and kills it; each exit is reported.
void kill_all_terminals(lib::AppContext& app);

}  // namespace quorvelle::terminal
