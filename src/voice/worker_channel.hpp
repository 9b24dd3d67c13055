// The unbounded one-byte channel between the voice service and a running
// dictation: 0 = stop (keep the recording), 1 = cancel (discard it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvelle::voice {

inline constexpr std::uint8_t kWorkerStop = 0;
inline constexpr std::uint8_t kWorkerCancel = 1;

struct WorkerChannelState {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::uint8_t> messages;  // guarded by mutex
  bool closed = false;                // the sender is gone; guarded by mutex
};

// The sending end; dropping it closes the channel.
class WorkerSender {
 public:
  explicit WorkerSender(std::shared_ptr<WorkerChannelState> state) : state_(std::move(state)) {}
  WorkerSender(const WorkerSender&) = delete;
  WorkerSender& operator=(const WorkerSender&) = delete;
  ~WorkerSender() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->arrived.notify_all();
  }
  // Never blocks.
  void send(std::uint8_t message) {
    {
      std::lock_guard lock(state_->mutex);
      state_->messages.push_back(message);
    }
    state_->arrived.notify_all();
  }

 private:
  std::shared_ptr<WorkerChannelState> state_;
};

// What a look at the channel found.
struct WorkerReceive {
  enum class Kind { Message, Closed, Empty } kind = Kind::Empty;
  std::uint8_t message = 0;
};

class WorkerReceiver {
 public:
  explicit WorkerReceiver(std::shared_ptr<WorkerChannelState> state) : state_(std::move(state)) {}

  // A waiting message first, then whether the sender is gone.
  WorkerReceive try_receive() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // Waits until a message comes, the sender goes, or `deadline` passes (Empty).
  WorkerReceive receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait_until(lock, deadline, [&] { return !state_->messages.empty() || state_->closed; });
    return take_locked();
  }

 private:
  WorkerReceive take_locked() {
    if (!state_->messages.empty()) {
      auto m = state_->messages.front();
      state_->messages.pop_front();
      return {WorkerReceive::Kind::Message, m};
    }
    if (state_->closed) return {WorkerReceive::Kind::Closed, 0};
    return {};
  }

  std::shared_ptr<WorkerChannelState> state_;
};

inline std::pair<std::unique_ptr<WorkerSender>, std::unique_ptr<WorkerReceiver>> make_worker_channel() {
  auto state = std::make_shared<WorkerChannelState>();
  return {std::make_unique<WorkerSender>(state), std::make_unique<WorkerReceiver>(state)};
}

}  // namespace quorvelle::voice
