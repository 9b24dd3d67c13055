// Holds, inside a terminal's query responder, every parse of output that
// contains a marker, from the moment the latch is made until release() or
// the end of its scope: a test can then act while that output is being
// parsed (with the responder locked).
#pragma once

#include "pty/query_responder.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvelle::testing {

class FeedLatch {
 public:
  explicit FeedLatch(std::string marker) {
    {
      std::lock_guard lock(mutex_);
      marker_ = std::move(marker);
      entered_ = released_ = false;
    }
    pty::QueryResponder::set_feed_hook(&FeedLatch::hook);
  }
  ~FeedLatch() {
    release();
    pty::QueryResponder::set_feed_hook(nullptr);
  }
  FeedLatch(const FeedLatch&) = delete;
  FeedLatch& operator=(const FeedLatch&) = delete;

  // True once a parse of the marked output has been held (60 s at most).
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static void hook(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    if (bytes.find(marker_) == std::string_view::npos) return;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [] { return released_; });
  }

  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline std::string marker_;
  static inline bool entered_ = false;
  static inline bool released_ = false;
};

}  // namespace quorvelle::testing
