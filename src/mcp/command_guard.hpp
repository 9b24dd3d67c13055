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
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quorvelle::mcp {

inline constexpr std::size_t kGuardPendingBytes = 4096;
inline constexpr std::size_t kGuardPendingTerminals = 256;
inline constexpr std::string_view kGuardSetting = "brisquel.guardMcpCommands";
// The bytes on which a shell's line editor runs the line typed so far:
// CR, LF and Ctrl-O (operate-and-get-next).
inline constexpr std::string_view kLineRunBytes = "\r\n\x0f";

/// "Blocked by the Quorvelle Brisquel guard: the command looks destructive
/// (p=0.93). Ask the operator to run it manually if it is intended."
std::string guard_refusal_text(double probability);

class CommandGuard {
 public:
  /// Who writes to the terminal of a terminal_write: the calling agent
  /// terminal (none for the operator) and the terminal's session number (none
  /// when no terminal is listed under the id: then nothing is kept).
  struct Writer {
    std::optional<std::string> caller;
    std::optional<std::uint64_t> session;
  };

  /// The text to judge for a call of `tool` with `args`, or nothing:
  /// - swarm_spawn_agent, terminal_create: `command` trimmed, when not blank;
  /// - terminal_write: nothing for data without CR, LF or Ctrl-O (it is kept
  ///   for the writer and the terminal `id` instead); otherwise the kept text
  ///   and the data, each of those bytes as LF. Afterwards the writer keeps
  ///   only what follows the last of them;
  /// - message_send: `body` as sent, when not blank;
  /// - every other tool: nothing.
  std::optional<std::string> guarded_command_text(std::string_view tool, const json::object& args,
                                                  const Writer& writer = {std::nullopt, 0});

  /// Drops the kept text of every terminal session for which `live(id,
  /// session)` is false.
  void forget_ended(const std::function<bool(const std::string& id, std::uint64_t session)>& live);

  /// The kept text of `caller` for terminal `id` (for tests).
  std::string pending(std::string_view id, const std::optional<std::string>& caller = std::nullopt) const;

  /// True the first time a judgement failure with this code is reported.
  bool first_failure(std::string_view code);

 private:
  struct Kept {
    std::string id;
    std::uint64_t session = 0;
    std::string text;
  };
  mutable std::mutex mutex_;                       // guards the members below; never held across an await
  std::unordered_map<std::string, Kept> pending_;  // by caller and terminal id
  std::deque<std::string> order_;                  // keys in the order their text was first kept
  std::unordered_set<std::string> failures_;       // codes of the failures already warned about
};

/// Judges `text`: nothing to allow, or the refusal value
/// {"success": false, "error": refusal text}. Reads the setting
/// `brisquel.guardMcpCommands` (off only when it is JSON false).
asio::awaitable<std::optional<json::value>> mcp_command_guard(lib::AppContext& app, CommandGuard& state,
                                                              std::string text);

/// The guard of one tool call by `caller` (none: the operator), after its
/// scoping: guarded_command_text, then mcp_command_guard. For terminal_write
/// the kept lines of ended terminals are dropped first.
asio::awaitable<std::optional<json::value>> guard_tool_call(lib::AppContext& app, CommandGuard& state, std::string tool,
                                                            json::object args,
                                                            std::optional<std::string> caller = std::nullopt);

/// The MCP tool `brisquel_judge`: the answers as the tool's value; a
/// judgement error is a tool error "message (CODE)"; arguments that do not
/// read give "Invalid arguments: " and the reader's message.
asio::awaitable<ToolOutcome> brisquel_judge_tool(lib::AppContext& app, json::object args);

}  // namespace quorvelle::mcp
