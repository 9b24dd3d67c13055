/*
 * Adapts typed tool requests to the command guard, which takes a tool name and a JSON object of
 * arguments. Spawn, create and write requests are reduced to the fields picked in
 * guarded_arguments, and other requests return without reaching the guard. Message bodies pass
 * through the same guard_ member under the name message_send, so both checks share its state.
 */
#include "mcp/judgement_hooks.hpp"

#include <utility>
#include <variant>

namespace quorvelle::mcp {
namespace {

// The guarded tool's name and the arguments the guard reads, or nothing for a
// tool the guard does not judge.
std::optional<std::pair<std::string_view, json::object>> guarded_arguments(const ToolRequest& request) {
  json::object args;
  if (const auto* spawn = std::get_if<call::SwarmSpawnAgent>(&request)) {
    // Without a command the key is left out, so the guard sees it missing rather than null or
    // empty.
    if (spawn->options.command) args["command"] = *spawn->options.command;
    return std::pair{std::string_view("swarm_spawn_agent"), std::move(args)};
  }
  if (const auto* create = std::get_if<call::TerminalCreate>(&request)) {
    if (create->command) args["command"] = *create->command;
    return std::pair{std::string_view("terminal_create"), std::move(args)};
  }
  if (const auto* write = std::get_if<call::TerminalWrite>(&request)) {
    args["id"] = write->id;
    args["data"] = write->data;
    return std::pair{std::string_view("terminal_write"), std::move(args)};
  }
  // A request type without a branch above is not judged, so a new tool that carries a command
  // needs its own.
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<json::value>> BrisquelJudgementHooks::guard_tool_call(lib::AppContext& app,
                                                                                    const ToolRequest& request,
                                                                                    std::optional<std::string> caller) {
  auto guarded = guarded_arguments(request);
  if (!guarded) co_return std::nullopt;
  // The mcp:: qualifier is needed: inside this class the plain name finds the member function,
  // which hides the free one.
  co_return co_await mcp::guard_tool_call(app, guard_, std::string(guarded->first), std::move(guarded->second),
                                          std::move(caller));
}

asio::awaitable<std::optional<json::value>> BrisquelJudgementHooks::guard_message_body(lib::AppContext& app,
                                                                                       std::string body) {
  json::object args;
  args["body"] = std::move(body);
  co_return co_await mcp::guard_tool_call(app, guard_, "message_send", std::move(args));
}

asio::awaitable<ToolOutcome> BrisquelJudgementHooks::judge(lib::AppContext& app, json::object arguments) {
  co_return co_await brisquel_judge_tool(app, std::move(arguments));
}

std::shared_ptr<JudgementHooks> make_judgement_hooks() { return std::make_shared<BrisquelJudgementHooks>(); }

}  // namespace quorvelle::mcp
