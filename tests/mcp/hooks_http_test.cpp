// The turn hooks over HTTP: each event posted to /hooks/claude with an
// agent's own token, as the claude CLI posts them, and the replies byte for
// byte where their JSON is fixed.
#include "mcp/backend.hpp"
#include "mcp/lifecycle.hpp"
#include "mcp_test_support.hpp"
#include "messaging/hooks.hpp"
#include "messaging/hub.hpp"
#include "messaging/tool_call.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace quorvelle::testing {
namespace {

constexpr const char* kHookOperatorToken = "qv_mcp_operator-token-for-hook-tests";

class HooksHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tzset();
    messaging::HubClock clock;
    clock.wall = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767605412)); };
    hub().set_clock(std::move(clock));
    ann_ = hub().register_terminal({"ann", "Ann", "claude", messaging::new_terminal_token(), "ws", true});
    ben_ = hub().register_terminal({"ben", "Ben", "claude", messaging::new_terminal_token(), "ws", true});
    xia_ = hub().register_terminal({"xia", "Xia", "claude", messaging::new_terminal_token(), "other", true});
    cody_ = hub().register_terminal({"cody", "Cody", "codex", messaging::new_terminal_token(), "ws", false});
    backend_ = std::make_shared<mcp::McpBackend>(app_.app());
    boost::system::error_code ec;
    server_ = mcp::serve_mcp_http(app_.app().runtime().executor(),
                                  mcp::build_mcp_server_state(app_.app(), 0, kHookOperatorToken), backend_, ec);
    ASSERT_TRUE(server_) << ec.message();
    port_ = server_->port();
  }
  void TearDown() override {
    auto& s = *server_;
    boost::asio::co_spawn(app_.app().runtime().executor(), s.shutdown(), boost::asio::use_future).get();
  }
  messaging::MessagingHub& hub() { return app_.app().state().get<messaging::MessagingHub>(); }

  HttpReply post(const std::string& token, const std::string& body) {
    HttpClient c(port_);
    return c.send(http::verb::post, "/hooks/claude", body, good_headers(port_, token));
  }
  std::string hook(const messaging::HubRegistration& who, const json::object& event) {
    auto r = post(who.token(), lib::write_json(event));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    return r.body;
  }
  std::string tool(const messaging::HubRegistration& who, const std::string& name, json::object args) {
    auto r = messaging::messaging_tool_call(app_.app(), name, *who.id(), args);
    return r.error ? "error: " + *r.error : lib::write_json(r.value);
  }
  messaging::TurnState turn(const std::string& id) {
    std::lock_guard lock(hub().terminals()->mutex);
    for (auto& r : hub().terminals()->records)
      if (r.id == id) return r.turn;
    return messaging::TurnState::Untracked;
  }

  TestApp app_;
  ScopedEnv tz_{"TZ", "UTC"};
  messaging::HubRegistration ann_, ben_, xia_, cody_;
  std::shared_ptr<mcp::McpBackend> backend_;
  std::unique_ptr<mcp::McpServerHandle> server_;
  unsigned short port_ = 0;
};

TEST_F(HooksHttpTest, TheRouteRefusesWhatIsNotAnAgentsEvent) {
  auto op = post(kHookOperatorToken, R"({"hook_event_name":"Stop"})");
  EXPECT_EQ(op.status, 403);
  EXPECT_EQ(op.body, "Hook events need a terminal token");
  auto bad = post(ann_.token(), "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "");
  EXPECT_EQ(post("qv_term_wrong", "{}").status, 401);
  // An agent launched without hooks is answered neutrally and changes nothing.
  EXPECT_EQ(hook(cody_, {{"hook_event_name", "UserPromptSubmit"}}), "{}");
  EXPECT_EQ(turn("cody"), messaging::TurnState::Untracked);
}

TEST_F(HooksHttpTest, TurnEventsMoveTheTurn) {
  struct Row {
    json::object event;
    messaging::TurnState after;
  };
  const Row rows[] = {
      {{{"hook_event_name", "UserPromptSubmit"}}, messaging::TurnState::Busy},
      {{{"hook_event_name", "Stop"}}, messaging::TurnState::Idle},
      {{{"hook_event_name", "PermissionRequest"}}, messaging::TurnState::Busy},
      {{{"hook_event_name", "Stop"}}, messaging::TurnState::Idle},
      {{{"hook_event_name", "Notification"}, {"notification_type", "permission_prompt"}}, messaging::TurnState::Busy},
      {{{"hook_event_name", "Notification"}, {"notification_type", "other"}}, messaging::TurnState::Busy},
      {{{"hook_event_name", "STOP"}}, messaging::TurnState::Busy},
      {{{"hook_event_name", 5}}, messaging::TurnState::Busy},
      {{{"hook_event_name", "SessionEnd"}}, messaging::TurnState::Untracked},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(lib::write_json(row.event));
    EXPECT_EQ(hook(ann_, row.event), "{}");
    EXPECT_EQ(turn("ann"), row.after);
  }
}

TEST_F(HooksHttpTest, TurnEndHandsOverWaitingMessages) {
  for (const char* body : {"one", "two", "three"}) tool(ben_, "message_send", {{"to", "Ann"}, {"body", body}});
  tool(ann_, "file_claim", {{"paths", json::array{"/p/kept.txt"}}});
  std::string expected =
      R"({"decision":"block","reason":"Messages from other agents in Quorvelle arrived:\n\n)"
      R"([Quorvelle message from Ben (ben)]\none\n[Reply with the quorvelle MCP tool message_send to=\"Ben\"]\n\n)"
      R"([Quorvelle message from Ben (ben)]\ntwo\n[Reply with the quorvelle MCP tool message_send to=\"Ben\"]\n\n)"
      R"([Quorvelle message from Ben (ben)]\nthree\n[Reply with the quorvelle MCP tool message_send to=\"Ben\"]"})";
  EXPECT_EQ(hook(ann_, {{"hook_event_name", "Stop"}}), expected);
  EXPECT_EQ(turn("ann"), messaging::TurnState::Busy);
  EXPECT_EQ(tool(ann_, "message_inbox", {}), R"({"messages":[]})");
  EXPECT_NE(tool(ann_, "file_claims", {}).find("/p/kept.txt"), std::string::npos);  // claims stay
  // With nothing waiting the turn ends: idle, claims released.
  EXPECT_EQ(hook(ann_, {{"hook_event_name", "Stop"}}), "{}");
  EXPECT_EQ(turn("ann"), messaging::TurnState::Idle);
  EXPECT_EQ(tool(ann_, "file_claims", {}), R"({"claims":[]})");
  // Delivery off: the turn ends even with a message waiting.
  EXPECT_TRUE(app_.invoke("config_set", {{"key", "messaging.autoDeliver"}, {"value", false}}).ok);
  tool(ben_, "message_send", {{"to", "ann"}, {"body", "later"}});
  EXPECT_EQ(hook(ann_, {{"hook_event_name", "Stop"}}), "{}");
  EXPECT_EQ(turn("ann"), messaging::TurnState::Idle);
}

TEST_F(HooksHttpTest, IdleReminderWithoutAnIdleRecipientChangesNothing) {
  tool(ben_, "message_send", {{"to", "ann"}, {"body", "x"}});
  hook(ann_, {{"hook_event_name", "UserPromptSubmit"}});
  // Busy and never bound to a session: not idle.
  EXPECT_EQ(hook(ann_, {{"hook_event_name", "Notification"}, {"notification_type", "idle_prompt"}}), "{}");
  EXPECT_EQ(turn("ann"), messaging::TurnState::Busy);
}

TEST_F(HooksHttpTest, EditsClaimTheirFileAndAreRefusedAnotherAgentsFile) {
  auto edit = [](const char* file, std::optional<std::string> cwd = std::nullopt) {
    json::object e{{"hook_event_name", "PreToolUse"}, {"tool_name", "Edit"}, {"tool_input", {{"file_path", file}}}};
    if (cwd) e["cwd"] = *cwd;
    return e;
  };
  EXPECT_EQ(hook(ann_, edit("/p/a.rs")), "{}");
  EXPECT_EQ(hook(ann_, edit("/p/a.rs")), "{}");  // her own claim, refreshed
  EXPECT_EQ(hook(ben_, edit("/p/./a.rs")),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
            R"("permissionDecisionReason":"Quorvelle: /p/a.rs is being edited by Ann since 09:30. Do not edit it now: )"
            R"(message Ann with message_send to agree who changes it, or work on something else and try again later. )"
            R"(A claim lapses after 10 minutes without edits."}})");
  EXPECT_EQ(hook(xia_, edit("/p/a.rs")),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
            R"("permissionDecisionReason":"Quorvelle: /p/a.rs is being edited by an agent in another Quorvelle )"
            R"(workspace. Do not edit it now: work on something else and try again later. A claim lapses after 10 )"
            R"(minutes without edits."}})");
  // A relative path needs an absolute cwd; a notebook path is read when there is no file path.
  EXPECT_EQ(hook(ben_, edit("b.rs")), "{}");
  EXPECT_EQ(hook(ben_, edit("b.rs", "rel")), "{}");
  EXPECT_EQ(tool(ben_, "file_claims", {}).find("b.rs"), std::string::npos);
  EXPECT_EQ(hook(ben_, edit("b.rs", "/p/src")), "{}");
  EXPECT_EQ(hook(ben_, {{"hook_event_name", "PreToolUse"}, {"tool_input", {{"notebook_path", "/p/n.ipynb"}}}}), "{}");
  EXPECT_EQ(hook(ben_, {{"hook_event_name", "PreToolUse"}, {"tool_input", {{"file_path", "   "}}}}), "{}");
  EXPECT_EQ(tool(ben_, "file_claims", {}),
            R"({"claims":[{"path":"/p/a.rs","by":"Ann","isSelf":false,"since":"2026-01-05T09:30:12Z"},)"
            R"({"path":"/p/n.ipynb","by":"Ben","isSelf":true,"since":"2026-01-05T09:30:12Z"},)"
            R"({"path":"/p/src/b.rs","by":"Ben","isSelf":true,"since":"2026-01-05T09:30:12Z"}]})");
}

TEST(HookSettings, TheSettingsGivenToClaude) {
  std::string h =
      R"({"type":"http","url":"http://127.0.0.1:3847/hooks/claude","headers":{"Authorization":"Bearer $QUORVELLE_MCP_TOKEN"},)"
      R"("allowedEnvVars":["QUORVELLE_MCP_TOKEN"],"timeout":5})";
  std::string expected = R"({"hooks":{"Stop":[{"hooks":[)" + h + R"(]}],"UserPromptSubmit":[{"hooks":[)" + h +
                         R"(]}],"PermissionRequest":[{"hooks":[)" + h +
                         R"(]}],"Notification":[{"matcher":"idle_prompt|permission_prompt","hooks":[)" + h +
                         R"(]}],"SessionEnd":[{"hooks":[)" + h +
                         R"(]}],"PreToolUse":[{"matcher":"Edit|Write|MultiEdit|NotebookEdit","hooks":[)" + h + "]}]}}";
  EXPECT_EQ(lib::write_json(messaging::claude_hook_settings("http://127.0.0.1:3847/hooks/claude")), expected);
}

}  // namespace
}  // namespace quorvelle::testing
