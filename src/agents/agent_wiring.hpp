// Per-agent MCP wiring: before a terminal or swarm agent starts `claude` or
// `codex`, the command line is rewritten to point the CLI at the local MCP
// server (and the hosted one, when stored), the agent gets its bearer token
// in the environment, and an agent with a terminal identity is registered in
// the messaging hub. Every other command passes through unchanged.
//
// The typed line refers to the settings files as "$QUORVELLE_AGENT_MCP_CONFIG"
// and "$QUORVELLE_AGENT_SETTINGS" (the shell expands them inside double
// quotes; the variables hold the bare paths); every other value put into the
// line is POSIX-quoted. Files live in <app data>/agent-bridge (0700), 0600
// each, named by the SHA-256 of their content (one already holding its
// content is left as it is), and are never deleted.
#pragma once

#include "agents/hosted_mcp.hpp"
#include "lib/json.hpp"
#include "mcp/token.hpp"
#include "messaging/hub.hpp"
#include "platform/keyring_changes.hpp"
#include "terminal/neighbours.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::lib {
class AppContext;
}

namespace quorvelle::agents {

using WiringEnv = std::map<std::string, std::string>;

inline constexpr std::string_view kAgentBridgeFolder = "agent-bridge";
inline constexpr std::string_view kMcpTokenVar = "QUORVELLE_MCP_TOKEN";
inline constexpr std::string_view kHostedTokenVar = "QUORVELLE_HOSTED_MCP_TOKEN";
inline constexpr std::string_view kMcpConfigVar = "QUORVELLE_AGENT_MCP_CONFIG";
inline constexpr std::string_view kSettingsVar = "QUORVELLE_AGENT_SETTINGS";
inline constexpr std::string_view kTerminalIdVar = "QUORVELLE_TERMINAL_ID";
inline constexpr std::string_view kTerminalNameVar = "QUORVELLE_TERMINAL_NAME";

struct TerminalIdentity {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> workspace_id;
};

struct AgentWiring {
  std::optional<std::string> command;       // the line to run instead of the given one
  messaging::HubRegistration registration;  // inert unless a hub record was registered
  WiringEnv environment;                    // added to the child's environment
  // For a `claude` or `codex` start the local server cannot wire, or that
  // leaves out a hosted connection the keyring would not give: the lines the
  // agent's pane shows first, saying what it runs without and why.
  std::optional<std::string> notice;
};

// What the wiring reads from the running application.
struct WiringContext {
  // The running local server's port (one attempt at the server state's lock).
  std::optional<std::uint16_t> port;
  // Without a port: why the local server cannot be reached.
  std::string unreachable_reason = "the local MCP server is not available";
  messaging::MessagingHub* hub = nullptr;
  // Reads the operator token, creating and storing one when none is stored.
  std::function<mcp::TokenResult()> operator_token;
  // Where the hosted connection is read from: the kept answer of the
  // credential store when set, else the store itself.
  HostedConnectionCache* hosted_cache = nullptr;
  platform::SessionStore* hosted_store = nullptr;
  // When the hosted connection could not be read: the credential store's
  // state (whether the keyring shows its password prompt), and whether the
  // connection's entry exists, found without unlocking anything (nothing
  // when that cannot be known). The platform's own when not set.
  std::function<platform::KeychainStatus()> store_status;
  std::function<std::optional<bool>(std::string_view user)> entry_exists;
  std::optional<std::filesystem::path> app_data_dir;
  // The hook settings for a hook URL.
  std::function<lib::json::value(std::string_view url)> hook_settings;
};

// Why a start leaves out the hosted connection: the keyring is locked (its
// prompt was closed, or it could not show one), shows its password prompt,
// does not answer, or no credential store can be reached.
enum class HostedLeftOut { Locked, Prompt, NotAnswering, NoStore };

// The reason for a read of the hosted connection that failed with `error`
// (a text of keychain.hpp's form), or nothing when the store answered with a
// failure of its own (which stops the start). `status`: the store's state
// after the read.
std::optional<HostedLeftOut> hosted_left_out(std::string_view error, const platform::KeychainStatus& status);

// The rewriting and registration; an error text abandons the start (any
// registration made is dropped again).
std::variant<AgentWiring, std::string> agent_mcp_wiring(const WiringContext& ctx,
                                                        const std::optional<std::string>& command,
                                                        const std::optional<TerminalIdentity>& identity);

// The display name for a terminal: its sanitised label (else its sanitised
// id), made unique among the records of its workspace (case-insensitively)
// by " (2)", " (3)", ...
std::string unique_display_name(const std::vector<messaging::HubTerminal>& records,
                                const std::optional<std::string>& label, const std::string& id,
                                const std::optional<std::string>& workspace_id);

// Writes `value` compactly to <app data>/agent-bridge/<sha256>.json, sets
// `variable` to the file's path and gives the shell reference "\"$<variable>\"".
std::variant<std::string, std::string> agent_bridge_settings(const std::optional<std::filesystem::path>& app_data_dir,
                                                             WiringEnv& env, std::string_view variable,
                                                             const lib::json::value& value);

// The wiring the application's terminals and swarm agents use.
WiringContext application_wiring_context(lib::AppContext& app);

class AgentMcpWiring : public terminal::McpWiring {
 public:
  lib::Result<terminal::WiringResult> wire(lib::AppContext& app, const std::optional<std::string>& command,
                                           const std::optional<terminal::HubRegistrationRequest>& request) override;
  void release_terminal(lib::AppContext& app, const std::string& terminal_id) override;
};

}  // namespace quorvelle::agents
