// The recent output of one agent, kept by the back end so that a page that
// loads again (a reload, or a web process that started over) can show each
// agent's card with what the agent printed before, and stitch the live output
// after it with no gap and nothing twice.
//
// Every chunk of output is numbered by the byte offset it ends at: the page
// drops a live chunk whose end the tail it fetched already reaches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvelle::swarm {

// The output kept per agent.
inline constexpr std::size_t kOutputTailLimit = 256 * 1024;

// How far past a cut the tail looks for a place to start at.
inline constexpr std::size_t kSafeStartSearch = 4096;

// Where text cut at `at` may start when written into a fresh terminal: at or
// after `at`, at the first escape byte (a new control sequence) or just after
// the first line end, whichever comes first within kSafeStartSearch bytes;
// otherwise at the first byte that starts a UTF-8 character. So a replay
// neither starts in the middle of a character nor shows the rest of a control
// sequence whose start was dropped as text.
std::size_t safe_start(std::string_view text, std::size_t at);

struct OutputTailCopy {
  std::string data;       // the last kOutputTailLimit bytes at most, from a safe start
  std::uint64_t end = 0;  // bytes of output the agent produced in all
};

class OutputTail {
 public:
  explicit OutputTail(std::size_t limit = kOutputTailLimit) : limit_(limit) {}

  // Keeps `text` (whole UTF-8 characters); returns the offset it ends at.
  std::uint64_t append(std::string_view text);

  OutputTailCopy copy() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;  // guards everything below
  std::deque<std::string> chunks_;
  std::size_t size_ = 0;   // bytes in chunks_
  std::uint64_t end_ = 0;  // bytes appended in all
};

}  // namespace quorvelle::swarm
