#include "bridge/file.hpp"

#include "lib/app.hpp"
#include "localdata/files.hpp"
#include "security/allowed_dirs.hpp"
#include "security/atomic_write.hpp"
#include "security/path_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quorvelle::bridge {
namespace {

namespace fs = std::filesystem;
using lib::asio::awaitable;
using lib::json::object;
using lib::json::value;
using localdata::kAttachmentLimit;
using localdata::kAttachmentTextLimit;

constexpr std::string_view kUnsupportedEncoding = "Unsupported file encoding";
constexpr std::string_view kAttachmentTooLarge = "Attachment exceeds 8 MB";
constexpr std::string_view kAttachmentUnreadable = "Could not read attachment";
constexpr std::string_view kAttachmentInvalid = "Invalid attachment encoding or size";

std::error_code last_error() { return {errno, std::generic_category()}; }

value outside() { return lib::error_reply(security::kOutsideAllowedText); }
value managed() { return lib::error_reply(security::kAppManagedText); }
value no_app_data() { return lib::error_reply(security::app_data_dir_error()); }

value with_content(std::string content) {
  object o;
  o["success"] = true;
  o["content"] = std::move(content);
  return o;
}

// Runs `body(access)` as one blocking job; a job that fails to complete
// answers "Error: ..." as an OpResult.
template <typename Body>
awaitable<value> run_with_access(lib::Invocation& inv, Body body) {
  auto work = [&app = inv.app(), body = std::move(body)]() -> value {
    auto access = security::file_access_context(app);
    if (!access) return no_app_data();
    return body(*access);
  };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  co_return r.ok() ? std::move(*r.value) : lib::error_reply(r.error);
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

value file_read_body(const security::FileAccess& access, const std::string& path,
                     const std::optional<std::string>& encoding, const std::optional<std::string>& scope) {
  if (scope && !inside_scope(access, path, *scope)) return outside();
  if (!encoding || *encoding == "utf8") return localdata::read_text_file(access, path).to_json();
  if (*encoding != "base64") return lib::error_reply(kUnsupportedEncoding);
  auto resolved = access.resolve(path, false);
  if (!resolved) return outside();
  auto r = localdata::read_file_limited(*resolved, kAttachmentLimit);
  if (std::holds_alternative<localdata::TooLarge>(r)) return lib::error_reply(kAttachmentTooLarge);
  if (std::holds_alternative<std::error_code>(r)) return lib::error_reply(kAttachmentUnreadable);
  // A folder opens for reading on Linux but cannot be read: also caught above (EISDIR).
  return with_content(localdata::base64_encode(std::get<std::string>(r)));
}

value file_write_body(const security::FileAccess& access, const std::string& path, const std::string& bytes) {
  auto resolved = access.resolve(path, false);
  if (!resolved) return outside();
  if (access.is_app_managed(*resolved)) return managed();
  // Parent folders are not created: a missing one fails the write.
  if (auto ec = security::atomic_write(*resolved, bytes)) {
    return lib::error_reply(security::access_error(ec, "open", *resolved));
  }
  return lib::ok_reply();
}

// The bytes file_write is to write, or the refusal; checked before any path.
std::variant<std::string, value> write_bytes(const std::string& content, const std::optional<std::string>& encoding) {
  if (!encoding || *encoding == "utf8") return content;
  if (*encoding != "base64") return lib::error_reply(kUnsupportedEncoding);
  if (content.size() > kAttachmentTextLimit) return lib::error_reply(kAttachmentTooLarge);
  auto decoded = localdata::base64_decode(content);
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

value file_stat_body(const security::FileAccess& access, const std::string& path) {
  auto resolved = access.resolve(path, false);
  if (!resolved) return outside();
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) {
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

bool exists_body(lib::AppContext& app, const std::string& path) {
  auto access = security::file_access_context(app);
  if (!access) return false;
  auto resolved = access->resolve(path, false);
  if (!resolved) return false;
  // No access rights asked; folders open too; links followed.
  int fd = ::open(resolved->c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Creates `path` and its missing parents; an existing folder is success, an
// existing non-folder is EEXIST.
std::error_code make_dirs(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code() : std::error_code(EEXIST, std::generic_category());
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto ec = make_dirs(parent)) return ec;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    auto ec = last_error();
    if (ec.value() == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return ec;
  }
  return {};
}

value file_mkdir_body(const security::FileAccess& access, const std::string& path) {
  auto resolved = access.resolve(path, false);
  if (!resolved) return outside();
  if (access.is_app_managed(*resolved)) return managed();
  if (auto ec = make_dirs(*resolved)) return lib::error_reply(security::access_error(ec, "mkdir", *resolved));
  return lib::ok_reply();
}

value file_delete_body(const security::FileAccess& access, const std::string& path) {
  auto resolved = access.resolve(path, true);
  if (!resolved) return outside();
  if (access.is_app_data_dir(*resolved)) return outside();
  if (access.is_app_managed(*resolved)) return managed();
  struct stat st {};
  if (::lstat(resolved->c_str(), &st) != 0) {
    return lib::error_reply(security::access_error(last_error(), "stat", *resolved));
  }
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    // Links inside are removed as links; their targets are not entered.
    fs::remove_all(*resolved, ec);
  } else if (::unlink(resolved->c_str()) != 0) {
    ec = last_error();  // a link (to a file or a folder) or any other non-folder
  }
  if (ec) return lib::error_reply(security::access_error(ec, "rm", *resolved));
  return lib::ok_reply();
}

value file_rename_body(const security::FileAccess& access, const std::string& from, const std::string& to) {
  auto old_path = access.resolve(from, true);
  auto new_path = access.resolve(to, true);
  if (!old_path || !new_path) return outside();
  if (access.is_app_data_dir(*old_path) || access.is_app_data_dir(*new_path)) return outside();
  if (access.is_app_managed(*old_path) || access.is_app_managed(*new_path)) return managed();
  if (::rename(old_path->c_str(), new_path->c_str()) != 0) {
    return lib::error_reply(security::access_error(last_error(), "rename", *old_path));
  }
  return lib::ok_reply();
}

value file_list_body(const security::FileAccess& access, const std::string& path) {
  return localdata::list_directory(access, path).to_json();
}

using PathBody = value (*)(const security::FileAccess&, const std::string&);

// A command of one path argument whose whole work is `fn`.
awaitable<value> single_path(lib::Invocation& inv, std::string_view key, PathBody fn) {
  auto path = inv.required<std::string>(key);
  auto body = [path = std::move(path), fn](const security::FileAccess& a) { return fn(a, path); };
  co_return co_await run_with_access(inv, std::move(body));
}

awaitable<value> file_read(lib::Invocation inv) {
  auto path = inv.required<std::string>("filePath");
  auto encoding = inv.optional<std::string>("encoding");
  auto scope = inv.optional<std::string>("scopeRoot");
  auto body = [path, encoding, scope](const security::FileAccess& a) {
    return file_read_body(a, path, encoding, scope);
  };
  co_return co_await run_with_access(inv, std::move(body));
}

awaitable<value> file_write(lib::Invocation inv) {
  auto path = inv.required<std::string>("filePath");
  auto content = inv.required<std::string>("content");
  auto encoding = inv.optional<std::string>("encoding");
  auto work = [&app = inv.app(), path = std::move(path), content = std::move(content), encoding]() -> value {
    auto bytes = write_bytes(content, encoding);
    if (auto* refusal = std::get_if<value>(&bytes)) return std::move(*refusal);
    auto access = security::file_access_context(app);
    if (!access) return no_app_data();
    return file_write_body(*access, path, std::get<std::string>(bytes));
  };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  co_return r.ok() ? std::move(*r.value) : lib::error_reply(r.error);
}

awaitable<value> file_list(lib::Invocation inv) { co_return co_await single_path(inv, "dirPath", file_list_body); }

awaitable<value> file_stat(lib::Invocation inv) { co_return co_await single_path(inv, "filePath", file_stat_body); }

awaitable<value> file_exists(lib::Invocation inv) {
  auto path = inv.required<std::string>("filePath");
  auto work = [&app = inv.app(), path] { return exists_body(app, path); };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  object o;
  o["success"] = true;
  o["exists"] = r.ok() && *r.value;
  co_return o;
}

awaitable<value> file_mkdir(lib::Invocation inv) { co_return co_await single_path(inv, "dirPath", file_mkdir_body); }

awaitable<value> file_delete(lib::Invocation inv) { co_return co_await single_path(inv, "filePath", file_delete_body); }

awaitable<value> file_rename(lib::Invocation inv) {
  auto from = inv.required<std::string>("oldPath");
  auto to = inv.required<std::string>("newPath");
  auto body = [from, to](const security::FileAccess& a) { return file_rename_body(a, from, to); };
  co_return co_await run_with_access(inv, std::move(body));
}

}  // namespace

lib::CommandList file_commands() {
  return {
      lib::async_command("file_read", file_read),
      lib::async_command("file_write", file_write),
      lib::async_command("file_list", file_list),
      lib::async_command("file_stat", file_stat),
      lib::async_command("file_exists", file_exists),
      lib::async_command("file_mkdir", file_mkdir),
      lib::async_command("file_delete", file_delete),
      lib::async_command("file_rename", file_rename),
  };
}

}  // namespace quorvelle::bridge
