/*
 * Decides which folders the program may work in and carries the remembered ones from run to run. A
 * folder's text is validated as written and again with its links resolved, and the resulting pair
 * enters a map of grants; remembered folders also enter a set that is saved whole as JSON.
 * file_access_context runs the load first, then copies the grants, protected locations and the
 * data folder's real path into a FileAccess. Paths are resolved against that copy, so a later
 * grant shows only in the next snapshot.
 */
#include "security/allowed_dirs.hpp"

#include "lib/app.hpp"
#include "lib/json.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"
#include "security/atomic_write.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace quorvelle::security {
namespace {

constexpr std::string_view kTarget = "quorvelle_lib::security";

FolderGrantResult refuse(FolderGrantError e) { return {std::nullopt, e}; }

std::optional<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

std::string_view grant_error_text(FolderGrantError error) {
  switch (error) {
    case FolderGrantError::InvalidPath: return "not a valid absolute path";
    case FolderGrantError::NetworkPath: return "network (UNC) and device paths cannot be granted";
    case FolderGrantError::FilesystemRoot: return "a filesystem root cannot be granted";
    case FolderGrantError::ProtectedLocation: return "protected system location";
    case FolderGrantError::NotADirectory: return "not an existing directory";
  }
  // The switch has no default, so a compiler can warn when an enumerator lacks a text; a value
  // outside the enumerators ends up here.
  return "not a valid absolute path";
}

FolderGrantResult validate_folder_grant(std::string_view text, const std::vector<fs::path>& protected_list) {
  // The length limit counts UTF-16 units, not bytes: an emoji of 4 UTF-8 bytes counts as 2. A NUL
  // is refused because realpath takes a C string and would look up only the part before it.
  if (!lib::is_valid_utf8(text) || text.empty() || lib::utf16_length(text) > kMaxPathUnits ||
      text.find('\0') != std::string_view::npos)
    return refuse(FolderGrantError::InvalidPath);
  if (is_network_path(text)) return refuse(FolderGrantError::NetworkPath);
  auto normalized = normalize_path(text);
  if (!normalized) return refuse(FolderGrantError::InvalidPath);
  if (last_name(*normalized).empty()) return refuse(FolderGrantError::FilesystemRoot);
  if (path_is_under_any(*normalized, protected_list)) return refuse(FolderGrantError::ProtectedLocation);
  if (has_unsafe_link(*normalized, 0)) return refuse(FolderGrantError::NetworkPath);

  // With a null buffer realpath allocates the result with malloc, hence the free deleter. Any
  // failure, be it a missing folder, a link loop or a denied search, is reported as NotADirectory.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(normalized->c_str(), nullptr), &std::free);
  if (!real) return refuse(FolderGrantError::NotADirectory);
  struct stat st {};
  if (::stat(real.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse(FolderGrantError::NotADirectory);
  auto canonical = normalize_path(real.get());
  if (!canonical) return refuse(FolderGrantError::NotADirectory);
  // The root and protected checks run again because the name proves nothing about the destination:
  // /home/u/x looks harmless as written, yet as a link it may lead to / or into a protected
  // location.
  if (last_name(*canonical).empty()) return refuse(FolderGrantError::FilesystemRoot);
  if (path_is_under_any(*canonical, protected_list)) return refuse(FolderGrantError::ProtectedLocation);
  // The error here is only a filler, since callers test `grant` first.
  return {FolderGrant{*normalized, *canonical}, FolderGrantError::InvalidPath};
}

std::vector<fs::path> FileAccess::roots() const {
  std::vector<fs::path> out;
  out.reserve(granted.size() + 1);
  out.push_back(app_data_real.empty() ? app_data_dir : app_data_real);
  out.insert(out.end(), granted.begin(), granted.end());
  return out;
}

std::optional<fs::path> FileAccess::resolve(std::string_view text, bool keep_last_name) const {
  return resolve_allowed_path(text, app_data_real.empty() ? app_data_dir : app_data_real, granted, protected_,
                              keep_last_name);
}

bool FileAccess::is_app_managed(const fs::path& resolved) const { return is_app_managed_file(app_data_dir, resolved); }

bool FileAccess::is_app_data_dir(const fs::path& resolved) const { return same_folder(app_data_dir, resolved); }

bool FileAccess::contains_app_data_dir(const fs::path& resolved) const {
  return path_contains_folder(resolved, app_data_dir);
}

AllowedDirs::AllowedDirs(std::vector<fs::path> protected_locations) : protected_(std::move(protected_locations)) {}

void AllowedDirs::load(const fs::path& app_data_dir) {
  // If the body throws, call_once leaves the flag unset and the next call tries again. The file is
  // read and validated before either mutex is taken, so readers of the grants don't wait for the
  // disk.
  std::call_once(load_once_, [&] {
    const fs::path file = app_data_dir / std::string(kGrantsFileName);
    std::vector<FolderGrant> valid;
    // A missing, unreadable or non-UTF-8 file means no remembered grants, silently.
    auto text = read_whole(file);
    if (text && lib::is_valid_utf8(*text)) {
      bool ok = false;
      auto value = lib::parse_json(*text, ok);
      if (!ok || !value.is_array()) {
        lib::log::warn(kTarget, "ignoring malformed {}", file.string());
      } else {
        for (const auto& element : value.as_array()) {
          if (!element.is_string()) continue;
          std::string_view path(element.as_string());
          // Text that has no normal form is skipped without a log line; the refusals below are
          // logged.
          if (!normalize_path(path)) continue;
          auto v = validate_folder_grant(path, protected_);
          if (!v) {
            lib::log::warn(kTarget, "dropping persisted grant {}: {}", path, grant_error_text(v.error));
            continue;
          }
          valid.push_back(std::move(*v.grant));
        }
      }
    }
    // The data folder is an extra root of every check: like a grant, it is
    // compared as it was now, not as a link put in its place later leads.
    std::optional<fs::path> data_real;
    if (auto n = normalize_path(app_data_dir.native())) data_real = canonical_path(*n);
    // The file becomes the save target only together with the grants read
    // from it, so a grant racing this load can never save a list that lacks
    // the remembered folders.
    std::lock_guard persisted_lock(persisted_mutex_);
    data_dir_real_ = std::move(data_real);
    std::unique_lock grants_lock(grants_mutex_);
    // Entries with the same normal form merge into one. A dropped entry never reaches persisted_,
    // so it stays in the file only until the next save rewrites the list.
    for (auto& g : valid) {
      persisted_.insert(g.normalized);
      grants_[g.normalized] = g.canonical;
    }
    grants_file_ = file;
  });
}

void AllowedDirs::insert(const FolderGrant& grant) {
  std::unique_lock lock(grants_mutex_);
  grants_[grant.normalized] = grant.canonical;
}

std::error_code AllowedDirs::grant(const FolderGrant& grant) {
  // insert releases grants_mutex_ before persisted_mutex_ is taken, so the two are never nested in
  // the reverse of load's order, which could deadlock.
  insert(grant);
  std::lock_guard lock(persisted_mutex_);
  persisted_.insert(grant.normalized);
  // Before the load there is no file to write, and this counts as success. The path stays in
  // persisted_ and goes out with the first save after the load.
  if (!grants_file_) return {};
  lib::json::array list;
  for (const auto& p : persisted_) list.emplace_back(p.native());
  std::string bytes = lib::write_json(list, lib::JsonStyle::Compact);
  std::error_code ec;
  // create_directories returns false for a folder that already exists, so only `ec` tells a
  // failure.
  fs::create_directories(grants_file_->parent_path(), ec);
  if (ec) return ec;
  return atomic_write_own_file(*grants_file_, bytes);
}

std::vector<fs::path> AllowedDirs::granted_canonical() const {
  std::vector<fs::path> out;
  {
    std::shared_lock lock(grants_mutex_);
    out.reserve(grants_.size());
    for (const auto& [normalized, canonical] : grants_) out.push_back(canonical);
  }
  // Two normalised paths can lead to one folder: /home/u/a and a link /home/u/b to it both give
  // /home/u/a. The map is ordered by the normalised path, and unique drops only neighbours, so the
  // sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<fs::path> AllowedDirs::persisted() const {
  std::lock_guard lock(persisted_mutex_);
  return {persisted_.begin(), persisted_.end()};
}

std::vector<fs::path> AllowedDirs::granted_normalized() const {
  std::shared_lock lock(grants_mutex_);
  std::vector<fs::path> out;
  for (const auto& [normalized, canonical] : grants_) out.push_back(normalized);
  return out;
}

std::optional<fs::path> AllowedDirs::grants_file() const {
  std::lock_guard lock(persisted_mutex_);
  return grants_file_;
}

std::optional<fs::path> AllowedDirs::data_dir_real() const {
  std::lock_guard lock(persisted_mutex_);
  return data_dir_real_;
}

void allowed_dirs_load(AllowedDirs& dirs, const fs::path& app_data_dir) { dirs.load(app_data_dir); }
void allowed_dirs_insert(AllowedDirs& dirs, const FolderGrant& grant) { dirs.insert(grant); }
std::error_code grant_allowed_dir(AllowedDirs& dirs, const FolderGrant& grant) { return dirs.grant(grant); }

void ensure_allowed_dirs_loaded(lib::AppContext& app) {
  auto* dirs = app.state().try_get<AllowedDirs>();
  const auto& data = app.app_data_dir();
  // Returning before load leaves the once flag unspent, so a later call can still read the file
  // when the data folder is known.
  if (dirs == nullptr || !data) return;
  dirs->load(*data);
}

std::optional<FileAccess> file_access_context(lib::AppContext& app) {
  const auto& data = app.app_data_dir();
  if (!data) return std::nullopt;
  auto* dirs = app.state().try_get<AllowedDirs>();
  if (dirs == nullptr) return std::nullopt;
  dirs->load(*data);
  // An empty real path makes FileAccess fall back to app_data_dir as its extra root.
  return FileAccess{*data, dirs->granted_canonical(), protected_locations(),
                    dirs->data_dir_real().value_or(fs::path())};
}

bool folder_grant_would_pass(lib::AppContext& app, std::string_view text) {
  auto* dirs = app.state().try_get<AllowedDirs>();
  // No load is needed, as validation doesn't consult existing grants.
  return dirs != nullptr && validate_folder_grant(text, dirs->protected_locations());
}

std::string_view app_data_dir_error() { return "App data directory unavailable"; }

std::optional<fs::path> resolve_allowed_folder(lib::AppContext& app, std::string_view text) {
  auto access = file_access_context(app);
  if (!access) return std::nullopt;
  return access->resolve(text, false);
}

std::optional<fs::path> existing_dir_or_none(const fs::path& path) {
  std::error_code ec;
  // The error_code overload turns a failed lookup into "no folder" instead of an exception. Links
  // are followed, but the path comes back as given.
  if (fs::is_directory(path, ec)) return path;
  return std::nullopt;
}

}  // namespace quorvelle::security
