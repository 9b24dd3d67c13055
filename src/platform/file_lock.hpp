// A lock file that program instances sharing one data folder take in turn:
// an flock waited for a bounded time, on a file opened without following a
// link and without waiting on a FIFO. Whatever else sits in its place (a
// link, a folder, a FIFO, a device) is never followed or replaced: the caller
// is told what it is, in words it can show the user.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace quorvelle::platform {

// What a thing that is not a plain file is: "a symbolic link", "a folder",
// "a FIFO", "a socket", "a device", or "not a plain file".
std::string file_kind_text(mode_t mode);

// Looked at before a file is opened: a device is never opened (opening some
// has effects of its own). True when `name` of the folder `dir_fd` is absent
// or a plain file; else `kind` says what it is.
bool absent_or_plain_at(int dir_fd, const std::string& name, std::string& kind);

// An exclusive flock on a lock file, held until this object goes (or is
// moved from). The descriptor is close-on-exec, so a program started
// meanwhile never keeps the lock.
class FileLock {
 public:
  enum class Failure {
    None,        // held
    NotAFile,    // something other than a plain file in its place (`kind`)
    CannotOpen,  // it could not be opened or made (`error`)
    Held,        // another process held it for the whole wait
  };

  // Opens the lock file `name` of the folder `dir_fd`, making it (mode 0600)
  // when absent, without following a link and without waiting on a FIFO, and
  // takes the lock, waiting at most `wait` for another holder to let go. A
  // lock file the process may not write is opened for reading: the lock
  // works the same.
  static FileLock take(int dir_fd, const std::string& name, std::chrono::milliseconds wait);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }
  Failure failure() const { return failure_; }
  // Why it is not held, to follow the lock file's name in a sentence: "is a
  // symbolic link", "cannot be opened (Permission denied)", "is held by
  // another process"; empty when held.
  std::string why() const;

 private:
  int fd_ = -1;
  Failure failure_ = Failure::None;
  std::string kind_;
  std::error_code error_;
};

// The flock on one lock file, shared by the threads of this process: the
// first thread that needs it takes it (waiting at most `wait` for other
// processes, and making the folder when absent), the others join while it is
// held, and it is let go when the last hold goes. Threads of one process keep
// apart by locks of their own; this keeps other processes out. `hold` is
// null when the lock could not be had: `failure` and `why` (as FileLock's)
// say why.
struct SharedLock {
  std::shared_ptr<void> hold;
  FileLock::Failure failure = FileLock::Failure::None;
  std::string why;
};
SharedLock take_shared_lock(const std::filesystem::path& dir, const std::string& name, std::chrono::milliseconds wait);

}  // namespace quorvelle::platform
