// The access-token provider handed to the voice service: the hosted
// session's current access token, refreshed when it is about to expire.
#pragma once

#include "auth/access_token.hpp"

#include <atomic>

namespace quorvelle::lib {
class AppContext;
}

namespace quorvelle::auth {

class SessionAccessTokenProvider : public AccessTokenProvider {
 public:
  /// Stores the application handle once start-up has finished; until then
  /// every call answers "Quorvelle is still starting".
  void attach(lib::AppContext& app) { app_.store(&app, std::memory_order_release); }

  lib::asio::awaitable<Result> provide_access_token() override;
  Result access_token() override;

 private:
  std::atomic<lib::AppContext*> app_{nullptr};
};

}  // namespace quorvelle::auth
