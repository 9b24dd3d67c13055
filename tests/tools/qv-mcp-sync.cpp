// Runs the MCP sync once without a window: `qv-mcp-sync '<servers JSON>'`
// writes the servers into the agent CLIs' configuration files below $HOME
// and prints the reports as one JSON array. For the agent CLI interop layer.
#include "agents/mcp_sync.hpp"
#include "lib/json.hpp"
#include "lib/log.hpp"
#include "platform/known_folders.hpp"

#include <iostream>

using namespace quorvelle;

int main(int argc, char** argv) {
  lib::log::install_from_environment();
  if (argc != 2) {
    std::cerr << "usage: qv-mcp-sync '[{\"name\":...,\"url\":...,\"bearerTokenEnvVar\":...}]'\n";
    return 2;
  }
  bool ok = false;
  auto list = lib::parse_json(argv[1], ok);
  if (!ok || !list.is_array()) {
    std::cerr << "qv-mcp-sync: the argument is not a JSON array\n";
    return 2;
  }
  std::vector<agents::SyncServer> servers;
  for (const auto& e : list.as_array()) {
    const auto& o = e.as_object();
    agents::SyncServer s{std::string(o.at("name").as_string()), std::string(o.at("url").as_string()), std::nullopt};
    if (auto v = o.find("bearerTokenEnvVar"); v != o.end() && v->value().is_string()) {
      s.bearer_token_env_var = std::string(v->value().as_string());
    }
    servers.push_back(std::move(s));
  }
  if (auto bad = agents::validate_sync_servers(servers)) {
    std::cerr << "qv-mcp-sync: " << *bad << "\n";
    return 1;
  }
  auto dir = platform::app_data_dir();
  if (!dir) {
    std::cerr << "qv-mcp-sync: App data directory unavailable\n";
    return 1;
  }
  auto result = agents::mcp_sync_targets(servers, *dir);
  if (auto* why = std::get_if<std::string>(&result)) {
    std::cerr << "qv-mcp-sync: " << *why << "\n";
    return 1;
  }
  lib::json::array out;
  for (const auto& r : std::get<std::vector<agents::SyncTargetReport>>(result)) out.emplace_back(agents::sync_report_json(r));
  std::cout << lib::write_json(out, lib::JsonStyle::Indented) << std::endl;
  return 0;
}
