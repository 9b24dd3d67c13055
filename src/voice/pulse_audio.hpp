// The microphone through the PulseAudio client library (PulseAudio itself,
// or PipeWire's pulse server): the server's default source, recorded as
// 32-bit float at the source's own rate and channel count. The monitor of an
// output is not a microphone: when it is the default source and no other
// source exists there is nothing to dictate into.
#pragma once

#include "voice/capture.hpp"

namespace quorvelle::voice {

class PulseAudioBackend : public AudioBackend {
 public:
  std::variant<AudioConfig, std::string> default_input() override;
  // No server to talk to, or a server whose only sources are monitors of its
  // outputs (a machine without a sound card gets the monitor of a dummy
  // output as its default source): "no microphone available".
  std::optional<std::string> microphone_missing() override;
  std::unique_ptr<AudioStream> start(const AudioConfig& config, StreamCallbacks callbacks) override;

 private:
  std::string source_;  // the default source found by default_input
};

}  // namespace quorvelle::voice
