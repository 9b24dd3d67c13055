/*
 * Decides whether one more attempt under a key may go ahead, by counting attempts in a fixed
 * window kept per key in a hash table. Checks and resets take the same lock, so finding an entry
 * and changing it is one step for other threads.
 */
#include "security/rate_limiter.hpp"

#include "platform/random.hpp"

#include <functional>

namespace quorvelle::security {
namespace {

std::size_t random_seed() {
  std::size_t seed = 0;
  platform::random_bytes(&seed, sizeof seed);
  return seed;
}

}  // namespace

std::size_t RateLimiter::SeededHash::operator()(std::string_view s) const {
  std::size_t h = std::hash<std::string_view>{}(s);
  // Mix the seed in (boost::hash_combine's constant).
  return h ^ (seed + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

RateLimiter::RateLimiter(std::chrono::seconds window, std::uint32_t max_attempts)
    : window_(window), max_attempts_(max_attempts), table_(8, SeededHash{random_seed()}) {}

bool RateLimiter::rate_limit_check(std::string_view key) { return rate_limit_check_at(key, Clock::now()); }

bool RateLimiter::rate_limit_check_at(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(key);
  // With the defaults, a window opened at 0 s still refuses a sixth attempt at 60 s, because the
  // end belongs to it; at 61 s the count restarts at 1.
  if (it != table_.end() && now <= it->second.window_end) {
    if (it->second.count < max_attempts_) {
      ++it->second.count;
      return true;
    }
    return false;
  }
  if (it != table_.end()) it->second = Entry{now + window_, 1};
  else table_.emplace(std::string(key), Entry{now + window_, 1});
  return true;
}

void RateLimiter::rate_limit_reset(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(key);
  if (it != table_.end()) table_.erase(it);
}

}  // namespace quorvelle::security
