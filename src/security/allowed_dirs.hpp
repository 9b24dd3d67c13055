// The folders the user granted, and the per-operation snapshot every file
// access is checked against.
//
// Two kinds of grant:
//  - remembered grants (folder picker, registered working folders): kept in
//    `allowed-dirs.json` in the application data folder, loaded once per
//    process and revalidated at that load;
//  - process-only grants (a swarm's or terminal's working folder):
//    `allowed_dirs_insert`, never written to the file.
// Grants are never withdrawn while the process runs.
//
// From a command body or an MCP tool (on the blocking pool):
//
//   auto access = security::file_access_context(app);        // loads the file once
//   if (!access) return error_reply(security::app_data_dir_error());
//   auto path = access->resolve(text, /*keep_last_name=*/false);
//   if (!path) return error_reply(security::kOutsideAllowedText);
//   if (access->is_app_managed(*path)) return error_reply(security::kAppManagedText);
//
// Admitting a working folder for this run only:
//
//   auto& dirs = app.state().get<security::AllowedDirs>();
//   auto v = security::validate_folder_grant(dir, dirs.protected_locations());
//   if (!v) return error_reply(<own text for v.error>);
//   security::allowed_dirs_insert(dirs, *v.grant);
#pragma once

#include "security/path_rules.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvelle::lib {
class AppContext;
}

namespace quorvelle::security {

// A folder that passed validation.
struct FolderGrant {
  fs::path normalized;  // the lexical normal form, as given
  fs::path canonical;   // where it leads with every link resolved
};

// Why a folder cannot be granted.
enum class FolderGrantError : std::uint8_t {
  InvalidPath = 0,        // "not a valid absolute path"
  NetworkPath = 1,        // "network (UNC) and device paths cannot be granted"
  FilesystemRoot = 2,     // "a filesystem root cannot be granted"
  ProtectedLocation = 3,  // "protected system location"
  NotADirectory = 4,      // "not an existing directory"
};

std::string_view grant_error_text(FolderGrantError error);

struct FolderGrantResult {
  std::optional<FolderGrant> grant;
  FolderGrantError error = FolderGrantError::InvalidPath;  // meaningful when `grant` is empty
  explicit operator bool() const { return grant.has_value(); }
};

// Checks that `text` names an existing folder that may be granted: absolute,
// local, not "/", not in a protected location (as written and once links are
// resolved), free of unsafe links. Touches the file system.
FolderGrantResult validate_folder_grant(std::string_view text, const std::vector<fs::path>& protected_list);

// Everything one file operation checks against, copied once.
struct FileAccess {
  fs::path app_data_dir;              // the application data folder, as the application names it
  std::vector<fs::path> granted;      // canonical grant paths, sorted by components, no duplicates
  std::vector<fs::path> protected_;   // built afresh by protected_locations()
  // The extra root: the data folder's real path, taken when the grants were
  // loaded (app_data_dir when empty).
  fs::path app_data_real;

  // The roots paths may resolve into: the extra root, then the grants.
  std::vector<fs::path> roots() const;

  // resolve_allowed_path against this snapshot.
  std::optional<fs::path> resolve(std::string_view text, bool keep_last_name) const;
  // True for one of the application's own data files.
  bool is_app_managed(const fs::path& resolved) const;
  // True when `resolved` is the application data folder itself.
  bool is_app_data_dir(const fs::path& resolved) const;
  // True when `resolved` is the application data folder or one of the
  // folders above it: deleting or moving it would take the application's
  // own files (settings, account, grants, secrets index, workspaces) along.
  bool contains_app_data_dir(const fs::path& resolved) const;
};

// The shared state object. Thread-safe; no member blocks on the file system
// while holding the grants lock.
class AllowedDirs {
 public:
  explicit AllowedDirs(std::vector<fs::path> protected_locations);
  AllowedDirs(const AllowedDirs&) = delete;
  AllowedDirs& operator=(const AllowedDirs&) = delete;

  const std::vector<fs::path>& protected_locations() const { return protected_; }

  // Reads `allowed-dirs.json` from `app_data_dir` the first time it is
  // called in the process; later calls (with any folder) do nothing. A
  // caller arriving during the first load waits for it to finish.
  void load(const fs::path& app_data_dir);

  // Grants for this run only (replaces an entry with the same normalised path).
  void insert(const FolderGrant& grant);

  // Grants and remembers: inserts, adds to the remembered set and, once the
  // file is known (after load), rewrites `allowed-dirs.json` whole. The grant
  // stays in effect even when the save fails; the error is returned.
  std::error_code grant(const FolderGrant& grant);

  // The canonical paths of every grant, sorted by components, no duplicates.
  std::vector<fs::path> granted_canonical() const;
  // The normalised paths that are remembered, in file order.
  std::vector<fs::path> persisted() const;
  // The normalised paths of every grant, remembered or not.
  std::vector<fs::path> granted_normalized() const;
  // The file grants are saved to; empty until the first load.
  std::optional<fs::path> grants_file() const;
  // The real path of the application data folder, taken at the first load;
  // empty until then.
  std::optional<fs::path> data_dir_real() const;

 private:
  const std::vector<fs::path> protected_;
  std::once_flag load_once_;
  // Guards persisted_, grants_file_ and data_dir_real_ and is held across a whole save, so
  // two grants never write the file at the same time. Taken before
  // grants_mutex_ when both are needed (only at load).
  mutable std::mutex persisted_mutex_;
  std::set<fs::path> persisted_;
  std::optional<fs::path> grants_file_;
  std::optional<fs::path> data_dir_real_;
  // Guards grants_: shared for snapshots, exclusive for the insert itself.
  mutable std::shared_mutex grants_mutex_;
  std::map<fs::path, fs::path> grants_;  // normalised -> canonical
};

inline constexpr std::string_view kGrantsFileName = "allowed-dirs.json";

// Free-function forms used by the command bodies.
void allowed_dirs_load(AllowedDirs& dirs, const fs::path& app_data_dir);
void allowed_dirs_insert(AllowedDirs& dirs, const FolderGrant& grant);
std::error_code grant_allowed_dir(AllowedDirs& dirs, const FolderGrant& grant);

// Loads the remembered grants when the application data folder and
// AllowedDirs are both known; otherwise does nothing.
void ensure_allowed_dirs_loaded(lib::AppContext& app);

// The snapshot for one file operation; nothing when there is no application
// data folder or AllowedDirs is not registered (answer app_data_dir_error()).
std::optional<FileAccess> file_access_context(lib::AppContext& app);

// True when `text` names a folder that a grant would admit now
// (validate_folder_grant against the protected locations): the check of the
// folder picker, dialog_register_directory and a swarm's launch. Grants
// nothing; false without AllowedDirs. Touches the file system.
bool folder_grant_would_pass(lib::AppContext& app, std::string_view text);

// "App data directory unavailable"
std::string_view app_data_dir_error();

// A working folder the user may run work in (chat requests, the extension
// import): `text` resolved against the granted folders, the application data
// folder and the protected locations. Nothing when the grants or the data
// folder are unavailable, or when the path is refused.
std::optional<fs::path> resolve_allowed_folder(lib::AppContext& app, std::string_view text);

// `path` when it names an existing folder, else nothing.
std::optional<fs::path> existing_dir_or_none(const fs::path& path);

}  // namespace quorvelle::security
