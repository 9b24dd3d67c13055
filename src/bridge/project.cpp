// The project folder tools of the workspace menu: argument decoding and reply
// shapes only; the checks, git and the file manager live in src/project.
#include "bridge/project.hpp"

#include "lib/app.hpp"
#include "project/folder_tools.hpp"

namespace quorvelle::bridge {
namespace {

using lib::asio::awaitable;
using lib::json::value;

// The checks resolve paths on disk, so they run on the blocking pool with git.
awaitable<value> project_worktrees(lib::Invocation inv) {
  auto path = inv.required<std::string>("path");
  auto branch = inv.optional<std::string>("branch");
  lib::AppContext* app = &inv.app();
  auto work = [app, path, branch]() -> project::Outcome<std::string> {
    auto request = project::check_worktree_request(*app, path, branch);
    if (!request) return project::Outcome<std::string>::fail(request.error);
    return project::git_worktrees(*request.value);
  };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  if (!r.ok()) throw lib::Rejection(std::string(project::kWorktreeFailedText));
  if (!*r) throw lib::Rejection(r->error);
  co_return value(lib::json::string(*r->value));
}

awaitable<value> project_reveal(lib::Invocation inv) {
  auto path = inv.required<std::string>("path");
  lib::AppContext* app = &inv.app();
  // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
  auto work = [app, path] { return project::reveal_folder(*app, path); };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  if (!r.ok()) throw lib::Rejection(std::string(project::kFileManagerText));
  if (*r) throw lib::Rejection(**r);
  co_return nullptr;
}

}  // namespace

lib::CommandList project_commands() {
  return {
      lib::async_command("project_worktrees", project_worktrees),
      lib::async_command("project_reveal", project_reveal),
  };
}

}  // namespace quorvelle::bridge
