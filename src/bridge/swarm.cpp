#include "bridge/swarm.hpp"

#include "lib/app.hpp"
#include "swarm/agent_process.hpp"
#include "swarm/lifecycle.hpp"
#include "swarm/options.hpp"

namespace quorvelle::bridge {
namespace {

using lib::asio::awaitable;
using lib::json::object;
using lib::json::value;

// The `options` argument decoded by `decode`; a rejection when it is missing
// or does not fit the record.
template <typename Decode>
auto options_argument(const lib::Invocation& inv, Decode decode) {
  auto it = inv.args().find("options");
  if (it == inv.args().end()) throw lib::Rejection(inv.missing_text("options"));
  auto decoded = decode(it->value());
  if (auto* text = std::get_if<std::string>(&decoded)) throw lib::Rejection(inv.invalid_text("options", *text));
  return std::get<0>(std::move(decoded));
}

value failure(std::string_view error) {
  return object{{"success", false}, {"error", error}};
}

awaitable<value> swarm_create(lib::Invocation inv) {
  auto options = options_argument(inv, swarm::decode_create_swarm_options);
  lib::AppContext* app = &inv.app();
  auto work = [app, options = std::move(options)] { return swarm::swarm_create_impl(*app, options); };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  if (!r.ok()) co_return failure(r.error);
  if (r.value->index() == 1) co_return failure(std::get<1>(*r.value));
  co_return object{{"success", true}, {"swarmId", std::get<0>(*r.value)}};
}

awaitable<value> swarm_stop(lib::Invocation inv) {
  auto swarm_id = inv.required<std::string>("swarmId");
  lib::AppContext* app = &inv.app();
  // Killing agents waits for their sessions to end, so it runs off the runtime threads.
  auto work = [app, swarm_id] { return swarm::swarm_stop_impl(*app, swarm_id); };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  if (!r.ok()) co_return lib::op_error(r.error);
  co_return *r.value ? lib::op_error(**r.value) : lib::op_ok();
}

value swarm_status(lib::Invocation& inv) {
  auto swarm_id = inv.required<std::string>("swarmId");
  auto* registry = swarm::swarm_registry(inv.app());
  if (registry == nullptr) return failure(swarm::kNoRegistryText);
  if (swarm_id.empty()) return failure("swarmId is required");
  auto summary = registry->summary(swarm_id);
  if (!summary) return failure("Swarm " + swarm_id + " not found");
  return object{{"success", true}, {"status", swarm::swarm_summary_json(*summary)}};
}

value swarm_list(lib::Invocation& inv) {
  lib::json::array swarms;
  if (auto* registry = swarm::swarm_registry(inv.app())) {
    for (const auto& s : registry->summaries()) swarms.push_back(swarm::swarm_summary_json(s));
  }
  return object{{"success", true}, {"swarms", std::move(swarms)}};
}

awaitable<value> swarm_spawn_agent(lib::Invocation inv) {
  auto options = options_argument(inv, swarm::decode_spawn_agent_options);
  lib::AppContext* app = &inv.app();
  auto work = [app, options = std::move(options)] { return swarm::swarm_spawn_agent_impl(*app, options); };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  if (!r.ok()) co_return failure(r.error);
  if (r.value->index() == 1) co_return failure(std::get<1>(*r.value));
  co_return object{{"success", true}, {"agentId", std::get<0>(*r.value)}};
}

value outcome(const std::optional<std::string>& error) { return error ? lib::op_error(*error) : lib::op_ok(); }

// Writing can wait on a full terminal input and closing waits for the
// agent's processes to go, so both run on the blocking pool.
awaitable<value> swarm_write_agent(lib::Invocation inv) {
  auto swarm_id = inv.required<std::string>("swarmId");
  auto agent_id = inv.required<std::string>("agentId");
  auto data = inv.required<std::string>("data");
  // Writes to one agent run one after another in the order they came (the
  // command is ordered) on the agent's own lane.
  auto write = swarm::swarm_write_agent_input(inv.app(), std::move(swarm_id), std::move(agent_id), std::move(data));
  auto error = co_await std::move(write);
  co_return outcome(error);
}

value swarm_resize_agent(lib::Invocation& inv) {
  auto swarm_id = inv.required<std::string>("swarmId");
  auto agent_id = inv.required<std::string>("agentId");
  auto cols = inv.required<double>("cols");
  auto rows = inv.required<double>("rows");
  return outcome(swarm::swarm_resize_agent_impl(inv.app(), swarm_id, agent_id, cols, rows));
}

awaitable<value> swarm_close_agent(lib::Invocation inv) {
  auto swarm_id = inv.required<std::string>("swarmId");
  auto agent_id = inv.required<std::string>("agentId");
  lib::AppContext* app = &inv.app();
  auto work = [app, swarm_id, agent_id] { return swarm::swarm_close_agent_impl(*app, swarm_id, agent_id); };
  auto r = co_await lib::run_blocking(inv.app().runtime(), std::move(work));
  co_return r.ok() ? outcome(*r.value) : lib::op_error(r.error);
}

}  // namespace

void register_swarm_commands(lib::CommandTable& table) {
  table.add_async("swarm_create", swarm_create);
  table.add_async("swarm_stop", swarm_stop);
  table.add_sync("swarm_status", swarm_status);
  table.add_sync("swarm_list", swarm_list);
  table.add_async("swarm_spawn_agent", swarm_spawn_agent);
  table.add_ordered("swarm_write_agent", swarm_write_agent);
  table.add_sync("swarm_resize_agent", swarm_resize_agent);
  table.add_async("swarm_close_agent", swarm_close_agent);
}

}  // namespace quorvelle::bridge
