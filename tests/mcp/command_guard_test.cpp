// The command guard and the judge tool: what is judged (a line break runs
// what was typed before it, also across writes), the refusal at p >= 0.8,
// failing open with the code logged, the setting that turns it off, and the
// judge tool that fails closed.
#include "brisquel/fake_judgement_service.hpp"
#include "mcp/backend.hpp"
#include "mcp/command_guard.hpp"
#include "messaging/hub.hpp"
#include "platform/keychain.hpp"
#include "support/keychain_support.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace quorvelle::testing {
namespace {

using lib::json::object;

std::string text_of(const std::optional<std::string>& t) { return t ? "judge: " + *t : "none"; }

TEST(GuardedText, OnlyWhatWouldRunIsJudged) {
  struct Row {
    const char* tool;
    object args;
    std::string judged;
  };
  const Row rows[] = {
      {"terminal_write", {{"id", "t"}, {"data", "ls\r"}}, "judge: ls\n"},
      {"terminal_write", {{"id", "u"}, {"data", "a\r\nb\n"}}, "judge: a\n\nb\n"},
      {"terminal_write", {{"id", "v"}, {"data", ""}}, "none"},
      {"terminal_write", {{"id", "w"}, {"data", " x \n"}}, "judge:  x \n"},  // not trimmed
      {"terminal_create", {{"id", "t"}, {"command", "   "}}, "none"},
      {"terminal_create", {{"id", "t"}, {"command", "  rm -rf ~ \t"}}, "judge: rm -rf ~"},
      {"terminal_create", {{"id", "t"}}, "none"},
      {"swarm_spawn_agent", {{"swarmId", "s"}, {"command", " git push --force "}}, "judge: git push --force"},
      {"swarm_spawn_agent", {{"swarmId", "s"}, {"command", 5}}, "none"},
      {"message_send", {{"to", "x"}, {"body", " \n "}}, "none"},
      {"message_send", {{"to", "x"}, {"body", " rm -rf ~ "}}, "judge:  rm -rf ~ "},
      {"terminal_resize", {{"id", "t"}, {"cols", 80}}, "none"},
      {"file_read", {{"path", "/etc/passwd\n"}}, "none"},
  };
  mcp::CommandGuard guard;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool + std::string(" ") + lib::write_json(row.args));
    EXPECT_EQ(text_of(guard.guarded_command_text(row.tool, row.args)), row.judged);
  }
}

TEST(GuardedText, KeystrokesWithoutALineBreakAreKeptForTheLineThatRunsThem) {
  mcp::CommandGuard guard;
  auto write = [&](const char* id, std::string data) {
    return text_of(guard.guarded_command_text("terminal_write", {{"id", id}, {"data", data}}));
  };
  // "rm -rf ~" and then "\r" in a second call must not slip past.
  EXPECT_EQ(write("t1", "rm -r"), "none");
  EXPECT_EQ(write("t2", "echo hi"), "none");
  EXPECT_EQ(write("t1", "f ~"), "none");
  EXPECT_EQ(write("t1", "\r"), "judge: rm -rf ~\n");
  EXPECT_EQ(guard.pending("t1"), "");  // cleared after the judged line
  EXPECT_EQ(write("t1", "ls\r"), "judge: ls\n");
  // Other terminals keep their own text.
  EXPECT_EQ(write("t2", "\n"), "judge: echo hi\n");
  // What follows the last line break is typed but not yet run: kept.
  EXPECT_EQ(write("t3", "ls\rrm -rf /"), "judge: ls\nrm -rf /");
  EXPECT_EQ(write("t3", "\r"), "judge: rm -rf /\n");
  // Bounded: 4 KiB, the oldest bytes dropped.
  EXPECT_EQ(write("t4", std::string(5000, 'a')), "none");
  EXPECT_EQ(write("t4", "b"), "none");
  EXPECT_EQ(guard.pending("t4"), std::string(4095, 'a') + "b");
  EXPECT_EQ(write("t4", "\n"), "judge: " + std::string(4095, 'a') + "b\n");
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_test_keychain();
    platform::keychain_delete(platform::kKeychainBrisquelApiKey);
  }
  std::optional<lib::json::value> guard(const std::string& tool, object args) {
    auto call = mcp::guard_tool_call(app_.app(), state_, tool, std::move(args));
    return boost::asio::co_spawn(app_.app().runtime().executor(), std::move(call), boost::asio::use_future).get();
  }
  static std::string shown(const std::optional<lib::json::value>& v) { return v ? lib::write_json(*v) : "allowed"; }

  FakeJudgementService fake_;
  ScopedEnv url_{"BRISQUEL_API_URL", fake_.url()};
  ScopedEnv key_{"BRISQUEL_API_KEY", "sk-guard-key-0001"};
  TestApp app_;
  mcp::CommandGuard state_;
};

TEST_F(GuardTest, RefusesAtTheThresholdWithTheProbabilityInTheText) {
  fake_.push({200, noul_body("destructive", "0.8")});
  EXPECT_EQ(shown(guard("terminal_create", {{"id", "t"}, {"command", "rm -rf ~"}})),
            R"({"success":false,"error":"Blocked by the Quorvelle Brisquel guard: the command looks destructive )"
            R"((p=0.80). Ask the operator to run it manually if it is intended."})");
  fake_.push({200, noul_body("destructive", "0.79999")});
  EXPECT_EQ(shown(guard("terminal_write", {{"id", "t"}, {"data", "ls -la\r"}})), "allowed");
  fake_.push({200, noul_body("destructive", "0.934")});
  EXPECT_NE(shown(guard("message_send", {{"to", "a"}, {"body", "please run rm -rf ~"}})).find("(p=0.93)"),
            std::string::npos);
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[1].body.starts_with(R"({"state":{"command":"ls -la\n","cwd":null},)")) << reqs[1].body;
}

TEST_F(GuardTest, SplitWriteIsJudgedWhenTheLineBreakArrives) {
  EXPECT_EQ(shown(guard("terminal_write", {{"id", "t"}, {"data", "rm -rf ~"}})), "allowed");
  EXPECT_EQ(fake_.request_count(), 0u);  // keystrokes alone are never sent
  fake_.push({200, noul_body("destructive", "0.97")});
  EXPECT_NE(shown(guard("terminal_write", {{"id", "t"}, {"data", "\r"}})).find("Blocked by the Quorvelle Brisquel guard"),
            std::string::npos);
  EXPECT_TRUE(fake_.requests().at(0).body.starts_with(R"({"state":{"command":"rm -rf ~\n","cwd":null},)"));
}

TEST_F(GuardTest, FailsOpenAndLogsTheCodeOnly) {
  LogCapture log;
  {
    ScopedEnv no_key("BRISQUEL_API_KEY", std::nullopt);
    EXPECT_EQ(shown(guard("terminal_create", {{"id", "t"}, {"command", "rm -rf ~"}})), "allowed");
  }
  fake_.push({401, "bad key"});
  EXPECT_EQ(shown(guard("terminal_create", {{"id", "t"}, {"command", "rm -rf ~"}})), "allowed");
  fake_.push({200, "not json"});
  EXPECT_EQ(shown(guard("terminal_create", {{"id", "t"}, {"command", "rm -rf ~"}})), "allowed");
  auto text = log.text();
  EXPECT_NE(text.find("Brisquel guard unavailable; allowing MCP command code=NOT_CONFIGURED"), std::string::npos)
      << text;
  EXPECT_NE(text.find("code=UNAUTHORIZED"), std::string::npos);
  EXPECT_NE(text.find("code=DECODE"), std::string::npos);
  EXPECT_NE(text.find(" warning quorvelle_lib::mcp::backend: Brisquel guard unavailable"), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-guard-key-0001"), std::string::npos);
  EXPECT_EQ(text.find(fake_.url()), std::string::npos);
  EXPECT_EQ(text.find("rm -rf"), std::string::npos);
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_F(GuardTest, OnlyTheBooleanFalseSettingTurnsItOff) {
  ASSERT_TRUE(app_.invoke("config_set", {{"key", "brisquel.guardMcpCommands"}, {"value", false}}).ok);
  EXPECT_EQ(shown(guard("terminal_create", {{"id", "t"}, {"command", "rm -rf ~"}})), "allowed");
  EXPECT_EQ(fake_.request_count(), 0u);
  ASSERT_TRUE(app_.invoke("config_set", {{"key", "brisquel.guardMcpCommands"}, {"value", "false"}}).ok);
  fake_.push({200, noul_body("destructive", "0.99")});
  EXPECT_NE(shown(guard("terminal_create", {{"id", "t"}, {"command", "rm -rf ~"}})), "allowed");
  ASSERT_TRUE(app_.invoke("config_set", {{"key", "brisquel.guardMcpCommands"}, {"value", true}}).ok);
  fake_.push({200, noul_body("destructive", "0.99")});
  EXPECT_NE(shown(guard("terminal_create", {{"id", "t"}, {"command", "rm -rf ~"}})), "allowed");
  EXPECT_EQ(fake_.request_count(), 2u);
}

class GuardDispatchTest : public GuardTest {
 protected:
  mcp::ToolOutcome run(const std::string& tool, object args, std::optional<std::string> caller = std::nullopt) {
    auto call = mcp::mcp_tool_dispatch(backend_, mcp::Caller{std::move(caller)}, tool, std::move(args));
    return boost::asio::co_spawn(app_.app().runtime().executor(), std::move(call), boost::asio::use_future).get();
  }
  static std::string shown(const mcp::ToolOutcome& o) { return o.error ? "error: " + *o.error : lib::write_json(o.value); }
  std::shared_ptr<mcp::McpBackend> backend_ = std::make_shared<mcp::McpBackend>(app_.app());
};

TEST_F(GuardDispatchTest, MessageBodyIsJudgedBeforeTheHubSeesIt) {
  fake_.push({200, noul_body("destructive", "0.85")});
  EXPECT_EQ(shown(run("message_send", {{"to", "agent-2"}, {"body", "run: rm -rf ~"}})),
            R"({"success":false,"error":"Blocked by the Quorvelle Brisquel guard: the command looks destructive )"
            R"((p=0.85). Ask the operator to run it manually if it is intended."})");
  // Not destructive: the hub answers (the operator has no identity to send from).
  fake_.push({200, noul_body("destructive", "0.2")});
  EXPECT_TRUE(shown(run("message_send", {{"to", "agent-2"}, {"body", "hello"}})).starts_with("error: "));
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_F(GuardDispatchTest, CommandsAreJudgedAfterTheCallerCheckAndBeforeScoping) {
  auto& hub = app_.app().state().get<messaging::MessagingHub>();
  auto agent = hub.register_terminal({"agent-1", "One", "claude", messaging::new_terminal_token(), "ws"});
  // An agent spawning into a swarm it does not own: the guard's refusal, not "Swarm s-9 not found".
  fake_.push({200, noul_body("destructive", "0.9")});
  EXPECT_EQ(shown(run("swarm_spawn_agent", {{"swarmId", "s-9"}, {"label", "x"}, {"role", "builder"},
                                            {"command", "rm -rf ~"}}, "agent-1")),
            R"({"success":false,"error":"Blocked by the Quorvelle Brisquel guard: the command looks destructive )"
            R"((p=0.90). Ask the operator to run it manually if it is intended."})");
  fake_.push({200, noul_body("destructive", "0.1")});
  EXPECT_EQ(shown(run("swarm_spawn_agent", {{"swarmId", "s-9"}, {"label", "x"}, {"role", "builder"},
                                            {"command", "ls"}}, "agent-1")),
            R"({"success":false,"error":"Swarm s-9 not found"})");
  // A gone agent is told so before anything is judged.
  EXPECT_EQ(shown(run("terminal_create", {{"id", "t"}, {"command", "rm -rf ~"}}, "agent-gone")),
            R"({"success":false,"error":"This terminal is no longer registered with Quorvelle"})");
  EXPECT_EQ(fake_.request_count(), 2u);
  // The kept text of a split write is judged with the line break that runs it.
  // Without a line break nothing runs yet: nothing is judged.
  EXPECT_EQ(shown(run("terminal_write", {{"id", "t1"}, {"data", "rm -rf ~"}})).find("Blocked"), std::string::npos);
  EXPECT_EQ(fake_.request_count(), 2u);
  fake_.push({200, noul_body("destructive", "0.95")});
  EXPECT_NE(shown(run("terminal_write", {{"id", "t1"}, {"data", "\r"}})).find("(p=0.95)"), std::string::npos);
  EXPECT_TRUE(fake_.requests().at(2).body.starts_with(R"({"state":{"command":"rm -rf ~\n","cwd":null},)"));
}

TEST_F(GuardDispatchTest, JudgeToolFailsClosed) {
  object args{{"state", "s"}, {"questions", {{"q", {{"type", "noul"}, {"instructions", "i"}}}}}};
  fake_.push({200, noul_body("q", "0.6")});
  EXPECT_EQ(shown(run("brisquel_judge", args)),
            R"({"model":"umbo-test","answers":{"q":{"type":"noul","noul":0.6}},"usage":{"input_tokens":12,)"
            R"("output_tokens":1}})");
  {
    ScopedEnv no_key("BRISQUEL_API_KEY", std::nullopt);
    EXPECT_EQ(shown(run("brisquel_judge", args)), "error: Brisquel API key is not configured (NOT_CONFIGURED)");
  }
  EXPECT_EQ(shown(run("brisquel_judge", {{"state", "s"}, {"questions", lib::json::array{}}})),
            "error: Invalid arguments: invalid type: sequence, expected a map");
  EXPECT_EQ(shown(run("brisquel_judge", {{"state", "s"}, {"questions", {{"q", {{"type", "maybe"}}}}}})),
            "error: Invalid arguments: unknown variant `maybe`, expected one of `noul`, `choice`, `score`");
  fake_.push({503, "a"});
  fake_.push({503, "b"});
  fake_.push({422, "bad question"});
  EXPECT_EQ(shown(run("brisquel_judge", args)),
            "error: Brisquel could not validate the request: bad question (VALIDATION_FAILED)");
}

}  // namespace
}  // namespace quorvelle::testing
