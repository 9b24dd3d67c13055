/*
 * Answers the one command that passes a list of MCP servers on to the agent command-line tools.
 * The list is decoded strictly, element by element, and validated as a whole; then a blocking job
 * does the sync and its reports become a JSON array. All argument checks come before the job, so a
 * bad list is rejected with nothing synced.
 */
#include "bridge/mcp_sync.hpp"

#include "agents/mcp_sync.hpp"
#include "lib/app.hpp"

#include <fmt/format.h>

namespace quorvelle::bridge {
namespace {

using lib::asio::awaitable;
using lib::json::value;
namespace json = lib::json;

// One element of `servers`: {name, url, bearerTokenEnvVar?}; any other key
// is refused.
agents::SyncServer decode_server(const lib::Invocation& inv, const json::value& v, std::size_t index) {
  // Builds the rejection but leaves the throw to the caller. The index counts from zero: a second
  // server without a url gives "element 1: missing field `url`".
  auto bad = [&](std::string what) {
    return lib::Rejection(inv.invalid_text("servers", fmt::format("element {}: {}", index, what)));
  };
  if (!v.is_object()) throw bad("expected an object");
  agents::SyncServer s;
  // Presence is tracked apart from the values, so an empty string counts as given and is not
  // reported as a missing field.
  bool has_name = false, has_url = false;
  for (const auto& kv : v.as_object()) {
    std::string_view key = kv.key();
    if (key == "name" || key == "url") {
      if (!kv.value().is_string()) throw bad(fmt::format("`{}` must be a string", key));
      (key == "name" ? s.name : s.url) = std::string(kv.value().as_string());
      (key == "name" ? has_name : has_url) = true;
    } else if (key == "bearerTokenEnvVar") {
      // null means the same as leaving the key out: the field keeps its default.
      if (kv.value().is_null()) continue;
      if (!kv.value().is_string()) throw bad("`bearerTokenEnvVar` must be a string or null");
      s.bearer_token_env_var = std::string(kv.value().as_string());
    } else {
      throw bad(fmt::format("unknown field `{}`, expected one of `name`, `url`, `bearerTokenEnvVar`", key));
    }
  }
  if (!has_name) throw bad("missing field `name`");
  if (!has_url) throw bad("missing field `url`");
  return s;
}

awaitable<value> mcp_sync_agent_clis(lib::Invocation inv) {
  auto raw = inv.args().find("servers");
  if (raw == inv.args().end()) throw lib::Rejection(inv.missing_text("servers"));
  if (!raw->value().is_array()) throw lib::Rejection(inv.invalid_text("servers", "expected an array"));
  std::vector<agents::SyncServer> servers;
  std::size_t i = 0;
  // The first bad element throws and ends the decoding, so only one fault is reported per call.
  for (const auto& e : raw->value().as_array()) servers.push_back(decode_server(inv, e, i++));

  if (auto bad = agents::validate_sync_servers(servers)) throw lib::Rejection(*bad);
  auto dir = inv.app().app_data_dir();
  if (!dir) throw lib::Rejection("App data directory unavailable");

  auto work = [servers = std::move(servers), dir = *dir] { return agents::mcp_sync_targets(servers, dir); };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  if (!r.ok()) throw lib::Rejection(r.error().message);
  // The job can finish and still hold a string instead of reports: that string is the reason, and
  // it rejects the whole command.
  if (auto* why = std::get_if<std::string>(&*r)) throw lib::Rejection(*why);
  json::array out;
  for (const auto& report : std::get<std::vector<agents::SyncTargetReport>>(*r)) {
    out.emplace_back(agents::sync_report_json(report));
  }
  co_return out;
}

}  // namespace

lib::CommandList mcp_sync_commands() { return {lib::async_command("mcp_sync_agent_clis", mcp_sync_agent_clis)}; }

}  // namespace quorvelle::bridge
