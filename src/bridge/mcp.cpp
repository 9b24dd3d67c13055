#include "bridge/mcp.hpp"

#include "agents/hosted_mcp.hpp"
#include "lib/app.hpp"
#include "localdata/keyring_report.hpp"
#include "mcp/lifecycle.hpp"
#include "mcp/mcp_state.hpp"
#include "platform/keychain.hpp"
#include "platform/keyring_changes.hpp"

namespace quorvelle::bridge {
namespace {

using lib::asio::awaitable;
using lib::json::value;

awaitable<value> mcp_start(lib::Invocation inv) {
  auto& state = inv.app().state().get<mcp::McpState>();
  co_return co_await mcp::start_mcp(inv.app(), state);
}

awaitable<value> mcp_stop(lib::Invocation inv) {
  co_await mcp::stop_mcp_server(inv.app());
  co_return lib::ok_reply();
}

awaitable<value> mcp_status(lib::Invocation inv) {
  auto& state = inv.app().state().get<mcp::McpState>();
  co_return co_await mcp::mcp_status(inv.app(), state);
}

awaitable<value> mcp_connection_info(lib::Invocation inv) {
  auto& state = inv.app().state().get<mcp::McpState>();
  co_return co_await mcp::mcp_connection_info(inv.app(), state);
}

awaitable<value> mcp_rotate_token(lib::Invocation inv) {
  auto& state = inv.app().state().get<mcp::McpState>();
  co_return co_await mcp::rotate_mcp_token(inv.app(), state);
}

value mcp_list_tools(lib::Invocation&) { return mcp::mcp_list_tools(); }

// The reply of a hosted-connection body, or its rejection; `ended` is the
// rejection when the blocking task ended abnormally.
value hosted_reply(lib::Result<agents::Checked<value>> r, const char* ended) {
  if (!r.ok()) throw lib::Rejection(ended);
  if (r->index() == 1) {
    throw lib::Rejection(platform::keyring_refusal_text(std::get<1>(*r), platform::KeyringAction::Save,
                                                        platform::KeyringSubject::RemoteConnection));
  }
  return std::get<0>(std::move(*r));
}

// The change is counted among the keyring changes waiting from the moment the
// command takes it (a close counts it, and records it if it never began).
platform::KeyringAccepted accept_remote_change(const std::string& url, const std::string& token, bool enabled) {
  const std::string user(platform::kKeychainMcpHostedConnection);
  if (!enabled) return platform::keyring_accept(user, std::string(agents::kHostedConnectionLabel), std::nullopt);
  auto record = agents::hosted_connection_record(url, token);
  if (record.index() == 1) return {};
  return platform::keyring_accept(user, std::string(agents::kHostedConnectionLabel), std::get<0>(record));
}

awaitable<value> mcp_remote_save(lib::Invocation inv) {
  auto url = inv.required<std::string>("url");
  auto token = inv.required<std::string>("token");
  auto enabled = inv.required<bool>("enabled");
  auto accepted = accept_remote_change(url, token, enabled);
  auto work = [url = std::move(url), token = std::move(token), enabled, accepted = std::move(accepted)]() mutable {
    platform::KeyringAcceptedWork taken(std::move(accepted));
    platform::SessionStore store;
    auto saved = agents::save_hosted_connection(store, url, token, enabled);
    // Changed again (or on its way): what an earlier run said of it is over.
    if (saved.index() == 0)
      localdata::forget_unfinished_keyring_change(std::string(platform::kKeychainMcpHostedConnection));
    return saved;
  };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  co_return hosted_reply(std::move(r), "Could not save remote MCP settings");
}

awaitable<value> mcp_remote_status(lib::Invocation inv) {
  auto work = [] {
    platform::SessionStore store;
    // An earlier run's change of the connection that the keyring did not
    // make (or that could not be checked yet), or null.
    localdata::check_unfinished_keyring_changes_soon();
    auto status = agents::hosted_connection_status(store);
    if (status.index() == 0) {
      std::get<0>(status).as_object()["unfinished"] =
          localdata::unfinished_keyring_entry_json(platform::kKeychainMcpHostedConnection);
    }
    return status;
  };
  // On the statuses' own threads: the read waits a few seconds at most, and
  // never behind blocking work that fills the pool.
  auto r = co_await lib::run_blocking_on(inv.app().runtime().statuses().get_executor(), std::move(work));
  co_return hosted_reply(std::move(r), "Could not read remote MCP settings");
}

}  // namespace

lib::CommandList mcp_commands() {
  return {
      lib::async_command("mcp_start", mcp_start),
      lib::async_command("mcp_stop", mcp_stop),
      lib::async_command("mcp_status", mcp_status),
      lib::async_command("mcp_connection_info", mcp_connection_info),
      lib::async_command("mcp_rotate_token", mcp_rotate_token),
      lib::sync_command("mcp_list_tools", mcp_list_tools),
      lib::async_command("mcp_remote_save", mcp_remote_save),
      lib::async_command("mcp_remote_status", mcp_remote_status),
  };
}

}  // namespace quorvelle::bridge
