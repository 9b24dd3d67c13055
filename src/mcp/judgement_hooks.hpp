// The judgement service's hooks into tool dispatch: the command guard over
// decoded tool requests and message bodies, and the brisquel_judge tool.
#pragma once

#include "mcp/backend.hpp"
#include "mcp/command_guard.hpp"

#include <memory>

namespace quorvelle::mcp {

class BrisquelJudgementHooks final : public JudgementHooks {
 public:
  asio::awaitable<std::optional<json::value>> guard_tool_call(lib::AppContext& app, const ToolRequest& request,
                                                              std::optional<std::string> caller) override;
  asio::awaitable<std::optional<json::value>> guard_message_body(lib::AppContext& app, std::string body) override;
  asio::awaitable<ToolOutcome> judge(lib::AppContext& app, json::object arguments) override;

  // The kept text of unfinished lines (for tests).
  CommandGuard& guard() { return guard_; }

 private:
  CommandGuard guard_;
};

// The hooks the program registers in its shared state at start-up.
std::shared_ptr<JudgementHooks> make_judgement_hooks();

}  // namespace quorvelle::mcp
