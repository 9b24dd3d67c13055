#include "bridge/terminal.hpp"

#include "lib/app.hpp"
#include "lib/reply.hpp"
#include "terminal/terminal_input.hpp"
#include "terminal/terminal_sessions.hpp"

namespace quorvelle::bridge {
namespace {

using lib::asio::awaitable;
using lib::json::value;

// {"success":true,"pid":n} or the error reply.
value created(const lib::Result<std::optional<std::uint32_t>>& pid) {
  if (!pid) return lib::error_reply(pid.error());
  lib::json::object o;
  o["success"] = true;
  if (*pid) o["pid"] = **pid;
  return o;
}

awaitable<value> terminal_create(lib::Invocation inv) {
  terminal::TerminalCreateRequest request;
  request.id = inv.required<std::string>("id");
  auto cwd = inv.optional<std::string>("cwd");
  auto command = inv.optional<std::string>("command");
  request.label = inv.optional<std::string>("label");
  request.workspace_id = inv.optional<std::string>("workspaceId");
  request.for_view = true;
  // The view's grid, so that the program draws its first screen at the size shown.
  auto cols = inv.optional<std::uint16_t>("cols");
  auto rows = inv.optional<std::uint16_t>("rows");
  if (cols.has_value() != rows.has_value())
    throw lib::Rejection(inv.invalid_text(cols ? "rows" : "cols", "cols and rows go together"));
  if (cols) {
    if (*cols == 0) throw lib::Rejection(inv.invalid_text("cols", "expected at least 1"));
    if (*rows == 0) throw lib::Rejection(inv.invalid_text("rows", "expected at least 1"));
    request.cols = *cols;
    request.rows = *rows;
  }
  lib::AppContext* app = &inv.app();
  auto work = [app, request = std::move(request), cwd = std::move(cwd), command = std::move(command)] {
    return created(terminal::terminal_create_impl(*app, request, cwd, command));
  };
  co_return co_await lib::reply_blocking(inv, std::move(work));
}

awaitable<value> terminal_write(lib::Invocation inv) {
  auto id = inv.required<std::string>("id");
  auto data = inv.required<std::string>("data");
  // The emulator's answers to the program's queries, apart from keys and pastes.
  bool answer = inv.optional<bool>("answer").value_or(false);
  auto error = co_await terminal::send_terminal_text_ordered(inv.app(), std::move(id), std::move(data), answer);
  co_return error ? lib::error_reply(*error) : lib::ok_reply();
}

awaitable<value> terminal_resize(lib::Invocation inv) {
  auto id = inv.required<std::string>("id");
  auto cols = inv.required<std::uint16_t>("cols");
  auto rows = inv.required<std::uint16_t>("rows");
  co_return lib::to_reply(terminal::terminal_resize_impl(inv.app(), id, cols, rows));
}

awaitable<value> terminal_kill(lib::Invocation inv) {
  auto id = inv.required<std::string>("id");
  lib::AppContext* app = &inv.app();
  // The kill waits a short grace between hangup and kill.
  auto work = [app, id = std::move(id)] { return terminal::terminal_kill_impl(*app, id); };
  co_return co_await lib::reply_blocking(inv, std::move(work));
}

// With `views` true, only the terminals the page created for its views (not
// those MCP clients created).
awaitable<value> terminal_list(lib::Invocation inv) {
  bool views = inv.optional<bool>("views").value_or(false);
  lib::json::array out;
  if (auto* registry = inv.app().state().try_get<terminal::TerminalRegistry>()) {
    for (auto& id : views ? registry->view_ids() : registry->ids()) out.emplace_back(lib::json::string(id));
  }
  co_return out;
}

// [{command, installed}] for each shell the page offers by name.
awaitable<value> terminal_shells(lib::Invocation inv) {
  lib::AppContext* app = &inv.app();
  auto work = [app] {
    lib::json::array out;
    for (const auto& shell : terminal::terminal_shells_impl(*app)) {
      lib::json::object o;
      o["command"] = shell.command;
      o["installed"] = shell.installed;
      out.emplace_back(std::move(o));
    }
    return value(std::move(out));
  };
  co_return co_await lib::reply_blocking(inv, std::move(work));
}

}  // namespace

lib::CommandList terminal_commands() {
  return {
      lib::async_command("terminal_create", terminal_create),
      // Keys reach the terminal in the order the page sent them.
      lib::ordered_command("terminal_write", terminal_write),
      // The last size sent is the size the terminal keeps.
      lib::ordered_command("terminal_resize", terminal_resize),
      lib::async_command("terminal_kill", terminal_kill),
      lib::async_command("terminal_list", terminal_list),
      lib::async_command("terminal_shells", terminal_shells),
  };
}

}  // namespace quorvelle::bridge
