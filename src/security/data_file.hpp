// Small data files of the program that several processes share (program
// instances on one data folder): read without following a link, without
// waiting on a FIFO and only up to a size limit, and changed under an flock
// on a lock file beside them that is waited for a bounded time.
//
// Whatever else sits in the place of such a file or its lock (a link, a
// folder, a FIFO, a device) is never followed, opened for reading or
// replaced: the caller is told what it is, in words it can show the user.
#pragma once

#include "platform/file_lock.hpp"

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>

namespace quorvelle::security {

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

// Shared with the credential store's entry locks.
using platform::file_kind_text;
using platform::FileLock;

}  // namespace quorvelle::security
