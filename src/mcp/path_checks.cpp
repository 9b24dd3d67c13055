/*
 * Decides whether the paths in a tool call may be used, and rewrites working folders to their
 * resolved form. prepare_tool_call refuses overlong text first, then sends folders through
 * check_working_directory and file paths through check_file_path. Both end in the two root tests,
 * which turn the path into a canonical list of components with checked_key and compare it with
 * each root from the front. A path that cannot be checked yields no key and so lies inside no
 * root.
 */
#include "mcp/path_checks.hpp"

#include "lib/runtime.hpp"
#include "mcp/backend.hpp"
#include "messaging/text.hpp"
#include "platform/known_folders.hpp"
#include "security/beneath.hpp"
#include "terminal/launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvelle::mcp {
namespace {

// True when a ".." name of `text` follows a prefix that runs through a
// symbolic link: the kernel would climb out of the link's target, while the
// lexical form climbs out of the link's folder. Also true when a prefix
// before a ".." cannot be looked up (other than by not existing), or runs
// below a file, or when the work is abandoned: every doubt refuses.
//
// One walk along the text: the folder reached is held open, each name is
// looked up once in it, and a ".." goes back to the folder above, checked to
// be the one the walk came through.
bool dot_dot_after_link(std::string_view text) {
  struct Identity {
    dev_t dev;
    ino_t ino;
  };
  // The last entry is the identity of the folder `dir` holds open; the two are pushed and popped
  // together so that a ".." can be verified.
  std::vector<Identity> folders;  // the folders of the prefix, "/" first
  security::UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0) return true;
  folders.push_back({st.st_dev, st.st_ino});
  // Below the last folder: names that do not exist, or one file.
  std::size_t missing = 0;
  // `file` and `missing` are never set together: below a file, names count as doubtful, and below
  // a missing name, as missing.
  bool file = false;
  // Names below a link, an error or a file: a ".." now would be refused.
  std::size_t doubtful = 0;
  std::size_t i = 1;
  while (i <= text.size()) {
    if (lib::work_abandoned()) return true;
    std::size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    std::string name(text.substr(i, j - i));
    i = j + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (doubtful > 0) return true;
      // The file was never entered, so `dir` is still its folder: in "/a/f/../b" with f a file, b
      // is looked up in /a.
      if (file) {
        file = false;
      } else if (missing > 0) {
        // With x absent from /a, "/a/x/y/../../b" takes the count through 1, 2, 1, 0, and b is
        // then looked up in /a again.
        --missing;
      } else if (folders.size() > 1) {
        security::UniqueFd up(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        // Popped before the comparison, so that back() is the parent the walk came through.
        folders.pop_back();
        if (!up || ::fstat(up.get(), &st) != 0) return true;
        if (st.st_dev != folders.back().dev || st.st_ino != folders.back().ino) return true;  // moved meanwhile
        dir = std::move(up);
      }
      continue;
    }
    if (doubtful > 0 || file) {
      ++doubtful;
    } else if (missing > 0) {
      ++missing;
    } else if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Only a name that does not exist can be stepped back over; a failure such as denied
      // permission leaves open what is there.
      if (errno == ENOENT) ++missing;
      else ++doubtful;
    } else if (S_ISLNK(st.st_mode)) {
      // A link alone does not refuse: with l a link, "/l/x" passes this walk, while "/l/../x" is
      // refused at its "..".
      ++doubtful;
    } else if (!S_ISDIR(st.st_mode)) {
      file = true;
    } else {
      Identity seen{st.st_dev, st.st_ino};
      // The name may be replaced between the lookup and this open: O_NOFOLLOW keeps a new link
      // from being followed, and the identity comparison catches a different folder.
      security::UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next || ::fstat(next.get(), &st) != 0 || st.st_dev != seen.dev || st.st_ino != seen.ino) {
        ++doubtful;
      } else {
        folders.push_back(seen);
        dir = std::move(next);
      }
    }
  }
  return false;
}

json::value refusal(std::string_view text) { return backend_error(text); }

// The canonical key of `path` when it passes the link and ".." checks.
std::optional<security::ComponentKey> checked_key(std::string_view path) {
  if (path.size() > security::kMaxPathBytes || security::is_network_path(path)) return std::nullopt;
  auto normalized = security::normalize_path(path);
  if (!normalized || security::has_unsafe_link(*normalized)) return std::nullopt;
  // Walks the text as given, because the question is how its own ".." names read; the normalised
  // form serves the other steps.
  if (dot_dot_after_link(path)) return std::nullopt;
  auto canonical = security::canonical_path(*normalized);
  if (!canonical) return std::nullopt;
  return security::component_list(*canonical);
}

// Compares whole components, so a root of a, b covers a, b and a, b, c but not a, bc. The size
// test keeps std::equal from reading past the end of a shorter key, and a root without a key
// matches nothing.
bool key_starts_with(const security::ComponentKey& key, const std::optional<security::ComponentKey>& root) {
  return root && root->size() <= key.size() && std::equal(root->begin(), root->end(), key.begin());
}

}  // namespace

bool path_inside_roots(std::string_view path, const std::vector<fs::path>& roots) {
  auto key = checked_key(path);
  if (!key) return false;
  for (const auto& root : roots) {
    if (key_starts_with(*key, security::normalized_components(root))) return true;
  }
  return false;
}

bool path_inside_recorded_roots(std::string_view path, const std::vector<fs::path>& roots) {
  auto key = checked_key(path);
  if (!key) return false;
  for (const auto& root : roots) {
    // The root is looked at again only after the names match; one that has changed is passed over,
    // and a later root can still admit the path.
    if (key_starts_with(*key, security::path_components(root)) && security::root_is_unchanged(root)) return true;
  }
  return false;
}

std::variant<std::string, std::string> check_working_directory(std::string_view path,
                                                               const security::FileAccess& access, bool must_exist) {
  using Out = std::variant<std::string, std::string>;
  std::string_view trimmed = messaging::trim_white(path);
  auto resolved = access.resolve(trimmed, /*keep_last_name=*/false);
  // Tests and later returns the path resolve() gave, not the caller's text, so the folder that
  // gets used is the one that was checked. Both alternatives are strings, so only the index tells
  // a folder (0) from a refusal (1).
  if (!resolved || !path_inside_recorded_roots(resolved->native(), access.granted))
    return Out(std::in_place_index<1>, kNotGrantedText);
  if (must_exist) {
    std::error_code ec;
    // With an error code this returns false instead of throwing, so a folder that cannot be
    // examined gets the same refusal as a missing one.
    if (!fs::is_directory(*resolved, ec)) return Out(std::in_place_index<1>, kNotAFolderText);
  }
  return Out(std::in_place_index<0>, resolved->native());
}

std::optional<std::string> check_file_path(std::string_view path, const std::vector<fs::path>& swarm_folders,
                                           const fs::path& app_data_dir) {
  // Has to come first: path_inside_roots also answers false for a path it cannot check, which the
  // next test alone would let through.
  if (!path_inside_recorded_roots(path, swarm_folders)) return std::string(kOutsideSwarmsText);
  if (path_inside_roots(path, {app_data_dir})) return std::string(kOwnDataText);
  return std::nullopt;
}

std::vector<fs::path> own_data_folders(lib::AppContext& app) {
  std::vector<fs::path> out;
  const auto& data = app.app_data_dir();
  if (data) {
    out.push_back(*data);
    out.push_back(*data / "logs");
  }
  // Does not depend on the data folder, so it can be the only entry.
  if (auto config = platform::config_home()) out.push_back(*config / platform::kAppIdentifier);
  if (data) out.push_back(*data);
  return out;
}

std::optional<json::value> refuse_long_path(const ToolRequest& call) {
  // A text exactly at the limit passes. Folders are measured after trimming, as
  // check_working_directory trims them too; file paths are measured as they stand.
  auto too_long = [](std::string_view text) { return text.size() > security::kMaxPathBytes; };
  auto folder_too_long = [&](const std::optional<std::string>& folder) {
    return folder && too_long(messaging::trim_white(*folder));
  };
  bool refused = false;
  if (auto* c = std::get_if<call::SwarmCreate>(&call)) {
    refused = too_long(messaging::trim_white(c->options.working_directory));
  } else if (auto* c = std::get_if<call::SwarmSpawnAgent>(&call)) {
    refused = folder_too_long(c->options.working_directory);
  } else if (auto* c = std::get_if<call::TerminalCreate>(&call)) {
    refused = folder_too_long(c->cwd);
  } else if (auto* c = std::get_if<call::FileRead>(&call)) {
    refused = too_long(c->path);
  } else if (auto* c = std::get_if<call::FileList>(&call)) {
    refused = too_long(c->path);
  }
  if (!refused) return std::nullopt;
  return refusal(kPathTooLongText);
}

std::variant<ToolRequest, json::value> prepare_tool_call(lib::AppContext& app, ToolRequest call,
                                                         const std::vector<fs::path>& swarm_folders) {
  using Out = std::variant<ToolRequest, json::value>;
  if (auto refused = refuse_long_path(call)) return Out(std::move(*refused));
  auto access = security::file_access_context(app);
  if (!access) return Out(refusal(kNoFileAccessText));
  std::string default_folder = terminal::resolve_terminal_cwd(std::nullopt).native();

  // Overwrites `path` with the resolved folder on success and leaves it alone on refusal.
  auto folder = [&](std::string& path, bool must_exist) -> std::optional<json::value> {
    auto r = check_working_directory(path, *access, must_exist);
    if (r.index() == 1) return refusal(std::get<1>(r));
    path = std::get<0>(std::move(r));
    return std::nullopt;
  };
  std::optional<json::value> refused;
  if (auto* c = std::get_if<call::SwarmCreate>(&call)) {
    // A new swarm's folder may not exist yet, but it must still lie inside a granted one.
    refused = folder(c->options.working_directory, false);
  } else if (auto* c = std::get_if<call::SwarmSpawnAgent>(&call)) {
    auto& wd = c->options.working_directory;
    // A missing or blank folder is left as it is, without a check.
    if (wd && !messaging::trim_white(*wd).empty()) refused = folder(*wd, true);
  } else if (auto* c = std::get_if<call::TerminalCreate>(&call)) {
    // The default folder gets no exemption: a terminal without a folder is refused when the
    // default lies outside the grants.
    std::string wanted = c->cwd && !messaging::trim_white(*c->cwd).empty() ? *c->cwd : default_folder;
    refused = folder(wanted, true);
    // Stored even when the caller gave none, so the call carries the folder that was checked.
    if (!refused) c->cwd = std::move(wanted);
  } else if (auto* c = std::get_if<call::FileRead>(&call)) {
    // File paths are only checked; the call keeps the text it came with.
    if (auto e = check_file_path(c->path, swarm_folders, access->app_data_dir)) refused = refusal(*e);
  } else if (auto* c = std::get_if<call::FileList>(&call)) {
    if (auto e = check_file_path(c->path, swarm_folders, access->app_data_dir)) refused = refusal(*e);
  }
  if (refused) return Out(std::move(*refused));
  return Out(std::move(call));
}

}  // namespace quorvelle::mcp
