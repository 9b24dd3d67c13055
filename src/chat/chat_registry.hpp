// Running chat requests by request id, each with the handle that cancels its process.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace quorvelle::chat {

class ChatRegistry {
 public:
  std::size_t running() const {
    std::lock_guard lock(mutex_);
    return running_.size();
  }

 private:
  mutable std::mutex mutex_;  // guards running_
  std::map<std::string, std::function<void()>> running_;
};

}  // namespace quorvelle::chat
