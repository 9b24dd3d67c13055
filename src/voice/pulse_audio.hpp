// The microphone through the PulseAudio client library (PulseAudio itself,
// or PipeWire's pulse server): the server's default source, recorded as
// 32-bit float at the source's own rate and channel count.
#pragma once

#include "voice/capture.hpp"

namespace quorvelle::voice {

class PulseAudioBackend : public AudioBackend {
 public:
  std::variant<AudioConfig, std::string> default_input() override;
  std::unique_ptr<AudioStream> start(const AudioConfig& config, StreamCallbacks callbacks) override;

 private:
  std::string source_;  // the default source found by default_input
};

}  // namespace quorvelle::voice
