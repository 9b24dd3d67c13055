/*
 * Turns folder text into resolved directories, runs git worktree commands on them and opens them
 * through a URI handler. Both the worktree check and the reveal start in resolve_project_folder,
 * so neither goes on with a path that fails to resolve or is not a directory. A worktree call has
 * two steps: check_worktree_request builds the request, then git_worktrees runs it without
 * repeating the checks. The opener override is shared state, guarded by a mutex.
 */
#include "project/folder_tools.hpp"

#include "security/allowed_dirs.hpp"
#include "shell/plugins.hpp"

#include <glib.h>

#include <mutex>
#include <system_error>

namespace quorvelle::project {
namespace {

// Explicit ASCII ranges keep the result independent of the locale. With no slash or dot let
// through, a branch name stays a single path component: fix-12 passes, a/b does not.
bool branch_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The folder text resolved with its last name followed; no existence test.
std::optional<fs::path> resolve_allowed_folder(lib::AppContext& app, std::string_view text) {
  auto access = security::file_access_context(app);
  if (!access) return std::nullopt;
  return access->resolve(text, /*keep_last_name=*/false);
}

// True when anything (a dangling link included) exists at `p`; errors count as not existing.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::mutex opener_mutex;
FolderOpener opener_override;

std::optional<std::string> open_with_default_handler(const std::string& uri) {
  return shell::OpenerPlugin::open_url(uri);
}

Outcome<std::string> git_result(const GitRun& run) {
  switch (run.status) {
    case GitRun::Status::Ok: return {run.output, {}};
    case GitRun::Status::Unavailable: return Outcome<std::string>::fail(kGitUnavailableText);
    case GitRun::Status::Failed: return Outcome<std::string>::fail(kGitFailedText);
    case GitRun::Status::TimedOut: return Outcome<std::string>::fail(kWorktreeFailedText);
  }
  return Outcome<std::string>::fail(kWorktreeFailedText);
}

}  // namespace

bool is_valid_branch_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-') return false;
  for (char c : name)
    if (!branch_byte(c)) return false;
  return true;
}

std::optional<fs::path> resolve_project_folder(lib::AppContext& app, std::string_view text) {
  auto resolved = resolve_allowed_folder(app, text);
  if (!resolved) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*resolved, ec) || ec) return std::nullopt;
  return resolved;
}

Outcome<WorktreeRequest> check_worktree_request(lib::AppContext& app, std::string_view path,
                                                const std::optional<std::string>& branch) {
  using Result = Outcome<WorktreeRequest>;
  auto folder = resolve_project_folder(app, path);
  if (!folder) return Result::fail(kChooseFolderText);
  // With no branch the destination stays empty; git_worktrees reads it only when a branch is set.
  WorktreeRequest request{*folder, std::nullopt, {}};
  if (!branch) return {request, {}};
  if (!is_valid_branch_name(*branch)) return Result::fail(kBranchNameText);
  // Resolved again, since .worktrees may itself be a link that leads out of the project folder.
  auto destination = resolve_allowed_folder(app, (*folder / ".worktrees" / *branch).native());
  if (!destination) return Result::fail(kDestinationOutsideText);
  if (path_exists(*destination)) return Result::fail(kDestinationExistsText);
  request.branch = *branch;
  request.destination = *destination;
  return {request, {}};
}

Outcome<std::string> git_worktrees(const WorktreeRequest& request, std::chrono::milliseconds deadline) {
  if (request.branch) {
    // The -- ends git's options, so the destination is read as a path whatever it begins with.
    auto added = run_git(request.folder, {"worktree", "add", "-b", *request.branch, "--", request.destination.native()},
                         deadline);
    if (added.status != GitRun::Status::Ok) return git_result(added);
  }
  return git_result(run_git(request.folder, {"worktree", "list", "--porcelain", "-z"}, deadline));
}

void set_folder_opener(FolderOpener opener) {
  std::lock_guard lock(opener_mutex);
  opener_override = std::move(opener);
}

std::optional<std::string> reveal_folder(lib::AppContext& app, std::string_view path) {
  auto folder = resolve_project_folder(app, path);
  if (!folder) return std::string(kChooseFolderText);
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(folder->c_str(), nullptr, &error);
  if (uri == nullptr) {
    if (error != nullptr) g_error_free(error);
    return std::string(kFileManagerText);
  }
  std::string text(uri);
  g_free(uri);
  // The opener is copied under the lock and called after it is released, so a slow opener does not
  // hold up set_folder_opener, and one that calls it does not deadlock.
  FolderOpener opener;
  {
    std::lock_guard lock(opener_mutex);
    opener = opener_override;
  }
  auto failed = opener ? opener(text) : open_with_default_handler(text);
  if (failed) return std::string(kFileManagerText);
  return std::nullopt;
}

}  // namespace quorvelle::project
