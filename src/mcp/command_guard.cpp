#include "mcp/command_guard.hpp"

#include "brisquel/commands.hpp"
#include "brisquel/judgments.hpp"
#include "brisquel/text.hpp"
#include "lib/log.hpp"
#include "lib/result.hpp"
#include "lib/utf8.hpp"
#include "settings/config_store.hpp"

#include <fmt/format.h>

namespace quorvelle::mcp {
namespace {

constexpr std::string_view kLogTarget = "quorvelle_lib::mcp::backend";

std::optional<std::string> string_arg(const json::object& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

std::string with_lf(std::string_view data) {
  std::string out(data);
  for (auto& c : out)
    if (c == '\r') c = '\n';
  return out;
}

// Keeps the last `limit` bytes, not starting inside a UTF-8 sequence.
void keep_tail(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  std::size_t cut = text.size() - limit;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  text.erase(0, cut);
}

}  // namespace

std::string guard_refusal_text(double probability) {
  return fmt::format(
      "Blocked by the Quorvelle Brisquel guard: the command looks destructive (p={:.2f}). Ask the operator to run it "
      "manually if it is intended.",
      probability);
}

std::optional<std::string> CommandGuard::guarded_command_text(std::string_view tool, const json::object& args) {
  if (tool == "swarm_spawn_agent" || tool == "terminal_create") {
    auto command = string_arg(args, "command");
    if (!command || !lib::is_valid_utf8(*command)) return command;
    auto trimmed = brisquel::trim_unicode(*command);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  if (tool == "message_send") {
    auto body = string_arg(args, "body");
    if (!body) return std::nullopt;
    if (lib::is_valid_utf8(*body) && brisquel::trim_unicode(*body).empty()) return std::nullopt;
    return body;
  }
  if (tool != "terminal_write") return std::nullopt;

  auto data = string_arg(args, "data");
  if (!data || data->empty()) return std::nullopt;
  std::string id = string_arg(args, "id").value_or("");
  std::lock_guard lock(mutex_);
  auto last_break = data->find_last_of("\r\n");
  if (last_break == std::string::npos) {
    // No line break: nothing runs yet; keep the keystrokes for the line.
    auto [it, inserted] = pending_.try_emplace(id);
    if (inserted) {
      order_.push_back(id);
      if (order_.size() > kGuardPendingTerminals) {
        pending_.erase(order_.front());
        order_.pop_front();
      }
    }
    it->second += *data;
    keep_tail(it->second, kGuardPendingBytes);
    return std::nullopt;
  }
  std::string judged;
  if (auto it = pending_.find(id); it != pending_.end()) judged = std::move(it->second);
  judged += with_lf(*data);
  // What follows the last line break is typed but not yet run.
  std::string tail = data->substr(last_break + 1);
  if (tail.empty()) {
    pending_.erase(id);
    std::erase(order_, id);
  } else {
    auto [it, inserted] = pending_.try_emplace(id);
    if (inserted) order_.push_back(id);
    it->second = std::move(tail);
    keep_tail(it->second, kGuardPendingBytes);
  }
  return judged;
}

std::string CommandGuard::pending(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(std::string(id));
  return it == pending_.end() ? std::string() : it->second;
}

asio::awaitable<std::optional<json::value>> mcp_command_guard(lib::AppContext& app, std::string text) {
  // The setting is read through the settings store, which may touch the disk.
  auto read = [&app] { return settings::config_not_false(settings::config_get_value(app, kGuardSetting)); };
  auto on = co_await lib::run_blocking(app.runtime(), std::move(read));
  if (on.ok() && !*on) co_return std::nullopt;

  auto* service = app.state().try_get<brisquel::BrisquelService>();
  if (service == nullptr) co_return std::nullopt;

  auto risk = co_await brisquel::command_risk_question(app.runtime(), *service, std::move(text), std::nullopt);
  if (!risk.ok()) {
    // Fails open. Only the code is logged: never the key, the URL or the command.
    lib::log::warn(kLogTarget, "Brisquel guard unavailable; allowing MCP command code={}",
                   brisquel::brisquel_error_code(risk.error));
    co_return std::nullopt;
  }
  if (risk.value->destructive) co_return lib::error_reply(guard_refusal_text(risk.value->probability));
  co_return std::nullopt;
}

asio::awaitable<std::optional<json::value>> guard_tool_call(lib::AppContext& app, CommandGuard& state,
                                                            std::string tool, json::object args) {
  auto text = state.guarded_command_text(tool, args);
  if (!text) co_return std::nullopt;
  co_return co_await mcp_command_guard(app, std::move(*text));
}

asio::awaitable<ToolOutcome> brisquel_judge_tool(lib::AppContext& app, json::object args) {
  auto input = brisquel::read_ask_input(json::value(std::move(args)));
  if (!input.ok()) co_return ToolOutcome::failure("Invalid arguments: " + input.error);
  auto* service = app.state().try_get<brisquel::BrisquelService>();
  if (service == nullptr) co_return ToolOutcome::failure("Brisquel is not available");
  auto outcome = co_await brisquel::judge_result_json(app.runtime(), *service, std::move(*input.value));
  if (!outcome.ok())
    co_return ToolOutcome::failure(fmt::format("{} ({})", brisquel::brisquel_error_text(outcome.error),
                                               brisquel::brisquel_error_code(outcome.error)));
  co_return ToolOutcome::ok(std::move(*outcome.value));
}

}  // namespace quorvelle::mcp
