// Counts sign-in attempts per key ("login-password", "login-token",
// "login-api-key"): at most `max_attempts` in a fixed window that opens with
// the first attempt after an idle period. Counts live in memory only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvelle::security {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimiter(std::chrono::seconds window = std::chrono::seconds(60), std::uint32_t max_attempts = 5);

  std::chrono::seconds window() const { return window_; }
  std::uint32_t max_attempts() const { return max_attempts_; }

  /// Counts an attempt for `key`. True: it may go ahead (and was counted);
  /// false: refused, and nothing changes (a refusal neither counts nor moves
  /// the window's end).
  bool rate_limit_check(std::string_view key);
  /// The same with the monotonic time given; `rate_limit_check(key)` reads the clock
  /// once, before taking the lock.
  bool rate_limit_check_at(std::string_view key, Clock::time_point now);

  /// Forgets `key`'s window; called after a successful sign-in of that kind.
  void rate_limit_reset(std::string_view key);

 private:
  // A hasher seeded per process, so keys cannot be chosen to collide.
  struct SeededHash {
    using is_transparent = void;
    std::size_t seed;
    std::size_t operator()(std::string_view s) const;
  };
  struct Entry {
    Clock::time_point window_end;
    std::uint32_t count = 0;
  };

  std::chrono::seconds window_;
  std::uint32_t max_attempts_;
  std::mutex mutex_;  // guards table_; held for one lookup and at most one insert, nothing else taken under it
  std::unordered_map<std::string, Entry, SeededHash, std::equal_to<>> table_;
};

}  // namespace quorvelle::security
