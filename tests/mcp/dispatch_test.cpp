// Tool dispatch and caller scoping: the operator token reaches everything,
// an agent token only what its terminal may see, and an agent whose terminal
// is gone is told so.
#include "mcp/backend.hpp"
#include "mcp/json_rpc.hpp"
#include "mcp_test_support.hpp"
#include "messaging/hub.hpp"
#include "messaging/tool_call.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace quorvelle::testing {
namespace {

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<mcp::McpBackend>(app_.app());
    agent_ = hub().register_terminal({"agent-1", "One", "claude", messaging::new_terminal_token(), "ws"});
    other_ = hub().register_terminal({"agent-2", "Two", "codex", messaging::new_terminal_token(), "ws"});
  }
  messaging::MessagingHub& hub() { return app_.app().state().get<messaging::MessagingHub>(); }

  mcp::ToolOutcome run(std::optional<std::string> caller, const std::string& tool, json::object args = {}) {
    auto call = mcp::mcp_tool_dispatch(backend_, mcp::Caller{std::move(caller)}, tool, std::move(args));
    return boost::asio::co_spawn(app_.app().runtime().executor(), std::move(call), boost::asio::use_future).get();
  }
  static std::string value_text(const mcp::ToolOutcome& o) { return o.error ? "error: " + *o.error : lib::write_json(o.value); }

  TestApp app_;
  std::shared_ptr<mcp::McpBackend> backend_;
  messaging::HubRegistration agent_, other_;
};

TEST_F(DispatchTest, AgentWhoseTerminalIsGoneIsToldSoExceptForMessagingTools) {
  const std::string gone = "agent-closed";
  for (const char* tool : {"swarm_list", "terminal_create", "workspace_list", "system_info", "brisquel_judge"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(value_text(run(gone, tool)),
              R"({"success":false,"error":"This terminal is no longer registered with Quorvelle"})");
  }
  // The messaging tools that need an identity say so in their own words.
  EXPECT_EQ(value_text(run(gone, "message_send", {{"to", "x"}, {"body", "hi"}})),
            "error: " + std::string(messaging::kIdentityGoneText));
}

TEST_F(DispatchTest, MessagingToolsNeedATerminalIdentityWhereTheySaySo) {
  struct Row {
    const char* tool;
    bool needs_identity;
  };
  const Row rows[] = {{"terminals_list", false}, {"message_send", true}, {"message_inbox", true},
                      {"file_claim", true},      {"file_release", true}, {"file_claims", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool);
    auto op = run(std::nullopt, row.tool);
    ASSERT_TRUE(op.error);
    if (row.needs_identity) {
      EXPECT_EQ(*op.error, messaging::kNoIdentityText);
    } else {
      EXPECT_EQ(*op.error, "Tool \"" + std::string(row.tool) + "\" is not available yet");
    }
    auto agent = run("agent-1", row.tool);
    EXPECT_EQ(*agent.error, "Tool \"" + std::string(row.tool) + "\" is not available yet");
  }
}

TEST_F(DispatchTest, AgentsCannotReachSavedWorkspaces) {
  for (const char* tool : {"workspace_list", "workspace_get"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(value_text(run("agent-1", tool, {{"key", "k"}})),
              R"({"success":false,"error":"Saved workspace configurations are not available to agent terminals"})");
    // The operator passes the scoping (the handler itself is not in this build).
    EXPECT_EQ(*run(std::nullopt, tool, {{"key", "k"}}).error, "Tool \"" + std::string(tool) + "\" is not available yet");
  }
}

TEST_F(DispatchTest, AgentsReachOnlySwarmsTheyCreated) {
  backend_->record_owner("swarm-a", "agent-1");
  for (const char* tool : {"swarm_status", "swarm_stop", "swarm_spawn_agent"}) {
    SCOPED_TRACE(tool);
    json::object args{{"swarmId", "swarm-a"}};
    EXPECT_TRUE(run("agent-1", tool, args).error);  // its own swarm: on to the handler
    EXPECT_EQ(value_text(run("agent-2", tool, args)), R"({"success":false,"error":"Swarm swarm-a not found"})");
    EXPECT_EQ(value_text(run("agent-1", tool, {{"swarmId", "swarm-ui"}})),
              R"({"success":false,"error":"Swarm swarm-ui not found"})");
    EXPECT_TRUE(run(std::nullopt, tool, {{"swarmId", "swarm-ui"}}).error);  // the operator is not scoped
  }
}

TEST_F(DispatchTest, OneDispatcherRunsEveryToolOfTheRegistry) {
  // The task tools are answered where the request is read, except task_list,
  // which is left to the dispatcher (it runs on the blocking pool).
  auto created = run(std::nullopt, "task_create", {{"title", "T"}, {"description", "D"}});
  ASSERT_FALSE(created.error);
  auto listed = run("agent-1", "task_list");
  ASSERT_TRUE(listed.text_literal);
  auto plan = mcp::plan_json_rpc(*backend_, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"task_list"}})");
  EXPECT_FALSE(plan.answer);
  EXPECT_EQ(plan.tool, "task_list");
  bool ok = false;
  EXPECT_EQ(tool_json(lib::parse_json(mcp::tool_call_response(plan.id, listed).body, ok)).at(0).at("title"), "T");
  EXPECT_EQ(*run(std::nullopt, "no_such_tool").error, "Tool \"no_such_tool\" has no handler");
}

}  // namespace
}  // namespace quorvelle::testing
