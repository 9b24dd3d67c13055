#include "bridge/mcp.hpp"

#include "lib/app.hpp"
#include "mcp/lifecycle.hpp"
#include "mcp/mcp_state.hpp"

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
  co_return co_await mcp::mcp_status(state);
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

}  // namespace

lib::CommandList mcp_commands() {
  return {
      lib::async_command("mcp_start", mcp_start),
      lib::async_command("mcp_stop", mcp_stop),
      lib::async_command("mcp_status", mcp_status),
      lib::async_command("mcp_connection_info", mcp_connection_info),
      lib::async_command("mcp_rotate_token", mcp_rotate_token),
      lib::sync_command("mcp_list_tools", mcp_list_tools),
  };
}

}  // namespace quorvelle::bridge
