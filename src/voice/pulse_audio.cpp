#include "voice/pulse_audio.hpp"

#include "lib/log.hpp"

#include <pulse/pulseaudio.h>

namespace quorvelle::voice {
namespace {

constexpr std::string_view kPulseAudioLog = "quorvelle_lib::voice";

// A threaded main loop with a connected context; everything is torn down in
// the destructor, the stream first.
class PulseConnection {
 public:
  PulseConnection() = default;
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  ~PulseConnection() {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_lock(loop_);
    if (stream_ != nullptr) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // Connects to the server (PULSE_SERVER or the user's default); false when
  // there is none to talk to.
  bool connect() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return false;
    pa_threaded_mainloop_lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quorvelle dictation");
    bool ok = context_ != nullptr;
    if (ok) {
      pa_context_set_state_callback(context_, &PulseConnection::on_context_state, this);
      ok = pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
           pa_threaded_mainloop_start(loop_) >= 0;
    }
    while (ok) {
      auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) ok = false;
      else pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
    return ok;
  }

  struct DefaultSource {
    std::string name;
    pa_sample_spec spec;
    bool monitor = false;  // the monitor of an output, not an input
  };
  // The default source; nothing when there is none.
  std::optional<DefaultSource> default_source() {
    struct Query {
      PulseConnection* self;
      bool done = false;
      std::string name;
      std::optional<pa_sample_spec> spec;
      bool monitor = false;
    } q{this};
    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* q = static_cast<Query*>(user);
          if (info != nullptr && info->default_source_name != nullptr) q->name = info->default_source_name;
          q->done = true;
          pa_threaded_mainloop_signal(q->self->loop_, 0);
        },
        &q);
    wait_locked(op, q.done);
    if (!q.name.empty()) {
      q.done = false;
      op = pa_context_get_source_info_by_name(
          context_, q.name.c_str(),
          [](pa_context*, const pa_source_info* info, int eol, void* user) {
            auto* q = static_cast<Query*>(user);
            if (eol == 0 && info != nullptr) {
              q->spec = info->sample_spec;
              q->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
              return;
            }
            q->done = true;
            pa_threaded_mainloop_signal(q->self->loop_, 0);
          },
          &q);
      wait_locked(op, q.done);
    }
    pa_threaded_mainloop_unlock(loop_);
    if (q.name.empty() || !q.spec) return std::nullopt;
    return DefaultSource{q.name, *q.spec, q.monitor};
  }

  // Whether the server has a source that is not the monitor of an output.
  bool has_input_source() {
    struct Query {
      PulseConnection* self;
      bool done = false;
      bool found = false;
    } q{this};
    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = pa_context_get_source_info_list(
        context_,
        [](pa_context*, const pa_source_info* info, int eol, void* user) {
          auto* q = static_cast<Query*>(user);
          if (eol == 0 && info != nullptr) {
            if (info->monitor_of_sink == PA_INVALID_INDEX) q->found = true;
            return;
          }
          q->done = true;
          pa_threaded_mainloop_signal(q->self->loop_, 0);
        },
        &q);
    wait_locked(op, q.done);
    pa_threaded_mainloop_unlock(loop_);
    return q.found;
  }

  bool record(const std::string& source, const AudioConfig& config, StreamCallbacks callbacks) {
    callbacks_ = std::move(callbacks);
    channels_ = config.channels;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.rate, static_cast<std::uint8_t>(config.channels)};
    pa_threaded_mainloop_lock(loop_);
    stream_ = pa_stream_new(context_, "Dictation", &spec, nullptr);
    bool ok = stream_ != nullptr;
    if (ok) {
      pa_stream_set_state_callback(stream_, &PulseConnection::on_stream_state, this);
      pa_stream_set_read_callback(stream_, &PulseConnection::on_read, this);
      pa_buffer_attr attr{};
      attr.maxlength = static_cast<std::uint32_t>(-1);
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
      ok =
          pa_stream_connect_record(stream_, source.c_str(), &attr,
                                   static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) >= 0;
    }
    while (ok) {
      auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) ok = false;
      else pa_threaded_mainloop_wait(loop_);
    }
    recording_ = ok;
    pa_threaded_mainloop_unlock(loop_);
    return ok;
  }

 private:
  void wait_locked(pa_operation* op, bool& done) {
    if (op == nullptr) return;
    while (!done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  static void on_context_state(pa_context* c, void* user) {
    auto* self = static_cast<PulseConnection*>(user);
    auto state = pa_context_get_state(c);
    if (self->recording_ && !PA_CONTEXT_IS_GOOD(state) && self->callbacks_.error) {
      self->callbacks_.error("the sound server connection ended");
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void on_stream_state(pa_stream* s, void* user) {
    auto* self = static_cast<PulseConnection*>(user);
    auto state = pa_stream_get_state(s);
    if (self->recording_ && !PA_STREAM_IS_GOOD(state) && self->callbacks_.error) {
      self->callbacks_.error("the recording stream failed");
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void on_read(pa_stream* s, std::size_t, void* user) {
    auto* self = static_cast<PulseConnection*>(user);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        if (self->callbacks_.error) self->callbacks_.error("could not read the recording stream");
        return;
      }
      if (bytes == 0) break;
      // A hole (data == nullptr) carries no samples.
      if (data != nullptr && self->callbacks_.f32) {
        self->callbacks_.f32(static_cast<const float*>(data), bytes / sizeof(float));
      }
      pa_stream_drop(s);
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  StreamCallbacks callbacks_;
  std::uint32_t channels_ = 0;
  bool recording_ = false;  // set and read with the loop's lock held
};

class PulseStream : public AudioStream {
 public:
  explicit PulseStream(std::unique_ptr<PulseConnection> connection) : connection_(std::move(connection)) {}

 private:
  std::unique_ptr<PulseConnection> connection_;
};

}  // namespace

std::variant<AudioConfig, std::string> PulseAudioBackend::default_input() {
  PulseConnection connection;
  if (!connection.connect()) {
    lib::log::debug(kPulseAudioLog, "no sound server to record from");
    return std::string("no microphone available");
  }
  auto source = connection.default_source();
  if (!source) return std::string("no microphone available");
  // Only the monitor of an output to record from: silence, not a microphone.
  // A monitor the user chose while a real input exists is recorded.
  if (source->monitor && !connection.has_input_source()) {
    lib::log::debug(kPulseAudioLog, "the default source {} is an output's monitor and no input exists", source->name);
    return std::string("no microphone available");
  }
  source_ = source->name;
  const pa_sample_spec& spec = source->spec;
  // The stream converts whatever the source delivers to 32-bit float.
  return AudioConfig{spec.rate, spec.channels, SampleFormat::F32};
}

std::optional<std::string> PulseAudioBackend::microphone_missing() {
  PulseConnection connection;
  if (!connection.connect() || !connection.has_input_source()) return std::string("no microphone available");
  return std::nullopt;
}

std::unique_ptr<AudioStream> PulseAudioBackend::start(const AudioConfig& config, StreamCallbacks callbacks) {
  if (source_.empty() || config.format != SampleFormat::F32) return nullptr;
  auto connection = std::make_unique<PulseConnection>();
  if (!connection->connect() || !connection->record(source_, config, std::move(callbacks))) {
    lib::log::debug(kPulseAudioLog, "could not record from {}", source_);
    return nullptr;
  }
  return std::make_unique<PulseStream>(std::move(connection));
}

}  // namespace quorvelle::voice
