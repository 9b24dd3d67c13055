/*
 * Records a microphone stream as 16 kHz mono samples until a message, a stream error or a limit
 * ends it. The stream's callback mixes each frame to mono and feeds the resampler, while the
 * calling thread wakes at least every 50 ms to look for a reason to finish. The two share the
 * sample buffer and the error flag, each under its own mutex. The stream is destroyed before the
 * samples are taken out.
 */
#include "voice/capture.hpp"

#include <algorithm>
#include <cmath>

namespace quorvelle::voice {
namespace {

using namespace std::chrono_literals;

template <typename T, typename Convert>
float push_frames_as(CaptureBuffer& buffer, const T* data, std::size_t samples, std::uint32_t channels,
                     Convert convert) {
  if (channels == 0) return 0.0f;
  // Integer division drops an incomplete frame at the end, so the loop never reads past the data.
  const std::size_t frames = samples / channels;
  double squares = 0.0;
  std::size_t finite = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::uint32_t c = 0; c < channels; ++c) sum += convert(data[f * channels + c]);
    float m = sum / static_cast<float>(channels);
    resample_push(buffer, m);
    if (std::isfinite(m)) {
      squares += static_cast<double>(m) * static_cast<double>(m);
      ++finite;
    }
  }
  // With no finite frame the divisor becomes 1 and the level 0, where 0/0 would give NaN. The
  // means are not clamped before squaring, hence the cap below.
  double level = std::sqrt(squares / static_cast<double>(std::max<std::size_t>(finite, 1)));
  return static_cast<float>(std::min(level, 1.0));
}

// The stream's errors, read by the capture loop at its ticks.
struct StreamErrors {
  std::mutex mutex;
  bool any = false;  // guarded by mutex
};

}  // namespace

// Averages inputs until the phase reaches the input rate, then emits one sample. At 48000 Hz the
// phase runs 16000, 32000, 48000, so three inputs make one output. At 44100 Hz the third input
// leaves 3900 over, and that carry makes a later group only two inputs long. At most one sample
// comes out per input, so the input rate must be at least kOutputRate.
void resample_push(CaptureBuffer& b, float x) {
  if (b.samples.size() >= b.sample_limit) return;
  // A NaN let into the sum would spoil the whole group; as 0 it still counts as an input and keeps
  // the timing.
  x = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
  b.sum += x;
  b.count += 1;
  b.phase += kOutputRate;
  if (b.phase < b.input_rate) return;
  b.phase -= b.input_rate;
  double y = std::round(static_cast<double>(b.sum) / static_cast<double>(b.count) * 32767.0);
  y = std::clamp(y, -32768.0, 32767.0);
  b.samples.push_back(static_cast<std::int16_t>(y));
  b.sum = 0.0f;
  b.count = 0;
}

float push_frames(CaptureBuffer& b, const float* data, std::size_t samples, std::uint32_t channels) {
  return push_frames_as(b, data, samples, channels, [](float v) { return v; });
}

float push_frames(CaptureBuffer& b, const std::int16_t* data, std::size_t samples, std::uint32_t channels) {
  return push_frames_as(b, data, samples, channels,
                        [](std::int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); });
}

float push_frames(CaptureBuffer& b, const std::uint16_t* data, std::size_t samples, std::uint32_t channels) {
  // Unsigned samples are centred on 32768: 0 becomes -1.0 and 32768 becomes 0.
  return push_frames_as(b, data, samples, channels, [](std::uint16_t v) {
    return static_cast<float>(static_cast<int>(v) - 32768) * (1.0f / 32768.0f);
  });
}

CaptureResult capture_microphone(AudioBackend& backend, WorkerReceiver& receiver, unsigned limit_seconds,
                                 CaptureClock& clock, const CaptureObserver& observer) {
  auto error = [](std::string text) { return CaptureResult{CaptureResult::Kind::Error, {}, std::move(text)}; };
  // A message already waiting: the microphone is never opened.
  if (receiver.try_receive().kind != WorkerReceive::Kind::Empty) return {};

  auto device = backend.default_input();
  if (auto* text = std::get_if<std::string>(&device)) return error(*text);
  const AudioConfig config = std::get<AudioConfig>(device);
  // The lower rate bound is what resample_push needs, since it cannot produce more samples than it
  // receives.
  if (config.rate < 16'000 || config.rate > 192'000 || config.channels < 1 || config.channels > 32 ||
      config.format == SampleFormat::Other) {
    return error("microphone unavailable");
  }

  struct Shared {
    std::mutex mutex;
    CaptureBuffer buffer;  // guarded by mutex
  };
  auto shared = std::make_shared<Shared>();
  shared->buffer.samples.reserve(160'000);
  shared->buffer.last_level_time = clock.now();
  // 60 seconds allow 960,000 samples; from 600 seconds on, kMaxSamples is the cap.
  shared->buffer.sample_limit = std::min<std::size_t>(std::size_t{limit_seconds} * kOutputRate, kMaxSamples);
  shared->buffer.input_rate = config.rate;
  auto errors = std::make_shared<StreamErrors>();

  const std::uint32_t channels = config.channels;
  // Held as a plain pointer, so the stream must be gone before this function returns and the
  // caller's clock may end.
  CaptureClock* clock_ptr = &clock;
  auto on_buffer = [shared, channels, clock_ptr, observer](auto* data, std::size_t samples) {
    std::unique_lock lock(shared->mutex);
    float level = push_frames(shared->buffer, data, samples, channels);
    std::size_t kept = shared->buffer.samples.size();
    auto now = clock_ptr->now();
    bool send = now - shared->buffer.last_level_time >= 50ms;
    if (send) shared->buffer.last_level_time = now;
    // The observer runs without the lock, so a slow one does not block the capture loop when it
    // reads the buffer.
    lock.unlock();
    if (send && observer.level) observer.level(level);
    if (observer.progress) observer.progress(kept);
  };
  StreamCallbacks callbacks;
  switch (config.format) {
    case SampleFormat::F32:
      callbacks.f32 = [on_buffer](const float* d, std::size_t n) { on_buffer(d, n); };
      break;
    case SampleFormat::S16:
      callbacks.s16 = [on_buffer](const std::int16_t* d, std::size_t n) { on_buffer(d, n); };
      break;
    case SampleFormat::U16:
      callbacks.u16 = [on_buffer](const std::uint16_t* d, std::size_t n) { on_buffer(d, n); };
      break;
    case SampleFormat::Other:
      break;
  }
  callbacks.error = [errors](const std::string&) {
    std::lock_guard lock(errors->mutex);
    errors->any = true;
  };
  std::unique_ptr<AudioStream> stream = backend.start(config, std::move(callbacks));
  if (!stream) return error("microphone unavailable");

  const auto start = clock.now();
  for (;;) {
    // A message ends the wait early; errors and limits are noticed at the next tick.
    auto got = clock.wait(receiver, clock.now() + 50ms);
    if (got.kind == WorkerReceive::Kind::Closed ||
        (got.kind == WorkerReceive::Kind::Message && got.message == kWorkerCancel)) {
      stream.reset();
      return {};
    }
    // Any message other than cancel keeps the audio. It is checked before the error flag, so a
    // stop wins over an error seen in the same tick.
    if (got.kind == WorkerReceive::Kind::Message) break;
    {
      std::lock_guard lock(errors->mutex);
      if (errors->any) {
        stream.reset();
        return error("microphone disconnected");
      }
    }
    std::size_t kept = 0;
    {
      std::lock_guard lock(shared->mutex);
      kept = shared->buffer.samples.size();
    }
    if (kept >= shared->buffer.sample_limit) break;
    // Elapsed time ends the recording even when the stream delivers too few samples to reach the
    // sample limit. The cast truncates, so 59.9 seconds still count as 59.
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
    if (elapsed.count() >= static_cast<std::int64_t>(limit_seconds)) break;
  }
  // Stopping the stream first keeps callbacks from adding samples after the buffer has been moved
  // out.
  stream.reset();
  std::vector<std::int16_t> samples;
  {
    std::lock_guard lock(shared->mutex);
    samples = std::move(shared->buffer.samples);
    shared->buffer.samples = {};
  }
  if (samples.empty()) return error("no audio captured");
  return {CaptureResult::Kind::Audio, std::move(samples), {}};
}

}  // namespace quorvelle::voice
