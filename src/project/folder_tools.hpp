// The project folder tools of the workspace menu: git worktrees of a project
// folder, and showing the folder in the desktop's file manager. Every path
// the page sends must resolve inside the granted folders (or the application
// data folder) and name an existing directory.
//
// All functions here touch the file system or start processes: run them on
// the blocking pool.
#pragma once

#include "project/git.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::lib {
class AppContext;
}

namespace quorvelle::project {

namespace fs = std::filesystem;

inline constexpr std::string_view kChooseFolderText = "Choose an allowed project folder first.";
inline constexpr std::string_view kBranchNameText = "Use a branch name with letters, numbers, hyphens or underscores.";
inline constexpr std::string_view kDestinationOutsideText = "Worktree destination is outside the allowed folders.";
inline constexpr std::string_view kDestinationExistsText = "That worktree folder already exists.";
inline constexpr std::string_view kGitUnavailableText = "Git is unavailable.";
inline constexpr std::string_view kGitFailedText =
    "Git could not complete the operation. Check the repository and branch name.";
inline constexpr std::string_view kWorktreeFailedText = "Worktree operation failed.";
inline constexpr std::string_view kFileManagerText = "Could not open the file manager.";

// A value or the text the command is rejected with.
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::string error;
  explicit operator bool() const { return value.has_value(); }
  static Outcome fail(std::string_view text) { return Outcome{std::nullopt, std::string(text)}; }
};

// 1 to 64 bytes of ASCII letters, digits, "-" and "_", not starting with "-".
bool is_valid_branch_name(std::string_view name);

// The resolved folder when `text` lies inside the granted folders or the
// application data folder and names an existing directory.
std::optional<fs::path> resolve_project_folder(lib::AppContext& app, std::string_view text);

// A checked worktree call: the project folder and, when a branch is added,
// the branch and the resolved destination that git receives.
struct WorktreeRequest {
  fs::path folder;
  std::optional<std::string> branch;
  fs::path destination;
};

// Every check before git runs: the folder, the branch name, the destination
// (<folder>/.worktrees/<branch>) inside the granted folders and not yet taken.
Outcome<WorktreeRequest> check_worktree_request(lib::AppContext& app, std::string_view path,
                                                const std::optional<std::string>& branch);

// Adds the worktree when a branch is given, then lists the worktrees
// (`git worktree list --porcelain -z`, passed on unchanged). A failed add
// ends there; a failed listing after a successful add still fails.
Outcome<std::string> git_worktrees(const WorktreeRequest& request,
                                   std::chrono::milliseconds deadline = kGitDeadline);

// Opens a folder URI with the desktop's default handler; nothing on success,
// else why not. Replaceable for tests.
using FolderOpener = std::function<std::optional<std::string>(const std::string& uri)>;
void set_folder_opener(FolderOpener opener);  // empty: the default (GIO)

// Resolves the folder and hands it to the file manager without waiting for it.
// Nothing on success, else the rejection text.
std::optional<std::string> reveal_folder(lib::AppContext& app, std::string_view path);

}  // namespace quorvelle::project
