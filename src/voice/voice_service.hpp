// The dictation service: the settings, the state (idle, recording,
// transcribing), the last error, the running dictation's worker channel and
// the push-to-talk flags, all under one lock; and the parts a dictation uses.
#pragma once

#include "auth/access_token.hpp"
#include "lib/json.hpp"
#include "voice/capture.hpp"
#include "voice/delivery.hpp"
#include "voice/voice_cloud.hpp"
#include "voice/voice_settings.hpp"
#include "voice/worker_channel.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace quorvelle::voice {

struct VoiceStatus {
  std::string state;
  float level = 0.0f;
  std::optional<std::string> error;
};

// {"state":..,"level":..,"error":..}; a non-finite level is written as null.
json::object voice_status_json(const VoiceStatus& status);

// What a dictation run records with, where it uploads and how it delivers.
struct DictationParts {
  std::shared_ptr<AudioBackend> audio;
  std::shared_ptr<CaptureClock> clock;
  std::shared_ptr<TranscriptOutput> output;
  VoiceCloudSettings cloud;
};

// The program's parts: PulseAudio, the steady clock, the X11 desktop and the
// account service of this build.
DictationParts default_dictation_parts();

class VoiceService {
 public:
  explicit VoiceService(std::shared_ptr<auth::AccessTokenProvider> tokens,
                        DictationParts parts = default_dictation_parts());

  const std::shared_ptr<auth::AccessTokenProvider>& tokens() const { return tokens_; }
  const DictationParts& parts() const { return parts_; }

  VoiceStatus status() const;
  // Why dictation cannot work on this install right now, before anyone tries:
  // "voice cloud is not configured" (nobody can sign in, nothing can
  // transcribe) or, while idle, the capture's "no microphone available".
  // Nothing when it can work as far as can be told. Asks the sound system, so
  // it blocks for a moment: run it off the command thread.
  std::optional<std::string> unavailable() const;
  std::string state() const { return status().state; }
  float level() const { return status().level; }
  std::optional<std::string> last_error() const { return status().error; }
  VoiceSettings settings() const;
  void replace_settings(VoiceSettings settings);
  bool shortcut_held() const;

  // A dictation about to start: what voice_start hands to the run.
  struct Start {
    VoiceSettings settings;
    std::unique_ptr<WorkerReceiver> receiver;
    bool by_shortcut = false;
    VoiceStatus status;
  };
  // Moves to "recording" with a new worker channel; "voice is disabled" or
  // "voice is busy" with nothing changed.
  std::variant<Start, std::string> begin(bool by_shortcut);
  // Sends `message` to a running recording unless the request comes from
  // the shortcut and the recording was not started by it.
  void stop(std::uint8_t message, bool from_shortcut);
  // The shortcut went down (true) or up: whether that is a new press (+1),
  // a new release (-1) or nothing to act on (0).
  int shortcut_event(bool pressed);
  // The recording is over: no worker sender, state "transcribing".
  VoiceStatus enter_transcribing();
  // Back to idle with `error`: no worker sender, level 0.
  VoiceStatus enter_idle(std::optional<std::string> error);
  // "voice is busy" while the state is not idle or the shortcut is held.
  std::optional<std::string> busy_for_settings() const;

 private:
  std::shared_ptr<auth::AccessTokenProvider> tokens_;
  DictationParts parts_;
  mutable std::mutex mutex_;  // guards everything below
  std::unique_ptr<WorkerSender> worker_;
  VoiceSettings settings_;
  std::optional<std::string> last_error_;
  std::string state_ = "idle";
  float level_ = 0.0f;
  bool started_by_shortcut_ = false;
  bool shortcut_held_ = false;

  VoiceStatus snapshot_locked() const { return {state_, level_, last_error_}; }
};

}  // namespace quorvelle::voice
