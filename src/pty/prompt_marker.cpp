/*
 * Counts one fixed escape sequence in output that arrives in chunks, carrying a possibly
 * unfinished end over to the next call.
 */
#include "pty/prompt_marker.hpp"

namespace quorvelle::pty {
namespace {
constexpr std::string_view kMarker = "\x1b[?2004l";
}

void PromptMarkerCount::feed(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (tail_.empty() && bytes.find('\x1b') == std::string_view::npos) return;
  std::string buf = std::move(tail_);
  tail_.clear();
  buf.append(bytes);
  for (auto at = buf.find(kMarker); at != std::string::npos; at = buf.find(kMarker, at + kMarker.size())) ++count_;
  auto last = buf.rfind('\x1b');
  // The tail stays shorter than the 8-byte marker, so a marker already counted is never counted
  // again.
  if (last != std::string::npos && buf.size() - last < kMarker.size()) tail_ = buf.substr(last);
}

std::uint64_t PromptMarkerCount::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace quorvelle::pty
