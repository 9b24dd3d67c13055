/*
 * Decides whether a tool call carries a command worth judging, asks the judgement service about it
 * and turns a destructive verdict into a refusal value. guard_tool_call finds the terminal
 * session, guarded_command_text picks the text, and mcp_command_guard checks the setting and asks
 * the service. Terminal input comes in pieces, so CommandGuard keeps each writer's unfinished line
 * between calls; one mutex guards those lines, their age order and the failure codes already seen.
 * That mutex is released before the service is awaited. The judge tool uses the same service
 * directly, without the guard's state.
 */
#include "mcp/command_guard.hpp"

#include "brisquel/commands.hpp"
#include "brisquel/judgments.hpp"
#include "brisquel/text.hpp"
#include "lib/log.hpp"
#include "lib/result.hpp"
#include "lib/utf8.hpp"
#include "settings/config_store.hpp"
#include "terminal/terminal_registry.hpp"

#include <fmt/format.h>

namespace quorvelle::mcp {
namespace {

constexpr std::string_view kLogTarget = "quorvelle_lib::mcp::backend";

// Nothing means the key is absent or not a string; an empty string is still a value, which callers
// test for themselves.
std::optional<std::string> string_arg(const json::object& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

// The data with each byte that runs a line written as LF.
std::string with_lf(std::string_view data) {
  std::string out(data);
  for (auto& c : out)
    if (kLineRunBytes.find(c) != std::string_view::npos) c = '\n';
  return out;
}

// The key of one writer's line in one terminal: the operator and each agent
// have their own.
std::string line_key(const std::optional<std::string>& caller, std::string_view id) {
  // The "agent:" prefix keeps an agent whose id is "operator" apart from the real operator, and
  // the NUL byte marks where the writer ends and the terminal id begins.
  std::string key = caller ? "agent:" + *caller : std::string("operator");
  key += '\0';
  key += id;
  return key;
}

// Keeps the last `limit` bytes, not starting inside a UTF-8 sequence.
void keep_tail(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  // The cut only moves forward, so the result may be shorter than the limit. With limit 4 and the
  // five bytes of "éabc", the cut starts at 1, inside the "é", moves to 2 and leaves "abc".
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

std::optional<std::string> CommandGuard::guarded_command_text(std::string_view tool, const json::object& args,
                                                              const Writer& writer) {
  if (tool == "swarm_spawn_agent" || tool == "terminal_create") {
    auto command = string_arg(args, "command");
    // Trimming needs valid UTF-8. Other bytes are handed on untrimmed to be judged, and a missing
    // command returns as nothing.
    if (!command || !lib::is_valid_utf8(*command)) return command;
    auto trimmed = brisquel::trim_unicode(*command);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  if (tool == "message_send") {
    auto body = string_arg(args, "body");
    if (!body) return std::nullopt;
    // A body that is not valid UTF-8 never counts as blank, so it is still judged.
    if (lib::is_valid_utf8(*body) && brisquel::trim_unicode(*body).empty()) return std::nullopt;
    return body;
  }
  if (tool != "terminal_write") return std::nullopt;

  auto data = string_arg(args, "data");
  if (!data || data->empty()) return std::nullopt;
  std::string id = string_arg(args, "id").value_or("");
  std::string key = line_key(writer.caller, id);
  // Held to the end of the call, because kept_line and the code below change pending_ and order_
  // together.
  std::lock_guard lock(mutex_);
  // The writer's kept line in this terminal session, made on first use; the
  // text kept for an earlier session under the same id is dropped.
  auto kept_line = [&]() -> std::string& {
    // Reads the session without a test: call kept_line only when writer.session is set.
    auto [it, inserted] = pending_.try_emplace(key, Kept{id, *writer.session, {}});
    if (inserted) {
      order_.push_back(key);
      // The new key was just put at the back, so the entry dropped from the front is a different
      // one and the reference returned below stays valid. Later writes do not move a key, so the
      // line first kept longest ago goes first.
      if (order_.size() > kGuardPendingTerminals) {
        pending_.erase(order_.front());
        order_.pop_front();
      }
    } else if (it->second.session != *writer.session) {
      // Replaced in place: the key is already in order_ and must not be added twice.
      it->second = Kept{id, *writer.session, {}};
    }
    return it->second.text;
  };
  auto last_break = data->find_last_of(kLineRunBytes);
  if (last_break == std::string::npos) {
    // No line break: nothing runs yet; keep the keystrokes for the line.
    if (!writer.session) return std::nullopt;
    std::string& text = kept_line();
    text += *data;
    keep_tail(text, kGuardPendingBytes);
    return std::nullopt;
  }
  std::string judged;
  // Kept text counts only when it belongs to the current session; otherwise the data is judged
  // alone.
  if (auto it = pending_.find(key); it != pending_.end() && writer.session && it->second.session == *writer.session)
    judged = std::move(it->second.text);
  // The whole data is judged, with its unfinished end. Kept "rm -rf " and data "x\rls" give "rm
  // -rf x\nls"; "ls" is then kept and is judged again with the write that completes it.
  judged += with_lf(*data);
  // What follows the last line break is typed but not yet run.
  std::string tail = data->substr(last_break + 1);
  // With nothing left over, or no session to tie it to, the entry leaves both containers so that
  // they hold the same keys.
  if (tail.empty() || !writer.session) {
    pending_.erase(key);
    std::erase(order_, key);
  } else {
    std::string& text = kept_line();
    text = std::move(tail);
    keep_tail(text, kGuardPendingBytes);
  }
  return judged;
}

// `live` runs with the mutex held, so it must not call back into this guard: the mutex is not
// recursive.
void CommandGuard::forget_ended(const std::function<bool(const std::string& id, std::uint64_t session)>& live) {
  std::lock_guard lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (live(it->second.id, it->second.session)) {
      ++it;
      continue;
    }
    // Removed from order_ first, since it->first is gone once the map entry is erased.
    std::erase(order_, it->first);
    it = pending_.erase(it);
  }
}

bool CommandGuard::first_failure(std::string_view code) {
  std::lock_guard lock(mutex_);
  // The set reports whether the code was newly added, so test and record are one step under the
  // lock and two calls cannot both be first.
  return failures_.emplace(code).second;
}

std::string CommandGuard::pending(std::string_view id, const std::optional<std::string>& caller) const {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(line_key(caller, id));
  return it == pending_.end() ? std::string() : it->second.text;
}

asio::awaitable<std::optional<json::value>> mcp_command_guard(lib::AppContext& app, CommandGuard& state,
                                                              std::string text) {
  // The setting is read through the settings store, which may touch the disk.
  auto read = [&app] { return settings::config_not_false(settings::config_get_value(app, kGuardSetting)); };
  auto on = co_await lib::run_blocking(app.runtime(), std::move(read));
  // Only a setting that was read and is off skips the guard; when the read itself fails, judging
  // goes on.
  if (on.ok() && !*on) co_return std::nullopt;

  auto* service = app.state().try_get<brisquel::BrisquelService>();
  if (service == nullptr) co_return std::nullopt;

  auto risk = co_await brisquel::command_risk_question(app.runtime(), *service, std::move(text), std::nullopt);
  if (!risk.ok()) {
    // Fails open. Only the code is logged: never the key, the URL or the
    // command. Without a key every guarded call ends here: one warning per
    // kind of failure, then debug lines.
    std::string code(brisquel::brisquel_error_code(risk.error));
    if (state.first_failure(code)) {
      lib::log::warn(kLogTarget, "Brisquel guard unavailable; allowing MCP command code={}", code);
    } else {
      lib::log::debug(kLogTarget, "Brisquel guard unavailable; allowing MCP command code={}", code);
    }
    co_return std::nullopt;
  }
  if (risk.value->destructive) co_return lib::error_reply(guard_refusal_text(risk.value->probability));
  co_return std::nullopt;
}

asio::awaitable<std::optional<json::value>> guard_tool_call(lib::AppContext& app, CommandGuard& state, std::string tool,
                                                            json::object args, std::optional<std::string> caller) {
  CommandGuard::Writer writer{std::move(caller), std::nullopt};
  if (tool == "terminal_write") {
    auto* terminals = app.state().try_get<terminal::TerminalRegistry>();
    // Without a terminal registry no session counts as live, so every kept line is dropped.
    state.forget_ended([terminals](const std::string& id, std::uint64_t session) {
      return terminals != nullptr && terminals->is_current(id, session);
    });
    auto id = string_arg(args, "id");
    // With no id, no registry or no record, the session stays unset and guarded_command_text keeps
    // nothing.
    auto record = terminals != nullptr && id ? terminals->find_record(*id) : std::nullopt;
    if (record) writer.session = record->seq;
  }
  auto text = state.guarded_command_text(tool, args, writer);
  // Most tools and unfinished lines end here, before the setting is read or the service is asked.
  if (!text) co_return std::nullopt;
  co_return co_await mcp_command_guard(app, state, std::move(*text));
}

asio::awaitable<ToolOutcome> brisquel_judge_tool(lib::AppContext& app, json::object args) {
  // Arguments are read before the service is looked up, so bad arguments are reported even when
  // there is no service.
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
