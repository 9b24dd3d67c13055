/*
 * Holds the command table and runs calls against it. The builder functions make entries whose kind
 * decides which handler slot is filled; add() stores them by name, and dispatch() looks the name
 * up, wraps the call in an Invocation and runs the handler inline, on the blocking pool or as a
 * coroutine. Results go out through resolve(). A thrown Rejection is passed on with its text
 * unchanged, while other standard exceptions are logged and gain an "Error: " prefix.
 */
#include "lib/command.hpp"

#include "lib/app.hpp"
#include "lib/log.hpp"

#include <fmt/format.h>

namespace quorvelle::lib {
namespace {

constexpr std::string_view kTarget = "quorvelle_lib::dispatch";

// Makes sure a call is answered once, whatever the handler does.
void answer(const std::shared_ptr<Responder>& responder, json::value value) { responder->resolve(std::move(value)); }

}  // namespace

std::string Invocation::invalid_text(std::string_view key, std::string_view description) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, description);
}

std::string Invocation::missing_text(std::string_view key) const {
  // For key id of command open this reads "invalid args `id` for command `open`: command open
  // missing required key id".
  return invalid_text(key, fmt::format("command {} missing required key {}", command_, key));
}

CommandEntry sync_command(std::string name, SyncHandler handler) {
  // The async slot stays empty. has_handler() and dispatch() pick the slot by kind, so kind and
  // filled slot must agree.
  return CommandEntry{std::move(name), CommandKind::Sync, std::move(handler), {}};
}

CommandEntry async_command(std::string name, AsyncHandler handler) {
  return CommandEntry{std::move(name), CommandKind::Async, {}, std::move(handler)};
}

CommandEntry ordered_command(std::string name, AsyncHandler handler) {
  return CommandEntry{std::move(name), CommandKind::Ordered, {}, std::move(handler)};
}

CommandEntry blocking_command(std::string name, SyncHandler handler) {
  return CommandEntry{std::move(name), CommandKind::Blocking, std::move(handler), {}};
}

CommandEntry planned_command(std::string name) { return CommandEntry{std::move(name), CommandKind::Async, {}, {}}; }

void CommandTable::add(CommandEntry entry) {
  if (entries_.count(entry.name) != 0) throw std::logic_error("command " + entry.name + " is registered twice");
  // The name is copied because it is needed twice, as the map key and inside the stored entry.
  std::string name = entry.name;
  entries_.emplace(std::move(name), std::move(entry));
}

void CommandTable::add_all(CommandList entries) {
  for (auto& e : entries) add(std::move(e));
}

bool CommandTable::contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

std::optional<CommandKind> CommandTable::kind(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second.kind;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

bool CommandTable::dispatch(AppContext& app, CommandCall call) const {
  auto it = entries_.find(call.name);
  // Nothing has been answered at this point, so the caller can still reject the call.
  if (it == entries_.end() || !it->second.has_handler()) return false;
  const CommandEntry& entry = it->second;
  auto responder = call.responder;
  Invocation inv(app, std::move(call.name), std::move(call.args), std::move(call.window));

  // Runs a synchronous or blocking handler and answers its call.
  auto run = [](const SyncHandler& handler, Invocation& inv, const std::shared_ptr<Responder>& responder) {
    // Rejection derives from std::runtime_error, so its catch must stay ahead of std::exception,
    // or its text would be logged and prefixed.
    try {
      answer(responder, handler(inv));
    } catch (const Rejection& r) {
      responder->reject(r.what());
    } catch (const std::exception& e) {
      log::warn(kTarget, "command {} failed: {}", inv.command(), e.what());
      responder->reject(std::string("Error: ") + e.what());
    } catch (...) {
      log::warn(kTarget, "command {} failed", inv.command());
      responder->reject("Error: task failed");
    }
  };
  if (entry.kind == CommandKind::Sync) {
    run(entry.sync, inv, responder);
    return true;
  }
  if (entry.kind == CommandKind::Blocking) {
    // The work may run after dispatch() has returned, so it owns its handler copy, the invocation
    // and the responder instead of referring to locals.
    asio::post(app.runtime().blocking(), [run, handler = entry.sync, inv = std::move(inv), responder]() mutable {
      run(handler, inv, responder);
    });
    return true;
  }

  AsyncHandler handler = entry.async;
  asio::any_io_executor executor = app.runtime().executor();
  // The strand is named after the table's key, as call.name has already been moved from; a command
  // named write uses "command:write".
  if (entry.kind == CommandKind::Ordered) executor = app.runtime().strand("command:" + it->first);
  asio::co_spawn(
      executor,
      [handler = std::move(handler), inv = std::move(inv), responder]() mutable -> asio::awaitable<void> {
        // Copied before inv moves into the handler, because the warning below still needs the
        // name.
        std::string command = inv.command();
        std::optional<std::string> rejection;
        try {
          json::value v = co_await handler(std::move(inv));
          answer(responder, std::move(v));
          co_return;
        } catch (const Rejection& r) {
          rejection = r.what();
        } catch (const std::exception& e) {
          log::warn(kTarget, "command {} failed: {}", command, e.what());
          rejection = std::string("Error: ") + e.what();
        }
        responder->reject(std::move(*rejection));
      },
      asio::detached);
  // For a coroutine, true means only that the call was accepted; its answer may come later.
  return true;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace quorvelle::lib
