/*
 * Creates and releases the shared memory that event batches are written into. `create` makes an
 * anonymous file, sets its size, seals that size and maps it. Only then does an object exist to
 * own the descriptor and the mapping, so each earlier failure closes the descriptor by hand.
 */
#include "shell/events_buffer.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvelle::shell {

lib::Result<std::unique_ptr<EventsBuffer>> EventsBuffer::create(int slots, std::size_t slot_size) {
  const std::size_t size = static_cast<std::size_t>(slots) * slot_size;
  auto fail = [](std::string_view what) {
    return lib::Error{fmt::format("Could not make the events buffer ({}): {}", what, std::strerror(errno))};
  };
  int fd = ::memfd_create("quorvelle-events", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail("memfd_create");
  // The size must come first: F_SEAL_GROW would refuse it afterwards.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    // Built before `close`, which could overwrite the errno it reports.
    auto error = fail("size");
    ::close(fd);
    return error;
  }
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    auto error = fail("mmap");
    ::close(fd);
    return error;
  }
  return std::unique_ptr<EventsBuffer>(new EventsBuffer(fd, static_cast<char*>(base), slots, slot_size));
}

EventsBuffer::~EventsBuffer() {
  ::munmap(base_, static_cast<std::size_t>(slots_) * slot_size_);
  ::close(fd_);
}

}  // namespace quorvelle::shell
