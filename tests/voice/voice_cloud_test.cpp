// The WAV file, the answers of the voice cloud, and the requests as a local
// HTTPS server (test CA) receives them.
#include "voice/voice_cloud.hpp"

#include "voice/capture.hpp"

#include "auth/fake_https_server.hpp"

#include <gtest/gtest.h>

namespace quorvelle::voice {
namespace {

using testing::FakeHttpsServer;
using testing::FakeRequest;
using testing::FakeResponse;

// Reads a little-endian number, starting with its highest byte. The cast to unsigned char keeps
// bytes from 0x80 up from being sign-extended and spoiling the bits above them. At least four
// bytes must follow `at`.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

TEST(Wav, OneSampleIsA46ByteFile) {
  // A 44-byte header and one 16-bit sample: 44 + 2 = 46. The value -2 is 0xFFFE, stored low byte
  // first as FE FF.
  auto wav = encode_wav({-2});
  ASSERT_TRUE(wav);
  // The length is given because the literal contains zero bytes, at the first of which the string
  // would otherwise end.
  const std::string expected(
      "RIFF\x26\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\x02\0\0\0\xfe\xff", 46);
  EXPECT_EQ(*wav, expected);
  // The RIFF size leaves out the first 8 bytes of the file: 46 - 8 = 38. The size at offset 40
  // covers the samples alone.
  EXPECT_EQ(u32_at(*wav, 4), 38u);
  EXPECT_EQ(u32_at(*wav, 40), 2u);
  EXPECT_FALSE(encode_wav({}));
  // One sample over the limit is refused as a whole, not cut short.
  EXPECT_FALSE(encode_wav(std::vector<std::int16_t>(kMaxSamples + 1)));
  // Three samples of two bytes: 44 + 6 = 50.
  EXPECT_EQ(encode_wav(std::vector<std::int16_t>(3, 0x0102))->size(), 50u);
}

TEST(VoiceAnswers, Transcript) {
  const std::string id = "3f2b8c1e-9a4d-4e7b-8c2a-1d5e6f7a8b9c";
  // An answer has to pass both steps: parsing checks the form and the types, and the second
  // function checks the result against the id that was sent.
  auto ok = [&](const std::string& body) {
    auto t = parse_transcript(body);
    return t && transcript_acceptable(*t, id);
  };
  auto with = [&](const std::string& fields) { return "{" + fields + "}"; };
  // Leaves out `audio_seconds`, so that each case can add its own value.
  const std::string base = R"("text":"hello","request_id":")" + id + R"(","credits":3,"balance":97)";
  EXPECT_TRUE(ok(with(base + R"(,"audio_seconds":1.5)")));
  EXPECT_TRUE(ok(with(base + R"(,"audio_seconds":2,"extra":[1])")));
  // The smallest positive double is still above zero, so the limit is "more than 0" and not some
  // minimum length.
  EXPECT_TRUE(ok(with(base + R"(,"audio_seconds":5e-324)")));
  // The fields may also come as an array, by position: text, request id, audio seconds, credits,
  // balance. That is not the order used in `base`.
  EXPECT_TRUE(ok(R"(["hi",")" + id + R"(",1.0,0,0])"));
  // Credits and balance must be written as integers: 3.0 and 1e2 are whole numbers and still
  // refused, as is a negative one. A repeated key is refused too, rather than one of the two
  // values winning.
  const std::string refused[] = {
      with(base + R"(,"audio_seconds":0)"),
      with(base + R"(,"audio_seconds":-1)"),
      with(base + R"(,"audio_seconds":"1")"),
      with(R"("text":"hello","request_id":"other","credits":3,"balance":97,"audio_seconds":1)"),
      with(R"("text":"hello","request_id":")" + id + R"(","balance":97,"audio_seconds":1)"),
      with(R"("text":"hello","request_id":")" + id + R"(","credits":3.0,"balance":97,"audio_seconds":1)"),
      with(R"("text":"hello","request_id":")" + id + R"(","credits":-3,"balance":97,"audio_seconds":1)"),
      with(R"("text":"hello","request_id":")" + id + R"(","credits":3,"balance":1e2,"audio_seconds":1)"),
      with(base + R"(,"audio_seconds":1,"text":"again")"),
      with(R"("text":")" + std::string(1'000'001, 'a') + R"(","request_id":")" + id +
           R"(","credits":3,"balance":97,"audio_seconds":1)"),
      "not json",
  };
  // Shows the start of the body only, since one of them holds more than a million characters.
  for (const auto& body : refused) EXPECT_FALSE(ok(body)) << body.substr(0, 150);
  // Exactly 1,000,000 characters are accepted, the counterpart to the 1,000,001 refused above.
  EXPECT_TRUE(ok(with(R"("text":")" + std::string(1'000'000, 'a') + R"(","request_id":")" + id +
                      R"(","credits":3,"balance":97,"audio_seconds":1)")));
}

TEST(VoiceAnswers, CreditAccount) {
  auto parsed =
      parse_credit_account(R"({"account_type":"personal","allowance":100,"purchased":0,"reserved":5,"available":95})");
  ASSERT_TRUE(parsed);
  // The output uses other key names than the input and names the two optional fields as null when
  // they were absent. As text is compared, the order of the keys counts as well.
  EXPECT_EQ(json::serialize(*parsed),
            R"({"accountType":"personal","teamName":null,"allowance":100,"allowancePeriodEnd":null,)"
            R"("purchased":0,"reserved":5,"available":95})");
  std::string team120;
  // 120 characters take 480 bytes here. The name is accepted, and one more "x" is refused, so the
  // limit of 120 counts characters and not bytes.
  for (int i = 0; i < 120; ++i) team120 += "\xF0\x9F\x8E\xA4";  // 4-byte characters
  const std::string rest = R"(,"allowance":1,"purchased":2,"reserved":3,"available":4)";
  struct Case {
    std::string body;
    bool accepted;
  };
  // A personal account may carry a null team name but not a real one. The period's end may have 64
  // characters and not 65. White space around the object is allowed, any other text after it is
  // not, and a repeated key is refused even with the same value.
  const Case cases[] = {
      {R"({"account_type":"personal","team_name":null)" + rest + "}", true},
      {R"({"account_type":"team","team_name":")" + team120 + "\"" + rest + "}", true},
      {R"({"account_type":"team","team_name":")" + team120 + "x\"" + rest + "}", false},
      {R"({"account_type":"personal","team_name":"A")" + rest + "}", false},
      {R"({"account_type":"company")" + rest + "}", false},
      {R"({"account_type":"team","allowance_period_end":")" + std::string(64, 'x') + "\"" + rest + "}", true},
      {R"({"account_type":"team","allowance_period_end":")" + std::string(65, 'x') + "\"" + rest + "}", false},
      {R"({"account_type":"team","allowance":1,"purchased":2,"reserved":3,"available":95.0})", false},
      {R"({"account_type":"team","allowance":1,"purchased":2,"reserved":3,"available":-1})", false},
      {R"({"account_type":"team","allowance":1,"purchased":2,"reserved":3})", false},
      {R"({"account_type":"team","account_type":"team")" + rest + "}", false},
      {R"(["team","T",1,"2027-01-01",2,3,4])", true},
      {R"( {"account_type":"team")" + rest + "} \n", true},
      {R"({"account_type":"team")" + rest + "} x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_credit_account(c.body).has_value(), c.accepted) << c.body.substr(0, 120);
}

TEST(VoiceAnswers, ClientNeedsAnHttpsBaseWithoutExtras) {
  struct Case {
    const char* base;
    const char* error;  // nullptr: built with base https://host/
  };
  // Only the path is tolerated, and it is dropped. A user, a query or a fragment makes the base
  // unusable, and so does plain http.
  const Case cases[] = {
      {"https://cloud.example.com/some/path", nullptr},
      {"http://cloud.example.com", "voice cloud is not configured"},
      {"https://user:pw@cloud.example.com", "voice cloud is not configured"},
      {"https://cloud.example.com?x=1", "voice cloud is not configured"},
      {"https://cloud.example.com#f", "voice cloud is not configured"},
      {"not a url", "voice cloud is not configured"},
  };
  for (const auto& c : cases) {
    VoiceCloudSettings settings;
    settings.service = auth::AccountServiceConfig{c.base, "anon"};
    auto client = build_voice_cloud_client(settings);
    if (c.error == nullptr) {
      ASSERT_TRUE(std::holds_alternative<VoiceCloudClient>(client)) << c.base;
      EXPECT_EQ(std::get<VoiceCloudClient>(client).base, "https://cloud.example.com/");
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(client)) << c.base;
      EXPECT_EQ(std::get<std::string>(client), c.error) << c.base;
    }
  }
  // Settings without a service give the same error as a bad address.
  EXPECT_EQ(std::get<std::string>(build_voice_cloud_client({})), "voice cloud is not configured");
}

// The parts of a multipart body, in order: (name, headers+content).
std::vector<std::pair<std::string, std::string>> form_parts(const FakeRequest& r) {
  // at() throws if the request had no content type, which ends the test there.
  auto type = r.headers.at("content-type");
  auto at = type.find("boundary=");
  EXPECT_NE(at, std::string::npos) << type;
  EXPECT_EQ(type.rfind("multipart/form-data;", 0), 0u) << type;
  // Skips the 9 characters of "boundary=" and takes the rest of the header, so the boundary has to
  // be the last parameter and without quotes.
  std::string delimiter = "--" + type.substr(at + 9);
  std::vector<std::pair<std::string, std::string>> parts;
  std::size_t pos = r.body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // A delimiter followed by "--" closes the form, so no part comes after it.
    if (r.body.compare(pos, 2, "--") == 0) break;
    auto next = r.body.find("\r\n" + delimiter, pos);
    // Drops the line break after the delimiter (2 characters) and stops before the one in front of
    // the next. A part therefore ends with the last byte of its content, and the tests can read
    // short values from its end.
    std::string part = r.body.substr(pos + 2, next - pos - 2);
    // Skips the 6 characters of `name="`. The first match is the one wanted, as the file part has
    // a `filename="` further on that contains the same text.
    auto name_at = part.find("name=\"") + 6;
    parts.emplace_back(part.substr(name_at, part.find('"', name_at) - name_at), part);
    pos = r.body.find(delimiter, next);
  }
  return parts;
}

// The server is declared before the client, so it is constructed first and its address is known
// when the client is built.
struct CloudRig {
  FakeHttpsServer server;
  VoiceCloudClient client;
  CloudRig() {
    VoiceCloudSettings settings;
    // The added path must not show up in the requests: the tests expect targets that start at the
    // root of the host.
    settings.service = auth::AccountServiceConfig{server.base_url() + "/base-path-is-dropped", "anon-key"};
    settings.http.ca_file = testing::test_certificates().ca;
    // Throws if the settings were refused, so a wrong setup does not pass for a failed request.
    client = std::get<VoiceCloudClient>(build_voice_cloud_client(settings));
  }
};

TEST(VoiceCloudRequests, TranscriptionUploadPartsAndAnswer) {
  CloudRig rig;
  const std::string id = "0b7d3f6a-1c2e-4f5a-9b8c-7d6e5f4a3b2c";
  rig.server.set_handler([&](const FakeRequest&) {
    return FakeResponse{
        200, R"({"text":"hello world","request_id":")" + id + R"(","audio_seconds":0.5,"credits":1,"balance":9})"};
  });
  const std::string wav = *encode_wav({1, 2, 3});
  VoiceSettings settings{true, "groq", "whisper-large-v3", "auto", "F9", "clipboard"};
  // The result holds the text at index 0 or an error message at index 1.
  auto text = transcribe_blocking(rig.client, "tok-1", wav, settings, id);
  ASSERT_EQ(text.index(), 0u) << std::get<1>(text);
  EXPECT_EQ(std::get<0>(text), "hello world");

  settings.language = "de";
  (void)transcribe_blocking(rig.client, "tok-2", wav, settings, id);
  // Both uploads are looked at together, in the order in which they were sent.
  auto requests = rig.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/functions/v1/transcribe");
  EXPECT_EQ(first.headers.at("apikey"), "anon-key");
  EXPECT_EQ(first.headers.at("authorization"), "Bearer tok-1");
  auto parts = form_parts(first);
  ASSERT_EQ(parts.size(), 4u) << "no language part for auto";
  EXPECT_EQ(parts[0].first, "file");
  EXPECT_NE(parts[0].second.find("filename=\"dictation.wav\""), std::string::npos);
  // The whole file must follow the blank line unchanged, including its zero bytes, which is why
  // `wav` is a std::string and not a C string.
  EXPECT_NE(parts[0].second.find("Content-Type: audio/wav\r\n\r\n" + wav), std::string::npos);
  EXPECT_EQ(parts[1].first, "provider");
  EXPECT_EQ(parts[1].second.substr(parts[1].second.size() - 4), "groq");
  EXPECT_EQ(parts[2].first, "model");
  EXPECT_EQ(parts[3].first, "request_id");
  EXPECT_EQ(parts[3].second.substr(parts[3].second.size() - 36), id);
  auto second = form_parts(requests[1]);
  ASSERT_EQ(second.size(), 5u);
  // The language is added after the other parts, so their positions are the same with and without
  // it.
  EXPECT_EQ(second[4].first, "language");
  EXPECT_EQ(second[4].second.substr(second[4].second.size() - 2), "de");
}

TEST(VoiceCloudRequests, StatusTextsSizesAndMismatches) {
  CloudRig rig;
  const std::string id = "0b7d3f6a-1c2e-4f5a-9b8c-7d6e5f4a3b2c";
  struct Case {
    FakeResponse answer;
    const char* error;
  };
  const std::string good = R"({"text":"x","request_id":")" + id + R"(","audio_seconds":1,"credits":1,"balance":1})";
  // A valid answer filled up with spaces to exactly the size limit. White space after a JSON value
  // is allowed, so only the size can make it fail, and one more space does.
  std::string exact(kMaxVoiceAnswerBytes, ' ');
  exact.replace(0, good.size(), good);
  // For a status other than 200 the status alone picks the message: the 404 with an oversized body
  // and the 500 that breaks off report neither size nor loss. A redirect counts as a failure too.
  // Only a 200 is judged by its body.
  const Case cases[] = {
      {{401, "{}"}, "not signed in"},
      {{409, "{}"}, "request replayed"},
      {{413, "{}"}, "recording too long"},
      {{429, "{}"}, "too many transcription requests"},
      {{504, "{}"}, "transcription timed out"},
      {{500, "{}"}, "voice cloud request failed"},
      {{301, ""}, "voice cloud request failed"},
      {{404, std::string(kMaxVoiceAnswerBytes + 10, 'x')}, "voice cloud request failed"},
      {{200, R"({"text":"x","request_id":"someone-else","audio_seconds":1,"credits":1,"balance":1})"},
       "invalid transcription response"},
      {{200, "[]"}, "invalid transcription response"},
      {{200, exact}, nullptr},
      {{200, exact + " "}, "voice response too large"},
      // The answer's head arrived, its body broke off.
      {{200, R"({"text":"x")", {}, "application/json", false, true}, "voice response unavailable"},
      {{500, "{}", {}, "application/json", false, true}, "voice cloud request failed"},
  };
  const std::string wav = *encode_wav({1});
  VoiceSettings settings;
  for (const auto& c : cases) {
    // The handler refers to the current case. The call below blocks until its answer is there, so
    // the case outlives the request.
    rig.server.set_handler([&](const FakeRequest&) { return c.answer; });
    auto r = transcribe_blocking(rig.client, "tok", wav, settings, id);
    if (c.error == nullptr) {
      EXPECT_EQ(r.index(), 0u) << c.answer.status;
    } else {
      ASSERT_EQ(r.index(), 1u) << c.answer.status;
      // Prints the size of the body, not the body, because some of them are as large as the limit.
      EXPECT_EQ(std::get<1>(r), c.error) << c.answer.status << " " << c.answer.body.size();
    }
  }
  // Nobody listening: the request cannot be sent.
  VoiceCloudSettings gone;
  // The address is well formed, so building the client succeeds and the error appears only when
  // the request is sent.
  gone.service = auth::AccountServiceConfig{"https://127.0.0.1:1", "k"};
  auto client = std::get<VoiceCloudClient>(build_voice_cloud_client(gone));
  auto r = transcribe_blocking(client, "tok", wav, settings, id);
  EXPECT_EQ(std::get<1>(r), "voice cloud unavailable");
}

TEST(VoiceCloudRequests, CreditBalance) {
  CloudRig rig;
  rig.server.set_handler([](const FakeRequest&) {
    return FakeResponse{200, R"({"account_type":"team","team_name":"Ops","allowance":10,"purchased":1,)"
                             R"("reserved":0,"available":11,"allowance_period_end":"2027-02-01T00:00:00Z"})"};
  });
  auto answer = credit_balance_blocking(rig.client, "tok");
  ASSERT_EQ(answer.index(), 0u) << std::get<1>(answer);
  // The fields come out in the fixed order of the output, although the server sent them in
  // another.
  EXPECT_EQ(json::serialize(std::get<0>(answer)),
            R"({"accountType":"team","teamName":"Ops","allowance":10,"allowancePeriodEnd":"2027-02-01T00:00:00Z",)"
            R"("purchased":1,"reserved":0,"available":11})");
  auto request = rig.server.requests().at(0);
  EXPECT_EQ(request.target, "/rest/v1/rpc/voice_credit_account");
  // The call takes no arguments but still posts an empty JSON object.
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
  EXPECT_EQ(request.headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(request.headers.at("apikey"), "anon-key");

  rig.server.set_handler([](const FakeRequest&) { return FakeResponse{401, "{}"}; });
  EXPECT_EQ(std::get<1>(credit_balance_blocking(rig.client, "tok")), "not signed in");
  rig.server.set_handler([](const FakeRequest&) { return FakeResponse{200, R"({"account_type":"x"})"}; });
  EXPECT_EQ(std::get<1>(credit_balance_blocking(rig.client, "tok")), "invalid credit balance response");
  // The body breaks off after "{". That is reported as a lost answer and not as an invalid one,
  // which keeps connection trouble apart from a wrong reply.
  rig.server.set_handler(
      [](const FakeRequest&) { return FakeResponse{200, "{", {}, "application/json", false, true}; });
  EXPECT_EQ(std::get<1>(credit_balance_blocking(rig.client, "tok")), "voice response unavailable");
}

}  // namespace
}  // namespace quorvelle::voice
