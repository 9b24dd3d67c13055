// The table of swarms and their agents.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

namespace quorvelle::swarm {

class SwarmRegistry {
 public:
  std::size_t running_agents() const {
    std::lock_guard lock(mutex_);
    return agents_;
  }

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::size_t agents_ = 0;
  std::set<std::uint64_t> silenced_;
  std::uint64_t next_sequence_ = 0;
};

}  // namespace quorvelle::swarm
