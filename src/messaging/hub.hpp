// Agent identities, inboxes, delivery into terminals and file claims.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace quorvelle::messaging {

class MessagingHub {
 private:
  std::mutex agents_mutex_;  // guards agents_
  std::map<std::string, std::string> agents_;
  std::mutex claims_mutex_;  // guards claims_
  std::map<std::string, std::string> claims_;
};

}  // namespace quorvelle::messaging
