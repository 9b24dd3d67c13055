// The dictation state machine (idle, recording, transcribing).
#pragma once

#include "auth/access_token.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvelle::voice {

struct VoiceSettings {
  bool enabled = false;
};

class VoiceService {
 public:
  explicit VoiceService(std::shared_ptr<auth::AccessTokenProvider> tokens) : tokens_(std::move(tokens)) {}

  std::string state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  VoiceSettings settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }

 private:
  std::shared_ptr<auth::AccessTokenProvider> tokens_;
  mutable std::mutex mutex_;  // guards everything below
  VoiceSettings settings_;
  std::optional<std::string> last_error_;
  std::string state_ = "idle";
  float level_ = 0.0f;
  bool started_by_shortcut_ = false;
  bool shortcut_held_ = false;
};

}  // namespace quorvelle::voice
