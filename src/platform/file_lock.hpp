// A lock file that program instances sharing one data folder take in turn:
// an flock waited for a bounded time, on a file opened without following a
// link and without waiting on a FIFO. Whatever else sits in its place (a
// link, a folder, a FIFO, a device) is never followed or replaced: the caller
// is told what it is, in words it can show the user.
//
// The small files kept beside such locks are handled the same way: read
// only up to a size limit, and replaced only where a plain file (or nothing)
// is; a folder the program keeps for itself is never a link followed.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvelle::platform {

// What a thing that is not a plain file is: "a symbolic link", "a folder",
// "a FIFO", "a socket", "a device", or "not a plain file".
std::string file_kind_text(mode_t mode);

// Looked at before a file is opened: a device is never opened (opening some
// has effects of its own). True when `name` of the folder `dir_fd` is absent
// or a plain file; else `kind` says what it is.
bool absent_or_plain_at(int dir_fd, const std::string& name, std::string& kind);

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

// Reads the file `name` as read_data_file_at does, whatever its size, in
// pieces handed to `chunk` in their order (it returns false to stop), never
// more than `max_bytes` in all: State::TooLarge when the file holds more than
// that (the rest not read), Read once it is read to its end or `chunk` stops.
DataFile scan_data_file_at(int dir_fd, const std::string& name, std::size_t max_bytes,
                           const std::function<bool(std::string_view)>& chunk);

// Replaces the file `name` of the folder `dir_fd` whole with `bytes`: a new
// file of mode 0600, made under a name of its own without following a link,
// renamed over it. Only a plain file, or nothing, is replaced, and whatever
// else is in its place is left alone: then `kind` says what it is. On any
// failure nothing is left behind and the old file stays.
std::error_code replace_plain_file_at(int dir_fd, const std::string& name, std::string_view bytes, std::string& kind);

// Opens the folder `dir`, one the program keeps for itself inside its data
// folder (an O_PATH descriptor, close-on-exec), making it (0700) and its
// parents when `make` says so. The folders above it are the user's and may
// be links; `dir` itself is never a link followed: -1 when anything other
// than a folder is in its place (`kind` says what), or it cannot be opened
// (`error`).
int open_own_folder(const std::filesystem::path& dir, bool make, std::string& kind, std::error_code& error);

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
// say why. With `own_folder`, `dir` is opened as open_own_folder opens it: a
// link in its place refuses the lock (`folder` then says the failure is the
// folder's, not the lock file's).
struct SharedLock {
  std::shared_ptr<void> hold;
  FileLock::Failure failure = FileLock::Failure::None;
  std::string why;
  bool folder = false;
};
SharedLock take_shared_lock(const std::filesystem::path& dir, const std::string& name, std::chrono::milliseconds wait,
                            bool own_folder = false);

}  // namespace quorvelle::platform
