#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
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

SharedLock take_shared_lock(const std::filesystem::path& dir, const std::string& name, std::chrono::milliseconds wait) {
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
  std::filesystem::create_directories(dir, ec);
  int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    out.failure = FileLock::Failure::CannotOpen;
    out.why = "cannot be opened (" + lock_errno().message() + ")";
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
