#include "voice/voice_cloud.hpp"

#include "platform/random.hpp"
#include "voice/capture.hpp"

#include <boost/url/parse.hpp>

#include <array>
#include <chrono>
#include <cmath>

namespace quorvelle::voice {
namespace {

namespace json = lib::json;
using namespace std::chrono_literals;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

std::optional<std::uint64_t> unsigned_integer(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

std::optional<double> number(const json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

// Parses one JSON value with only white space around it and no repeated key.
std::optional<json::value> parse_answer(std::string_view body) {
  bool ok = false;
  json::value v = lib::parse_json(body, ok);
  if (!ok || lib::has_duplicate_keys(body)) return std::nullopt;
  return v;
}

// The object's value for each of `keys` (nullptr when absent), or the
// array's values in order; nothing for other values or a wrong length.
template <std::size_t N>
std::optional<std::array<const json::value*, N>> fields(const json::value& v,
                                                        const std::array<std::string_view, N>& keys) {
  std::array<const json::value*, N> out{};
  if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) out[i] = &a[i];
    return out;
  }
  if (!v.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) out[i] = v.get_object().if_contains(keys[i]);
  return out;
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

auth::HttpRequest cloud_request(const VoiceCloudClient& client, std::string_view path, const std::string& token) {
  auth::HttpRequest request;
  request.url = client.base + std::string(path);
  auth::add_apikey_header(request, client.anon_key);
  request.headers.push_back({"Authorization", "Bearer " + token});
  request.max_answer_bytes = kMaxVoiceAnswerBytes;
  return request;
}

}  // namespace

std::variant<VoiceCloudClient, std::string> build_voice_cloud_client(const VoiceCloudSettings& settings) {
  const std::string not_configured = "voice cloud is not configured";
  if (!settings.service) return not_configured;
  auto parsed = boost::urls::parse_absolute_uri(settings.service->base_url);
  if (!parsed || parsed->scheme() != "https" || !parsed->has_authority() || parsed->host().empty() ||
      parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) {
    return not_configured;
  }
  // The base address with its path set to "/".
  std::string base = "https://" + std::string(parsed->encoded_authority()) + "/";
  auth::HttpClientOptions options = settings.http;
  options.timeout = 180s;
  options.connect_timeout = 10s;
  options.allow_http = false;
  try {
    return VoiceCloudClient{base, settings.service->anon_key, std::make_shared<auth::HttpsClient>(std::move(options))};
  } catch (const std::exception&) {
    return std::string("voice client unavailable");
  }
}

std::optional<std::string> encode_wav(const std::vector<std::int16_t>& samples) {
  const std::size_t n = samples.size();
  if (n < 1 || n > kMaxSamples) return std::nullopt;
  std::string out;
  out.reserve(2 * n + 44);
  const auto data_bytes = static_cast<std::uint32_t>(2 * n);
  out += "RIFF";
  put_u32(out, data_bytes + 36);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, 16'000);
  put_u32(out, 32'000);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_bytes);
  for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
  return out;
}

std::string transcription_form(const std::string& wav, const VoiceSettings& settings, const std::string& request_id,
                               const std::string& boundary) {
  std::string out;
  out.reserve(wav.size() + 1024);
  auto text_part = [&](std::string_view name, std::string_view value) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"";
    out += name;
    out += "\"\r\n\r\n";
    out += value;
    out += "\r\n";
  };
  out += "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dictation.wav\"\r\n"
         "Content-Type: audio/wav\r\n\r\n";
  out += wav;
  out += "\r\n";
  text_part("provider", settings.provider);
  text_part("model", settings.model);
  text_part("request_id", request_id);
  if (settings.language != "auto") text_part("language", settings.language);
  out += "--" + boundary + "--\r\n";
  return out;
}

std::variant<std::string, std::string> read_voice_response(const auth::HttpResult& result) {
  auto failed = [](std::string text) { return std::variant<std::string, std::string>(std::in_place_index<1>, text); };
  auto status_message = [&](int status) {
    switch (status) {
      case 401:
        return failed("not signed in");
      case 409:
        return failed("request replayed");
      case 413:
        return failed("recording too long");
      case 429:
        return failed("too many transcription requests");
      case 504:
        return failed("transcription timed out");
      default:
        return failed("voice cloud request failed");
    }
  };
  if (const auto* failure = std::get_if<auth::HttpFailure>(&result)) {
    if (failure->status == 0) return failed("voice cloud unavailable");  // no answer arrived
    if (failure->status < 200 || failure->status > 299) return status_message(failure->status);
    if (failure->too_large) return failed("voice response too large");
    return failed("voice response unavailable");  // the body broke off
  }
  const auto& response = std::get<auth::HttpResponse>(result);
  if (response.status < 200 || response.status > 299) return status_message(response.status);
  if (response.body.size() > kMaxVoiceAnswerBytes) return failed("voice response too large");
  return std::variant<std::string, std::string>(std::in_place_index<0>, response.body);
}

std::optional<Transcript> parse_transcript(std::string_view body) {
  auto v = parse_answer(body);
  if (!v) return std::nullopt;
  static constexpr std::array<std::string_view, 5> kKeys = {"text", "request_id", "audio_seconds", "credits",
                                                            "balance"};
  auto f = fields(*v, kKeys);
  if (!f) return std::nullopt;
  for (const auto* p : *f) {
    if (p == nullptr) return std::nullopt;
  }
  const auto& [text, id, seconds, credits, balance] = *f;
  auto secs = number(*seconds);
  auto c = unsigned_integer(*credits);
  auto b = unsigned_integer(*balance);
  if (!text->is_string() || !id->is_string() || !secs || !c || !b) return std::nullopt;
  return Transcript{std::string(text->get_string()), std::string(id->get_string()), *secs, *c, *b};
}

bool transcript_acceptable(const Transcript& t, std::string_view request_id) {
  return t.request_id == request_id && std::isfinite(t.audio_seconds) && t.audio_seconds > 0 &&
         t.text.size() <= kMaxTranscriptBytes;
}

std::optional<json::object> parse_credit_account(std::string_view body) {
  auto v = parse_answer(body);
  if (!v) return std::nullopt;
  static constexpr std::array<std::string_view, 7> kKeys = {
      "account_type", "team_name", "allowance", "allowance_period_end", "purchased", "reserved", "available"};
  auto f = fields(*v, kKeys);
  if (!f) return std::nullopt;
  const auto& [type, team, allowance, period_end, purchased, reserved, available] = *f;
  if (type == nullptr || !type->is_string()) return std::nullopt;
  auto optional_text = [](const json::value* p) -> std::optional<std::optional<std::string>> {
    if (p == nullptr || p->is_null()) return std::optional<std::string>();
    if (!p->is_string()) return std::nullopt;
    return std::optional<std::string>(std::string(p->get_string()));
  };
  auto required_count = [](const json::value* p) -> std::optional<std::uint64_t> {
    if (p == nullptr) return std::nullopt;
    return unsigned_integer(*p);
  };
  auto team_name = optional_text(team);
  auto period = optional_text(period_end);
  auto a = required_count(allowance);
  auto p = required_count(purchased);
  auto r = required_count(reserved);
  auto av = required_count(available);
  if (!team_name || !period || !a || !p || !r || !av) return std::nullopt;
  std::string account_type(type->get_string());
  if (account_type != "team" && account_type != "personal") return std::nullopt;
  if (*team_name && (scalar_count(**team_name) > 120 || account_type != "team")) return std::nullopt;
  if (*period && (*period)->size() > 64) return std::nullopt;
  json::object out;
  out["accountType"] = account_type;
  out["teamName"] = *team_name ? json::value(**team_name) : json::value(nullptr);
  out["allowance"] = *a;
  out["allowancePeriodEnd"] = *period ? json::value(**period) : json::value(nullptr);
  out["purchased"] = *p;
  out["reserved"] = *r;
  out["available"] = *av;
  return out;
}

std::variant<std::string, std::string> transcribe_blocking(const VoiceCloudClient& client, const std::string& token,
                                                           const std::string& wav, const VoiceSettings& settings,
                                                           const std::string& request_id) {
  auto failed = [](std::string text) { return std::variant<std::string, std::string>(std::in_place_index<1>, text); };
  std::string boundary = "----quorvelle-" + platform::random_uuid_v4();
  auth::HttpRequest request = cloud_request(client, "functions/v1/transcribe", token);
  request.raw_body = transcription_form(wav, settings, request_id, boundary);
  request.raw_content_type = "multipart/form-data; boundary=" + boundary;
  auto body = read_voice_response(client.http->post_blocking(request));
  if (!voice_response_ok(body)) return body;
  auto transcript = parse_transcript(std::get<0>(body));
  if (!transcript || !transcript_acceptable(*transcript, request_id)) return failed("invalid transcription response");
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(transcript->text));
}

std::variant<json::object, std::string> credit_balance_blocking(const VoiceCloudClient& client,
                                                                const std::string& token) {
  auth::HttpRequest request = cloud_request(client, "rest/v1/rpc/voice_credit_account", token);
  request.json_body = "{}";
  auto body = read_voice_response(client.http->post_blocking(request));
  if (!voice_response_ok(body)) return std::get<1>(body);
  auto account = parse_credit_account(std::get<0>(body));
  if (!account) return std::string("invalid credit balance response");
  return *account;
}

}  // namespace quorvelle::voice
