#include "security/beneath.hpp"

#include "security/path_rules.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <vector>

namespace quorvelle::security {
namespace {

std::error_code os_error(int e) { return {e, std::generic_category()}; }
std::error_code errno_error() { return os_error(errno); }

std::atomic<BeneathMethod> g_method{BeneathMethod::Automatic};
std::atomic<bool> g_no_openat2{false};  // the kernel (or a sandbox) answered ENOSYS once

// Where a resolved path lies: the folder above its root, and the names from
// there down (the root's own name first).
struct Anchor {
  fs::path base;
  std::vector<std::string> names;
};

// The deepest root of the snapshot that holds `resolved`. Only plain names
// remain below it: the gate's result is normalised, with no "." or "..".
std::optional<Anchor> anchor(const FileAccess& access, const fs::path& resolved) {
  auto key = path_components(resolved);
  if (!key) return std::nullopt;
  std::optional<ComponentKey> best;
  for (const auto& root : access.roots()) {
    auto rk = path_components(root);
    // A root needs a name of its own: "/" is never a root.
    if (!rk || rk->size() < 2 || !key_has_prefix(*key, *rk)) continue;
    if (!best || rk->size() > best->size()) best = std::move(rk);
  }
  if (!best) return std::nullopt;
  Anchor a;
  std::string base;
  for (std::size_t i = 1; i + 1 < best->size(); ++i) base += "/" + (*best)[i];
  a.base = base.empty() ? fs::path("/") : fs::path(base);
  a.names.assign(key->begin() + static_cast<std::ptrdiff_t>(best->size() - 1), key->end());
  return a;
}

bool use_openat2() { return g_method.load() == BeneathMethod::Automatic && !g_no_openat2.load(); }

// openat2 with `resolve`; -1 with errno set. ENOSYS (an old kernel, or a
// sandbox that filters the call) switches every later call to the walk.
int openat2_call(int dir_fd, const std::string& path, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a concurrent rename elsewhere; the kernel asks for a retry.
    if (errno == EAGAIN && attempt < 8) continue;
    if (errno == ENOSYS || errno == EPERM) {
      // EPERM: some seccomp filters refuse instead of answering ENOSYS. A
      // real permission problem gives EACCES, never EPERM, for an open.
      g_no_openat2.store(true);
      errno = ENOSYS;
    }
    return -1;
  }
}

// Opens the folder `name` in `dir_fd` without following a link: ELOOP for a
// link, ENOTDIR for anything else that is not a folder.
int open_folder_step(int dir_fd, const std::string& name) {
  int fd = ::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    struct stat st {};
    if (e == ENOTDIR && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      e = ELOOP;
    errno = e;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    int e = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The folder above a root, opened by its recorded path with no link on the
// way: when a name of it has become a link, the root grants nothing (ELOOP).
std::error_code open_base(const fs::path& base, UniqueFd& out) {
  if (use_openat2()) {
    int fd = openat2_call(AT_FDCWD, base.native(), O_PATH | O_DIRECTORY, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) {
      out.reset(fd);
      return {};
    }
    if (errno != ENOSYS) return errno_error();
  }
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno_error();
  auto key = path_components(base);
  if (!key) return os_error(EXDEV);
  for (std::size_t i = 1; i < key->size(); ++i) {
    int next = open_folder_step(dir.get(), (*key)[i]);
    if (next < 0) return errno_error();
    dir.reset(next);
  }
  out = std::move(dir);
  return {};
}

// Opens names[0 .. count) below `base_fd` with `flags`, no link followed.
std::error_code open_names(int base_fd, const std::vector<std::string>& names, std::size_t count, int flags,
                           UniqueFd& out) {
  if (count == 0) {
    int fd = ::openat(base_fd, ".", flags | O_CLOEXEC);
    if (fd < 0) return errno_error();
    out.reset(fd);
    return {};
  }
  if (use_openat2()) {
    std::string rel;
    for (std::size_t i = 0; i < count; ++i) rel += (i ? "/" : "") + names[i];
    int fd = openat2_call(base_fd, rel, flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) {
      out.reset(fd);
      return {};
    }
    if (errno != ENOSYS) return errno_error();
  }
  UniqueFd dir;
  int at = base_fd;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    int next = open_folder_step(at, names[i]);
    if (next < 0) return errno_error();
    dir.reset(next);
    at = dir.get();
  }
  int fd = ::openat(at, names[count - 1].c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_error();
  UniqueFd opened(fd);
  // O_PATH with O_NOFOLLOW opens a link itself instead of refusing it.
  if ((flags & O_PATH) != 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_error();
    if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
  }
  out = std::move(opened);
  return {};
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool is_link_refusal(std::error_code ec) {
  return ec.category() == std::generic_category() && (ec.value() == ELOOP || ec.value() == EXDEV);
}

void set_beneath_method(BeneathMethod method) { g_method.store(method); }

std::error_code open_beneath(const FileAccess& access, const fs::path& resolved, int flags, UniqueFd& out) {
  if ((flags & O_CREAT) != 0) return os_error(EINVAL);
  auto a = anchor(access, resolved);
  if (!a) return os_error(EXDEV);
  UniqueFd base;
  if (auto ec = open_base(a->base, base)) return ec;
  return open_names(base.get(), a->names, a->names.size(), flags, out);
}

std::error_code open_folder_of(const FileAccess& access, const fs::path& resolved, UniqueFd& folder,
                               std::string& name) {
  auto a = anchor(access, resolved);
  if (!a || a->names.empty()) return os_error(EXDEV);
  UniqueFd base;
  if (auto ec = open_base(a->base, base)) return ec;
  name = a->names.back();
  if (a->names.size() == 1) {
    folder = std::move(base);
    return {};
  }
  return open_names(base.get(), a->names, a->names.size() - 1, O_PATH | O_DIRECTORY, folder);
}

std::error_code make_dirs_beneath(const FileAccess& access, const fs::path& resolved) {
  auto a = anchor(access, resolved);
  if (!a) return os_error(EXDEV);
  UniqueFd dir;
  if (auto ec = open_base(a->base, dir)) return ec;
  for (const auto& name : a->names) {
    int next = open_folder_step(dir.get(), name);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return errno_error();
      next = open_folder_step(dir.get(), name);
    }
    if (next < 0) return errno == ENOTDIR ? os_error(EEXIST) : errno_error();
    dir.reset(next);
  }
  return {};
}

std::error_code remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_error();
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return errno_error();
    return {};
  }
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_error();
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    auto ec = errno_error();
    ::close(fd);
    return ec;
  }
  std::vector<std::string> entries;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string entry(e->d_name);
    if (entry != "." && entry != "..") entries.push_back(std::move(entry));
  }
  std::error_code ec = errno != 0 ? errno_error() : std::error_code();
  for (const auto& entry : entries) {
    if (ec) break;
    ec = remove_tree_at(::dirfd(d), entry);
  }
  ::closedir(d);
  if (ec) return ec;
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return errno_error();
  return {};
}

}  // namespace quorvelle::security
