#include "localdata/file_ops.hpp"

#include "security/atomic_write.hpp"
#include "security/beneath.hpp"
#include "security/path_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quorvelle::localdata {
namespace {

namespace fs = std::filesystem;
using lib::json::object;
using lib::json::value;

constexpr std::string_view kUnsupportedEncoding = "Unsupported file encoding";
constexpr std::string_view kAttachmentTooLarge = "Attachment exceeds 8 MB";
constexpr std::string_view kAttachmentUnreadable = "Could not read attachment";
constexpr std::string_view kAttachmentInvalid = "Invalid attachment encoding or size";

std::error_code last_error() { return {errno, std::generic_category()}; }

value outside() { return lib::error_reply(security::kOutsideAllowedText); }
value managed() { return lib::error_reply(security::kAppManagedText); }
value no_app_data() { return lib::error_reply(security::app_data_dir_error()); }

// A failed open or walk: a link met on the way (the folder changed since the
// check) is refused like a path outside the permitted folders.
value walk_failure(std::error_code ec, std::string_view op, const fs::path& resolved) {
  if (security::is_link_refusal(ec)) return outside();
  return lib::error_reply(security::access_error(ec, op, resolved));
}

value with_content(std::string content) {
  object o;
  o["success"] = true;
  o["content"] = std::move(content);
  return o;
}

// The canonical form of an existing path, or nothing.
std::optional<fs::path> real_path(const fs::path& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  fs::path out(r);
  std::free(r);
  return out;
}

// file_read's scope test: both exist, the scope is a folder, and the file's
// final path lies inside the scope's final path (the folder itself counts).
bool inside_scope(const security::FileAccess& access, const std::string& file, const std::string& scope) {
  auto f = access.resolve(file, false);
  auto s = access.resolve(scope, false);
  if (!f || !s) return false;
  auto rf = real_path(*f);
  auto rs = real_path(*s);
  if (!rf || !rs) return false;
  struct stat st {};
  if (::stat(rs->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto kf = security::component_list(*rf);
  auto ks = security::component_list(*rs);
  if (!kf || !ks || ks->size() > kf->size()) return false;
  return std::equal(ks->begin(), ks->end(), kf->begin());
}

// The bytes file_write is to write, or the refusal; checked before any path.
std::variant<std::string, value> write_bytes(const std::string& content, const std::optional<std::string>& encoding) {
  if (!encoding || *encoding == "utf8") return content;
  if (*encoding != "base64") return lib::error_reply(kUnsupportedEncoding);
  if (content.size() > kAttachmentTextLimit) return lib::error_reply(kAttachmentTooLarge);
  auto decoded = base64_decode(content);
  if (!decoded || decoded->size() > kAttachmentLimit) return lib::error_reply(kAttachmentInvalid);
  return std::move(*decoded);
}

// Milliseconds from 1970-01-01T00:00:00Z, truncated toward that instant.
std::int64_t epoch_millis(const timespec& t) {
  if (t.tv_sec >= 0 || t.tv_nsec == 0) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + (t.tv_sec >= 0 ? t.tv_nsec / 1000000 : 0);
  }
  // Earlier than the epoch with a fraction: the distance is (-sec - 1) s + (1e9 - nsec) ns.
  std::int64_t distance = (-static_cast<std::int64_t>(t.tv_sec) - 1) * 1000 + (1000000000 - t.tv_nsec) / 1000000;
  return -distance;
}

value file_write_resolved(const security::FileAccess& access, const std::string& path, const std::string& bytes) {
  auto resolved = access.resolve(path, false);
  if (!resolved) return outside();
  if (access.is_app_managed(*resolved)) return managed();
  // Parent folders are not created: a missing one fails the write.
  security::UniqueFd folder;
  std::string name;
  if (auto ec = security::open_folder_of(access, *resolved, folder, name)) return walk_failure(ec, "open", *resolved);
  if (auto ec = security::atomic_write_user_file_at(folder.get(), name, bytes)) {
    return lib::error_reply(security::access_error(ec, "open", *resolved));
  }
  return lib::ok_reply();
}

}  // namespace

value file_read(const security::FileAccess& access, const std::string& path, const std::optional<std::string>& encoding,
                const std::optional<std::string>& scope) {
  if (scope && !inside_scope(access, path, *scope)) return outside();
  const bool text = !encoding || *encoding == "utf8";
  if (!text && *encoding != "base64") return lib::error_reply(kUnsupportedEncoding);
  auto resolved = access.resolve(path, false);
  if (!resolved) return outside();
  // The application's own files are refused to every file command, reads
  // included; a link to one resolves to it and is refused too.
  if (access.is_app_managed(*resolved)) return managed();
  if (text) return read_text_file(access, path).to_json();
  auto r = read_file_limited(access, *resolved, kAttachmentLimit);
  if (auto* ec = std::get_if<std::error_code>(&r); ec && security::is_link_refusal(*ec)) return outside();
  if (std::holds_alternative<TooLarge>(r)) return lib::error_reply(kAttachmentTooLarge);
  if (std::holds_alternative<std::error_code>(r)) return lib::error_reply(kAttachmentUnreadable);
  // A folder opens for reading on Linux but cannot be read: also caught above (EISDIR).
  return with_content(base64_encode(std::get<std::string>(r)));
}

value file_stat(const security::FileAccess& access, const std::string& path) {
  auto resolved = access.resolve(path, false);
  if (!resolved) return outside();
  security::UniqueFd opened;
  if (auto ec = security::open_beneath(access, *resolved, O_PATH, opened)) return walk_failure(ec, "stat", *resolved);
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) {
    return lib::error_reply(security::access_error(last_error(), "stat", *resolved));
  }
  object stat;
  const bool dir = S_ISDIR(st.st_mode);
  stat["isFile"] = !dir;
  stat["isDirectory"] = dir;
  stat["size"] = static_cast<std::uint64_t>(st.st_size);
  stat["mtime"] = epoch_millis(st.st_mtim);
  object o;
  o["success"] = true;
  o["stat"] = std::move(stat);
  return o;
}

value file_exists(lib::AppContext& app, const std::string& path) {
  auto answer = [](bool exists) { return object{{"success", true}, {"exists", exists}}; };
  auto access = security::file_access_context(app);
  if (!access) return answer(false);
  auto resolved = access->resolve(path, false);
  if (!resolved) {
    // Only what granting it would find out: the folder picker and the swarm
    // launch admit such a folder (dialog_register_directory says as much).
    auto outside = answer(false);
    if (security::folder_grant_would_pass(app, path)) outside["grantable"] = true;
    return outside;
  }
  // No access rights asked; folders open too. The gate resolved every link
  // it allows; one met now appeared after the check and counts as absent.
  security::UniqueFd opened;
  return answer(!security::open_beneath(*access, *resolved, O_PATH, opened));
}

value file_mkdir(const security::FileAccess& access, const std::string& path) {
  auto resolved = access.resolve(path, false);
  if (!resolved) return outside();
  if (access.is_app_managed(*resolved)) return managed();
  if (auto ec = security::make_dirs_beneath(access, *resolved)) return walk_failure(ec, "mkdir", *resolved);
  return lib::ok_reply();
}

value file_delete(const security::FileAccess& access, const std::string& path) {
  auto resolved = access.resolve(path, true);
  if (!resolved) return outside();
  if (access.is_app_data_dir(*resolved)) return outside();
  if (access.is_app_managed(*resolved) || access.contains_app_data_dir(*resolved)) return managed();
  security::UniqueFd folder;
  std::string name;
  if (auto ec = security::open_folder_of(access, *resolved, folder, name)) return walk_failure(ec, "stat", *resolved);
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return lib::error_reply(security::access_error(last_error(), "stat", *resolved));
  }
  // A link (to a file or a folder) goes as a link; in a folder tree, links
  // are removed as links and their targets are not entered.
  if (auto ec = security::remove_tree_at(folder.get(), name)) {
    return walk_failure(ec, "rm", *resolved);
  }
  return lib::ok_reply();
}

value file_rename(const security::FileAccess& access, const std::string& from, const std::string& to) {
  auto old_path = access.resolve(from, true);
  auto new_path = access.resolve(to, true);
  if (!old_path || !new_path) return outside();
  if (access.is_app_data_dir(*old_path) || access.is_app_data_dir(*new_path)) return outside();
  if (access.is_app_managed(*old_path) || access.is_app_managed(*new_path)) return managed();
  if (access.contains_app_data_dir(*old_path) || access.contains_app_data_dir(*new_path)) return managed();
  security::UniqueFd old_folder, new_folder;
  std::string old_name, new_name;
  if (auto ec = security::open_folder_of(access, *old_path, old_folder, old_name))
    return walk_failure(ec, "rename", *old_path);
  if (auto ec = security::open_folder_of(access, *new_path, new_folder, new_name))
    return walk_failure(ec, "rename", *old_path);
  if (::renameat(old_folder.get(), old_name.c_str(), new_folder.get(), new_name.c_str()) != 0) {
    return lib::error_reply(security::access_error(last_error(), "rename", *old_path));
  }
  return lib::ok_reply();
}

value file_list(const security::FileAccess& access, const std::string& path) {
  return list_directory(access, path).to_json();
}

value file_write(lib::AppContext& app, const std::string& path, const std::string& content,
                 const std::optional<std::string>& encoding) {
  auto bytes = write_bytes(content, encoding);
  if (auto* refusal = std::get_if<value>(&bytes)) return std::move(*refusal);
  auto access = security::file_access_context(app);
  if (!access) return no_app_data();
  return file_write_resolved(*access, path, std::get<std::string>(bytes));
}

}  // namespace quorvelle::localdata
