/*
 * Serves the commands that report, install and query the agent command-line tools. Each handler
 * runs its agents call through run_blocking, so the coroutine is suspended meanwhile, and then
 * turns the result into JSON. The two list commands reply with a bare array, while install and
 * model listing reply with an object carrying a success flag.
 */
#include "bridge/agent_cli.hpp"

#include "agents/cli_install.hpp"
#include "agents/cli_status.hpp"
#include "lib/app.hpp"

namespace quorvelle::bridge {
namespace {

using lib::asio::awaitable;
using lib::json::value;
namespace json = lib::json;

awaitable<value> agent_cli_status_all(lib::Invocation inv) {
  // Refreshing the list is the user's word to ask the package registry again.
  agents::process_registry_reach().forget();
  auto work = [] { return agents::status_all_agent_clis(); };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  json::array out;
  // A failed run leaves the array empty, so the caller cannot tell it from a run that found
  // nothing.
  if (r.ok()) {
    for (const auto& s : *r) out.emplace_back(agents::agent_cli_descriptor_json(s));
  }
  co_return out;
}

awaitable<value> agent_cli_latest_versions(lib::Invocation inv) {
  auto work = [] { return agents::latest_cli_versions(); };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  json::array out;
  // As in the status command, a failed run yields an empty array and its error text is dropped.
  if (r.ok()) {
    for (const auto& c : *r) out.emplace_back(agents::agent_cli_version_check_json(c));
  }
  co_return out;
}

// The models key is present even on failure, as an empty array; a null error pointer leaves the
// error key out.
value models_reply(bool success, const std::vector<std::string>& models, const std::string* error) {
  json::object o;
  o["success"] = success;
  json::array list;
  for (const auto& m : models) list.emplace_back(m);
  o["models"] = std::move(list);
  if (error) o["error"] = *error;
  return o;
}

awaitable<value> agent_cli_list_models(lib::Invocation inv) {
  auto cli = inv.required<std::string>("cli");
  auto work = [cli] { return agents::list_cli_models(cli); };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  // Failure has two layers: r is the blocking run itself, and the value inside it is the listing's
  // own outcome. Both must be ok before models is dereferenced.
  if (!r.ok()) co_return models_reply(false, {}, &r.error().message);
  if (!r->ok()) co_return models_reply(false, {}, &r->error);
  co_return models_reply(true, *r->models, nullptr);
}

awaitable<value> agent_cli_install(lib::Invocation inv) {
  auto cli = inv.required<std::string>("cli");
  auto work = [cli] { return agents::install_agent_cli(cli); };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  json::object o;
  // A run that succeeds still holds either a status or an error text, so there are three outcomes,
  // and both failures share one reply shape.
  if (!r.ok()) {
    o["success"] = false;
    o["error"] = r.error().message;
  } else if (auto* status = std::get_if<agents::AgentCliStatus>(&*r)) {
    o["success"] = true;
    o["status"] = agents::agent_cli_descriptor_json(*status);
  } else {
    o["success"] = false;
    o["error"] = std::get<std::string>(*r);
  }
  co_return o;
}

}  // namespace

lib::CommandList agent_cli_commands() {
  return {
      lib::async_command("agent_cli_status_all", agent_cli_status_all),
      lib::async_command("agent_cli_latest_versions", agent_cli_latest_versions),
      lib::async_command("agent_cli_install", agent_cli_install),
      lib::async_command("agent_cli_list_models", agent_cli_list_models),
  };
}

}  // namespace quorvelle::bridge
