// The judgement service's HTTPS client settings.
#pragma once

#include <chrono>
#include <string>

namespace quorvelle::brisquel {

class BrisquelService {
 public:
  std::chrono::seconds connect_timeout() const { return connect_timeout_; }
  const std::string& user_agent() const { return user_agent_; }

 private:
  std::chrono::seconds connect_timeout_{10};
  std::string user_agent_ = "Quorvelle/1.7.1";
};

}  // namespace quorvelle::brisquel
