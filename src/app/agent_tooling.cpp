/*
 * Connects the terminal side's agent library interface to the functions in agents, passing their
 * results and errors on. Most calls are plain forwards; loading and profile_env also convert
 * between the two sides' profile types, one reducing profiles to id and provider pairs and the
 * other rebuilding them from those pairs.
 */
#include "app/agent_tooling.hpp"

#include "agents/library.hpp"
#include "agents/provider_settings.hpp"
#include "lib/app.hpp"

namespace quorvelle::app {

namespace fs = std::filesystem;

lib::Result<fs::path> LibraryAgentTooling::agent_library_dir(lib::AppContext& app) {
  return agents::agent_library_dir(app.app_data_dir());
}

// Hands out the very mutex the agents code returns, so holders on either side exclude each other.
std::mutex& LibraryAgentTooling::agent_library_lock() { return agents::agent_library_lock(); }

lib::Result<terminal::AgentLibrary> LibraryAgentTooling::load_agent_library(const fs::path& dir) {
  auto loaded = agents::load_agent_library(dir);
  // Must come before loaded is dereferenced, as a failed result holds no library.
  if (!loaded.ok()) return loaded.error();
  terminal::AgentLibrary out;
  out.defaults = loaded->defaults;
  // Keeps the profiles' order but only their id and provider; anything else a profile holds is
  // dropped here.
  for (const auto& p : loaded->profiles) out.profiles.emplace_back(p.id, p.provider);
  return out;
}

lib::Result<terminal::EnvMap> LibraryAgentTooling::profile_env(const fs::path& dir,
                                                               const terminal::AgentLibrary& library,
                                                               const std::string& vendor,
                                                               const std::string& profile_id) {
  std::vector<agents::Profile> profiles;
  // The pairs carry nothing for the third member, so it is left empty, and the called function
  // gets no more than id and provider from this list.
  for (const auto& [id, provider] : library.profiles) profiles.push_back({id, provider, {}});
  return agents::profile_env(dir, profiles, vendor, profile_id);
}

std::optional<std::string> LibraryAgentTooling::check_profile_vendor(const std::string& vendor) {
  return agents::check_profile_vendor(vendor);
}

lib::Result<terminal::EnvMap> LibraryAgentTooling::prepare_provider_settings(const std::string& provider,
                                                                             const std::string& mode,
                                                                             const fs::path& dir) {
  return agents::prepare_provider_settings(provider, mode, dir);
}

}  // namespace quorvelle::app
