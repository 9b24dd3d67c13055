// Small data files of the program that several processes share (program
// instances on one data folder): read without following a link, without
// waiting on a FIFO and only up to a size limit, and changed under an flock
// on a lock file beside them that is waited for a bounded time.
//
// Whatever else sits in the place of such a file or its lock (a link, a
// folder, a FIFO, a device) is never followed, opened for reading or
// replaced: the caller is told what it is, in words it can show the user.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>

namespace quorvelle::security {

// What a thing that is not a plain file is: "a symbolic link", "a folder",
// "a FIFO", "a socket", "a device", or "not a plain file".
std::string file_kind_text(mode_t mode);

// A data file as read_data_file_at found it.
struct DataFile {
  enum class State {
    Read,      // `text` holds the whole file
    Absent,    // no file of that name
    NotAFile,  // something else in its place (`kind`); not opened
    TooLarge,  // a plain file larger than the limit; not read
    Failed,    // it could not be opened or read (`error`)
  };
  State state = State::Absent;
  std::string text;
  std::string kind;
  std::error_code error;
};

// Reads the file `name` of the folder `dir_fd` (an O_PATH descriptor will
// do) when it is a plain file of at most `max_bytes`. Never blocks on a FIFO
// or device, never follows a link, never reads more than `max_bytes` + 1.
DataFile read_data_file_at(int dir_fd, const std::string& name, std::size_t max_bytes);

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

}  // namespace quorvelle::security
