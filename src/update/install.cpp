/*
 * Swaps the program on disk for a new one and runs it in the same process. The target from
 * running_program and the path from stage_release go into replace_and_restart, which renames, then
 * calls execv. Staging in the program's own folder keeps the rename within one directory, so the
 * path holds either the old or the new file, not a partial one. If execv fails, the old bytes go
 * back by the same staging and rename.
 */
#include "update/install.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace quorvelle::update {
namespace {

namespace fs = std::filesystem;

std::string system_text(int err) { return std::strerror(err); }

// Closes `fd` on scope exit.
struct Fd {
  // Negative means nothing to close, so the result of a failed open can be stored directly.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take fewer bytes than given, so the loop drops what was taken and goes on; a call
// interrupted by a signal is repeated.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Flushes the directory entry, since fsync on a file does not cover the rename that names it. This
// is best effort: a failure is not reported.
void sync_folder(const fs::path& folder) {
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
}

// Every descriptor above stderr closes when the new program starts, so it
// inherits no socket or file of this one (a listening port above all).
void close_on_exec_above_stderr() {
  // Marks the descriptors instead of closing them, so they remain usable if execv fails; the old
  // program's descriptor is needed then. The loop over /proc below serves kernels that refuse this
  // call or its flag.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    try {
      int fd = std::stoi(entry.path().filename().string());
      if (fd > 2) fds.push_back(fd);
    } catch (...) {
    }
  }
  // Runs after the listing has ended, because the iterator held a descriptor of its own. That one
  // is closed by now, so F_GETFD fails for it and it is passed over.
  for (int fd : fds) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Reads from offset 0 with its own counter, so the descriptor's current position neither matters
// nor moves.
lib::Result<std::string> read_all(int fd) {
  std::string out;
  char buf[1 << 16];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lib::Error{system_text(errno)};
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

}  // namespace

lib::Result<InstallTarget> running_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return lib::Error{"The running program cannot be found: " + ec.message()};
  // A program replaced while it runs reads "<path> (deleted)": its place is <path>.
  constexpr std::string_view deleted = " (deleted)";
  if (std::string text = exe.string(); text.ends_with(deleted)) exe = text.substr(0, text.size() - deleted.size());
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  InstallTarget t{exe, {}};
  // Arguments are separated by NUL bytes. "a\0\0b\0" gives "a", "" and "b": empty arguments are
  // kept, and the closing NUL adds none.
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    t.arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (t.arguments.empty()) t.arguments.push_back(exe.string());
  return t;
}

lib::Result<fs::path> stage_release(std::string_view bytes, const fs::path& executable) {
  fs::path folder = executable.parent_path();
  std::string name = (folder / ("." + executable.filename().string() + ".update-XXXXXX")).string();
  auto fail = [&](int err) {
    return lib::Error{"Could not write the update into " + folder.string() + ": " + system_text(err)};
  };
  // mkstemp replaces the XXXXXX inside `name`, so from here on `name` is the real path.
  Fd file{::mkstemp(name.data())};
  if (file.fd < 0) return fail(errno);
  int err = 0;
  // mkstemp creates the file for its owner alone; fchmod sets the final mode regardless of the
  // umask.
  if (::fchmod(file.fd, 0755) != 0 || !write_all(file.fd, bytes) || ::fsync(file.fd) != 0) err = errno;
  // Ownership leaves `file` so its destructor does not close the number again. Closing by hand
  // lets a late write error count as a failure, and Linux refuses to execute a file that is still
  // open for writing.
  int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(name.c_str());
    return fail(err);
  }
  return fs::path(name);
}

lib::Error replace_and_restart(const fs::path& staged, const InstallTarget& target) {
  const fs::path& exe = target.executable;
  // The old program stays readable through this descriptor after the rename,
  // so it can be put back if the new one does not start.
  Fd old{::open(exe.c_str(), O_RDONLY | O_CLOEXEC)};
  if (::rename(staged.c_str(), exe.c_str()) != 0) {
    int err = errno;
    ::unlink(staged.c_str());
    return lib::Error{"Could not replace " + exe.string() + ": " + system_text(err)};
  }
  sync_folder(exe.parent_path());

  std::vector<char*> argv;
  std::vector<std::string> args = target.arguments;
  if (args.empty()) args.push_back(exe.string());
  // The pointers lead into the strings of `args`, which must not change or go away before execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  close_on_exec_above_stderr();
  ::execv(exe.c_str(), argv.data());
  // execv returns only on failure; errno is saved before another call can overwrite it.
  int err = errno;

  std::string text = "Could not start the new version: " + system_text(err);
  // Without the old descriptor there is nothing to copy back, and the new release stays in place.
  if (old.fd < 0) return lib::Error{text};
  auto bytes = read_all(old.fd);
  // The old file has lost its name, so its bytes are copied to a new file that can be renamed over
  // the release. A read error is passed on as the failed result.
  auto restored = bytes ? stage_release(*bytes, exe) : lib::Result<fs::path>(bytes.error());
  if (restored && ::rename(restored->c_str(), exe.c_str()) == 0) {
    sync_folder(exe.parent_path());
    return lib::Error{text + "; the previous version was put back"};
  }
  if (restored) ::unlink(restored->c_str());
  return lib::Error{text + "; the previous version could not be put back"};
}

}  // namespace quorvelle::update
