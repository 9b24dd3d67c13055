// The box-filter resampler, the level, and the capture loop against a
// scripted sound system and a clock that the test moves.
#include "voice/capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace quorvelle::voice {
namespace {

using namespace std::chrono_literals;

CaptureBuffer buffer_for(std::uint32_t rate, std::size_t limit = kMaxSamples) {
  CaptureBuffer b;
  b.input_rate = rate;
  b.sample_limit = limit;
  return b;
}

TEST(Resampler, FortyEightKilohertzStereoAveragesThreeFramesOfSixValues) {
  auto b = buffer_for(48'000);
  // Frames (L, R): means 0.1, 0.2, 0.3 | 0.5, -0.5 (=0), 1.0
  const float data[] = {0.1f, 0.1f, 0.3f, 0.1f, 0.2f, 0.4f, 0.5f, 0.5f, -0.5f, 0.5f, 1.0f, 1.0f, 0.9f, 0.9f};
  push_frames(b, data, std::size(data), 2);
  ASSERT_EQ(b.samples.size(), 2u);
  EXPECT_EQ(b.samples[0], static_cast<std::int16_t>(std::lround(0.2 * 32767)));  // 6553
  EXPECT_EQ(b.samples[1], static_cast<std::int16_t>(std::lround((0.5 + 0.0 + 1.0) / 3 * 32767)));
  // The seventh frame waits in the accumulator.
  EXPECT_EQ(b.count, 1u);
  EXPECT_FLOAT_EQ(b.sum, 0.9f);
}

TEST(Resampler, SampleCountsPerSecondAndFormatConversions) {
  // 44.1 kHz mono signed 16-bit: one second gives 16,000 samples within one.
  auto b = buffer_for(44'100);
  std::vector<std::int16_t> s16(44'100, 16'384);  // 0.5
  push_frames(b, s16.data(), s16.size(), 1);
  EXPECT_NEAR(static_cast<double>(b.samples.size()), 16'000.0, 1.0);
  EXPECT_EQ(b.samples.front(), 16'384);  // round(0.5 * 32767) = 16384 (half away from zero)
  // Each output averages 2 or 3 input frames.
  b = buffer_for(44'100);
  std::vector<std::int16_t> ramp(12);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i * 1000);
  push_frames(b, ramp.data(), ramp.size(), 1);
  ASSERT_EQ(b.samples.size(), 4u);  // the accumulator fires after frames 3, 6, 9 and 12
  EXPECT_EQ(b.samples[0], static_cast<std::int16_t>(std::lround(1000.0 / 32768 * 32767)));

  // Unsigned 16-bit: 32768 is silence, 0 is -1.0, 65535 almost +1.0.
  b = buffer_for(16'000);
  const std::uint16_t u16[] = {32'768, 0, 65'535, 49'152};
  push_frames(b, u16, std::size(u16), 1);
  EXPECT_EQ(b.samples, (std::vector<std::int16_t>{0, -32'767, 32'766, 16'384}));

  // 16 kHz: every frame becomes a sample; a trailing partial frame is ignored.
  b = buffer_for(16'000);
  const float f32[] = {0.25f, 0.25f, -0.25f, -0.25f, 0.9f};
  push_frames(b, f32, std::size(f32), 2);
  EXPECT_EQ(b.samples, (std::vector<std::int16_t>{8'192, -8'192}));
}

TEST(Resampler, NonFiniteValuesEnterAsZeroAndLoudValuesAreClamped) {
  auto b = buffer_for(16'000);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float data[] = {nan, inf, 1.5f, -3.0f, 0.5f};
  float level = push_frames(b, data, std::size(data), 1);
  EXPECT_EQ(b.samples, (std::vector<std::int16_t>{0, 0, 32'767, -32'767, 16'384}));
  // The level is the RMS of the finite means (1.5, -3.0, 0.5), capped at 1.
  EXPECT_FLOAT_EQ(level, 1.0f);
  b = buffer_for(16'000);
  const float quiet[] = {nan, 0.3f, -0.4f};
  EXPECT_NEAR(push_frames(b, quiet, std::size(quiet), 1), std::sqrt((0.09 + 0.16) / 2), 1e-6);
  // Only NaN: level 0.
  EXPECT_FLOAT_EQ(push_frames(b, &nan, 1, 1), 0.0f);
}

TEST(Resampler, StopsAtTheSampleLimit) {
  auto b = buffer_for(16'000, 3);
  const float data[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  push_frames(b, data, std::size(data), 1);
  EXPECT_EQ(b.samples.size(), 3u);
  EXPECT_EQ(b.count, 0u);
}

// ---- the capture loop ------------------------------------------------------

// A clock moved only by the capture's waits: each wait that finds nothing
// jumps to its deadline, so a 600-second recording takes no real time.
class SteppingClock : public CaptureClock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  WorkerReceive wait(WorkerReceiver& receiver, time_point deadline) override {
    if (on_tick) on_tick(ticks_);
    ++ticks_;
    auto got = receiver.try_receive();
    if (got.kind == WorkerReceive::Kind::Empty) {
      std::lock_guard lock(mutex_);
      now_ = std::max(now_, deadline);
    }
    return got;
  }
  std::function<void(int)> on_tick;  // before every wait, with the wait's number
  int ticks() const { return ticks_; }

 private:
  std::mutex mutex_;
  time_point now_{};
  int ticks_ = 0;
};

// A sound system whose stream delivers what the test hands it, on the test's thread.
class ScriptedAudio : public AudioBackend {
 public:
  std::variant<AudioConfig, std::string> device = AudioConfig{48'000, 2, SampleFormat::F32};
  bool start_fails = false;
  int opened = 0;
  int stopped = 0;
  StreamCallbacks callbacks;

  std::variant<AudioConfig, std::string> default_input() override {
    ++opened;
    return device;
  }
  std::unique_ptr<AudioStream> start(const AudioConfig&, StreamCallbacks c) override {
    if (start_fails) return nullptr;
    callbacks = std::move(c);
    struct Stream : AudioStream {
      explicit Stream(int* stopped) : stopped_(stopped) {}
      ~Stream() override { ++*stopped_; }
      int* stopped_;
    };
    return std::make_unique<Stream>(&stopped);
  }
  void deliver(std::size_t frames, float value) {
    std::vector<float> data(frames * 2, value);
    callbacks.f32(data.data(), data.size());
  }
};

struct CaptureRig {
  ScriptedAudio audio;
  SteppingClock clock;
  std::unique_ptr<WorkerSender> sender;
  std::unique_ptr<WorkerReceiver> receiver;
  std::vector<float> levels;
  CaptureRig() { std::tie(sender, receiver) = make_worker_channel(); }
  CaptureResult run(unsigned limit = 600) {
    CaptureObserver observer;
    observer.level = [this](float l) { levels.push_back(l); };
    return capture_microphone(audio, *receiver, limit, clock, observer);
  }
};

TEST(Capture, StopReturnsTheSamplesAndLevelsAreThrottledTo50Ms) {
  CaptureRig rig;
  rig.clock.on_tick = [&](int tick) {
    if (tick < 3) rig.audio.deliver(4'800, 0.5f);  // 100 ms per tick of 50 ms: a level each time
    if (tick == 1) rig.audio.deliver(3, 0.5f);     // no time passed since the last level: not sent
    if (tick == 3) rig.sender->send(kWorkerStop);
  };
  auto result = rig.run();
  ASSERT_EQ(result.kind, CaptureResult::Kind::Audio) << result.error;
  EXPECT_EQ(result.samples.size(), 3u * 1'600 + 1);
  EXPECT_EQ(result.samples.front(), 16'384);
  // The first buffer comes at the start (no 50 ms yet); then one per tick.
  EXPECT_EQ(rig.levels, (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(rig.audio.stopped, 1);
}

TEST(Capture, EndingsWithoutAudio) {
  {
    CaptureRig rig;  // stop before any buffer
    rig.clock.on_tick = [&](int) { rig.sender->send(kWorkerStop); };
    auto r = rig.run();
    EXPECT_EQ(r.kind, CaptureResult::Kind::Error);
    EXPECT_EQ(r.error, "no audio captured");
    EXPECT_EQ(rig.audio.stopped, 1);
  }
  {
    CaptureRig rig;  // cancel discards what was recorded
    rig.clock.on_tick = [&](int tick) {
      rig.audio.deliver(480, 0.1f);
      if (tick == 2) rig.sender->send(kWorkerCancel);
    };
    EXPECT_EQ(rig.run().kind, CaptureResult::Kind::Cancelled);
    EXPECT_EQ(rig.audio.stopped, 1);
  }
  {
    CaptureRig rig;  // the sender dropped: cancelled
    rig.clock.on_tick = [&](int) { rig.sender.reset(); };
    EXPECT_EQ(rig.run().kind, CaptureResult::Kind::Cancelled);
  }
  {
    CaptureRig rig;  // a message waiting before the start: the microphone is never opened
    rig.sender->send(kWorkerStop);
    EXPECT_EQ(rig.run().kind, CaptureResult::Kind::Cancelled);
    EXPECT_EQ(rig.audio.opened, 0);
  }
  {
    CaptureRig rig;  // the stream fails while recording: the samples are discarded
    rig.clock.on_tick = [&](int tick) {
      rig.audio.deliver(480, 0.1f);
      if (tick == 2) rig.audio.callbacks.error("unplugged");
    };
    auto r = rig.run();
    EXPECT_EQ(r.kind, CaptureResult::Kind::Error);
    EXPECT_EQ(r.error, "microphone disconnected");
    EXPECT_TRUE(r.samples.empty());
    EXPECT_EQ(rig.clock.ticks(), 3) << "found at the tick after the error";
  }
}

TEST(Capture, DeviceChecks) {
  struct Case {
    std::variant<AudioConfig, std::string> device;
    bool start_fails;
    const char* error;  // nullptr: records
  };
  const Case cases[] = {
      {std::string("no microphone available"), false, "no microphone available"},
      {AudioConfig{22'050, 1, SampleFormat::S16}, false, nullptr},
      {AudioConfig{16'000, 32, SampleFormat::U16}, false, nullptr},
      {AudioConfig{192'000, 1, SampleFormat::F32}, false, nullptr},
      {AudioConfig{11'025, 1, SampleFormat::F32}, false, "microphone unavailable"},
      {AudioConfig{8'000, 1, SampleFormat::F32}, false, "microphone unavailable"},
      {AudioConfig{192'001, 1, SampleFormat::F32}, false, "microphone unavailable"},
      {AudioConfig{48'000, 0, SampleFormat::F32}, false, "microphone unavailable"},
      {AudioConfig{48'000, 33, SampleFormat::F32}, false, "microphone unavailable"},
      {AudioConfig{48'000, 2, SampleFormat::Other}, false, "microphone unavailable"},
      {AudioConfig{48'000, 2, SampleFormat::F32}, true, "microphone unavailable"},
  };
  for (const auto& c : cases) {
    CaptureRig rig;
    rig.audio.device = c.device;
    rig.audio.start_fails = c.start_fails;
    rig.clock.on_tick = [&](int) { rig.sender->send(kWorkerStop); };
    auto r = rig.run();
    if (c.error == nullptr) {
      EXPECT_EQ(r.error, "no audio captured") << "a working device records (nothing here)";
    } else {
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(rig.audio.stopped, 0);
    }
  }
}

TEST(Capture, TimeLimitsEndTheRecordingLikeAStop) {
  for (unsigned limit : {300u, 600u}) {
    CaptureRig rig;
    rig.clock.on_tick = [&](int tick) {
      if (tick == 0) rig.audio.deliver(4'800, 0.2f);
    };
    auto start = rig.clock.now();
    auto r = rig.run(limit);
    ASSERT_EQ(r.kind, CaptureResult::Kind::Audio) << limit;
    auto elapsed = rig.clock.now() - start;
    EXPECT_GE(elapsed, std::chrono::seconds(limit));
    EXPECT_LT(elapsed, std::chrono::seconds(limit) + 50ms) << "within one tick";
    EXPECT_EQ(rig.clock.ticks(), static_cast<int>(limit) * 20);
  }
}

TEST(Capture, SampleLimitEndsTheRecordingAtTheNextTick) {
  CaptureRig rig;
  rig.audio.device = AudioConfig{16'000, 1, SampleFormat::F32};
  rig.clock.on_tick = [&](int tick) {
    if (tick == 0) {
      std::vector<float> data(300 * 16'000 + 500, 0.1f);
      rig.audio.callbacks.f32(data.data(), data.size());
    }
  };
  auto r = rig.run(300);
  ASSERT_EQ(r.kind, CaptureResult::Kind::Audio);
  EXPECT_EQ(r.samples.size(), 4'800'000u);
  EXPECT_EQ(rig.clock.ticks(), 1);
}

}  // namespace
}  // namespace quorvelle::voice
