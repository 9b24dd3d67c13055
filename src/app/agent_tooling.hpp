// The agent library as terminal creation and swarm agents see it: default
// profiles and profile folders for their environment, and the provider
// sign-in settings of the subscription terminals.
#pragma once

#include "terminal/neighbours.hpp"

namespace quorvelle::app {

class LibraryAgentTooling : public terminal::NoAgentLibrary {
 public:
  lib::Result<std::filesystem::path> agent_library_dir(lib::AppContext& app) override;
  std::mutex& agent_library_lock() override;
  lib::Result<terminal::AgentLibrary> load_agent_library(const std::filesystem::path& dir) override;
  lib::Result<terminal::EnvMap> profile_env(const std::filesystem::path& dir, const terminal::AgentLibrary& library,
                                            const std::string& vendor, const std::string& profile_id) override;
  std::optional<std::string> check_profile_vendor(const std::string& vendor) override;
  lib::Result<terminal::EnvMap> prepare_provider_settings(const std::string& provider, const std::string& mode,
                                                          const std::filesystem::path& dir) override;
};

}  // namespace quorvelle::app
