// The hosted account service's dictation functions: the WAV upload for
// transcription, the credit balance, and the reading of their answers.
#pragma once

#include "auth/account_service.hpp"
#include "auth/http_client.hpp"
#include "lib/json.hpp"
#include "voice/voice_settings.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvelle::voice {

inline constexpr std::size_t kMaxVoiceAnswerBytes = 2'097'152;
inline constexpr std::size_t kMaxTranscriptBytes = 1'000'000;

struct VoiceCloudClient {
  std::string base;  // https://host[:port]/
  std::string anon_key;
  std::shared_ptr<auth::HttpsClient> http;
};

// Where the voice cloud is and how to reach it: the account service's
// configuration (nothing in a build without one) and the client options
// (tests hand in their CA).
struct VoiceCloudSettings {
  std::optional<auth::AccountServiceConfig> service;
  auth::HttpClientOptions http;
};

// The client for the service's base address with its path set to "/";
// "voice cloud is not configured" or "voice client unavailable".
std::variant<VoiceCloudClient, std::string> build_voice_cloud_client(const VoiceCloudSettings& settings);

// 16 kHz mono 16-bit PCM WAV; nothing ("invalid audio length") outside 1 to 9,600,000 samples.
std::optional<std::string> encode_wav(const std::vector<std::int16_t>& samples);

// The multipart form of an upload: file, provider, model, request_id, and
// language unless it is "auto".
std::string transcription_form(const std::string& wav, const VoiceSettings& settings, const std::string& request_id,
                               const std::string& boundary);

// The body of a 2xx answer, or the message for the status or the failure.
std::variant<std::string, std::string> read_voice_response(const auth::HttpResult& result);
// The body when read_voice_response succeeded (index 0), else the error (index 1).
inline bool voice_response_ok(const std::variant<std::string, std::string>& r) { return r.index() == 0; }

struct Transcript {
  std::string text;
  std::string request_id;
  double audio_seconds = 0;
  std::uint64_t credits = 0;
  std::uint64_t balance = 0;
};

std::optional<Transcript> parse_transcript(std::string_view body);
// The answer is kept when its request id matches, its audio seconds are
// finite and above 0 and its text is at most 1,000,000 bytes.
bool transcript_acceptable(const Transcript& transcript, std::string_view request_id);

// The balance answer in the UI's camel-case form; nothing when the answer
// breaks a rule ("invalid credit balance response").
std::optional<lib::json::object> parse_credit_account(std::string_view body);

// POSTs the WAV upload with the token; the transcript text or the message.
// Blocks the calling thread.
std::variant<std::string, std::string> transcribe_blocking(const VoiceCloudClient& client, const std::string& token,
                                                           const std::string& wav, const VoiceSettings& settings,
                                                           const std::string& request_id);

// POSTs the balance request; the camel-case answer or the message. Blocks.
std::variant<lib::json::object, std::string> credit_balance_blocking(const VoiceCloudClient& client,
                                                                     const std::string& token);

}  // namespace quorvelle::voice
