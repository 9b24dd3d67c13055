// The login rate limiter: a fixed window that opens with the first attempt,
// at most five attempts inside it, refusals that change nothing.
#include "security/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quorvelle::security {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

TEST(RateLimiter, FiveAttemptsPerWindowThenANewWindowAfterSixtySeconds) {
  RateLimiter limiter;
  auto t0 = Clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.rate_limit_check_at("login-password", t0 + std::chrono::seconds(i)));
  EXPECT_FALSE(limiter.rate_limit_check_at("login-password", t0 + 5s));
  EXPECT_FALSE(limiter.rate_limit_check_at("login-password", t0 + 60s));  // the window's last instant is inside it
  // Refusals at 59 s did not move the end: the next window starts at 61 s with a count of one.
  EXPECT_FALSE(limiter.rate_limit_check_at("login-password", t0 + 59s));
  EXPECT_TRUE(limiter.rate_limit_check_at("login-password", t0 + 61s));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(limiter.rate_limit_check_at("login-password", t0 + 62s));
  EXPECT_FALSE(limiter.rate_limit_check_at("login-password", t0 + 62s));
  EXPECT_FALSE(limiter.rate_limit_check_at("login-password", t0 + 121s));  // the new window closes at 61 + 60
  EXPECT_TRUE(limiter.rate_limit_check_at("login-password", t0 + 121s + 1ns));
}

TEST(RateLimiter, ResetAndIndependentKeys) {
  RateLimiter limiter;
  auto t = Clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.rate_limit_check_at("login-password", t));
  EXPECT_FALSE(limiter.rate_limit_check_at("login-password", t));
  // Other keys have their own windows.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.rate_limit_check_at("login-token", t));
  EXPECT_TRUE(limiter.rate_limit_check_at("login-api-key", t));

  limiter.rate_limit_reset("login-password");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.rate_limit_check_at("login-password", t));
  EXPECT_FALSE(limiter.rate_limit_check_at("login-password", t));
  EXPECT_FALSE(limiter.rate_limit_check_at("login-token", t));
  limiter.rate_limit_reset("never-seen");  // no entry: nothing happens
}

TEST(RateLimiter, ConcurrentChecksNeverAllowMoreThanTheLimit) {
  RateLimiter limiter;
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        if (limiter.rate_limit_check("login-password")) allowed++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed, 5);  // all 1600 checks fall well inside one 60-second window
}

TEST(RateLimiter, WindowAndLimitAreConfigurable) {
  RateLimiter limiter(10s, 2);
  auto t = Clock::now();
  EXPECT_TRUE(limiter.rate_limit_check_at("k", t));
  EXPECT_TRUE(limiter.rate_limit_check_at("k", t + 1s));
  EXPECT_FALSE(limiter.rate_limit_check_at("k", t + 10s));
  EXPECT_TRUE(limiter.rate_limit_check_at("k", t + 11s));
}

}  // namespace
}  // namespace quorvelle::security
