#include "security/data_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace quorvelle::security {
namespace {

constexpr int kCarefulOpen = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

std::error_code data_file_errno() { return {errno, std::generic_category()}; }

// Looked at before it is opened: a device is never opened (opening some has
// effects of its own), whatever else is named without being touched.
// True when `name` is absent or a plain file.
bool absent_or_plain(int dir_fd, const std::string& name, std::string& kind) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) return true;
  kind = file_kind_text(st.st_mode);
  return false;
}

}  // namespace

std::string file_kind_text(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

DataFile read_data_file_at(int dir_fd, const std::string& name, std::size_t max_bytes) {
  DataFile out;
  if (!absent_or_plain(dir_fd, name, out.kind)) {
    out.state = DataFile::State::NotAFile;
    return out;
  }
  // Opened with care all the same, in case the name changed since the look:
  // O_NOFOLLOW refuses a link with ELOOP; O_NONBLOCK keeps a FIFO without a
  // writer from holding the open; the descriptor is checked before any read.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | kCarefulOpen);
  if (fd < 0) {
    if (errno == ENOENT) {
      out.state = DataFile::State::Absent;
    } else if (errno == ELOOP) {
      out.state = DataFile::State::NotAFile;
      out.kind = file_kind_text(S_IFLNK);
    } else {
      // A folder opens for reading, so EISDIR is not met here; other errors
      // (permission, I/O) say what they are.
      out.state = DataFile::State::Failed;
      out.error = data_file_errno();
    }
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.state = DataFile::State::Failed;
    out.error = data_file_errno();
    ::close(fd);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.state = DataFile::State::NotAFile;
    out.kind = file_kind_text(st.st_mode);
    ::close(fd);
    return out;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    out.state = DataFile::State::TooLarge;
    ::close(fd);
    return out;
  }
  // The size may change while it is read (another writer appending): never
  // more than the limit and one byte is read, which is enough to tell.
  std::string text;
  char buf[16384];
  for (;;) {
    std::size_t room = max_bytes + 1 - text.size();
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.state = DataFile::State::Failed;
      out.error = data_file_errno();
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) {
      out.state = DataFile::State::TooLarge;
      ::close(fd);
      return out;
    }
  }
  ::close(fd);
  out.state = DataFile::State::Read;
  out.text = std::move(text);
  return out;
}

FileLock FileLock::take(int dir_fd, const std::string& name, std::chrono::milliseconds wait) {
  FileLock out;
  if (!absent_or_plain(dir_fd, name, out.kind_)) {
    out.failure_ = Failure::NotAFile;
    return out;
  }
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CREAT | kCarefulOpen, 0600);
  if (fd < 0 && errno == EACCES) {
    // Readable by nobody but writable (an odd mode): flock needs no read access.
    fd = ::openat(dir_fd, name.c_str(), O_WRONLY | kCarefulOpen);
    if (fd < 0) errno = EACCES;
  }
  if (fd < 0) {
    if (errno == ELOOP) {
      out.failure_ = Failure::NotAFile;
      out.kind_ = file_kind_text(S_IFLNK);
    } else if (errno == EISDIR) {
      out.failure_ = Failure::NotAFile;
      out.kind_ = file_kind_text(S_IFDIR);
    } else {
      out.failure_ = Failure::CannotOpen;
      out.error_ = data_file_errno();
    }
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (::fstat(fd, &st) == 0) {
      out.failure_ = Failure::NotAFile;
      out.kind_ = file_kind_text(st.st_mode);
    } else {
      out.failure_ = Failure::CannotOpen;
      out.error_ = data_file_errno();
    }
    ::close(fd);
    return out;
  }
  // Polled rather than waited for: a blocking flock cannot be given a time
  // limit. The pause grows from 1 ms to 50 ms, so a lock held for a moment
  // (another instance writing) is taken at once and a long wait costs little.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      out.failure_ = Failure::CannotOpen;
      out.error_ = data_file_errno();
      ::close(fd);
      return out;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      out.failure_ = Failure::Held;
      ::close(fd);
      return out;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  out.fd_ = fd;
  return out;
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(other.fd_), failure_(other.failure_), kind_(std::move(other.kind_)), error_(other.error_) {
  other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    failure_ = other.failure_;
    kind_ = std::move(other.kind_);
    error_ = other.error_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // the flock goes with the last descriptor
}

std::string FileLock::why() const {
  switch (failure_) {
    case Failure::None:
      return {};
    case Failure::NotAFile:
      return "is " + kind_;
    case Failure::CannotOpen:
      return "cannot be opened (" + error_.message() + ")";
    case Failure::Held:
      return "is held by another process";
  }
  return {};
}

}  // namespace quorvelle::security
