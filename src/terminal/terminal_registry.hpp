// The table of live user terminal sessions.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

namespace quorvelle::terminal {

class TerminalRegistry {
 public:
  std::size_t running() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::size_t count_ = 0;
  std::set<std::uint64_t> silenced_;
  std::uint64_t next_sequence_ = 0;
};

}  // namespace quorvelle::terminal
