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

}  // namespace

DataFile read_data_file_at(int dir_fd, const std::string& name, std::size_t max_bytes) {
  DataFile out;
  if (!platform::absent_or_plain_at(dir_fd, name, out.kind)) {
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

}  // namespace quorvelle::security
