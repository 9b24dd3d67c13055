// Counts sign-in attempts per key: at most 5 in a 60-second window.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace quorvelle::security {

class RateLimiter {
 public:
  RateLimiter(std::chrono::seconds window = std::chrono::seconds(60), unsigned max_attempts = 5)
      : window_(window), max_attempts_(max_attempts) {}

  std::chrono::seconds window() const { return window_; }
  unsigned max_attempts() const { return max_attempts_; }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point window_end;
    unsigned attempts = 0;
  };
  std::chrono::seconds window_;
  unsigned max_attempts_;
  std::mutex mutex_;  // guards table_
  std::map<std::string, Entry> table_;
};

}  // namespace quorvelle::security
