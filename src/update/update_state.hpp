// The update found by the last check and the downloaded update awaiting install.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace quorvelle::update {

struct UpdateInfo {
  std::string version;
};

class UpdateState {
 private:
  std::mutex found_mutex_;  // guards found_
  std::optional<UpdateInfo> found_;
  std::mutex pending_mutex_;  // guards pending_
  std::optional<UpdateInfo> pending_;
};

}  // namespace quorvelle::update
