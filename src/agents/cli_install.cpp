/*
 * Installs an agent CLI in two gates and a run: the key must be in the agent table, then have an
 * npm recipe, and only then is npm started and the status read afresh.
 */
#include "agents/cli_install.hpp"

#include "lib/json.hpp"

namespace quorvelle::agents {

std::string quoted_key(std::string_view key) { return lib::write_json(lib::json::string(key)); }

std::variant<AgentCliStatus, std::string> install_agent_cli(std::string_view cli, std::uint64_t limit_seconds) {
  const swarm::AgentCliDescriptor* row = nullptr;
  for (const auto& r : swarm::agent_cli_table()) {
    if (r.key == cli) row = &r;
  }
  if (!row) return "Unknown agent CLI " + quoted_key(cli);
  auto recipe = find_install_recipe(cli);
  if (recipe.kind == InstallKind::None) return "No install recipe for " + quoted_key(cli);
  if (recipe.kind == InstallKind::Guide) {
    return cli_program_name(*row) + " has no scripted install; follow the guide at " + std::string(recipe.target);
  }
  // For the codex recipe the last argument is "@openai/codex@latest".
  auto run = run_cli_once_plain("npm", {"install", "-g", std::string(recipe.target) + "@latest"}, limit_seconds);
  if (!run.ok()) return run.error;
  return agent_cli_status(*row);
}

}  // namespace quorvelle::agents
