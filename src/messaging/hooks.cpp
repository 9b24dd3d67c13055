#include "messaging/hooks.hpp"

#include "lib/log.hpp"
#include "messaging/claims.hpp"
#include "messaging/hub.hpp"
#include "messaging/messages.hpp"
#include "messaging/text.hpp"
#include "messaging/tool_call.hpp"
#include "security/path_rules.hpp"
#include "settings/config_store.hpp"

#include <fmt/format.h>

#include <ctime>
#include <thread>

namespace quorvelle::messaging {
namespace {

constexpr std::size_t kHandOverLimit = 5;
constexpr int kLapseMinutes = 10;

enum class HookKind { EditCheck, TurnEnd, IdleReminder, WaitingForPermission, PromptSubmitted, SessionEnd, Ignored };

std::string_view text_field(const json::value& event, std::string_view key) {
  const json::object* o = event.if_object();
  const json::value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

bool has_text(const json::value& event, std::string_view key) {
  const json::object* o = event.if_object();
  const json::value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string();
}

HookKind hook_kind(const json::value& event) {
  if (!has_text(event, "hook_event_name")) return HookKind::Ignored;
  std::string_view name = text_field(event, "hook_event_name");
  if (name == "PreToolUse") return HookKind::EditCheck;
  if (name == "Stop") return HookKind::TurnEnd;
  if (name == "Notification") {
    std::string_view type = text_field(event, "notification_type");
    if (type == "idle_prompt") return HookKind::IdleReminder;
    if (type == "permission_prompt") return HookKind::WaitingForPermission;
    return HookKind::Ignored;
  }
  if (name == "UserPromptSubmit") return HookKind::PromptSubmitted;
  if (name == "PermissionRequest") return HookKind::WaitingForPermission;
  if (name == "SessionEnd") return HookKind::SessionEnd;
  return HookKind::Ignored;
}

bool auto_delivery_on(lib::AppContext& app) {
  json::value v = settings::config_get_value(app, "messaging.autoDeliver");
  return !(v.is_bool() && !v.get_bool());
}

// Takes up to five waiting messages out of the inbox for the turn-end reply.
std::string stop_hook_inbox_text(HubTerminal& record) {
  std::string text = "Messages from other agents in Quorvelle arrived:\n\n";
  for (std::size_t i = 0; i < kHandOverLimit && !record.inbox.empty(); ++i) {
    if (i > 0) text += "\n\n";
    text += format_agent_message(record.inbox.front());
    record.inbox.pop_front();
  }
  if (!record.inbox.empty())
    text +=
        fmt::format("\n\n[{} more waiting: read them with the quorvelle MCP tool message_inbox]", record.inbox.size());
  return text;
}

std::string since_text(const std::optional<WallTime>& since) {
  if (!since) return {};
  std::time_t t = std::chrono::system_clock::to_time_t(*since);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  char buf[16];
  if (std::strftime(buf, sizeof buf, " since %H:%M", &tm) == 0) return {};
  return buf;
}

json::value edit_refusal(std::string reason) {
  json::object inner;
  inner["hookEventName"] = "PreToolUse";
  inner["permissionDecision"] = "deny";
  inner["permissionDecisionReason"] = std::move(reason);
  return json::object{{"hookSpecificOutput", std::move(inner)}};
}

json::value edit_check(lib::AppContext& app, const std::string& caller, const json::value& event) {
  const json::object* o = event.if_object();
  const json::value* input = o ? o->if_contains("tool_input") : nullptr;
  const json::object* tool_input = input ? input->if_object() : nullptr;
  const json::value* file = nullptr;
  if (tool_input) {
    file = tool_input->if_contains("file_path");
    if (!file || !file->is_string()) file = tool_input->if_contains("notebook_path");
  }
  if (!file || !file->is_string()) return json::object{};
  std::string path(file->get_string());
  if (trim_white(path).empty()) return json::object{};
  if (path.front() != '/') {
    std::string_view cwd = text_field(event, "cwd");
    if (!has_text(event, "cwd") || cwd.empty() || cwd.front() != '/') return json::object{};
    path = std::string(cwd) + (cwd.back() == '/' ? "" : "/") + path;
  }
  auto* hub = app.state().try_get<MessagingHub>();
  if (hub == nullptr) return json::object{};

  auto key = security::absolute_path_key(path);
  if (!key.ok()) {
    lib::log::warn(kMessagingTarget, "[Messaging] Edit by {} not claimed: {}", caller, key.error);
    return json::object{};
  }
  auto r = claim_files(*hub, caller, {*key.value}, hub->clock().monotonic(), hub->clock().wall());
  if (auto* error = std::get_if<std::string>(&r)) {
    lib::log::warn(kMessagingTarget, "[Messaging] Edit by {} not claimed: {}", caller, *error);
    return json::object{};
  }
  const auto& result = std::get<ClaimResult>(r);
  if (result.held.empty()) return json::object{};
  const HeldEntry& held = result.held.front();
  lib::log::info(kMessagingTarget, "[Messaging] {} was refused an edit of {}", caller, held.path);
  std::string since = since_text(held.since);
  std::string reason = held.by
                           ? fmt::format(
                                 "Quorvelle: {0} is being edited by {1}{2}. Do not edit it now: message {1} with "
                                 "message_send to agree who changes it, or work on something else and try again later. "
                                 "A claim lapses after {3} minutes without edits.",
                                 held.path, *held.by, since, kLapseMinutes)
                           : fmt::format(
                                 "Quorvelle: {} is being edited by an agent in another Quorvelle workspace{}. Do not "
                                 "edit it now: work on something else and try again later. A claim lapses after {} "
                                 "minutes without edits.",
                                 held.path, since, kLapseMinutes);
  return edit_refusal(std::move(reason));
}

}  // namespace

json::value claude_hook_settings(std::string_view url) {
  auto handler = [&] {
    json::object h;
    h["type"] = "http";
    h["url"] = url;
    h["headers"] = json::object{{"Authorization", "Bearer $QUORVELLE_MCP_TOKEN"}};
    h["allowedEnvVars"] = json::array{"QUORVELLE_MCP_TOKEN"};
    h["timeout"] = 5;
    return h;
  };
  auto entry = [&](std::optional<std::string_view> matcher) {
    json::object e;
    if (matcher) e["matcher"] = *matcher;
    e["hooks"] = json::array{handler()};
    return json::array{std::move(e)};
  };
  json::object hooks;
  hooks["Stop"] = entry(std::nullopt);
  hooks["UserPromptSubmit"] = entry(std::nullopt);
  hooks["PermissionRequest"] = entry(std::nullopt);
  hooks["Notification"] = entry("idle_prompt|permission_prompt");
  hooks["SessionEnd"] = entry(std::nullopt);
  hooks["PreToolUse"] = entry("Edit|Write|MultiEdit|NotebookEdit");
  return json::object{{"hooks", std::move(hooks)}};
}

json::value handle_hook_event(lib::AppContext& app, const std::string& caller, const json::value& event) {
  HookKind kind = hook_kind(event);
  if (kind == HookKind::EditCheck) return edit_check(app, caller, event);

  auto* hub = app.state().try_get<MessagingHub>();
  if (hub == nullptr) return json::object{};
  bool deliver = auto_delivery_on(app);
  Instant now = hub->clock().monotonic();

  json::value reply = json::object{};
  std::optional<std::uint64_t> wake_session;
  {
    auto& list = *hub->terminals();
    std::lock_guard a(list.mutex);
    HubTerminal* record = nullptr;
    for (auto& r : list.records)
      if (r.id == caller) {
        record = &r;
        break;
      }
    if (record == nullptr || !record->hooked) {
      lib::log::warn(kMessagingTarget, "[Messaging] Hook from {} ignored: {}", caller,
                     record == nullptr ? kIdentityGoneText : "This terminal was not launched with turn hooks");
      return json::object{};
    }
    std::uint64_t markers = marker_count(*record);
    auto release_all = [&] {
      std::lock_guard b(hub->claims()->mutex);
      release_claims(*hub->claims(), record->id);
    };
    switch (kind) {
      case HookKind::PromptSubmitted:
        record->turn = TurnState::Busy;
        record->typed_since_idle = false;
        break;
      case HookKind::WaitingForPermission:
        record->turn = TurnState::Busy;
        break;
      case HookKind::SessionEnd:
        record->turn = TurnState::Untracked;
        release_all();
        break;
      case HookKind::TurnEnd:
        if (deliver && !record->inbox.empty() && wake_rate_check(*record, now)) {
          std::string text = stop_hook_inbox_text(*record);
          record->turn = TurnState::Busy;
          reply = json::object{{"decision", "block"}, {"reason", std::move(text)}};
        } else {
          record->turn = TurnState::Idle;
          record->marker_count_at_idle = markers;
          release_all();
        }
        break;
      case HookKind::IdleReminder:
        if (deliver && recipient_idle(*record) && !record->inbox.empty() && wake_rate_check(*record, now)) {
          record->turn = TurnState::Busy;
          wake_session = record->session;
        }
        break;
      default:
        break;
    }
  }

  if (wake_session) {
    std::thread([&app, id = caller, session = *wake_session] {
      if (auto error = wake_recipient(app, id, session))
        lib::log::warn(kMessagingTarget, "[Messaging] Could not wake {}: {}", id, *error);
    }).detach();
  }
  return reply;
}

}  // namespace quorvelle::messaging
