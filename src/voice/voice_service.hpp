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
  std::string provider = "groq";
  std::string model = "whisper-large-v3-turbo";
  std::string language = "auto";
  std::string shortcut = "F9";
  std::string output_target = "clipboard";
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
  void replace_settings(VoiceSettings settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
  }
  std::optional<std::string> last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
  }
  // Back to idle with `error` as the last error (the session worker, once
  // dictation exists, is dropped here too).
  void set_idle(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    last_error_ = std::move(error);
    state_ = "idle";
    level_ = 0.0f;
  }
  float level() const {
    std::lock_guard lock(mutex_);
    return level_;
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
