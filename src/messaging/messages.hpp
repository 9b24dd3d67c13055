// Messages between agents of one workspace: terminals_list, message_send and
// message_inbox, the wake that types a notice into an idle recipient, its
// rate limit, and the typed mark that keeps a wake from submitting a prompt
// someone is typing into.
#pragma once

#include "lib/app.hpp"
#include "messaging/hub.hpp"
#include "messaging/tool_call.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::messaging {

inline constexpr std::size_t kMaxBodyChars = 4000;
inline constexpr std::size_t kInboxLimit = 100;
inline constexpr std::size_t kWakeLimit = 6;
inline constexpr auto kWakeWindow = std::chrono::seconds(60);
inline constexpr auto kWakePause = std::chrono::milliseconds(150);
inline constexpr std::string_view kWakeNotice =
    "Quorvelle: new messages for you. Read them with the quorvelle MCP tool message_inbox.";
inline constexpr std::string_view kMessageEvent = "terminal:message";
inline constexpr std::string_view kMessagingTarget = "quorvelle_lib::messaging";

// {"id","from","fromName","to","toName","body","sentAt"}
json::object agent_message_json(const AgentMessage& message);

// The text form handed over at a turn's end.
std::string format_agent_message(const AgentMessage& message);

// The prompt-marker count of the record's terminal (0 without a counter).
std::uint64_t marker_count(const HubTerminal& record);

// Session bound, turn Idle, not typed into since, no prompt marker since.
// The caller holds the list lock.
bool recipient_idle(const HubTerminal& record);

// At most 6 wakes in any 60 seconds: allows and records `now`, or refuses.
bool wake_rate_check(HubTerminal& record, Instant now);

// Someone typed into terminal `id`: typedSinceIdle and typedCount.
void mark_typed(MessagingHub& hub, std::string_view id);

// Types the notice into the terminal's session `session` as a bracketed
// paste, waits 150 ms, and submits it with CR unless someone typed meanwhile.
// Nothing, or the error's text. Blocks; takes no hub lock while writing.
std::optional<std::string> wake_recipient(lib::AppContext& app, const std::string& id, std::uint64_t session);

// The tools; `caller` is the caller's terminal id (absent for the operator
// where a tool allows it).
ToolCallResult terminals_list(MessagingHub& hub, const std::optional<std::string>& caller);
ToolCallResult message_send(lib::AppContext& app, MessagingHub& hub, const std::string& caller,
                            const json::object& args, bool auto_deliver);
ToolCallResult message_inbox(MessagingHub& hub, const std::string& caller, const json::object& args);

}  // namespace quorvelle::messaging
