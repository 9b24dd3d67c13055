// The judgement client: which endpoint, model and key a call uses, the local
// checks of a request, and sending with bounded retries under one overall
// deadline. Every failure becomes a JudgementError.
#pragma once

#include "brisquel/error.hpp"
#include "brisquel/service.hpp"
#include "brisquel/wire.hpp"
#include "lib/runtime.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::brisquel {

/// A value or the judgement error that stands in its place.
template <typename T>
struct Judged {
  std::optional<T> value;
  JudgementError error;
  bool ok() const { return value.has_value(); }
  static Judged success(T v) { return Judged{std::move(v), {}}; }
  static Judged failure(JudgementError e) { return Judged{std::nullopt, std::move(e)}; }
};

using Seconds = std::chrono::duration<double>;

struct RetryPolicy {
  Seconds base_delay{0.5};
  Seconds max_delay{5.0};
  /// Counted from the start of the first attempt.
  Seconds deadline{30.0};
  double jitter = 0.25;
  int max_retries = 2;
};

struct JudgementSettings {
  std::string endpoint;
  std::string api_key;
  RetryPolicy retry;
  std::shared_ptr<const auth::HttpsClient> client;
};

enum class ApiKeySource { Keychain, Env };

struct ResolvedKey {
  std::string key;
  ApiKeySource source = ApiKeySource::Env;
};

inline constexpr std::string_view kDefaultModel = "umbo-latest";
inline constexpr std::string_view kEndpointPath = "/v1/ostrel";
inline constexpr std::size_t kMaxQuestions = 64;
inline constexpr std::size_t kMaxStateBytes = 98304;
inline constexpr std::size_t kMaxQuestionIdBytes = 128;
inline constexpr std::size_t kMaxChoiceOptions = 255;
inline constexpr std::size_t kMinScoreLevels = 2;
inline constexpr std::size_t kMaxScoreLevels = 10;
inline constexpr std::size_t kMaxErrorBodyChars = 300;

/// BRISQUEL_MODEL when set, valid UTF-8 and not blank (used exactly as set),
/// else "umbo-latest".
std::string judgement_model();

/// The stored key ("brisquel:api-key", when not blank, exactly as stored),
/// else the trimmed BRISQUEL_API_KEY, else nothing. A failing credential
/// store counts as no stored key. Blocks on the store: call it from the
/// blocking pool.
std::optional<ResolvedKey> resolve_api_key();

/// Checks that the credential store can open the key's entry; the error is a
/// KEYCHAIN error with the store's message.
std::optional<JudgementError> api_key_from_keychain();

/// The built-in endpoint: "https://<host>/v1/ostrel" for the host the build
/// was configured with, or empty when it was configured without one.
std::string builtin_endpoint();

/// Settings for one call: NOT_CONFIGURED without a key (whatever else is
/// wrong), INVALID_REQUEST for a BRISQUEL_API_URL that is neither https nor
/// http on a loopback host (and when no endpoint is known at all). Blocks on
/// the credential store.
Judged<JudgementSettings> judgement_endpoint_blocking(const BrisquelService& service);

/// The same, with the credential-store read on the blocking pool.
lib::asio::awaitable<Judged<JudgementSettings>> judgement_endpoint(lib::Runtime& runtime,
                                                                  const BrisquelService& service);

/// The local limits, in order; the first problem as INVALID_REQUEST.
std::optional<JudgementError> check_request(const JudgementRequest& request);

/// The server's delay from "retry-after-ms" (milliseconds) or "retry-after"
/// (seconds): nothing when neither gives one.
std::optional<Seconds> server_delay(const std::vector<auth::HttpHeader>& headers);

/// An error body made fit for a message: lossy UTF-8, white space runs as one
/// blank, trimmed, and cut to 300 characters with "…".
std::string clean_error_body(std::string_view body);

/// The error of a non-2xx status with its cleaned body.
JudgementError error_for_status(int status, std::string text);

/// 408, 429 and 500 to 599.
bool is_retried_status(int status);

/// min(base × 2^n, max) × (1 − r × jitter), with r = random_byte / 255.
Seconds backoff_delay(const RetryPolicy& policy, int attempt, unsigned char random_byte);

/// Validates and sends `request` with the retries and deadline of
/// `settings.retry`; the answer, or the last attempt's error.
lib::asio::awaitable<Judged<OstrelResponse>> judgement_request(lib::Runtime& runtime, JudgementSettings settings,
                                                               JudgementRequest request);

}  // namespace quorvelle::brisquel
