// The judgement service's shared state: one HTTPS client for every call,
// created once at start-up and registered in the state registry.
#pragma once

#include "auth/http_client.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace quorvelle::brisquel {

class BrisquelService {
 public:
  /// The client with the user agent "Quorvelle/1.7.1", a 10-second connection
  /// time-out and no time limit of its own (each request carries one).
  /// `ca_file` lets tests trust their own certificate authority.
  explicit BrisquelService(std::optional<std::filesystem::path> ca_file = std::nullopt);

  std::chrono::seconds connect_timeout() const { return std::chrono::seconds(10); }
  const std::string& user_agent() const { return client_->options().user_agent; }
  std::shared_ptr<const auth::HttpsClient> client() const { return client_; }

 private:
  std::shared_ptr<const auth::HttpsClient> client_;
};

}  // namespace quorvelle::brisquel
