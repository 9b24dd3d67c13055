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

namespace quorvelle::security {

// Shared with the credential store's entry locks and their change marks.
using platform::DataFile;
using platform::file_kind_text;
using platform::FileLock;
using platform::read_data_file_at;
using platform::scan_data_file_at;

}  // namespace quorvelle::security
