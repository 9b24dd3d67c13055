/*
 * Gives callers the hosted session's access token, through an awaitable call or a blocking one
 * that runs the same coroutine. Both need the handle that attach() stores; until then they answer
 * with an error text instead of a token.
 */
#include "auth/token_provider.hpp"

#include "auth/auth_runtime.hpp"
#include "auth/sign_in.hpp"
#include "lib/app.hpp"

#include <future>

namespace quorvelle::auth {

lib::asio::awaitable<AccessTokenProvider::Result> SessionAccessTokenProvider::provide_access_token() {
  lib::AppContext* app = app_.load(std::memory_order_acquire);
  if (app == nullptr) co_return Result{std::nullopt, "Quorvelle is still starting"};
  auto* runtime = app->state().try_get<AuthRuntime>();
  if (runtime == nullptr) co_return Result{std::nullopt, "Authentication is not initialised"};
  HostedRuntime* hosted = runtime->hosted_runtime();
  if (hosted == nullptr) co_return Result{std::nullopt, std::string(kNotConfiguredText)};

  // Held across the refresh and any clearing, so no other holder of this lock can change the
  // session between the two.
  auto guard = co_await hosted->session_lock.lock();
  RefreshOutcome r = co_await refresh_access_token(app->runtime(), *hosted, hosted->session);
  switch (r.kind) {
    case RefreshOutcome::Kind::AccessToken:
      co_return Result{std::move(r.access_token), {}};
    case RefreshOutcome::Kind::NoSession:
    // Having no session is handled like a rejected one: the session is cleared and the caller is
    // told it is not signed in.
    case RefreshOutcome::Kind::Rejected:
      // A sign-in the service no longer accepts is not retried on every request.
      co_await clear_hosted_session(app->runtime(), *hosted, hosted->session, platform::KeychainWait::Short);
      break;
    case RefreshOutcome::Kind::Unavailable:
      break;  // session and record stay for a later attempt
  }
  co_return Result{std::nullopt, "not signed in"};
}

// Blocks the calling thread until the coroutine ends, so it must not be called from a thread the
// executor needs to run it. An exception thrown in the coroutine comes out of get().
AccessTokenProvider::Result SessionAccessTokenProvider::access_token() {
  lib::AppContext* app = app_.load(std::memory_order_acquire);
  if (app == nullptr) return Result{std::nullopt, "Quorvelle is still starting"};
  auto task = [this]() { return provide_access_token(); };
  std::future<Result> f = lib::asio::co_spawn(app->runtime().executor(), std::move(task), lib::asio::use_future);
  return f.get();
}

}  // namespace quorvelle::auth
