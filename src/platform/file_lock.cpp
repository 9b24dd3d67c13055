#include "platform/file_lock.hpp"

#include "platform/random.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace quorvelle::platform {
namespace {

constexpr int kCarefulOpen = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

std::error_code lock_errno() { return {errno, std::generic_category()}; }

}  // namespace

bool absent_or_plain_at(int dir_fd, const std::string& name, std::string& kind) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) return true;
  kind = file_kind_text(st.st_mode);
  return false;
}

namespace {

// Opens the data file `name` for reading when it is a plain file: its
// descriptor (`st` what it is), or -1 with `out` saying why not.
int open_data_file_at(int dir_fd, const std::string& name, DataFile& out, struct stat& st) {
  if (!absent_or_plain_at(dir_fd, name, out.kind)) {
    out.state = DataFile::State::NotAFile;
    return -1;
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
      out.error = lock_errno();
    }
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    out.state = DataFile::State::Failed;
    out.error = lock_errno();
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    out.state = DataFile::State::NotAFile;
    out.kind = file_kind_text(st.st_mode);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

DataFile read_data_file_at(int dir_fd, const std::string& name, std::size_t max_bytes) {
  DataFile out;
  struct stat st {};
  int fd = open_data_file_at(dir_fd, name, out, st);
  if (fd < 0) return out;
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
      out.error = lock_errno();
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

DataFile scan_data_file_at(int dir_fd, const std::string& name, std::size_t max_bytes,
                           const std::function<bool(std::string_view)>& chunk) {
  DataFile out;
  struct stat st {};
  int fd = open_data_file_at(dir_fd, name, out, st);
  if (fd < 0) return out;
  char buf[16384];
  std::size_t seen = 0;
  out.state = DataFile::State::Read;
  for (;;) {
    // One byte past the limit is asked for, to tell whether more was there.
    std::size_t room = max_bytes + 1 - seen;
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.state = DataFile::State::Failed;
      out.error = lock_errno();
      break;
    }
    if (n == 0) break;
    auto got = std::min(static_cast<std::size_t>(n), max_bytes - seen);
    seen += static_cast<std::size_t>(n);
    if (got > 0 && !chunk(std::string_view(buf, got))) break;
    if (seen > max_bytes) {
      out.state = DataFile::State::TooLarge;
      break;
    }
  }
  ::close(fd);
  return out;
}

std::error_code replace_plain_file_at(int dir_fd, const std::string& name, std::string_view bytes, std::string& kind) {
  if (!absent_or_plain_at(dir_fd, name, kind)) return std::make_error_code(std::errc::file_exists);
  const std::string temp = "." + name + "." + random_uuid_v4() + ".tmp";
  int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | kCarefulOpen, 0600);
  if (fd < 0) return lock_errno();
  std::error_code ec;
  for (std::string_view left = bytes; !left.empty() && !ec;) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno != EINTR) ec = lock_errno();
    if (n > 0) left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && !ec) ec = lock_errno();
  // Looked at again just before the rename, which replaces whatever is at the
  // name (never following a link): something put there meanwhile stays.
  if (!ec && !absent_or_plain_at(dir_fd, name, kind)) ec = std::make_error_code(std::errc::file_exists);
  if (!ec && ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) ec = lock_errno();
  if (ec) ::unlinkat(dir_fd, temp.c_str(), 0);
  return ec;
}

int open_own_folder(const std::filesystem::path& dir, bool make, std::string& kind, std::error_code& error) {
  kind.clear();
  error.clear();
  const std::filesystem::path parent = dir.parent_path();
  const std::string name = dir.filename().string();
  if (make) std::filesystem::create_directories(parent, error);
  if (error) return -1;
  int parent_fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    error = lock_errno();
    return -1;
  }
  if (make && ::mkdirat(parent_fd, name.c_str(), 0700) != 0 && errno != EEXIST) error = lock_errno();
  int fd = error ? -1 : ::openat(parent_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && !error) {
    // A link opened with O_PATH | O_NOFOLLOW | O_DIRECTORY gives ENOTDIR, as
    // anything else that is no folder does: what is there says which.
    const int e = errno;
    struct stat st {};
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      kind = file_kind_text(st.st_mode);
    } else {
      error = {e, std::generic_category()};
    }
  }
  ::close(parent_fd);
  return fd;
}

std::string file_kind_text(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

FileLock FileLock::take(int dir_fd, const std::string& name, std::chrono::milliseconds wait) {
  FileLock out;
  if (!absent_or_plain_at(dir_fd, name, out.kind_)) {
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
      out.error_ = lock_errno();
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
      out.error_ = lock_errno();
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
      out.error_ = lock_errno();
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

namespace {

struct LockShare {
  std::mutex mutex;
  std::condition_variable changed;
  int holders = 0;
  bool taking = false;  // a thread is waiting for the flock
  FileLock lock;
};

// One share per lock file, for the life of the process.
LockShare& lock_share(const std::string& path) {
  static auto* mutex = new std::mutex();
  static auto* shares = new std::map<std::string, std::unique_ptr<LockShare>>();
  std::lock_guard lock(*mutex);
  auto& share = (*shares)[path];
  if (!share) share = std::make_unique<LockShare>();
  return *share;
}

std::shared_ptr<void> join(LockShare& share) {
  ++share.holders;
  return std::shared_ptr<void>(&share, [](void* p) {
    auto* s = static_cast<LockShare*>(p);
    std::lock_guard lock(s->mutex);
    if (--s->holders == 0) s->lock = FileLock();
  });
}

}  // namespace

SharedLock take_shared_lock(const std::filesystem::path& dir, const std::string& name, std::chrono::milliseconds wait,
                            bool own_folder) {
  SharedLock out;
  auto& share = lock_share((dir / name).string());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(share.mutex);
  share.changed.wait_until(lock, deadline, [&share] { return !share.taking; });
  if (share.holders > 0) {
    out.hold = join(share);
    return out;
  }
  if (share.taking) {  // another thread still waits for it, past this one's time
    out.failure = FileLock::Failure::Held;
    out.why = "is held by another process";
    return out;
  }
  share.taking = true;
  lock.unlock();
  FileLock taken;
  std::error_code ec;
  std::string kind;
  int dir_fd = -1;
  if (own_folder) {
    dir_fd = open_own_folder(dir, /*make=*/true, kind, ec);
  } else {
    std::filesystem::create_directories(dir, ec);
    dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) ec = lock_errno();
  }
  if (dir_fd < 0) {
    out.folder = own_folder;
    out.failure = kind.empty() ? FileLock::Failure::CannotOpen : FileLock::Failure::NotAFile;
    out.why = kind.empty() ? "cannot be opened (" + ec.message() + ")" : "is " + kind;
  } else {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    taken = FileLock::take(dir_fd, name, std::max(left, std::chrono::milliseconds(0)));
    ::close(dir_fd);
    if (!taken.held()) {
      out.failure = taken.failure();
      out.why = taken.why();
    }
  }
  lock.lock();
  share.taking = false;
  share.changed.notify_all();
  if (taken.held()) {
    share.lock = std::move(taken);
    out.hold = join(share);
  }
  return out;
}

}  // namespace quorvelle::platform
