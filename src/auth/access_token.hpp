#pragma once

#include "lib/runtime.hpp"

#include <optional>
#include <string>

namespace quorvelle::auth {

// Yields the signed-in account's access token, or the text of why there is none.
class AccessTokenProvider {
 public:
  virtual ~AccessTokenProvider() = default;
  struct Result {
    std::optional<std::string> token;
    std::string error;
  };
  /// For tasks on the runtime: waits without holding a thread.
  virtual lib::asio::awaitable<Result> provide_access_token() = 0;
  /// For plain threads (the blocking pool, a capture thread): blocks until
  /// the answer is there. Never call it from a runtime thread.
  virtual Result access_token() = 0;
};

}  // namespace quorvelle::auth
