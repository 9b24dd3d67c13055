/*
 * Talks to a configured auth server with JSON over POST and turns the outcome into one
 * ServerResponse. The environment value is trimmed and normalised into one of three states, and
 * auth_server_request sends only for a Valid one. Transport failures, bad statuses and unreadable
 * answers take the same shape as a refusal by the server, so callers need to check just `success`.
 * The status reply rests on the stored secrets alone.
 */
#include "auth/auth_server.hpp"

#include "auth/json_read.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"

#include <cstdlib>

namespace quorvelle::auth {
namespace {

constexpr std::string_view kAuthServerLog = "quorvelle_lib::auth::server";

// Static storage, so kind_info can hand out references that stay valid for the whole run.
constexpr CredentialKindInfo kToken{kTokenEntry, "token", "login-token", "token", "/api/auth/validate-token"};
constexpr CredentialKindInfo kApiKey{kApiKeyEntry, "apiKey", "login-api-key", "API key", "/api/auth/login"};

ServerResponse refused(std::string text) { return ServerResponse{false, std::move(text), std::nullopt}; }

}  // namespace

bool auth_server_allows_http() {
#ifdef QV_DEBUG_BUILD
  return true;
#else
  return false;
#endif
}

AuthServerSetting auth_server_setting(const std::optional<std::string>& value, bool allow_http) {
  if (!value || !lib::is_valid_utf8(*value)) return {};  // absent or not text
  std::string_view t = trim(*value);
  // A value of white space alone counts as unset, so it logs nothing and does not select the
  // auth-server mode.
  if (t.empty()) return {};
  if (auto base = normalize_base_url(t, allow_http)) return {AuthServerSetting::State::Valid, std::move(*base)};
  lib::log::error(kAuthServerLog, "{}; logins are refused", kInvalidAuthServerText);
  return {AuthServerSetting::State::Invalid, {}};
}

AuthServerSetting auth_server_url() {
  const char* v = std::getenv(std::string(kAuthServerVariable).c_str());
  std::optional<std::string> value;
  if (v != nullptr) value = v;
  return auth_server_setting(value, auth_server_allows_http());
}

const CredentialKindInfo& kind_info(CredentialKind kind) { return kind == CredentialKind::Token ? kToken : kApiKey; }

std::optional<StoredCredential> load_stored_credential(SessionStore& store) {
  for (CredentialKind kind : {CredentialKind::Token, CredentialKind::ApiKey}) {
    auto r = store.get(kind_info(kind).entry);
    // Three cases move on to the next kind: the store failed, there is no entry, or the entry is
    // an empty string. A failed token read can thus still yield a stored API key.
    if (!r.ok() || !*r.value || (*r.value)->empty()) continue;
    return StoredCredential{kind, std::move(**r.value)};
  }
  return std::nullopt;
}

std::optional<ServerResponse> parse_server_response(std::string_view body) {
  auto v = parse_record_text(body, "user", 2);
  if (!v) return std::nullopt;
  auto f = record_fields(*v, {"success", "error", "user"});
  if (!f) return std::nullopt;
  ServerResponse out;
  // `success` is required and must be a boolean. The other two may be absent or null, but a wrong
  // type in either rejects the whole body: {"success": true, "error": 5} gives nothing, not a
  // success.
  if ((*f)[0] == nullptr || !(*f)[0]->is_bool()) return std::nullopt;
  out.success = (*f)[0]->as_bool();
  if (!absent_or_null((*f)[1])) {
    const auto* e = string_field((*f)[1]);
    if (e == nullptr) return std::nullopt;
    out.error = std::string(*e);
  }
  if (!absent_or_null((*f)[2])) {
    auto u = record_fields(*(*f)[2], {"email", "name"});
    if (!u) return std::nullopt;
    const auto* email = string_field((*u)[0]);
    const auto* name = string_field((*u)[1]);
    if (email == nullptr || name == nullptr) return std::nullopt;
    out.user = AuthUser{std::string(*email), std::string(*name)};
  }
  return out;
}

lib::asio::awaitable<ServerResponse> auth_server_request(lib::Runtime& rt, const AuthClientConfig& config,
                                                         std::string_view path, const json::object& body) {
  using State = AuthServerSetting::State;
  if (config.auth_server.state == State::Invalid) co_return refused(std::string(kInvalidAuthServerText));
  if (config.auth_server.state == State::Unset) co_return refused("AUTH_SERVER_URL is not set");

  HttpRequest req;
  // The base never ends in "/" and the routes start with one, so the join yields a single slash.
  req.url = config.auth_server.base_url + std::string(path);
  req.json_body = lib::write_json(body);
  HttpResult r = co_await config.client->post(rt, std::move(req));
  if (auto* f = std::get_if<HttpFailure>(&r)) {
    co_return refused(f->timed_out ? std::string("Auth server request timed out")
                                   : "Auth server unreachable: " + f->description);
  }
  auto& answer = std::get<HttpResponse>(r);
  // Decided before the body is parsed, so whatever the server sends along with a 401 is replaced
  // by "Auth server returned 401".
  if (answer.status < 200 || answer.status > 299) co_return refused(fmt::format("Auth server returned {}", answer.status));
  auto parsed = parse_server_response(body_text(answer));
  if (!parsed) co_return refused("Auth server returned an invalid response");
  co_return std::move(*parsed);
}

json::object auth_user_json(std::string_view email, std::string_view name) {
  return json::object{{"email", email}, {"name", name}};
}

lib::asio::awaitable<json::value> auth_server_status(lib::Runtime& rt, const AuthClientConfig& config) {
  if (config.auth_server.state != AuthServerSetting::State::Valid) {
    co_return json::object{{"success", false}, {"authenticated", false}, {"error", kInvalidAuthServerText}};
  }
  // The lambda holds its own share of the store, which keeps it alive while the blocking pool
  // reads it.
  auto work = [store = config.store] { return load_stored_credential(*store).has_value(); };
  auto r = co_await lib::run_blocking(rt, std::move(work));
  // A pool failure reads as not signed in, like a missing secret.
  co_return json::object{{"success", true}, {"authenticated", r.ok() && *r}};
}

}  // namespace quorvelle::auth
