// The hosted session: the short-lived access token with its expiry and the
// user (in memory only), the refresh record in the credential store (the
// only part that outlives the process), and the refresh of the token.
#pragma once

#include "auth/account_service.hpp"
#include "auth/async_mutex.hpp"
#include "auth/http_client.hpp"
#include "auth/session_store.hpp"

#include <memory>
#include <optional>
#include <string>

namespace quorvelle::auth {

/// The clock the refresh rule reads.
class SessionClock {
 public:
  virtual ~SessionClock() = default;
  virtual UtcTime now() const;
};

struct HostedSession {
  std::optional<std::string> access_token;
  UtcTime expires_at{};  // meaningful only with an access token
  std::optional<SessionUser> user;  // signed in while present
};

/// The value of "auth:refresh-token": {"sub": user id, "token": refresh token}.
struct RefreshRecord {
  std::string sub;
  std::string token;
};

struct RefreshOutcome {
  enum class Kind { AccessToken, NoSession, Rejected, Unavailable };
  Kind kind;
  std::string access_token;  // with AccessToken
};

/// Shared by every holder of the sign-in runtime; never copied.
class HostedRuntime {
 public:
  HostedRuntime(AccountServiceConfig config, std::shared_ptr<HttpsClient> client, std::shared_ptr<SessionStore> store,
                std::shared_ptr<SessionClock> clock)
      : config(std::move(config)), client(std::move(client)), store(std::move(store)), clock(std::move(clock)) {}
  HostedRuntime(const HostedRuntime&) = delete;
  HostedRuntime& operator=(const HostedRuntime&) = delete;

  const AccountServiceConfig config;
  const std::shared_ptr<HttpsClient> client;
  const std::shared_ptr<SessionStore> store;
  const std::shared_ptr<SessionClock> clock;
  AsyncMutex session_lock;  // guards session
  HostedSession session;
};

/// A refresh must leave at least this long before the token expires.
inline constexpr std::chrono::seconds kRefreshMargin{120};

/// Reads a refresh record's text; nothing when it is not a record or a field is empty.
std::optional<RefreshRecord> parse_refresh_record(std::string_view text);
std::string refresh_record_text(std::string_view sub, std::string_view token);

// The operations below that take the session are called by a task that
// holds `session_lock` across the call; they never take it themselves.
// Credential-store calls run on the runtime's blocking pool.

struct RecordRead {
  std::optional<RefreshRecord> record;
  std::optional<std::string> error;
};
lib::asio::awaitable<RecordRead> load_refresh_record(lib::Runtime& rt, SessionStore& store);
// Stores the record, waiting as `wait` says; the store's error when it
// refused it. A record the keyring has not answered yet is no error: it is
// kept if the keyring answers (`pending`, when given, is set then).
lib::asio::awaitable<std::optional<std::string>> store_refresh_record(lib::Runtime& rt, SessionStore& store,
                                                                      const std::string& sub, const std::string& token,
                                                                      platform::KeychainWait wait,
                                                                      bool* pending = nullptr);

void apply_token_grant(HostedSession& session, const TokenGrant& grant);

/// Stores the refresh record, then takes the grant. When the record cannot
/// be stored the server session is signed out again and the store's error
/// text comes back; the session is left as it was. `pending`, when given, is
/// set when the keyring has not answered the record yet (it is kept if it
/// answers; the session holds for this run meanwhile).
lib::asio::awaitable<std::optional<std::string>> begin_hosted_session(lib::Runtime& rt, HostedRuntime& hosted,
                                                                      HostedSession& session, const TokenGrant& grant,
                                                                      bool* pending = nullptr);

lib::asio::awaitable<RefreshOutcome> refresh_access_token(lib::Runtime& rt, HostedRuntime& hosted,
                                                          HostedSession& session);

/// Removes the refresh record (a failure is only logged; a removal the
/// keyring has not answered goes on) and empties the session. `wait`: Prompt
/// when the user asked for it (sign-out), Short for the program's own.
lib::asio::awaitable<void> clear_hosted_session(lib::Runtime& rt, HostedRuntime& hosted, HostedSession& session,
                                                platform::KeychainWait wait);

/// The hosted part of sign-out: takes the lock, takes the token out, clears,
/// releases, then signs the token out at the service.
lib::asio::awaitable<void> end_hosted_session(lib::Runtime& rt, HostedRuntime& hosted);

}  // namespace quorvelle::auth
