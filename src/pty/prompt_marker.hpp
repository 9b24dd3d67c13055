// Counts how often the terminal's output turned bracketed paste off
// (ESC [ ? 2 0 0 4 l), which agent CLIs do when they are back at their
// prompt. A marker split across two chunks is counted once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvelle::pty {

class PromptMarkerCount {
 public:
  // Counts the markers in `bytes`, joined to the tail kept from the last call.
  void feed(std::string_view bytes);
  std::uint64_t count() const;

 private:
  mutable std::mutex mutex_;  // guards tail_ and count_
  std::string tail_;          // 0 to 7 bytes from the last ESC of the last chunk
  std::uint64_t count_ = 0;
};

}  // namespace quorvelle::pty
