/*
 * Implements the agents' tools for listing terminals, sending messages and reading an inbox, plus
 * the wake that types a notice into an idle recipient's terminal. A send first stores the message
 * in the recipient's inbox under the list lock and decides there whether to wake. The wake itself
 * runs after the lock is released, because it sleeps, writes to the terminal and takes the lock
 * again. The outcome is then logged, announced to the main window and returned. A message that
 * wakes nobody stays in the inbox for a later read.
 */
#include "messaging/messages.hpp"

#include "lib/log.hpp"
#include "messaging/message_log.hpp"
#include "messaging/text.hpp"
#include "platform/random.hpp"
#include "pty/pty.hpp"
#include "terminal/terminal_registry.hpp"

#include <fmt/format.h>

namespace quorvelle::messaging {
namespace {

// The pointer is valid only while the caller holds the list lock and the vector is not changed.
HubTerminal* find_record(std::vector<HubTerminal>& records, std::string_view id) {
  for (auto& r : records)
    if (r.id == id) return &r;
  return nullptr;
}

// (found, typedCount) of the record with this id.
std::pair<bool, std::uint64_t> typed_count(MessagingHub& hub, std::string_view id) {
  auto& list = *hub.terminals();
  std::lock_guard a(list.mutex);
  if (auto* r = find_record(list.records, id)) return {true, r->typed_count};
  return {false, 0};
}

void mark_wake_failed(MessagingHub& hub, std::string_view id) {
  auto& list = *hub.terminals();
  std::lock_guard a(list.mutex);
  // Sending set the turn to Busy before the wake. Untracked drops that assumption, yet it is not
  // Idle either, so later sends do not wake this terminal until its turn is set to Idle again.
  if (auto* r = find_record(list.records, id)) r->turn = TurnState::Untracked;
}

void log_and_announce(lib::AppContext& app, const AgentMessage& m, const std::optional<std::string>& workspace,
                      bool delivered, const std::optional<std::string>& reason) {
  // Neither a missing folder nor a failed append stops the event below; the message is already in
  // the inbox and the send still succeeds.
  if (const auto& dir = app.app_data_dir()) {
    MessageLogEntry entry{m.sent_at, m.id, m.from, m.from_name, m.to, m.to_name, workspace, delivered, reason, m.body};
    if (auto error = append_message_log(*dir, entry))
      lib::log::warn(kMessagingTarget, "[Messaging] Could not write the message log: {}", *error);
  } else {
    lib::log::warn(kMessagingTarget, "[Messaging] App data directory unavailable; message not logged");
  }
  try {
    json::object payload;
    payload["from"] = m.from;
    payload["to"] = m.to;
    payload["messageId"] = m.id;
    payload["delivered"] = delivered;
    app.emit_to("main", kMessageEvent, std::move(payload));
  } catch (const std::exception& e) {
    lib::log::warn(kMessagingTarget, "[Messaging] Could not emit {}: {}", kMessageEvent, e.what());
  }
}

// Returns the error text, or nothing once `out` is filled. An empty string passes, so callers
// check for emptiness themselves.
std::optional<std::string> text_argument(const json::object& args, std::string_view key, std::string& out) {
  const json::value* v = args.if_contains(key);
  if (v == nullptr || !v->is_string()) return fmt::format("{} must be a string", key);
  out = std::string(v->get_string());
  return std::nullopt;
}

}  // namespace

json::object agent_message_json(const AgentMessage& m) {
  json::object o;
  o.reserve(7);
  o["id"] = m.id;
  o["from"] = m.from;
  o["fromName"] = m.from_name;
  o["to"] = m.to;
  o["toName"] = m.to_name;
  o["body"] = m.body;
  o["sentAt"] = m.sent_at;
  return o;
}

std::string format_agent_message(const AgentMessage& m) {
  // The sender's name appears in the header line and again as the `to` value for the reply, so
  // both show the same cleaned form. The body is inserted as it is; message_send cleans it before
  // storing.
  std::string name = clean_display_name(m.from_name);
  return fmt::format(
      "[Quorvelle message from {0} ({1})]\n{2}\n[Reply with the quorvelle MCP tool message_send to=\"{0}\"]", name,
      clean_display_name(m.from), m.body);
}

std::uint64_t marker_count(const HubTerminal& record) {
  return record.marker_counter ? record.marker_counter->count() : 0;
}

bool recipient_idle(const HubTerminal& r) {
  // All four conditions must hold. Typing since the turn ended, or a marker count that has moved
  // on from the one noted at idle, means the prompt may no longer be untouched.
  return r.session.has_value() && r.turn == TurnState::Idle && !r.typed_since_idle &&
         marker_count(r) == r.marker_count_at_idle;
}

bool wake_rate_check(HubTerminal& r, Instant now) {
  // Times leave the window from the oldest end, including one exactly kWakeWindow old. Testing
  // `now >= front` first keeps an entry that lies ahead of `now`.
  while (!r.wake_times.empty() && now >= r.wake_times.front() && now - r.wake_times.front() >= kWakeWindow)
    r.wake_times.pop_front();
  if (r.wake_times.size() >= kWakeLimit) return false;
  // Only an accepted wake is recorded, so refused attempts do not prolong the limit.
  r.wake_times.push_back(now);
  return true;
}

void mark_typed(MessagingHub& hub, std::string_view id) {
  auto& list = *hub.terminals();
  std::lock_guard a(list.mutex);
  if (auto* r = find_record(list.records, id)) {
    r->typed_since_idle = true;
    // The flag tells whether anything was typed since idle; the count lets a wake notice typing
    // that happens during its own pause.
    ++r->typed_count;
  }
}

std::optional<std::string> wake_recipient(lib::AppContext& app, const std::string& id, std::uint64_t session) {
  auto* hub = app.state().try_get<MessagingHub>();
  if (hub == nullptr) return std::string("Messaging is not initialised");
  auto* registry = app.state().try_get<terminal::TerminalRegistry>();
  auto record = registry ? registry->find_record(id) : std::nullopt;
  // The same id may by now belong to a different terminal session, which must not receive this
  // notice.
  if (!record || record->seq != session) return std::string("Terminal not found");

  // Taken before the paste so that typing at any point up to the second reading shows up as a
  // difference.
  auto before = typed_count(*hub, id);
  // The bracketed-paste sequences mark the notice as pasted text; the carriage return that submits
  // it is sent separately after the pause.
  std::string paste = "\x1b[200~";
  paste += kWakeNotice;
  paste += "\x1b[201~";
  if (auto e = pty::pty_write(*record->pty, paste)) return e->with_causes();
  hub->clock().sleep(kWakePause);
  auto after = typed_count(*hub, id);
  // The pairs also differ when the record was removed during the pause, since {true, n} becomes
  // {false, 0}. The notice is then left unsubmitted, and the result still carries no error.
  if (before == after) {
    if (auto e = pty::pty_write(*record->pty, "\r")) return e->with_causes();
  } else {
    lib::log::info(kMessagingTarget, "[Messaging] {} was typed into during a wake; not submitting it", id);
  }
  return std::nullopt;
}

ToolCallResult terminals_list(MessagingHub& hub, const std::optional<std::string>& caller) {
  auto& list = *hub.terminals();
  std::lock_guard a(list.mutex);
  // Without a caller, `self` stays null: the list then covers all workspaces and names each
  // record's workspace. With a caller it is limited to that caller's workspace.
  const HubTerminal* self = caller ? find_record(list.records, *caller) : nullptr;
  if (caller && self == nullptr) return ToolCallResult::failure(std::string(kIdentityGoneText));
  json::array out;
  for (const auto& r : list.records) {
    if (self && !same_workspace(self->workspace_id, r.workspace_id)) continue;
    // Comparing addresses works because the records cannot move while the lock is held.
    bool is_self = self == &r;
    json::object o;
    o["id"] = r.id;
    o["name"] = r.name;
    o["cli"] = r.cli;
    o["isSelf"] = is_self;
    o["receivesAutomatically"] = r.hooked;
    if (is_self) o["unread"] = r.inbox.size();
    if (!self && r.workspace_id) o["workspaceId"] = *r.workspace_id;
    out.push_back(std::move(o));
  }
  return ToolCallResult::ok(std::move(out));
}

ToolCallResult message_send(lib::AppContext& app, MessagingHub& hub, const std::string& caller,
                            const json::object& args, bool auto_deliver) {
  std::string to_arg, body_arg;
  if (auto e = text_argument(args, "to", to_arg)) return ToolCallResult::failure(*e);
  if (auto e = text_argument(args, "body", body_arg)) return ToolCallResult::failure(*e);
  // The limit applies to the body as sent, before cleaning, while the emptiness check below looks
  // at the cleaned text. The stored body keeps its outer white space.
  std::size_t chars = char_count(body_arg);
  if (chars > kMaxBodyChars)
    return ToolCallResult::failure(
        fmt::format("Message is too long ({} characters; the limit is {})", chars, kMaxBodyChars));
  std::string body = clean_message_text(body_arg);
  if (trim_white(body).empty()) return ToolCallResult::failure("Message body is empty");

  AgentMessage message;
  std::optional<std::string> workspace;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> wake_session;
  {
    auto& list = *hub.terminals();
    std::lock_guard a(list.mutex);
    HubTerminal* sender = find_record(list.records, caller);
    if (sender == nullptr) return ToolCallResult::failure(std::string(kIdentityGoneText));
    std::string to(trim_white(to_arg));
    HubTerminal* recipient = nullptr;
    // An exact id takes precedence over a name. Names are compared in lower case only if no id
    // matched, and the first match in registration order wins.
    for (auto& r : list.records)
      if (r.id == to && same_workspace(sender->workspace_id, r.workspace_id)) {
        recipient = &r;
        break;
      }
    if (recipient == nullptr) {
      std::string wanted = unicode_lower(to);
      for (auto& r : list.records)
        if (same_workspace(sender->workspace_id, r.workspace_id) && unicode_lower(r.name) == wanted) {
          recipient = &r;
          break;
        }
    }
    if (recipient == nullptr)
      return ToolCallResult::failure(
          fmt::format("No terminal named \"{}\"; call terminals_list to see who you can message", to));
    if (recipient == sender) return ToolCallResult::failure("You cannot send a message to yourself");

    message.id = platform::random_uuid_v4();
    message.from = sender->id;
    message.from_name = sender->name;
    message.to = recipient->id;
    message.to_name = recipient->name;
    message.body = std::move(body);
    message.sent_at = rfc3339_millis(hub.clock().wall());
    // A full inbox loses its oldest message to make room, so its size stays at kInboxLimit.
    if (recipient->inbox.size() >= kInboxLimit) recipient->inbox.pop_front();
    recipient->inbox.push_back(message);
    workspace = recipient->workspace_id;

    // The order matters: wake_rate_check records a wake when it passes, so it comes last and a
    // busy or unhooked recipient uses up none of the allowance.
    if (!auto_deliver) {
      reason = "auto_delivery_disabled";
    } else if (!recipient->hooked) {
      reason = "inbox_only";
    } else if (!recipient_idle(*recipient)) {
      reason = "recipient_busy";
    } else if (!wake_rate_check(*recipient, hub.clock().monotonic())) {
      reason = "rate_limited";
    } else {
      // Set under the same lock as the idle check, so a second sender sees a busy recipient and
      // does not start another wake.
      recipient->turn = TurnState::Busy;
      wake_session = recipient->session;
    }
  }

  bool delivered = false;
  if (wake_session) {
    if (auto error = wake_recipient(app, message.to, *wake_session)) {
      lib::log::warn(kMessagingTarget, "[Messaging] Waking {} failed: {}", message.to, *error);
      mark_wake_failed(hub, message.to);
      // The message stays in the inbox, so the tool call still succeeds and only reports that the
      // wake failed.
      reason = "delivery_failed";
    } else {
      delivered = true;
    }
  }

  log_and_announce(app, message, workspace, delivered, reason);
  json::object result;
  result["messageId"] = message.id;
  result["delivered"] = delivered;
  if (reason) result["reason"] = *reason;
  return ToolCallResult::ok(std::move(result));
}

ToolCallResult message_inbox(MessagingHub& hub, const std::string& caller, const json::object& args) {
  bool consume = true;
  // A null `consume` counts as absent and keeps the default of true; other non-boolean values are
  // refused.
  if (const json::value* v = args.if_contains("consume"); v != nullptr && !v->is_null()) {
    if (!v->is_bool()) return ToolCallResult::failure("consume must be a boolean");
    consume = v->get_bool();
  }
  auto& list = *hub.terminals();
  std::lock_guard a(list.mutex);
  HubTerminal* self = find_record(list.records, caller);
  if (self == nullptr) return ToolCallResult::failure(std::string(kIdentityGoneText));
  json::array messages;
  for (const auto& m : self->inbox) messages.push_back(agent_message_json(m));
  // Copying and clearing happen under one lock, so a message arriving meanwhile is not cleared
  // unread.
  if (consume) self->inbox.clear();
  return ToolCallResult::ok(json::object{{"messages", std::move(messages)}});
}

}  // namespace quorvelle::messaging
