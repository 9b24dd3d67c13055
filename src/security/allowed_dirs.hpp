// The set of user-granted folders and the protected locations.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

namespace quorvelle::security {

class AllowedDirs {
 public:
  explicit AllowedDirs(std::vector<std::filesystem::path> protected_locations)
      : protected_(std::move(protected_locations)) {}

  const std::vector<std::filesystem::path>& protected_locations() const { return protected_; }

 private:
  std::vector<std::filesystem::path> protected_;
  std::mutex persisted_mutex_;  // guards persisted_; taken before grants_mutex_
  std::set<std::filesystem::path> persisted_;
  std::mutex grants_mutex_;  // guards grants_
  std::set<std::filesystem::path> grants_;
};

}  // namespace quorvelle::security
