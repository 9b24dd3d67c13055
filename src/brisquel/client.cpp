/*
 * Turns a set of judgement questions into one HTTP POST, repeated a bounded number of times when
 * the failure looks temporary. Control runs in two stages. First judgement_endpoint gathers key,
 * address, retry policy and shared HTTP client into JudgementSettings, on the blocking pool
 * because the credential store can block. Then judgement_request checks the request, sends it and
 * sorts each outcome into an answer, a final error or another attempt. Header parsing and backoff
 * supply the wait between attempts, and one deadline covers attempts and waits together, but not
 * the key lookup before them.
 */
#include "brisquel/client.hpp"

#include "brisquel/text.hpp"
#include "build_settings.hpp"
#include "lib/log.hpp"
#include "lib/url.hpp"
#include "lib/utf8.hpp"
#include "platform/keychain.hpp"
#include "platform/random.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quorvelle::brisquel {
namespace {

constexpr std::string_view kLogTarget = "quorvelle_lib::brisquel::client";

// An unset variable and one that is not valid UTF-8 look the same to callers. A variable set to
// nothing still comes back as an empty string, so callers that care test for blanks themselves.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !lib::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A header value made of visible ASCII and tabs, trimmed and read as a
// decimal number.
std::optional<double> header_number(const std::string& value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  std::string_view v = value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  // Plain decimal forms only: digits, one point, an optional sign and exponent.
  for (char c : v)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  // strtod needs a terminated string, which a string_view into the header does not promise.
  std::string s(v);
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // The whole text must be consumed: "1-2" passes the character check, but strtod stops at the
  // second sign, so it is refused. An overflowing "1e999" becomes infinity and is let through; the
  // deadline check in judgement_request then ends the call.
  if (end != s.c_str() + s.size() || std::isnan(d)) return std::nullopt;
  return d;
}

// Names are compared exactly, case included, and the first match wins. The pointer refers into
// `headers` and is valid only as long as that vector is unchanged.
const std::string* find_header(const std::vector<auth::HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name == name) return &h.value;
  return nullptr;
}

}  // namespace

BrisquelService::BrisquelService(std::optional<std::filesystem::path> ca_file) {
  auth::HttpClientOptions o;
  o.user_agent = "Quorvelle/1.7.1";
  o.connect_timeout = std::chrono::seconds(10);
  o.timeout = std::chrono::milliseconds(30'000);  // replaced by every request's own limit
  o.allow_http = true;                            // judgement_endpoint admits http for loopback hosts only
  o.ca_file = std::move(ca_file);
  // Held by shared_ptr so that the settings of a running call keep the client alive on their own.
  client_ = std::make_shared<const auth::HttpsClient>(std::move(o));
}

std::string judgement_model() {
  auto v = env_text("BRISQUEL_MODEL");
  if (v && !trim_unicode(*v).empty()) return *v;
  return std::string(kDefaultModel);
}

std::optional<ResolvedKey> resolve_api_key() {
  auto stored = platform::keychain_get(platform::kKeychainBrisquelApiKey);
  // Two layers are tested: whether the store could be read, then whether it holds an entry.
  // Failing either, or finding a blank entry, falls through to the environment.
  if (stored.ok() && *stored.value && !trim_unicode(**stored.value).empty())
    return ResolvedKey{**stored.value, ApiKeySource::Keychain};
  auto env = env_text("BRISQUEL_API_KEY");
  if (env) {
    auto trimmed = trim_unicode(*env);
    if (!trimmed.empty()) return ResolvedKey{std::string(trimmed), ApiKeySource::Env};
  }
  return std::nullopt;
}

// The set and clear commands call this first, so a store that cannot be opened is reported before
// any change is started.
std::optional<JudgementError> api_key_from_keychain() {
  auto entry = platform::keychain_entry(platform::kKeychainBrisquelApiKey);
  if (!entry.ok()) return JudgementError::keychain(entry.error);
  return std::nullopt;
}

std::string builtin_endpoint() {
  std::string_view host = build::kBrisquelApiHost;
  if (host.empty()) return {};
  return fmt::format("https://{}{}", host, kEndpointPath);
}

Judged<JudgementSettings> judgement_endpoint_blocking(const BrisquelService& service) {
  auto key = resolve_api_key();
  if (!key) return Judged<JudgementSettings>::failure(JudgementError::not_configured());
  const std::string bad_url = "BRISQUEL_API_URL, must be an https URL or a loopback http URL";
  std::string endpoint;
  if (auto url = env_text("BRISQUEL_API_URL")) {
    auto parsed = lib::parse_url(*url);
    bool accepted = false;
    if (parsed && parsed->scheme == "https") accepted = true;
    // The host must match in full, so a name that merely begins with "localhost" is refused. This
    // is the only limit on plain http, since the client itself allows it and each request carries
    // the key in a header.
    if (parsed && parsed->scheme == "http")
      accepted = parsed->host == "localhost" || parsed->host == "127.0.0.1" || parsed->host == "[::1]";
    if (!accepted) return Judged<JudgementSettings>::failure(JudgementError::invalid_request(bad_url));
    // Used exactly as set: kEndpointPath is appended only to the built-in host, so the variable
    // has to name the full path.
    endpoint = *url;
  } else {
    endpoint = builtin_endpoint();
    if (endpoint.empty()) return Judged<JudgementSettings>::failure(JudgementError::invalid_request(bad_url));
  }
  return Judged<JudgementSettings>::success({std::move(endpoint), std::move(key->key), RetryPolicy{}, service.client()});
}

lib::asio::awaitable<Judged<JudgementSettings>> judgement_endpoint(lib::Runtime& runtime,
                                                                  const BrisquelService& service) {
  // `service` is captured by reference and used on another thread, so it must outlive the awaited
  // work.
  auto work = [&service] { return judgement_endpoint_blocking(service); };
  auto r = co_await lib::run_blocking(runtime, std::move(work));
  if (!r.ok()) co_return Judged<JudgementSettings>::failure(JudgementError::keychain(r.error().message));
  co_return std::move(*r);
}

std::optional<JudgementError> check_request(const JudgementRequest& request) {
  auto invalid = [](std::string text) { return JudgementError::invalid_request(std::move(text)); };
  if (request.questions.empty()) return invalid("at least one question is required");
  if (request.questions.size() > kMaxQuestions) return invalid(fmt::format("at most {} questions per request", kMaxQuestions));
  if (!lib::is_valid_utf8(request.model) || trim_unicode(request.model).empty())
    return invalid("model must not be empty");
  // The size is that of the state written out as JSON, so quotes, escapes and key names count
  // towards the limit.
  std::size_t state_bytes = lib::write_json(request.state).size();
  if (state_bytes > kMaxStateBytes) return invalid(fmt::format("state is {} bytes; the limit is {}", state_bytes, kMaxStateBytes));
  for (const auto& [id, q] : request.questions) {
    if (id.empty() || id.size() > kMaxQuestionIdBytes)
      return invalid(fmt::format("question id must be 1-{} characters", kMaxQuestionIdBytes));
    if (q.type == QuestionType::Choice && (q.choice_options.empty() || q.choice_options.size() > kMaxChoiceOptions))
      return invalid(fmt::format("choice question `{}` needs 1-{} options", id, kMaxChoiceOptions));
    if (q.type == QuestionType::Score &&
        (q.score_levels.size() < kMinScoreLevels || q.score_levels.size() > kMaxScoreLevels))
      return invalid(fmt::format("score question `{}` needs {}-{} levels", id, kMinScoreLevels, kMaxScoreLevels));
  }
  return std::nullopt;
}

std::optional<Seconds> server_delay(const std::vector<auth::HttpHeader>& headers) {
  // A millisecond header that is not a number falls through to the seconds header. "1500" here
  // gives 1.5 s.
  if (const auto* ms = find_header(headers, "retry-after-ms")) {
    if (auto n = header_number(*ms)) {
      if (*n < 0) return std::nullopt;  // negative: no delay, and the next header is not consulted
      return Seconds(*n / 1000.0);
    }
  }
  if (const auto* s = find_header(headers, "retry-after")) {
    // The HTTP date form of this header contains letters that header_number refuses, so it yields
    // no delay and the caller uses its own backoff.
    if (auto n = header_number(*s)) {
      if (*n < 0) return std::nullopt;
      return Seconds(*n);
    }
  }
  return std::nullopt;
}

std::string clean_error_body(std::string_view body) {
  // Decoding comes first so that the later steps work on valid text, and clipping comes last so
  // that the limit applies to the collapsed text.
  return clip_chars(collapse_whitespace(lib::lossy_utf8(body)), kMaxErrorBodyChars);
}

// The body text is kept only for 422 and for statuses without a kind of their own; the other kinds
// drop it. Whether the call is repeated is decided separately by is_retried_status: 529 is
// repeated, 422 is not.
JudgementError error_for_status(int status, std::string text) {
  if (status == 401 || status == 403) return {ErrorKind::Unauthorized, {}, 0};
  if (status == 422) return {ErrorKind::ValidationFailed, std::move(text), 0};
  if (status == 429) return {ErrorKind::RateLimited, {}, 0};
  if (status == 529) return {ErrorKind::Overloaded, {}, 0};
  return JudgementError::upstream(static_cast<std::uint16_t>(status), std::move(text));
}

bool is_retried_status(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// With the default policy, attempt 0 gives 0.5 s, attempt 1 gives 1 s, and attempt 4 would give 8
// s but is capped at 5 s. Jitter only shortens the wait: byte 0 keeps 0.5 s, byte 255 makes it
// 0.375 s.
Seconds backoff_delay(const RetryPolicy& policy, int attempt, unsigned char random_byte) {
  double base = policy.base_delay.count() * std::pow(2.0, attempt);
  double capped = std::min(base, policy.max_delay.count());
  double r = random_byte / 255.0;
  return Seconds(capped * (1.0 - r * policy.jitter));
}

lib::asio::awaitable<Judged<OstrelResponse>> judgement_request(lib::Runtime& runtime, JudgementSettings settings,
                                                               JudgementRequest request) {
  using Result = Judged<OstrelResponse>;
  if (auto bad = check_request(request)) co_return Result::failure(std::move(*bad));

  // Built once and sent again unchanged on each attempt, apart from the timeout.
  auth::HttpRequest http;
  http.url = settings.endpoint;
  http.headers.push_back({"Authorization", "Bearer " + settings.api_key});
  http.json_body = write_request_body(request);

  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return Seconds(std::chrono::steady_clock::now() - start); };
  const RetryPolicy& policy = settings.retry;
  auto executor = co_await lib::asio::this_coro::executor;

  JudgementError last = JudgementError::timeout();
  // Attempts count from 0, so max_retries = 2 allows three sends in all.
  for (int attempt = 0;; ++attempt) {
    Seconds remaining = policy.deadline - elapsed();
    if (remaining <= Seconds::zero()) co_return Result::failure(JudgementError::timeout());
    // Each attempt may use all the time that is left. Rounding up keeps a remainder of 0.4 ms from
    // becoming a timeout of zero.
    http.timeout = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(remaining));

    // Declared inside the loop so that a delay the server gave for one attempt is not reused after
    // a later transport failure.
    std::optional<Seconds> delay;
    auto sent = co_await settings.client->post(runtime, http);
    if (auto* failure = std::get_if<auth::HttpFailure>(&sent)) {
      // An answer too large to read is an unreadable body, not a transport fault.
      if (failure->description.starts_with("error decoding response body"))
        co_return Result::failure(JudgementError::decode("error decoding response body"));
      last = failure->timed_out ? JudgementError::timeout()
                                : JudgementError::network(failure->summary.empty() ? failure->description
                                                                                   : failure->summary);
    } else {
      auto& response = std::get<auth::HttpResponse>(sent);
      // A success status settles the call: if its body cannot be read, the result is a decode
      // error and not another attempt.
      if (response.status >= 200 && response.status <= 299) {
        auto answer = read_ostrel_response(response.body);
        if (!answer.ok()) co_return Result::failure(JudgementError::decode("error decoding response body"));
        co_return Result::success(std::move(*answer.value));
      }
      // The server's delay replaces the backoff and is not capped by max_delay, only by the
      // deadline. With 30 s allowed, a delay of 20 s is honoured after 2 s, but after 12 s the
      // call ends at once with this attempt's error.
      delay = server_delay(response.headers);
      last = error_for_status(response.status, clean_error_body(response.body));
      if (!is_retried_status(response.status)) co_return Result::failure(std::move(last));
    }

    // The retry decision.
    if (attempt >= policy.max_retries) co_return Result::failure(std::move(last));
    if (!delay) {
      unsigned char r = 0;
      platform::random_bytes(&r, 1);
      delay = backoff_delay(policy, attempt, r);
    }
    // Compared as doubles, so a delay too large for a duration ends the call.
    if (!(elapsed().count() + delay->count() < policy.deadline.count())) co_return Result::failure(std::move(last));
    lib::log::debug(kLogTarget, "retrying Brisquel request attempt={} delay={:.3f}s code={}", attempt, delay->count(),
                    brisquel_error_code(last));
    lib::asio::steady_timer timer(executor);
    // The cast to the clock's integer ticks relies on the check above, which has already bounded
    // the delay by the deadline.
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(*delay));
    co_await timer.async_wait(lib::asio::use_awaitable);
  }
}

}  // namespace quorvelle::brisquel
