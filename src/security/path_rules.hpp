// The one gate for every path that the page, an agent or a working-folder
// request names: lexical normalisation, link checks, canonical forms, the
// protected locations, and the test against the granted folders.
//
// Linux rules: "/" is the only separator; names are compared byte for byte
// (no case folding, no trimming of trailing dots or spaces); a text that
// starts with two slashes ("//host/share") is a network path and is refused.
// Every doubt ends in refusal: a path that cannot be understood, a link that
// cannot be read or a canonical form that cannot be had refuses access.
//
// The rules keep no state and take no locks, but they make blocking
// file-system calls: run them on the blocking pool, never on the window
// thread.
//
// Typical use from a command body (see also FileAccess in allowed_dirs.hpp):
//
//   auto access = security::file_access_context(app);
//   if (!access) return error_reply(security::app_data_dir_error());
//   auto resolved = access->resolve(text, /*keep_last_name=*/false);
//   if (!resolved) return error_reply(security::kOutsideAllowedText);
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvelle::security {

namespace fs = std::filesystem;

// Longest path text accepted, in UTF-16 code units.
inline constexpr std::size_t kMaxPathUnits = 4096;
// Longest path text accepted, in bytes: the system's own limit. A longer
// text is refused before any file-system call.
inline constexpr std::size_t kMaxPathBytes = 4096;
// Longest chain of symbolic links that is followed; one more is refused.
inline constexpr int kMaxLinkDepth = 8;

// Refusal texts the file commands pair with these rules.
inline constexpr std::string_view kOutsideAllowedText = "Access denied: path outside allowed directories";
inline constexpr std::string_view kAppManagedText = "Access denied: file is managed by Quorvelle";

// The application's own data files, which the file commands never touch.
inline constexpr std::string_view kAppManagedFileNames[] = {"allowed-dirs.json", "config.json", "secrets-index.json",
                                                            "account.json", "mcp-sync-manifest.json"};

// The lexical normal form of an absolute path: "/" followed by names joined
// with "/", without ".", ".." or empty names. ".." never climbs above "/".
// Nothing when the text is not absolute, starts with "//", is not valid
// UTF-8 or holds a NUL. No file-system access.
std::optional<fs::path> normalize_path(std::string_view text);

// True for a network path ("//host/..." and anything with two leading
// slashes) and for text that is not valid UTF-8.
bool is_network_path(std::string_view text);

// True when a symbolic link on the way to `normalized` (any ancestor, or the
// path itself) is unsafe: its target cannot be read, is a network path, does
// not normalise, or is reached through more than kMaxLinkDepth links; also
// when the links met in all are more than the system follows for one path
// (40), or the work was abandoned (lib::work_abandoned). The walk stops with
// false at the first entry that does not exist. Each name is looked up once,
// and each link's target walked once: time linear in the path. Callers pass
// depth 0.
bool has_unsafe_link(const fs::path& normalized, int depth = 0);

// The canonical form (every link resolved) of a path whose last names may
// not exist yet: the canonical form of the nearest existing ancestor with the
// missing names appended. Nothing when canonicalisation fails for a reason
// other than a missing path, when a missing name is a dangling link, or when
// the work was abandoned. One walk, each name looked up once.
std::optional<fs::path> canonical_path(const fs::path& normalized);

// Not a network path, normalisable, and free of unsafe links. The path need
// not exist.
bool is_plain_local_path(std::string_view text);

// A comparison key: "/" for the root, then each name as written.
using ComponentKey = std::vector<std::string>;

// The key of an already normalised path; nothing for a relative path, a "."
// or ".." name, or a name that is not valid UTF-8.
std::optional<ComponentKey> component_list(const fs::path& normalized);
// The key of the normalised form of `path`.
std::optional<ComponentKey> path_components(const fs::path& path);
// The key of the canonical form when there is one, else of the normalised form.
std::optional<ComponentKey> normalized_components(const fs::path& path);
// Whether `key` is `root` or lies below it.
bool key_has_prefix(const ComponentKey& key, const ComponentKey& root);

// Places the system keeps for users inside its own folders: removable
// drives (/run/media/<user>) and each user's runtime folder (/run/user/<uid>).
inline constexpr std::string_view kUserPlacesInSystemFolders[] = {"/run/media", "/run/user"};

// True when `path` lies inside one of `roots` (equal counts as inside), or
// when `path` cannot be keyed. Lexical only: neither side is canonicalised.
// "/allowed_extra" is not inside "/allowed"; "/p/Proj" does not contain "/p/proj/x".
// A path inside one of kUserPlacesInSystemFolders is not inside a root that
// holds that place: /run/media/me/usb is not inside /run.
bool path_is_under_any(const fs::path& path, const std::vector<fs::path>& roots);

// True when `recorded`, a real path taken when a folder was granted (or a
// swarm created), still leads to itself: no name on the way has become a
// link, so the folder now there is the one that was granted. A missing
// folder counts as unchanged when its nearest existing ancestor does.
bool root_is_unchanged(const fs::path& recorded);

// True when the key lies inside `extra_root` (when given) or one of
// `granted`. The roots are the real paths recorded when they were granted
// and are compared as recorded; a root that is now a link, or leads
// elsewhere, grants nothing (root_is_unchanged).
bool path_in_granted_roots(const std::optional<fs::path>& extra_root, const std::vector<fs::path>& granted,
                           const ComponentKey& key);

// The gate. Gives the path the caller may then open, list, write, rename or
// delete, or nothing when the text is empty, longer than kMaxPathUnits UTF-16
// units or kMaxPathBytes bytes, holds a NUL, is a network path, does not normalise, lies in a
// protected location (as written or once resolved), has an unsafe link, or
// does not resolve inside `extra_root` or a granted folder.
//
// keep_last_name false: the whole path is resolved (reads, listings, writes,
// folder creation); a dangling link at the end is refused.
// keep_last_name true: only the folder is resolved and the last name is
// appended unchanged, so a link named by the path is itself the object of
// the operation (delete, both paths of a rename).
std::optional<fs::path> resolve_allowed_path(std::string_view text, const std::optional<fs::path>& extra_root,
                                             const std::vector<fs::path>& granted,
                                             const std::vector<fs::path>& protected_list, bool keep_last_name);

// The operating system's own folders (/bin, /boot, /dev, /etc, /lib*,
// /proc, /run but for the places of kUserPlacesInSystemFolders, /sbin, /snap,
// /sys, /usr, and the system's state below /var: lib, log, cache, spool,
// backups, crash, lock, mail, run) and the user's trash (<XDG data
// home>/Trash). Not /opt, /var/www, /var/home or /var/tmp: users keep work
// there. Reads the environment.
std::vector<fs::path> protected_locations();

// True when `path` (compared unchanged, as a whole text) is `folder` in its
// normalised or its canonical form.
bool same_folder(const fs::path& folder, const fs::path& path);

// True when removing or moving `path` would take `folder` with it: `folder`
// (in its normalised or its canonical form) is `path` or lies inside it.
// Lexical on `path`; a path that cannot be keyed contains nothing.
bool path_contains_folder(const fs::path& path, const fs::path& folder);

// True when `path` names one of kAppManagedFileNames directly inside
// `app_data_dir` (not in a subfolder). Names are compared exactly.
bool is_app_managed_file(const fs::path& app_data_dir, const fs::path& path);

// A file error in the node-style form:
// "Error: ENOENT: no such file or directory, open '/work/a.txt'" (also EACCES
// for permission errors and EEXIST); any other error gives
// "Error: <system message> (os error N), <op> '<path>'". Invalid UTF-8 in
// the path is shown as U+FFFD. Operation words: open, stat, scandir, mkdir,
// rename, unlink, rm.
std::string access_error(std::error_code error, std::string_view op, const fs::path& path);

// The key under which agents claim files.
struct PathKey {
  std::string path;  // the canonical form when there is one, else the normalised form
  std::string key;   // the component key as one text ("/work/app.rs")
};

struct PathKeyResult {
  std::optional<PathKey> value;
  std::string
      error;  // "A path is empty", "A path is longer than 4096 characters", "\"x\" is not a valid absolute path"
  bool ok() const { return value.has_value(); }
};

// Trims white space; at most 4096 Unicode characters.
PathKeyResult absolute_path_key(std::string_view text);

// Helpers shared with the granted-folder rules.
// The last name of a normalised path; empty for "/".
std::string last_name(const fs::path& normalized);

}  // namespace quorvelle::security
