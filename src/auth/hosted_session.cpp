/*
 * Runs the hosted sign-in from the first grant through refresh to sign-out. The access token and
 * user live in the HostedSession, while the refresh token goes to the credential store as a small
 * JSON record. A grant is applied to the session once its record is stored or still pending, never
 * after a refusal, so memory does not run ahead of a store that said no. Functions given a session
 * rely on the caller holding session_lock; end_hosted_session takes it itself.
 */
#include "auth/hosted_session.hpp"

#include "auth/json_read.hpp"
#include "lib/log.hpp"

namespace quorvelle::auth {
namespace {

constexpr std::string_view kHostedSessionLog = "quorvelle_lib::auth::session";

}  // namespace

UtcTime SessionClock::now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::optional<RefreshRecord> parse_refresh_record(std::string_view text) {
  auto v = parse_record_text(text);
  if (!v) return std::nullopt;
  auto f = record_fields(*v, {"sub", "token"});
  if (!f) return std::nullopt;
  const auto* sub = string_field((*f)[0]);
  const auto* token = string_field((*f)[1]);
  if (sub == nullptr || token == nullptr || sub->empty() || token->empty()) return std::nullopt;
  return RefreshRecord{std::string(*sub), std::string(*token)};
}

std::string refresh_record_text(std::string_view sub, std::string_view token) {
  return lib::write_json(json::object{{"sub", sub}, {"token", token}});
}

lib::asio::awaitable<RecordRead> load_refresh_record(lib::Runtime& rt, SessionStore& store) {
  auto work = [&store] { return store.get(kRefreshEntry); };
  auto r = co_await lib::run_blocking(rt, std::move(work));
  // Two layers can fail: the blocking pool that runs the work, and the store itself. Both fill
  // `error`, which keeps a failed read apart from an absent record.
  if (!r.ok()) co_return RecordRead{std::nullopt, r.error().message};
  if (!r->ok()) co_return RecordRead{std::nullopt, r->error};
  const std::optional<std::string>& text = *r->value;
  if (!text) co_return RecordRead{};
  // Text that does not parse gives neither record nor error, the same result as no entry at all.
  co_return RecordRead{parse_refresh_record(*text), std::nullopt};
}

lib::asio::awaitable<std::optional<std::string>> store_refresh_record(lib::Runtime& rt, SessionStore& store,
                                                                      const std::string& sub, const std::string& token,
                                                                      platform::KeychainWait wait, bool* pending) {
  SessionStore::Change how{wait, kSignInLabel, {}};
  // A record the keyring has not answered yet is kept if it answers: the
  // session goes on meanwhile, and a refusal that comes later only means the
  // next start is not signed in.
  how.on_settled = [](const platform::KeyringOutcome& outcome) {
    if (outcome.state == platform::KeyringOutcome::State::Done) return;
    lib::log::warn(kHostedSessionLog,
                   "the sign-in record was not kept in the keyring ({}); the next start asks to sign in again",
                   outcome.state == platform::KeyringOutcome::State::Refused ? outcome.error : "it never answered");
  };
  const std::string text = refresh_record_text(sub, token);
  // Counted among the keyring changes waiting from here on, before it waits for the pool.
  auto work = platform::keyring_accepted_work(platform::keyring_accept(std::string(kRefreshEntry), kSignInLabel, text),
                                              [&store, text, how] { return store.set(kRefreshEntry, text, how); });
  auto r = co_await lib::run_blocking(rt, std::move(work));
  if (!r.ok()) co_return r.error().message;
  // Tested before ok(), so that an unanswered write comes back as no error, with `pending` telling
  // the caller the difference.
  if (r->pending) {
    lib::log::warn(kHostedSessionLog, "the keyring has not answered the sign-in record yet; it is kept if it answers");
    if (pending != nullptr) *pending = true;
    co_return std::nullopt;
  }
  if (!r->ok()) co_return r->error;
  co_return std::nullopt;
}

// Takes everything but the refresh token; later refreshes read that from the store.
void apply_token_grant(HostedSession& session, const TokenGrant& grant) {
  session.access_token = grant.access_token;
  session.expires_at = grant.expires_at;
  session.user = grant.user;
}

lib::asio::awaitable<std::optional<std::string>> begin_hosted_session(lib::Runtime& rt, HostedRuntime& hosted,
                                                                      HostedSession& session, const TokenGrant& grant,
                                                                      bool* pending) {
  // Asked for in the window: waits while the keyring shows its password prompt.
  auto failed = co_await store_refresh_record(rt, *hosted.store, grant.user.id, grant.refresh_token,
                                              platform::KeychainWait::Prompt, pending);
  if (failed) {
    // No server session may remain for a sign-in this program cannot keep.
    co_await server_sign_out(rt, hosted.config, *hosted.client, grant.access_token);
    co_return failed;
  }
  apply_token_grant(session, grant);
  co_return std::nullopt;
}

lib::asio::awaitable<RefreshOutcome> refresh_access_token(lib::Runtime& rt, HostedRuntime& hosted,
                                                          HostedSession& session) {
  using Kind = RefreshOutcome::Kind;
  // The token is reused only while more than 120 seconds remain. With expiry at 12:10:00, a call
  // at 12:07:59 returns it from memory, while one at 12:08:00 has exactly 120 left and refreshes.
  // The presence test comes first because expires_at means nothing without a token.
  if (session.access_token && session.expires_at > hosted.clock->now() + kRefreshMargin) {
    co_return RefreshOutcome{Kind::AccessToken, *session.access_token};
  }
  RecordRead read = co_await load_refresh_record(rt, *hosted.store);
  // An unreadable store is reported as Unavailable rather than NoSession, since a record may still
  // be there.
  if (read.error) {
    lib::log::warn(kHostedSessionLog, "keychain unavailable while refreshing the session: {}", *read.error);
    co_return RefreshOutcome{Kind::Unavailable, {}};
  }
  if (!read.record) co_return RefreshOutcome{Kind::NoSession, {}};

  json::object body{{"refresh_token", read.record->token}};
  TokenResult r = co_await request_token_grant(rt, hosted.config, *hosted.client, "refresh_token", body);
  if (auto* e = std::get_if<TokenError>(&r)) {
    // Only refused credentials count as Rejected. A network fault, a rate limit or an unexpected
    // answer gives Unavailable, and the stored record is left alone, so a later call can try the
    // same token again.
    co_return RefreshOutcome{e->kind == TokenError::Kind::InvalidCredentials ? Kind::Rejected : Kind::Unavailable, {}};
  }
  auto& grant = std::get<TokenGrant>(r);
  // The service rotates the refresh token with every grant.
  auto failed = co_await store_refresh_record(rt, *hosted.store, grant.user.id, grant.refresh_token,
                                              platform::KeychainWait::Short);
  // The grant is dropped here and the session keeps its old values; the caller sees Rejected, just
  // as when the service refuses the token.
  if (failed) {
    lib::log::warn(kHostedSessionLog, "could not store the rotated refresh token: {}", *failed);
    co_return RefreshOutcome{Kind::Rejected, {}};
  }
  apply_token_grant(session, grant);
  co_return RefreshOutcome{Kind::AccessToken, grant.access_token};
}

lib::asio::awaitable<void> clear_hosted_session(lib::Runtime& rt, HostedRuntime& hosted, HostedSession& session,
                                                platform::KeychainWait wait) {
  auto work = platform::keyring_accepted_work(
      platform::keyring_accept(std::string(kRefreshEntry), kSignInLabel, std::nullopt), [store = hosted.store, wait] {
        return store->remove(kRefreshEntry, {wait, kSignInLabel, {}});
      });
  auto r = co_await lib::run_blocking(rt, std::move(work));
  std::string error = r.ok() ? r->error : r.error().message;
  if (r.ok() && r->pending) {
    lib::log::warn(kHostedSessionLog, "the keyring has not answered the removal of {} yet; it is removed if it answers",
                   kRefreshEntry);
  } else if (!r.ok() || !r->ok()) {
    lib::log::warn(kHostedSessionLog, "could not remove {} from the keychain: {}", kRefreshEntry, error);
  }
  // Reached on each path above: the session ends in memory even when the record could not be
  // removed or the keyring has yet to answer.
  session = HostedSession{};
}

lib::asio::awaitable<void> end_hosted_session(lib::Runtime& rt, HostedRuntime& hosted) {
  // Declared outside the locked block so that it outlives the guard. It stays empty when no access
  // token was in memory, and then the service is not called.
  std::optional<std::string> token;
  {
    auto guard = co_await hosted.session_lock.lock();
    // Taken out first, because clear_hosted_session empties the session and the token is still
    // needed for the service.
    token = std::exchange(hosted.session.access_token, std::nullopt);
    co_await clear_hosted_session(rt, hosted, hosted.session, platform::KeychainWait::Prompt);
  }
  // After the lock is released, so a slow service holds up no other sign-in work.
  if (token) co_await server_sign_out(rt, hosted.config, *hosted.client, *token);
}

}  // namespace quorvelle::auth
