// The judgement client against a local fake of the service: which endpoint
// and key a call takes, the local limits, how statuses become errors, and
// the retries with their back-off, server delays and overall deadline.
#include "brisquel/client.hpp"
#include "brisquel/judgments.hpp"
#include "fake_judgement_service.hpp"
#include "support/keychain_support.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "platform/keychain.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace quorvelle::brisquel {
namespace {

using testing::FakeJudgementService;
using testing::ScopedEnv;
using testing::ScriptedAnswer;

// Tests the judgement client at two levels. The ClientRules tests call its pure helpers directly:
// status mapping, delay headers, back-off, body cleaning and request limits. The ClientTest tests
// run whole calls: answers are queued on the fake service first, send() then runs the call to its
// end, and the test reads both the result and the requests the fake recorded. The fake takes its
// answers in the order they were pushed, and its request count runs on across several calls in one
// test. one_noul() builds the smallest valid request, which tests use as it is or break in one
// place.
JudgementRequest one_noul() {
  return new_judgement_request("umbo-latest", json::string("s"),
                               one_question_map("ok", noul_question("Is it?", "yes", "no")));
}

class ClientTest : public ::testing::Test {
 protected:
  // The test keychain is chosen before the delete, so that the delete works on it. A stored key
  // can outlive the test that wrote it, hence the delete before each test.
  void SetUp() override {
    testing::use_test_keychain();
    platform::keychain_delete(platform::kKeychainBrisquelApiKey);
  }

  // Runs one call to its end. The URL and key are filled in by hand instead of being looked up, so
  // tests using this depend on neither the environment nor the stored key. get() blocks the test
  // thread while the coroutine runs on the runtime's executor, and it rethrows an exception that
  // leaves the coroutine.
  Judged<OstrelResponse> send(JudgementRequest request, RetryPolicy policy = {}) {
    JudgementSettings settings{fake_.url(), "sk-test-key", policy, service_.client()};
    auto call = judgement_request(runtime_, std::move(settings), std::move(request));
    return boost::asio::co_spawn(runtime_.executor(), std::move(call), boost::asio::use_future).get();
  }

  // Members are destroyed in reverse order, so the fake and the service go first and the runtime,
  // whose executor runs the calls, goes last.
  lib::Runtime runtime_{2, 4};
  BrisquelService service_;
  FakeJudgementService fake_;
};

// Seconds between two arrivals at the fake. This includes the time for the first answer to travel
// back and the second request to come in, so it can be longer than the client's wait and is only
// compared with lower bounds. Pass the earlier request first, or the result is negative.
double gap(const testing::RecordedRequest& a, const testing::RecordedRequest& b) {
  return std::chrono::duration<double>(b.arrived - a.arrived).count();
}

// The delays the client chose, from its debug events.
std::vector<double> logged_delays(const std::string& log) {
  std::vector<double> out;
  // The expression needs a name of its own: a regex iterator keeps a pointer to it and cannot be
  // built from a temporary. The group captures the number without its trailing s, so
  // "delay=0.412s" gives 0.412. A change to the wording of the log event makes this return an
  // empty list.
  std::regex re("retrying Brisquel request attempt=\\d+ delay=([0-9.]+)s");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(std::stod((*it)[1]));
  return out;
}

TEST(ClientRules, StatusesMapToKindsAndOnlySomeAreRetried) {
  struct Row {
    int status;
    const char* code;
    bool retried;
  };
  // The code alone does not tell whether a status is retried: UPSTREAM covers 408 and the 5xx
  // rows, which are, and 400, 404 and 302, which are not. Both answers are therefore listed for
  // each status.
  const Row rows[] = {{401, "UNAUTHORIZED", false}, {403, "UNAUTHORIZED", false}, {408, "UPSTREAM", true},
                      {422, "VALIDATION_FAILED", false}, {429, "RATE_LIMITED", true}, {529, "OVERLOADED", true},
                      {500, "UPSTREAM", true}, {503, "UPSTREAM", true}, {599, "UPSTREAM", true},
                      {400, "UPSTREAM", false}, {404, "UPSTREAM", false}, {302, "UPSTREAM", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(brisquel_error_code(error_for_status(row.status, "body")), row.code);
    EXPECT_EQ(is_retried_status(row.status), row.retried);
  }
  // The body is part of the text for 500 and 422, but not for 429, 401 and 529, where the "x"
  // passed in must not show up.
  EXPECT_EQ(brisquel_error_text(error_for_status(500, "oops")), "Brisquel returned HTTP 500: oops");
  EXPECT_EQ(brisquel_error_text(error_for_status(422, "bad q")), "Brisquel could not validate the request: bad q");
  EXPECT_EQ(brisquel_error_text(error_for_status(429, "x")), "Brisquel rate limit reached; try again shortly");
  EXPECT_EQ(brisquel_error_text(error_for_status(401, "x")), "Brisquel rejected the API key");
  EXPECT_EQ(brisquel_error_text(error_for_status(529, "x")), "Brisquel is overloaded; try again shortly");
  EXPECT_EQ(brisquel_error_text(JudgementError::timeout()), "Brisquel request timed out");
  EXPECT_EQ(brisquel_error_text(JudgementError::network("e")), "could not reach Brisquel: e");
  EXPECT_EQ(brisquel_error_text(JudgementError::keychain("k")), "could not access the OS keychain: k");
  EXPECT_EQ(brisquel_error_text(JudgementError::not_configured()), "Brisquel API key is not configured");
}

TEST(ClientRules, ServerDelayHeaders) {
  using H = std::vector<auth::HttpHeader>;
  struct Row {
    H headers;
    std::optional<double> seconds;
  };
  // retry-after-ms is looked at before retry-after and counts milliseconds, with blanks around the
  // number allowed: " 12.5\t" gives 0.0125 s. retry-after counts seconds, and its date form yields
  // no delay.
  const Row rows[] = {
      {{{"retry-after-ms", "250"}}, 0.25},
      {{{"retry-after-ms", " 12.5\t"}}, 0.0125},
      {{{"retry-after", "40"}}, 40.0},
      {{{"retry-after-ms", "-1"}, {"retry-after", "3"}}, std::nullopt},  // negative: the next header is not read
      {{{"retry-after-ms", "soon"}, {"retry-after", "3"}}, 3.0},         // not a number: falls through
      {{{"retry-after-ms", "1\xC3\xA9"}, {"retry-after", "2"}}, 2.0},   // not visible ASCII
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& row : rows) {
    auto d = server_delay(row.headers);
    // Asserted, not just expected, so that row.seconds is known to hold a value whenever d does
    // before it is dereferenced.
    ASSERT_EQ(d.has_value(), row.seconds.has_value());
    if (d) {
      EXPECT_DOUBLE_EQ(d->count(), *row.seconds);
    }
  }
  RetryPolicy p;
  // The second argument counts retries from zero and the third is the random byte. The expected
  // values fit a delay that doubles from 0.5 s, stops at 5 s and loses up to a quarter to the
  // random byte: retry 1 with 255 gives 1.0 × 0.75 = 0.75 s, and retry 5 would be 0.5 × 32 = 16 s
  // but is cut to 5 s.
  EXPECT_DOUBLE_EQ(backoff_delay(p, 0, 0).count(), 0.5);
  EXPECT_DOUBLE_EQ(backoff_delay(p, 0, 255).count(), 0.375);
  EXPECT_DOUBLE_EQ(backoff_delay(p, 1, 255).count(), 0.75);
  EXPECT_DOUBLE_EQ(backoff_delay(p, 5, 0).count(), 5.0);
}

TEST(ClientRules, ErrorBodiesAreCleanedAndCut) {
  // Blanks at both ends go and each inner run becomes one space, including the three-byte em
  // space, which a check for ASCII blanks alone would miss. In the next case the byte FF is not
  // valid UTF-8 and turns into the replacement character.
  EXPECT_EQ(clean_error_body("  bad\n\t request \xE2\x80\x83 here "), "bad request here");
  EXPECT_EQ(clean_error_body("a\xFF"), "a\xEF\xBF\xBD");
  std::string long_body(1000, 'z');
  // The ellipsis is added on top of the 300 characters kept, so the result is 301 characters long.
  EXPECT_EQ(clean_error_body(long_body), std::string(300, 'z') + "\u2026");
}

TEST(ClientRules, LocalLimitsAreCheckedInOrder) {
  // Turns the optional error into text, with "ok" for no error, so each case below is one
  // comparison.
  auto check = [](JudgementRequest r) {
    auto e = check_request(r);
    return e ? brisquel_error_text(*e) : std::string("ok");
  };
  auto noul = noul_question("q", "y", "n");
  JudgementRequest r = one_noul();
  EXPECT_EQ(check(r), "ok");
  r.questions.clear();
  EXPECT_EQ(check(r), "invalid Brisquel request: at least one question is required");
  // Ids q0 to q63 make exactly 64 questions, the largest number accepted; q64 below is the 65th.
  for (int i = 0; i < 64; ++i) r.questions.emplace("q" + std::to_string(i), noul);
  EXPECT_EQ(check(r), "ok");
  r.questions.emplace("q64", noul);
  EXPECT_EQ(check(r), "invalid Brisquel request: at most 64 questions per request");
  r = one_noul();
  // A model made only of blanks is refused just like an empty one.
  r.model = " \t";
  EXPECT_EQ(check(r), "invalid Brisquel request: model must not be empty");
  r = one_noul();
  r.state = json::string(std::string(98302, 'x'));  // with its quotes: exactly 98,304 bytes
  EXPECT_EQ(check(r), "ok");
  // The state is measured as encoded JSON: 98,303 characters and two quotes make the 98,305 bytes
  // named in the message.
  r.state = json::string(std::string(98303, 'x'));
  EXPECT_EQ(check(r), "invalid Brisquel request: state is 98305 bytes; the limit is 98304");
  r = one_noul();
  r.questions = one_question_map(std::string(128, 'i'), noul);
  EXPECT_EQ(check(r), "ok");
  r.questions = one_question_map(std::string(129, 'i'), noul);
  EXPECT_EQ(check(r), "invalid Brisquel request: question id must be 1-128 characters");
  // The id limit counts bytes, whatever the message says: 43 characters would fit easily, but
  // their 129 bytes are one too many.
  std::string three_bytes;
  for (int i = 0; i < 43; ++i) three_bytes += "\xE2\x82\xAC";  // 43 characters, 129 bytes
  r.questions = one_question_map(three_bytes, noul);
  EXPECT_EQ(check(r), "invalid Brisquel request: question id must be 1-128 characters");
  Question choice;
  choice.type = QuestionType::Choice;
  // 256 options are one above the maximum of 255. The ids must differ, since equal ones would
  // merge into a single entry.
  for (int i = 0; i < 256; ++i) choice.choice_options.emplace("o" + std::to_string(i), 1);
  r.questions = one_question_map("c", choice);
  EXPECT_EQ(check(r), "invalid Brisquel request: choice question `c` needs 1-255 options");
  Question score;
  score.type = QuestionType::Score;
  // Eleven levels are one above the upper limit, and the single level further down is one below
  // the lower limit; both get the same message.
  score.score_levels.assign(11, json::value(1));
  r.questions = one_question_map("s", score);
  EXPECT_EQ(check(r), "invalid Brisquel request: score question `s` needs 2-10 levels");
  score.score_levels.assign(1, json::value(1));
  r.questions = one_question_map("s", score);
  EXPECT_EQ(check(r), "invalid Brisquel request: score question `s` needs 2-10 levels");
}

TEST_F(ClientTest, EndpointModelAndKeyComeFromTheEnvironmentAndTheStore) {
  // The three variables are pinned for the whole test, so that values set on the developer's
  // machine cannot change the outcome. A model of blanks then counts as unset and falls back to
  // the default.
  ScopedEnv url("BRISQUEL_API_URL", std::nullopt);
  ScopedEnv env_key("BRISQUEL_API_KEY", std::nullopt);
  ScopedEnv model("BRISQUEL_MODEL", " \t ");
  EXPECT_EQ(judgement_model(), "umbo-latest");
  {
    ScopedEnv m("BRISQUEL_MODEL", " umbo-2 ");
    EXPECT_EQ(judgement_model(), " umbo-2 ");  // used exactly as set
  }
  // No key anywhere: not configured, whatever the URL says.
  {
    // The key is looked up before the URL is judged: with the order reversed, this address would
    // give INVALID_REQUEST.
    ScopedEnv bad("BRISQUEL_API_URL", "ftp://nowhere");
    EXPECT_EQ(brisquel_error_code(judgement_endpoint_blocking(service_).error), "NOT_CONFIGURED");
  }
  // A stored key of blanks counts as none; the environment key is trimmed.
  ASSERT_TRUE(platform::keychain_set(platform::kKeychainBrisquelApiKey, "   ").ok());
  ScopedEnv key("BRISQUEL_API_KEY", "  sk-env-key  ");
  auto r = resolve_api_key();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key, "sk-env-key");
  EXPECT_EQ(r->source, ApiKeySource::Env);
  ASSERT_TRUE(platform::keychain_set(platform::kKeychainBrisquelApiKey, "sk-stored ").ok());
  r = resolve_api_key();
  // The environment key is still set at this point, so this also shows that a usable stored key
  // goes before it.
  EXPECT_EQ(r->key, "sk-stored ");  // exactly as stored
  EXPECT_EQ(r->source, ApiKeySource::Keychain);

  struct Row {
    std::optional<std::string> url;
    bool accepted;
  };
  const Row rows[] = {
      {"http://localhost:8123/judge", true}, {"http://LOCALHOST/x", true},  {"http://127.0.0.1:9/", true},
      {"http://[::1]:80/v1", true},          {"https://judge.example/v1", true}, {"https://10.1.2.3/", true},
      {"http://example.com/v1", false},      {"http://127.0.0.2/", false},  {"", false},
      {"not a url", false},                  {"ftp://localhost/", false},    {"http://localhost.example/", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(*row.url);
    // Lasts for one iteration, so after the loop the variable is unset again, which the check of
    // the built-in endpoint relies on.
    ScopedEnv u("BRISQUEL_API_URL", row.url);
    auto s = judgement_endpoint_blocking(service_);
    EXPECT_EQ(s.ok(), row.accepted);
    if (s.ok()) {
      EXPECT_EQ(s.value->endpoint, *row.url);  // used as set, nothing appended
      EXPECT_EQ(s.value->api_key, "sk-stored ");
    } else {
      EXPECT_EQ(brisquel_error_text(s.error),
                "invalid Brisquel request: BRISQUEL_API_URL, must be an https URL or a loopback http URL");
    }
  }
  // Without the variable the built-in endpoint is used; a build without one
  // fails with the same text.
  auto builtin = judgement_endpoint_blocking(service_);
  if (builtin_endpoint().empty()) {
    EXPECT_EQ(brisquel_error_code(builtin.error), "INVALID_REQUEST");
  } else {
    EXPECT_TRUE(builtin.value->endpoint.ends_with("/v1/ostrel"));
  }
  // This fixture has no TearDown, so the stored key is removed here. If an ASSERT returns earlier,
  // the SetUp of the next test in this fixture does it.
  platform::keychain_delete(platform::kKeychainBrisquelApiKey);
}

TEST_F(ClientTest, SendsTheBodyWithTheKeyAndReadsTheAnswer) {
  fake_.push({200, testing::noul_body("ok", "0.75")});
  auto r = send(one_noul());
  ASSERT_TRUE(r.ok()) << brisquel_error_text(r.error);
  // 0.75 has an exact binary form, so comparing without a tolerance is correct.
  EXPECT_EQ(r.value->answers.at("ok").noul, 0.75);
  auto req = fake_.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/ostrel");
  EXPECT_EQ(req.headers["authorization"], "Bearer sk-test-key");
  EXPECT_EQ(req.headers["content-type"], "application/json");
  EXPECT_EQ(req.headers["user-agent"], "Quorvelle/1.7.1");
  // Serialising a second, equal request gives the expected bytes, so the client must send the
  // written body unchanged.
  EXPECT_EQ(req.body, write_request_body(one_noul()));
}

TEST_F(ClientTest, TwoUnavailableAnswersThenSuccessTakesThreeAttemptsWithBackOff) {
  // Has to exist before the call, because the random part of each delay can only be learned from
  // the log events.
  testing::LogCapture log;
  fake_.push({503, "busy"});
  fake_.push({503, "busy"});
  fake_.push({200, testing::noul_body("ok", "0.5")});
  auto r = send(one_noul());
  auto text = log.text();
  ASSERT_TRUE(r.ok()) << brisquel_error_text(r.error);
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto delays = logged_delays(text);
  ASSERT_EQ(delays.size(), 2u) << text;
  // The first retry waits 0.375 to 0.5 s, the second 0.75 to 1 s (log shows three decimals).
  EXPECT_GE(delays[0], 0.375);
  EXPECT_LE(delays[0], 0.5);
  EXPECT_GE(delays[1], 0.75);
  EXPECT_LE(delays[1], 1.0);
  // Each wait was really waited (a lower bound only: a timer never fires early).
  EXPECT_GE(gap(reqs[0], reqs[1]), delays[0] - 0.001);
  // The log rounds to three decimals, so a logged delay may be up to 0.0005 s longer than the real
  // one; the 0.001 s allowance covers that.
  EXPECT_GE(gap(reqs[1], reqs[2]), delays[1] - 0.001);
  EXPECT_NE(text.find("code=UPSTREAM"), std::string::npos);
}

TEST_F(ClientTest, ThreeUnavailableAnswersEndWithTheLastBody) {
  fake_.push({503, "first"});
  fake_.push({503, "second"});
  fake_.push({503, "third\n  body"});
  auto r = send(one_noul());
  ASSERT_FALSE(r.ok());
  // The text comes from the third answer, not the first, and its line break and blanks are
  // collapsed into one space.
  EXPECT_EQ(brisquel_error_text(r.error), "Brisquel returned HTTP 503: third body");
  EXPECT_EQ(fake_.request_count(), 3u);
}

TEST_F(ClientTest, ServerDelaysAreHonouredOrEndTheCall) {
  fake_.push({429, "", {{"retry-after-ms", "250"}}});
  fake_.push({200, testing::noul_body("ok", "0.5")});
  ASSERT_TRUE(send(one_noul()).ok());
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_GE(gap(reqs[0], reqs[1]), 0.25);

  // Forty seconds would pass the 30-second deadline: the call ends at once.
  fake_.push({429, "slow down", {{"retry-after", "40"}}});
  auto r = send(one_noul());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(brisquel_error_code(r.error), "RATE_LIMITED");
  // Two requests from the first call and one from this one, so the 429 was not retried.
  EXPECT_EQ(fake_.request_count(), 3u);
}

TEST_F(ClientTest, AnswersThatEndAtOnce) {
  // 200 with a body that is no answer: DECODE, not retried.
  fake_.push({200, "<html>oops</html>"});
  auto r = send(one_noul());
  EXPECT_EQ(brisquel_error_text(r.error), "unexpected Brisquel response: error decoding response body");
  EXPECT_EQ(fake_.request_count(), 1u);
  // 400 with a long body: UPSTREAM with its first 300 characters.
  fake_.push({400, std::string(1000, 'e')});
  r = send(one_noul());
  EXPECT_EQ(brisquel_error_text(r.error), "Brisquel returned HTTP 400: " + std::string(300, 'e') + "\u2026");
  // One more than after the previous call, so the 400 was sent once and not repeated.
  EXPECT_EQ(fake_.request_count(), 2u);
  // Checks fail before anything is sent.
  auto bad = one_noul();
  bad.model = "";
  EXPECT_EQ(brisquel_error_text(send(bad).error), "invalid Brisquel request: model must not be empty");
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_F(ClientTest, AServiceThatNeverAnswersEndsAtTheDeadline) {
  // The same code path as the 30-second deadline, made short for the test.
  RetryPolicy quick;
  // Each scripted answer is held back for 60 s, far beyond this deadline, so the call can end only
  // by the client giving up.
  quick.deadline = Seconds(1.5);
  fake_.push({200, testing::noul_body("ok", "0.5"), {}, std::chrono::seconds(60)});
  fake_.push({200, testing::noul_body("ok", "0.5"), {}, std::chrono::seconds(60)});
  fake_.push({200, testing::noul_body("ok", "0.5"), {}, std::chrono::seconds(60)});
  auto started = std::chrono::steady_clock::now();
  auto r = send(one_noul(), quick);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(brisquel_error_code(r.error), "TIMEOUT");
  // No attempt reaches past the deadline: one attempt, since no wait fits.
  EXPECT_EQ(fake_.request_count(), 1u);
  // Shows that the call really waited for its 1.5 s instead of failing early; the missing 0.1 s is
  // tolerance. There is no upper bound, since a busy machine may take longer.
  EXPECT_GE(took, 1.4);
}

TEST_F(ClientTest, NobodyListeningIsANetworkErrorWithoutTheUrl) {
  unsigned short closed_port;
  {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The number has to be read while the acceptor is
    // open; the end of the block closes it, and a connection to that port is then refused.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    closed_port = a.local_endpoint().port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1/ostrel";
  RetryPolicy policy;
  // 10 ms instead of the usual 0.5 s keeps the test short if the client waits between attempts.
  policy.base_delay = Seconds(0.01);
  JudgementSettings settings{url, "k", policy, service_.client()};
  auto call = judgement_request(runtime_, settings, one_noul());
  auto r = boost::asio::co_spawn(runtime_.executor(), std::move(call), boost::asio::use_future).get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(brisquel_error_code(r.error), "NETWORK");
  auto text = brisquel_error_text(r.error);
  EXPECT_TRUE(text.starts_with("could not reach Brisquel: ")) << text;
  // Port and address are searched for separately, so that a message containing just one of them
  // fails as well.
  EXPECT_EQ(text.find(std::to_string(closed_port)), std::string::npos) << text;
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvelle::brisquel
