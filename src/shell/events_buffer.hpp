// The memory a window's events reach its page through. The web process
// extension (web_process/extension.cpp) asks for it once per page with the
// message "quorvelle-events-buffer", maps the answer's file read-only and
// says "quorvelle-events-ready"; each delivery is then the message "quorvelle-events" with the (offset,
// length) of one batch's text, answered once the page has taken the batch.
// The buffer is cut into slots of equal size, one per delivery in flight: the
// engine copies no script per batch, and the same pages serve every batch.
#pragma once

#include "lib/result.hpp"

#include <cstddef>
#include <memory>
#include <string_view>

namespace quorvelle::shell {

inline constexpr std::string_view kEventsBufferMessage = "quorvelle-events-buffer";
inline constexpr std::string_view kEventsReadyMessage = "quorvelle-events-ready";
inline constexpr std::string_view kEventsMessage = "quorvelle-events";

class EventsBuffer {
 public:
  // A shared memory file of `slots` × `slot_size` bytes, mapped for writing.
  // It cannot shrink or grow, so a web process holding it cannot make the
  // program's writes fault.
  static lib::Result<std::unique_ptr<EventsBuffer>> create(int slots, std::size_t slot_size);
  ~EventsBuffer();
  EventsBuffer(const EventsBuffer&) = delete;
  EventsBuffer& operator=(const EventsBuffer&) = delete;

  int fd() const { return fd_; }
  int slots() const { return slots_; }
  std::size_t slot_size() const { return slot_size_; }
  char* slot(int index) const { return base_ + static_cast<std::size_t>(index) * slot_size_; }
  std::size_t offset(int index) const { return static_cast<std::size_t>(index) * slot_size_; }

 private:
  EventsBuffer(int fd, char* base, int slots, std::size_t slot_size)
      : fd_(fd), base_(base), slots_(slots), slot_size_(slot_size) {}
  int fd_;
  char* base_;
  int slots_;
  std::size_t slot_size_;
};

}  // namespace quorvelle::shell
