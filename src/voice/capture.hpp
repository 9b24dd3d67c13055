// Recording the default microphone into 16 kHz mono 16-bit samples, with
// the level reported at most every 50 ms. The sound system sits behind
// AudioBackend (PulseAudio in the program, a scripted one in tests), and
// time behind CaptureClock.
#pragma once

#include "voice/worker_channel.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvelle::voice {

inline constexpr std::uint32_t kOutputRate = 16'000;
inline constexpr std::size_t kMaxSamples = 9'600'000;

enum class SampleFormat { F32, S16, U16, Other };

struct AudioConfig {
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// The stream's callbacks: the one for its sample format gets every buffer of
// interleaved samples (count = samples, not frames); `error` any stream failure.
struct StreamCallbacks {
  std::function<void(const float*, std::size_t)> f32;
  std::function<void(const std::int16_t*, std::size_t)> s16;
  std::function<void(const std::uint16_t*, std::size_t)> u16;
  std::function<void(std::string)> error;
};

// A running input stream; destroying it stops the stream.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // The default input device's configuration, or the capture's message
  // ("no microphone available", "microphone unavailable").
  virtual std::variant<AudioConfig, std::string> default_input() = 0;
  // Asked before any recording, so that no view offers dictation without a
  // microphone: nothing when a capture device exists, else the capture's
  // message for its absence ("no microphone available"). Opens no stream.
  virtual std::optional<std::string> microphone_missing() { return std::nullopt; }
  // Builds and starts a stream in `config`; nothing when that failed.
  virtual std::unique_ptr<AudioStream> start(const AudioConfig& config, StreamCallbacks callbacks) = 0;
};

class CaptureClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~CaptureClock() = default;
  virtual time_point now() = 0;
  // Waits on the worker channel until a message, its closing, or `deadline`.
  virtual WorkerReceive wait(WorkerReceiver& receiver, time_point deadline) = 0;
};

class SteadyCaptureClock : public CaptureClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  WorkerReceive wait(WorkerReceiver& receiver, time_point deadline) override {
    return receiver.receive_until(deadline);
  }
};

struct CaptureBuffer {
  std::vector<std::int16_t> samples;
  CaptureClock::time_point last_level_time;
  std::size_t sample_limit = 0;
  std::uint32_t input_rate = 0;
  std::uint32_t phase = 0;
  float sum = 0.0f;
  std::uint32_t count = 0;
};

// One mono value into the box-filter decimator (the caller holds the lock).
void resample_push(CaptureBuffer& buffer, float x);

// One buffer of interleaved samples (whole frames only): each frame's mean
// goes to the resampler; the result is the RMS of the finite means, capped at 1.
float push_frames(CaptureBuffer& buffer, const float* data, std::size_t samples, std::uint32_t channels);
float push_frames(CaptureBuffer& buffer, const std::int16_t* data, std::size_t samples, std::uint32_t channels);
float push_frames(CaptureBuffer& buffer, const std::uint16_t* data, std::size_t samples, std::uint32_t channels);

struct CaptureResult {
  enum class Kind { Audio, Cancelled, Error } kind = Kind::Cancelled;
  std::vector<std::int16_t> samples;
  std::string error;
};

struct CaptureObserver {
  // The level of a buffer, at most once per 50 ms (on the audio thread).
  std::function<void(float)> level;
  // The number of samples kept so far, after every buffer (on the audio thread).
  std::function<void(std::size_t)> progress;
};

// Records until a stop (0), a cancel (1), the channel's closing, an error of
// the stream, or the limit of `limit_seconds`. Blocks the calling thread.
CaptureResult capture_microphone(AudioBackend& backend, WorkerReceiver& receiver, unsigned limit_seconds,
                                 CaptureClock& clock, const CaptureObserver& observer);

}  // namespace quorvelle::voice
