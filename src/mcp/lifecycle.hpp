// Starting, stopping and restarting the local MCP server, its status event
// and the operator token.
#pragma once

#include "lib/app.hpp"
#include "mcp/http_server.hpp"
#include "mcp/mcp_state.hpp"
#include "mcp/token.hpp"
#include "platform/port_holder.hpp"

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace quorvelle::mcp {

inline constexpr std::string_view kLifecycleTarget = "quorvelle_lib::bridge::mcp";
inline constexpr std::string_view kStatusEvent = "mcp:status-change";
inline constexpr std::string_view kTokenEnvVar = "QUORVELLE_MCP_TOKEN";

// "http://127.0.0.1:<port>/mcp"
std::string local_mcp_url(std::uint16_t port);

// The server configuration: the token, 8 permits, 30 seconds, and the hub's
// token lookup when the messaging hub is registered.
McpServerConfig build_mcp_server_state(lib::AppContext& app, std::uint16_t port, std::string token);

// Sends mcp:status-change {"running": flag} to every window.
void emit_mcp_status(lib::AppContext& app, bool running);

// get_or_create_mcp_token on the blocking pool (with `fresh` as the new token
// when the store holds none).
asio::awaitable<TokenResult> read_mcp_token(lib::AppContext& app, McpState& state,
                                            std::optional<std::string> fresh = std::nullopt);

// {"success": true} or {"success": false, "error": text}. A failure is kept
// in `state` with advice for the user (`automatic`: the launch's own start)
// until a start succeeds.
asio::awaitable<json::value> start_mcp(lib::AppContext& app, McpState& state, bool automatic = false);

// What to do after a start that could not listen on `port` with `ec`; names
// the settings file when `app_data_dir` is known. `holder`: another running
// copy of this program found listening on the port. One on the same data
// folder shares this one's settings file, so moving the port there would
// move that copy's too: the advice is to use it, or to quit it.
std::string listen_failure_advice(std::uint16_t port, const error_code& ec,
                                  const std::optional<std::filesystem::path>& app_data_dir,
                                  const std::optional<platform::OtherInstance>& holder = std::nullopt);

// Stops a running server (waiting for it to drain) and reports {"running": false}.
asio::awaitable<void> stop_mcp_server(lib::AppContext& app);

// The server's state, answered at once from the last published state and the
// credential store's last known state: tokenInMemory and tokenStorage (where
// the running server's token is kept and why; a store-backed token whose
// store went out of reach counts as kept in memory), earlierTokenAccepted,
// earlierTokenStored (while the token lives in memory: whether the keyring
// holds an earlier run's token that it keeps in its place; null when not
// known) and credentialStore as secrets_status gives it.
asio::awaitable<json::value> mcp_status(lib::AppContext& app, McpState& state);
asio::awaitable<json::value> mcp_connection_info(lib::AppContext& app, McpState& state);
asio::awaitable<json::value> rotate_mcp_token(lib::AppContext& app, McpState& state);

// {"success": true, "tools": [{"name", "description"}, ...]}
json::value mcp_list_tools();

// The launch's auto-start: reads mcp.autoStart on the blocking pool and
// starts the server when it is JSON true (absent means the default, true),
// logging the outcome. A failure also goes out as mcp:status-change
// {"running": false}, so open pages read the status and its failure again.
// Returns at once; the future is ready when it is done.
std::future<void> start_auto(std::shared_ptr<lib::AppContext> app);

}  // namespace quorvelle::mcp
