// The command guard: before an agent's command reaches a shell, the
// judgement service is asked whether it looks destructive, and the call is
// refused when it does. It fails open: without a key, or when the service
// fails, the call goes on (and the code of the failure is logged).
//
// What is judged is what a line break will run. Data that terminal_write
// sends without a line break is kept per terminal (at most 4 KiB, the oldest
// bytes dropped) and judged together with the write that brings the line
// break, so "rm -rf ~" followed by "\r" in a second call is judged as a whole.
#pragma once

#include "lib/app.hpp"
#include "mcp/caller.hpp"
#include "mcp/net.hpp"

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvelle::mcp {

inline constexpr std::size_t kGuardPendingBytes = 4096;
inline constexpr std::size_t kGuardPendingTerminals = 256;
inline constexpr std::string_view kGuardSetting = "brisquel.guardMcpCommands";

/// "Blocked by the Quorvelle Brisquel guard: the command looks destructive
/// (p=0.93). Ask the operator to run it manually if it is intended."
std::string guard_refusal_text(double probability);

class CommandGuard {
 public:
  /// The text to judge for a call of `tool` with `args`, or nothing:
  /// - swarm_spawn_agent, terminal_create: `command` trimmed, when not blank;
  /// - terminal_write: nothing for data without CR or LF (it is kept for the
  ///   terminal `id` instead); otherwise the kept text and the data, every CR
  ///   as LF. Afterwards the terminal keeps only what follows the last line
  ///   break;
  /// - message_send: `body` as sent, when not blank;
  /// - every other tool: nothing.
  std::optional<std::string> guarded_command_text(std::string_view tool, const json::object& args);

  /// The kept text of terminal `id` (for tests).
  std::string pending(std::string_view id) const;

 private:
  mutable std::mutex mutex_;  // guards pending_ and order_; never held across an await
  std::unordered_map<std::string, std::string> pending_;
  std::deque<std::string> order_;  // terminals in the order their text was first kept
};

/// Judges `text`: nothing to allow, or the refusal value
/// {"success": false, "error": refusal text}. Reads the setting
/// `brisquel.guardMcpCommands` (off only when it is JSON false).
asio::awaitable<std::optional<json::value>> mcp_command_guard(lib::AppContext& app, std::string text);

/// The guard of one tool call: guarded_command_text, then mcp_command_guard.
asio::awaitable<std::optional<json::value>> guard_tool_call(lib::AppContext& app, CommandGuard& state,
                                                            std::string tool, json::object args);

/// The MCP tool `brisquel_judge`: the answers as the tool's value; a
/// judgement error is a tool error "message (CODE)"; arguments that do not
/// read give "Invalid arguments: " and the reader's message.
asio::awaitable<ToolOutcome> brisquel_judge_tool(lib::AppContext& app, json::object args);

}  // namespace quorvelle::mcp
