// Opening and acting on a path the gate (resolve_allowed_path) gave, without
// trusting that the file system still looks as it did when it was checked.
//
// An agent may run any command in its own terminal while a file command is
// on its way: between the check and the open it can swap a checked folder
// for a link to anywhere. So a checked path is never opened by its text.
// Instead it is walked from the granted folder it lies in (or the data
// folder), opened by the real path recorded when it was granted, one name at
// a time, and no link is followed anywhere on the way, the last name
// included. The gate already resolved every link it allows, so a link met
// here is one that appeared after the check: the operation is refused with
// ELOOP (is_link_refusal) and nothing outside is touched.
//
// The kernel's openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS does the
// walk where the kernel has it; elsewhere each name is opened with
// O_NOFOLLOW from the folder opened before it.
//
//   auto resolved = access.resolve(text, false);
//   if (!resolved) return refuse();
//   security::UniqueFd fd;
//   if (auto ec = security::open_beneath(access, *resolved, O_RDONLY, fd)) ...
//
// Blocking: run on the blocking pool.
#pragma once

#include "security/allowed_dirs.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace quorvelle::security {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept;
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// True for the errors a confined operation gives when the path no longer
// lies where it was checked: a link on the way (ELOOP) or a path that lies
// in no root of the snapshot (EXDEV). Callers answer these with their
// access-denied text rather than a file error.
bool is_link_refusal(std::error_code ec);

// Opens `resolved` (a path `access` resolved) like open(2) with `flags`
// (O_CLOEXEC is added; O_CREAT is not supported), through the deepest root of
// `access` that holds it.
std::error_code open_beneath(const FileAccess& access, const fs::path& resolved, int flags, UniqueFd& out);

// Opens the folder that holds the last name of `resolved` the same way, and
// gives that name: the operations that act on a name (write, delete, rename)
// act relative to `folder`. A root's own name is held by the folder above
// it, so a granted folder itself may be deleted or renamed.
std::error_code open_folder_of(const FileAccess& access, const fs::path& resolved, UniqueFd& folder, std::string& name);

// Creates `resolved` and its missing parents below its root; an existing
// folder is success, an existing non-folder gives EEXIST.
std::error_code make_dirs_beneath(const FileAccess& access, const fs::path& resolved);

// Removes `name` in the folder `dir_fd`: a file or a link with unlinkat, a
// folder with everything inside. Links inside are removed as links; no link
// is ever entered, so a folder swapped for a link while the tree is removed
// stops the removal instead of leading it elsewhere.
std::error_code remove_tree_at(int dir_fd, const std::string& name);

// How the walk is made. Automatic uses openat2 when the kernel has it; Walk
// always uses the O_NOFOLLOW walk (for tests of that path).
enum class BeneathMethod { Automatic, Walk };
void set_beneath_method(BeneathMethod method);

}  // namespace quorvelle::security
