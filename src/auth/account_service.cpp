/*
 * Builds the account service's configuration, requests token grants, reads the answers and signs
 * out on the server. request_token_grant posts the request and hands status, body and the current
 * time to parse_token_response, which does no I/O: a 200 goes to grant_from_answer, any other
 * status becomes a TokenError. A grant is all or nothing, so one missing or mistyped required
 * field rejects the whole answer. No state is kept between calls.
 */
#include "auth/account_service.hpp"

#include "auth/json_read.hpp"
#include "build_settings.hpp"
#include "lib/log.hpp"
#include "lib/url.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace quorvelle::auth {
namespace {

constexpr std::string_view kAccountServiceLog = "quorvelle_lib::auth::account";
constexpr std::size_t kMaxUrlBytes = 2048;
constexpr std::string_view kInvalidResponse = "Auth server returned an invalid response";

TokenError invalid_response() { return TokenError{TokenError::Kind::Unexpected, std::string(kInvalidResponse)}; }

// The message of a 400/401/403 answer.
std::string refusal_message(std::string_view body) {
  bool ok = false;
  json::value v = lib::parse_json(body, ok);
  if (ok && v.is_object()) {
    // The first key holding a string wins, in this order: with both "msg" and "error" present,
    // "msg" is returned. A body that is not a JSON object, or has none of these as a string, gets
    // the fixed text below.
    for (std::string_view key : {"error_description", "msg", "message", "error"}) {
      if (const auto* s = string_field(v.as_object().if_contains(key))) return std::string(*s);
    }
  }
  return "Invalid credentials";
}

// `now` + `seconds`, held inside the range of UtcTime.
UtcTime add_seconds_clamped(UtcTime now, std::int64_t seconds) {
  using std::chrono::nanoseconds;
  // The largest whole number of seconds whose nanosecond count fits in 64 bits, 9,223,372,036.
  // Clamping to it first keeps the multiplication below from overflowing.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  std::int64_t s = std::clamp<std::int64_t>(seconds, -kMaxSeconds, kMaxSeconds);
  std::int64_t base = now.time_since_epoch().count();
  std::int64_t add = s * 1'000'000'000;
  std::int64_t sum = 0;
  // Each operand fits, but their sum may not: a present-day `now` plus the clamped maximum passes
  // the limit. The result then sticks to the end of the range that `add` points towards.
  if (__builtin_add_overflow(base, add, &sum)) {
    sum = add > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return UtcTime(nanoseconds(sum));
}

// Absent and null both mean "no value" and leave `ok` alone; another type, or an unsigned value
// above the signed maximum, clears it. `ok` is never set to true here, so one flag can collect the
// outcome of several calls.
std::optional<std::int64_t> optional_int(const json::value* v, bool& ok) {
  if (absent_or_null(v)) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->as_uint64());
  }
  ok = false;
  return std::nullopt;
}

TokenResult grant_from_answer(std::string_view body, UtcTime now) {
  auto v = parse_record_text(body, "user", 4);
  if (!v) return invalid_response();
  // The fields are read back by position in this list, so a change of its order must be matched in
  // the indices below.
  auto f = record_fields(*v, {"access_token", "refresh_token", "expires_at", "expires_in", "user"});
  if (!f) return invalid_response();
  const auto* access = string_field((*f)[0]);
  const auto* refresh = string_field((*f)[1]);
  if (access == nullptr || refresh == nullptr || (*f)[4] == nullptr) return invalid_response();
  bool ok = true;
  auto expires_at = optional_int((*f)[2], ok);
  auto expires_in = optional_int((*f)[3], ok);
  if (!ok) return invalid_response();

  auto u = record_fields(*(*f)[4], {"id", "email", "user_metadata"});
  if (!u) return invalid_response();
  const auto* id = string_field((*u)[0]);
  if (id == nullptr) return invalid_response();
  std::string email;
  // An account without an e-mail is accepted with an empty one, but an e-mail that is present and
  // not a string rejects the answer.
  if (!absent_or_null((*u)[1])) {
    const auto* e = string_field((*u)[1]);
    if (e == nullptr) return invalid_response();
    email = std::string(*e);
  }

  TokenGrant g;
  g.access_token = std::string(*access);
  g.refresh_token = std::string(*refresh);
  g.user.id = std::string(*id);
  // Has to run before the next line, which moves `email` away.
  g.user.name = display_name((*u)[2], email);
  g.user.email = std::move(email);
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // The absolute expiry is preferred. If it is absent, or too large to convert to nanoseconds, the
  // lifetime counts from `now`: expires_in 600 gives now plus ten minutes, and no expires_in gives
  // one hour.
  if (expires_at && *expires_at >= -kMaxSeconds && *expires_at <= kMaxSeconds) {
    g.expires_at = UtcTime(std::chrono::seconds(*expires_at));
  } else {
    g.expires_at = add_seconds_clamped(now, expires_in.value_or(3600));
  }
  return g;
}

}  // namespace

// The result is a view into the argument's text, so it is valid only as long as that text. Blank
// input gives an empty view.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Rebuilds the URL from scheme, host, port and path only. All trailing slashes go ("/base//"
// becomes "/base", "/" becomes nothing), because the request functions append paths that begin
// with a slash.
std::optional<std::string> normalize_base_url(std::string_view text, bool allow_http) {
  if (text.size() > kMaxUrlBytes) return std::nullopt;
  auto u = lib::parse_url(text);
  if (!u) return std::nullopt;
  if (u->scheme != "https" && !(allow_http && u->scheme == "http")) return std::nullopt;
  if (u->host.empty()) return std::nullopt;
  // The origin (the port only when it is not the scheme's default), then the
  // path without its trailing "/".
  std::string out = u->scheme + "://" + u->host;
  if (u->port) out += ":" + std::to_string(*u->port);
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return out + path;
}

// An empty result means that no account service is configured: endpoint or key is blank, the
// endpoint contains "placeholder" anywhere, or it is not an https URL that normalize_base_url
// accepts.
std::optional<AccountServiceConfig> account_service_config(std::string_view endpoint, std::string_view anon_key) {
  std::string_view e = trim(endpoint);
  std::string_view k = trim(anon_key);
  if (e.empty() || k.empty()) return std::nullopt;
  if (e.find("placeholder") != std::string_view::npos) return std::nullopt;
  auto base = normalize_base_url(e);
  if (!base) return std::nullopt;
  return AccountServiceConfig{std::move(*base), std::string(k)};
}

std::optional<AccountServiceConfig> account_service_config() {
  return account_service_config(build::kAccountServiceEndpoint, build::kAccountServiceAnonKey);
}

std::shared_ptr<HttpsClient> auth_http_client(HttpClientOptions options) {
  return std::make_shared<HttpsClient>(std::move(options));
}

void add_apikey_header(HttpRequest& request, std::string_view anon_key) {
  request.headers.push_back({"apikey", std::string(anon_key)});
}

// A full_name that is not a string lets "name" be tried, whereas a blank one ends the search. The
// fallback is the part of the e-mail before the first "@", or the whole text when it has none.
std::string display_name(const json::value* metadata, std::string_view email) {
  if (metadata != nullptr && metadata->is_object()) {
    const auto& obj = metadata->as_object();
    for (std::string_view key : {"full_name", "name"}) {
      if (const auto* s = string_field(obj.if_contains(key))) {
        std::string_view t = trim(*s);
        if (!t.empty()) return std::string(t);
        break;  // a blank name falls back to the e-mail, not to the other key
      }
    }
  }
  return std::string(email.substr(0, email.find('@')));
}

// `now` is passed in, so the result depends on the arguments alone. Only the 400, 401 and 403
// cases carry text taken from the server's body.
TokenResult parse_token_response(int status, std::string_view body, UtcTime now) {
  switch (status) {
    case 200:
      return grant_from_answer(body, now);
    case 400:
    case 401:
    case 403:
      return TokenError{TokenError::Kind::InvalidCredentials, refusal_message(body)};
    case 429:
      return TokenError{TokenError::Kind::RateLimited, {}};
    default:
      return TokenError{TokenError::Kind::Unexpected, fmt::format("Auth server returned {}", status)};
  }
}

// The parameters are references and a view, which the suspended coroutine does not copy, so what
// they refer to must live until the awaited call has finished.
lib::asio::awaitable<TokenResult> request_token_grant(lib::Runtime& runtime, const AccountServiceConfig& config,
                                                      const HttpsClient& client, std::string_view grant_type,
                                                      const json::object& body) {
  HttpRequest req;
  req.url = config.base_url + "/auth/v1/token?grant_type=" + std::string(grant_type);
  add_apikey_header(req, config.anon_key);
  req.json_body = lib::write_json(body);
  HttpResult r = co_await client.post(runtime, std::move(req));
  // Network means that no HTTP answer was obtained; an answer with an error status goes through
  // parse_token_response instead.
  if (auto* f = std::get_if<HttpFailure>(&r)) co_return TokenError{TokenError::Kind::Network, f->description};
  auto& answer = std::get<HttpResponse>(r);
  // Read after the answer has arrived, so a relative lifetime counts from its receipt and not from
  // the sending.
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  co_return parse_token_response(answer.status, body_text(answer), now);
}

// The caller gets no result: a failed request is only logged at debug level, and the answer's
// status is not looked at. As above, the referenced arguments must outlive the call.
lib::asio::awaitable<void> server_sign_out(lib::Runtime& runtime, const AccountServiceConfig& config,
                                           const HttpsClient& client, const std::string& access_token) {
  HttpRequest req;
  req.url = config.base_url + "/auth/v1/logout";
  req.headers.push_back({"Authorization", "Bearer " + access_token});
  add_apikey_header(req, config.anon_key);
  HttpResult r = co_await client.post(runtime, std::move(req));
  if (auto* f = std::get_if<HttpFailure>(&r)) lib::log::debug(kAccountServiceLog, "server-side sign-out failed: {}", f->description);
}

}  // namespace quorvelle::auth
