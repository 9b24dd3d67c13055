/*
 * Keeps the state of a dictation behind one mutex and moves it from idle to recording, then
 * transcribing, then idle again. begin makes a worker channel, keeps the sending end and hands the
 * receiver out in Start; stop reaches the run through that sender. enter_transcribing and
 * enter_idle give the sender up, which closes the channel.
 */
#include "voice/voice_service.hpp"

#include "voice/pulse_audio.hpp"

#include <cmath>

namespace quorvelle::voice {

json::object voice_status_json(const VoiceStatus& status) {
  json::object o;
  o["state"] = status.state;
  if (std::isfinite(status.level)) o["level"] = static_cast<double>(status.level);
  else o["level"] = nullptr;
  if (status.error) o["error"] = *status.error;
  else o["error"] = nullptr;
  return o;
}

DictationParts default_dictation_parts() {
  DictationParts parts;
  parts.audio = std::make_shared<PulseAudioBackend>();
  parts.clock = std::make_shared<SteadyCaptureClock>();
  parts.output = std::make_shared<X11TranscriptOutput>();
  parts.cloud.service = auth::account_service_config();
  return parts;
}

VoiceService::VoiceService(std::shared_ptr<auth::AccessTokenProvider> tokens, DictationParts parts)
    : tokens_(std::move(tokens)), parts_(std::move(parts)) {}

VoiceStatus VoiceService::status() const {
  std::lock_guard lock(mutex_);
  return snapshot_locked();
}

std::optional<std::string> VoiceService::unavailable() const {
  if (!tokens_ || !parts_.cloud.service) return std::string("voice cloud is not configured");
  // A recording or a transcription is running: a microphone was there.
  if (state() != "idle" || !parts_.audio) return std::nullopt;
  // No lock is held here, since state() has already released it, so the blocking question to the
  // sound system does not hold up the other methods.
  return parts_.audio->microphone_missing();
}

VoiceSettings VoiceService::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void VoiceService::replace_settings(VoiceSettings settings) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(settings);
}

bool VoiceService::shortcut_held() const {
  std::lock_guard lock(mutex_);
  return shortcut_held_;
}

std::variant<VoiceService::Start, std::string> VoiceService::begin(bool by_shortcut) {
  auto [sender, receiver] = make_worker_channel();
  std::lock_guard lock(mutex_);
  if (!settings_.enabled) return std::string("voice is disabled");
  if (state_ != "idle") return std::string("voice is busy");
  worker_ = std::move(sender);
  started_by_shortcut_ = by_shortcut;
  last_error_.reset();
  state_ = "recording";
  level_ = 0.0f;
  return Start{settings_, std::move(receiver), by_shortcut, snapshot_locked()};
}

void VoiceService::stop(std::uint8_t message, bool from_shortcut) {
  std::lock_guard lock(mutex_);
  // worker_ is null once the recording is over, so a late stop does nothing.
  if (worker_ && (!from_shortcut || started_by_shortcut_)) worker_->send(message);
}

int VoiceService::shortcut_event(bool pressed) {
  std::lock_guard lock(mutex_);
  // Key repeat reports a press again while the flag is already set, so down, down, up gives 1, 0,
  // -1.
  if (!settings_.enabled || pressed == shortcut_held_) return 0;
  shortcut_held_ = pressed;
  return pressed ? 1 : -1;
}

VoiceStatus VoiceService::enter_transcribing() {
  // Declared before the lock, so it is destroyed after mutex_ is released: the sender's destructor
  // takes the channel's own mutex and wakes the receiver.
  std::unique_ptr<WorkerSender> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(worker_);
  state_ = "transcribing";
  return snapshot_locked();
}

VoiceStatus VoiceService::enter_idle(std::optional<std::string> error) {
  std::unique_ptr<WorkerSender> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(worker_);
  last_error_ = std::move(error);
  state_ = "idle";
  level_ = 0.0f;
  return snapshot_locked();
}

std::optional<std::string> VoiceService::busy_for_settings() const {
  std::lock_guard lock(mutex_);
  // A shortcut still held counts as busy even when idle, because its release has yet to come
  // through shortcut_event.
  if (state_ != "idle" || shortcut_held_) return std::string("voice is busy");
  return std::nullopt;
}

}  // namespace quorvelle::voice
