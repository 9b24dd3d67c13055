#include "mcp/backend.hpp"

#include "mcp/path_checks.hpp"
#include "mcp/tools.hpp"
#include "messaging/hub.hpp"
#include "messaging/text.hpp"
#include "messaging/tool_call.hpp"
#include "swarm/lifecycle.hpp"
#include "terminal/terminal_input.hpp"

#include <fmt/format.h>

namespace quorvelle::mcp {
namespace {

// The calls whose folders or paths the preparation resolves and checks.
bool names_a_path(const ToolCall& call) {
  return std::holds_alternative<call::SwarmCreate>(call) || std::holds_alternative<call::SwarmSpawnAgent>(call) ||
         std::holds_alternative<call::TerminalCreate>(call) || std::holds_alternative<call::FileRead>(call) ||
         std::holds_alternative<call::FileList>(call);
}

ToolOutcome from_blocking(lib::BlockingResult<ToolOutcome> r) {
  if (!r.ok()) return ToolOutcome::failure(r.error);
  return std::move(*r.value);
}

// terminal_write goes through the terminal's own input lane, so an agent's
// writes and the window's keys reach the terminal one after another.
asio::awaitable<ToolOutcome> write_terminal(lib::AppContext& app, call::TerminalWrite c) {
  auto* registry = app.state().try_get<terminal::TerminalRegistry>();
  auto record = registry ? registry->find_record(c.id) : std::nullopt;
  if (!record) co_return ToolOutcome::ok(backend_error("Terminal not found"));
  auto work = [registry, record = *record, data = std::move(c.data)] {
    auto error = terminal::send_terminal_text_to(*registry, record, data);
    return ToolOutcome::ok(error ? backend_error(*error) : json::value(json::object{{"success", true}}));
  };
  co_return from_blocking(co_await lib::run_blocking_on(*record->input, std::move(work)));
}

}  // namespace

void McpBackend::record_owner(std::string swarm_id, std::string terminal_id) {
  std::lock_guard lock(owners_mutex_);
  owners_.insert_or_assign(std::move(swarm_id), std::move(terminal_id));
}

std::optional<std::string> McpBackend::owner_of(std::string_view swarm_id) const {
  std::lock_guard lock(owners_mutex_);
  auto it = owners_.find(std::string(swarm_id));
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

void McpBackend::set_judgement_hooks(std::shared_ptr<JudgementHooks> hooks) {
  std::lock_guard lock(hooks_mutex_);
  hooks_ = std::move(hooks);
}

std::shared_ptr<JudgementHooks> McpBackend::judgement_hooks() const {
  std::lock_guard lock(hooks_mutex_);
  return hooks_;
}

json::value backend_error(std::string_view text) { return json::object{{"success", false}, {"error", text}}; }

asio::awaitable<ToolOutcome> mcp_tool_dispatch(std::shared_ptr<McpBackend> backend, Caller caller, std::string name,
                                               json::object arguments) {
  lib::AppContext& app = backend->app();
  auto hooks = backend->judgement_hooks();

  // 1. The messaging tools check their caller in the hub themselves.
  if (messaging::is_messaging_tool(name)) {
    if (name == "message_send" && hooks) {
      const json::value* body = arguments.if_contains("body");
      if (body && body->is_string() && !messaging::trim_white(body->get_string()).empty()) {
        if (auto refused = co_await hooks->guard_message_body(app, std::string(body->get_string())))
          co_return ToolOutcome::ok(std::move(*refused));
      }
    }
    auto work = [&app, name, caller = caller.terminal_id, args = std::move(arguments)] {
      return messaging::messaging_tool_call(app, name, caller, args);
    };
    auto r = co_await lib::run_blocking(app.runtime(), std::move(work));
    if (!r.ok()) co_return ToolOutcome::failure(r.error);
    if (r.value->error) co_return ToolOutcome::failure(std::move(*r.value->error));
    co_return ToolOutcome::ok(std::move(r.value->value));
  }

  // 2. An agent caller must still be registered; its workspace is copied now,
  // so a record removed later does not stop the call.
  CallerScope scope;
  if (caller.terminal_id) {
    auto* hub = app.state().try_get<messaging::MessagingHub>();
    auto record = hub ? hub->find(*caller.terminal_id) : std::nullopt;
    if (!record) co_return ToolOutcome::ok(backend_error("This terminal is no longer registered with Quorvelle"));
    scope = {record->id, record->workspace_id};
  }

  // 3. Decoding.
  auto decoded = decode_tool_call(name, arguments);
  if (!decoded.call) co_return ToolOutcome::failure(std::move(decoded.error));

  // 4. The swarm folders, stopped swarms included.
  std::vector<fs::path> swarm_folders;
  if (auto* registry = swarm::swarm_registry(app)) swarm_folders = registry->working_directories();

  // 5. and 6. The path rules.
  ToolCall call;
  if (names_a_path(*decoded.call)) {
    bool reads_file =
        std::holds_alternative<call::FileRead>(*decoded.call) || std::holds_alternative<call::FileList>(*decoded.call);
    auto prepare = [&app, call = std::move(*decoded.call), folders = std::move(swarm_folders),
                    reads_file]() mutable -> std::variant<ToolCall, json::value> {
      auto prepared = prepare_tool_call(app, std::move(call), folders);
      if (reads_file && prepared.index() == 0) {
        const auto& c = std::get<ToolCall>(prepared);
        std::string_view path = std::holds_alternative<call::FileRead>(c) ? std::get<call::FileRead>(c).path
                                                                          : std::get<call::FileList>(c).path;
        if (path_inside_roots(path, own_data_folders(app))) return backend_error(kOwnDataText);
      }
      return prepared;
    };
    auto prepared = co_await lib::run_blocking(app.runtime(), std::move(prepare));
    if (!prepared.ok()) co_return ToolOutcome::ok(backend_error(prepared.error));
    if (prepared.value->index() == 1) co_return ToolOutcome::ok(std::get<1>(std::move(*prepared.value)));
    call = std::get<0>(std::move(*prepared.value));
  } else {
    // Nothing to resolve: only the file access check applies, and it needs no
    // file system, so the call does not wait for a blocking worker.
    if (!app.app_data_dir() || app.state().try_get<security::AllowedDirs>() == nullptr)
      co_return ToolOutcome::ok(backend_error(kNoFileAccessText));
    call = std::move(*decoded.call);
  }

  // 7. The command guard, before the scoping: a refused command is refused
  // even where the caller could not reach the target.
  if (hooks) {
    if (auto refused = co_await hooks->guard_tool_call(app, call)) co_return ToolOutcome::ok(std::move(*refused));
  }

  // 8. Agent scoping.
  if (auto refused = scope_tool_call(*backend, scope, call)) co_return ToolOutcome::ok(std::move(*refused));

  // 9. Execution.
  if (auto* judge = std::get_if<call::BrisquelJudge>(&call)) {
    if (!hooks) co_return ToolOutcome::failure("Tool \"brisquel_judge\" has no handler");
    co_return co_await hooks->judge(app, std::move(judge->arguments));
  }
  if (auto* write = std::get_if<call::TerminalWrite>(&call)) co_return co_await write_terminal(app, std::move(*write));
  if (runs_inline(call)) co_return run_tool_call(*backend, scope, std::move(call));
  auto work = [backend, scope, call = std::move(call)]() mutable {
    return run_tool_call(*backend, scope, std::move(call));
  };
  co_return from_blocking(co_await lib::run_blocking(app.runtime(), std::move(work)));
}

}  // namespace quorvelle::mcp
