// What terminal creation needs from its neighbours, as interfaces the owners
// of those subsystems implement and install on the TerminalRegistry:
//  - McpWiring: gives `claude`/`codex` commands their MCP server entries and
//    registers the terminal with the messaging hub. The default answers "no
//    wiring": the command comes back unchanged, with no registration and no
//    variables.
//  - AgentTooling: the agent library (default profiles, profile folders) and
//    provider settings. The default has an empty library.
#pragma once

#include "lib/result.hpp"

#include "pty/prompt_marker.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvelle::lib {
class AppContext;
}

namespace quorvelle::terminal {

using EnvMap = std::map<std::string, std::string>;


// ---- MCP wiring

struct HubRegistrationRequest {
  std::string terminal_id;
  std::optional<std::string> label;
  std::optional<std::string> workspace_id;
};

// A terminal's entry with the messaging hub.
class HubRegistration {
 public:
  virtual ~HubRegistration() = default;
  // The counter the terminal's reader feeds; may be null.
  virtual std::shared_ptr<pty::PromptMarkerCount> prompt_markers() const = 0;
  // Stores the terminal's sequence number in its hub entry.
  virtual void set_session_seq(std::uint64_t seq) = 0;
  // Removes the hub entry that carries this registration's token (not a newer
  // one under the same terminal id) and releases its file claims. Idempotent.
  virtual void unregister() = 0;
};

struct WiringResult {
  std::optional<std::string> command;              // the command line to run (possibly rewritten)
  std::shared_ptr<HubRegistration> registration;   // when the terminal was registered
  EnvMap env;                                      // variables to add
  std::optional<std::string> notice;               // a line for the pane before the program's output
};

// `notice` as the pane shows it: one line in the terminal's yellow, ahead of
// what the program prints.
std::string notice_line(std::string_view notice);

class McpWiring {
 public:
  virtual ~McpWiring() = default;
  // `command`: the terminal's command line, if any. `request`: present for
  // user terminals. An error text fails the terminal's creation.
  virtual lib::Result<WiringResult> wire(lib::AppContext& app, const std::optional<std::string>& command,
                                     const std::optional<HubRegistrationRequest>& request) = 0;
  // A terminal was closed: remove every hub entry of this id and release its
  // file claims.
  virtual void release_terminal(lib::AppContext& app, const std::string& terminal_id) = 0;
};

// The wiring until the MCP server provides one.
class NoMcpWiring : public McpWiring {
 public:
  lib::Result<WiringResult> wire(lib::AppContext&, const std::optional<std::string>& command,
                             const std::optional<HubRegistrationRequest>&) override {
    return lib::Result<WiringResult>::success(WiringResult{command, nullptr, {}});
  }
  void release_terminal(lib::AppContext&, const std::string&) override {}
};

// ---- Agent tooling

struct AgentLibrary {
  std::map<std::string, std::string> defaults;  // vendor -> profile id; "default": the CLI's own configuration
  std::vector<std::pair<std::string, std::string>> profiles;  // (id, provider) of every profile, in order
};

class AgentTooling {
 public:
  virtual ~AgentTooling() = default;
  // <application data folder>/agent-library, or "App storage unavailable".
  virtual lib::Result<std::filesystem::path> agent_library_dir(lib::AppContext& app) = 0;
  // Serialises every reading and writing of the agent library.
  virtual std::mutex& agent_library_lock() = 0;
  // A missing library file gives an empty library.
  virtual lib::Result<AgentLibrary> load_agent_library(const std::filesystem::path& dir) = 0;
  // Prepares the profile's folder and gives the one variable pointing the CLI
  // at it (CODEX_HOME for codex, CLAUDE_CONFIG_DIR otherwise).
  virtual lib::Result<EnvMap> profile_env(const std::filesystem::path& dir, const AgentLibrary& library,
                                      const std::string& vendor, const std::string& profile_id) = 0;
  // Nothing for "claude" and "codex", "Unknown provider" otherwise.
  virtual std::optional<std::string> check_profile_vendor(const std::string& vendor) = 0;
  // Variables that make the provider's CLI use settings prepared in `dir`.
  virtual lib::Result<EnvMap> prepare_provider_settings(const std::string& provider, const std::string& mode,
                                                    const std::filesystem::path& dir) = 0;
};

// The tooling until the agent library exists: no profiles, no provider settings.
class NoAgentLibrary : public AgentTooling {
 public:
  lib::Result<std::filesystem::path> agent_library_dir(lib::AppContext& app) override;
  std::mutex& agent_library_lock() override { return lock_; }
  lib::Result<AgentLibrary> load_agent_library(const std::filesystem::path&) override {
    return lib::Result<AgentLibrary>::success({});
  }
  lib::Result<EnvMap> profile_env(const std::filesystem::path&, const AgentLibrary&, const std::string&,
                              const std::string&) override {
    return lib::Result<EnvMap>::failure("Unknown agent profile");
  }
  std::optional<std::string> check_profile_vendor(const std::string& vendor) override;
  lib::Result<EnvMap> prepare_provider_settings(const std::string&, const std::string&,
                                            const std::filesystem::path&) override {
    return lib::Result<EnvMap>::success({});
  }

 private:
  std::mutex lock_;
};

}  // namespace quorvelle::terminal
