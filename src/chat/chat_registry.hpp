// Running chat requests by request id, each with the shared handle of its
// CLI process. At most `kMaxRunningChats` requests run at once.
//
// Lock order: the registry lock, then a handle's lock. Nothing takes the
// registry lock while holding a handle's lock.
#pragma once

#include "platform/process_tree.hpp"

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvelle::chat {

inline constexpr std::size_t kMaxRunningChats = 4;

// The shared handle of one chat turn's child process. The child is stored
// once by the runner and never replaced; the cancelled flag never goes back
// to false. Releasing the last reference (the destructor) ends the child's
// tree when it still runs and closes its handles.
struct RunningCli {
  std::mutex mutex;  // guards child
  std::optional<platform::ChildProcess> child;
  std::atomic<bool> cancelled{false};

  RunningCli() = default;
  RunningCli(const RunningCli&) = delete;
  RunningCli& operator=(const RunningCli&) = delete;
  ~RunningCli();
};

// Sets the cancelled flag, then kills the stored child's tree, if any. The
// child stays stored. Blocking for as long as the kill takes.
void cancel_running_cli(RunningCli& handle);

class ChatRegistry {
 public:
  std::size_t running() const {
    std::lock_guard lock(mutex_);
    return running_.size();
  }

  // Registers `handle` under `id`. False (nothing registered) when
  // `kMaxRunningChats` requests run already or `id` is running.
  bool try_insert(const std::string& id, std::shared_ptr<RunningCli> handle) {
    std::lock_guard lock(mutex_);
    if (running_.size() >= kMaxRunningChats || running_.count(id) != 0) return false;
    running_.emplace(id, std::move(handle));
    return true;
  }

  void remove(const std::string& id) {
    std::shared_ptr<RunningCli> released;  // released after the lock
    std::lock_guard lock(mutex_);
    auto it = running_.find(id);
    if (it == running_.end()) return;
    released = std::move(it->second);
    running_.erase(it);
  }

  std::shared_ptr<RunningCli> find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = running_.find(id);
    return it == running_.end() ? nullptr : it->second;
  }

  // Cancels every registered request (the entries stay: each leaves through
  // its own chat_send). Holds the registry lock throughout.
  void cancel_all() {
    std::lock_guard lock(mutex_);
    for (auto& [id, handle] : running_) cancel_running_cli(*handle);
  }

 private:
  mutable std::mutex mutex_;  // guards running_
  std::map<std::string, std::shared_ptr<RunningCli>> running_;
};

}  // namespace quorvelle::chat
