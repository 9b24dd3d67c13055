#include "bridge/swarm.hpp"

#include "lib/app.hpp"
#include "lib/reply.hpp"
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

// {"success":true,<key>:<id>} or the error reply.
value with_id(const lib::Result<std::string>& r, std::string_view key) {
  if (!r) return lib::error_reply(r.error());
  return object{{"success", true}, {key, *r}};
}

awaitable<value> swarm_create(lib::Invocation inv) {
  auto options = options_argument(inv, swarm::decode_create_swarm_options);
  lib::AppContext* app = &inv.app();
  auto work = [app, options = std::move(options)] {
    return with_id(swarm::swarm_create_impl(*app, options), "swarmId");
  };
  co_return co_await lib::reply_blocking(inv, std::move(work));
}

awaitable<value> swarm_stop(lib::Invocation inv) {
  auto swarm_id = inv.required<std::string>("swarmId");
  lib::AppContext* app = &inv.app();
  // Killing agents waits for their sessions to end, so it runs off the runtime threads.
  auto work = [app, swarm_id] { return swarm::swarm_stop_impl(*app, swarm_id); };
  co_return co_await lib::reply_blocking(inv, std::move(work));
}

// Reading the registry takes the swarm lock, which creation and stopping hold
// while they work: the reads run on the blocking pool, never on the window's
// main thread.
awaitable<value> swarm_status(lib::Invocation inv) {
  auto swarm_id = inv.required<std::string>("swarmId");
  lib::AppContext* app = &inv.app();
  auto work = [app, swarm_id]() -> value {
    auto* registry = swarm::swarm_registry(*app);
    if (registry == nullptr) return lib::error_reply(swarm::kNoRegistryText);
    if (swarm_id.empty()) return lib::error_reply("swarmId is required");
    auto summary = registry->summary(swarm_id);
    auto states = registry->agent_states(swarm_id);
    if (!summary || !states) return lib::error_reply("Swarm " + swarm_id + " not found");
    // Each agent as the back end knows it, so a page that loaded again shows
    // what became of the agents while it was away.
    lib::json::array agents;
    for (const auto& state : *states) agents.push_back(swarm::agent_run_state_json(state));
    return object{{"success", true}, {"status", swarm::swarm_summary_json(*summary)}, {"agents", std::move(agents)}};
  };
  co_return co_await lib::reply_blocking(inv, std::move(work));
}

awaitable<value> swarm_list(lib::Invocation inv) {
  lib::AppContext* app = &inv.app();
  auto work = [app]() -> value {
    lib::json::array swarms;
    if (auto* registry = swarm::swarm_registry(*app)) {
      for (const auto& s : registry->summaries()) swarms.push_back(swarm::swarm_summary_json(s));
    }
    return object{{"success", true}, {"swarms", std::move(swarms)}};
  };
  co_return co_await lib::reply_blocking(inv, std::move(work));
}

// Starting an agent is blocking work from start to end (files, the credential
// store, the process start): it runs on the blocking pool and answers there.
value swarm_spawn_agent(lib::Invocation& inv) {
  auto options = options_argument(inv, swarm::decode_spawn_agent_options);
  return lib::reply_of([&] { return with_id(swarm::swarm_spawn_agent_impl(inv.app(), options), "agentId"); });
}

// Writing can wait on a full terminal input and closing waits for the
// agent's processes to go, so both run on the blocking pool.
awaitable<value> swarm_write_agent(lib::Invocation inv) {
  auto swarm_id = inv.required<std::string>("swarmId");
  auto agent_id = inv.required<std::string>("agentId");
  auto data = inv.required<std::string>("data");
  // The emulator's answers to the agent's queries, apart from keys and pastes.
  bool answer = inv.optional<bool>("answer").value_or(false);
  // Writes to one agent run one after another in the order they came (the
  // command is ordered) on the agent's own lane.
  auto write =
      swarm::swarm_write_agent_input(inv.app(), std::move(swarm_id), std::move(agent_id), std::move(data), answer);
  auto error = co_await std::move(write);
  co_return error ? lib::error_reply(*error) : lib::ok_reply();
}

awaitable<value> swarm_resize_agent(lib::Invocation inv) {
  auto swarm_id = inv.required<std::string>("swarmId");
  auto agent_id = inv.required<std::string>("agentId");
  auto cols = inv.required<double>("cols");
  auto rows = inv.required<double>("rows");
  // Sizes for one agent are set one after another in the order they came
  // (the command is ordered and each agent has its own resize lane), so the
  // last size sent is the size the agent keeps; no agent's resize waits for
  // another's.
  auto resize = swarm::swarm_resize_agent_impl(inv.app(), std::move(swarm_id), std::move(agent_id), cols, rows);
  auto error = co_await std::move(resize);
  co_return error ? lib::error_reply(*error) : lib::ok_reply();
}

// The agent's recent output, for a card that has none of it (the page loaded again).
awaitable<value> swarm_agent_output(lib::Invocation inv) {
  auto swarm_id = inv.required<std::string>("swarmId");
  auto agent_id = inv.required<std::string>("agentId");
  lib::AppContext* app = &inv.app();
  auto work = [app, swarm_id, agent_id]() -> value {
    auto tail = swarm::swarm_agent_output_impl(*app, swarm_id, agent_id);
    if (auto* text = std::get_if<std::string>(&tail)) return lib::error_reply(*text);
    auto& copy = std::get<swarm::OutputTailCopy>(tail);
    object reply{{"success", true}, {"data", std::move(copy.data)}, {"end", copy.end}, {"dropped", copy.dropped}};
    // Once the agent's end was reported: its card ends with the same exit line after a reload.
    if (copy.exit_code) reply["exitCode"] = *copy.exit_code;
    // A stop ended it: its code is not the agent's result.
    if (copy.exit_code && copy.stopped) reply["stopped"] = true;
    return reply;
  };
  co_return co_await lib::reply_blocking(inv, std::move(work));
}

awaitable<value> swarm_close_agent(lib::Invocation inv) {
  auto swarm_id = inv.required<std::string>("swarmId");
  auto agent_id = inv.required<std::string>("agentId");
  lib::AppContext* app = &inv.app();
  auto work = [app, swarm_id, agent_id] { return swarm::swarm_close_agent_impl(*app, swarm_id, agent_id); };
  co_return co_await lib::reply_blocking(inv, std::move(work));
}

}  // namespace

lib::CommandList swarm_commands() {
  return {
      lib::async_command("swarm_create", swarm_create),
      lib::async_command("swarm_stop", swarm_stop),
      lib::async_command("swarm_status", swarm_status),
      lib::async_command("swarm_list", swarm_list),
      lib::blocking_command("swarm_spawn_agent", swarm_spawn_agent),
      lib::ordered_command("swarm_write_agent", swarm_write_agent),
      lib::ordered_command("swarm_resize_agent", swarm_resize_agent),
      lib::async_command("swarm_close_agent", swarm_close_agent),
      lib::async_command("swarm_agent_output", swarm_agent_output),
  };
}

}  // namespace quorvelle::bridge
