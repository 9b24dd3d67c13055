// The sign-in back end chosen once at start-up.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace quorvelle::auth {

class AuthRuntime {
 public:
  enum class Mode { Hosted, AuthServer, Unconfigured };

  explicit AuthRuntime(Mode mode, std::optional<std::string> auth_server_url = std::nullopt)
      : mode_(mode), auth_server_url_(std::move(auth_server_url)) {}

  Mode mode() const { return mode_; }
  const std::optional<std::string>& auth_server_url() const { return auth_server_url_; }

 private:
  Mode mode_;
  std::optional<std::string> auth_server_url_;
};

}  // namespace quorvelle::auth
