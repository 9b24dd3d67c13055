#pragma once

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
  virtual Result access_token() = 0;
};

}  // namespace quorvelle::auth
