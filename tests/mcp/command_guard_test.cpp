// The command guard and the judge tool: what is judged (a line break runs
// what was typed before it, also across writes), the refusal at p >= 0.8,
// failing open with the code logged, the setting that turns it off, and the
// judge tool that fails closed.
#include "mcp/command_guard.hpp"
#include "brisquel/fake_judgement_service.hpp"
#include "mcp/backend.hpp"
#include "mcp_test_support.hpp"
#include "messaging/hub.hpp"
#include "platform/keychain.hpp"
#include "pty/pty.hpp"
#include "security/allowed_dirs.hpp"
#include "support/keychain_support.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "terminal/terminal_sessions.hpp"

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
  // Ctrl-O runs the line in bash as Enter does.
  EXPECT_EQ(write("t5", "rm -rf ~\x0f"), "judge: rm -rf ~\n");
  EXPECT_EQ(write("t5", "rm -r"), "none");
  EXPECT_EQ(write("t5", "f ~\x0fls"), "judge: rm -rf ~\nls");
  EXPECT_EQ(guard.pending("t5"), "ls");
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

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST_F(GuardTest, FailsOpenAndWarnsOncePerKindOfFailure) {
  LogCapture log;
  {
    // Without a key every guarded call fails open: one warning, then debug lines.
    ScopedEnv no_key("BRISQUEL_API_KEY", std::nullopt);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(shown(guard("terminal_create", {{"id", "t"}, {"command", "rm -rf ~"}})), "allowed");
  }
  fake_.push({401, "bad key"});
  EXPECT_EQ(shown(guard("terminal_create", {{"id", "t"}, {"command", "rm -rf ~"}})), "allowed");
  fake_.push({200, "not json"});
  EXPECT_EQ(shown(guard("terminal_create", {{"id", "t"}, {"command", "rm -rf ~"}})), "allowed");
  fake_.push({200, "not json"});
  EXPECT_EQ(shown(guard("message_send", {{"to", "a"}, {"body", "rm -rf ~"}})), "allowed");
  auto text = log.text();
  const std::string warning = " warning quorvelle_lib::mcp::backend: Brisquel guard unavailable; allowing MCP command ";
  const std::string debug = " debug quorvelle_lib::mcp::backend: Brisquel guard unavailable; allowing MCP command ";
  EXPECT_EQ(count_of(text, warning + "code=NOT_CONFIGURED"), 1u) << text;
  EXPECT_EQ(count_of(text, debug + "code=NOT_CONFIGURED"), 2u) << text;
  EXPECT_EQ(count_of(text, warning + "code=UNAUTHORIZED"), 1u) << text;
  EXPECT_EQ(count_of(text, warning + "code=DECODE"), 1u) << text;
  EXPECT_EQ(count_of(text, debug + "code=DECODE"), 1u) << text;
  EXPECT_EQ(text.find("sk-guard-key-0001"), std::string::npos);
  EXPECT_EQ(text.find(fake_.url()), std::string::npos);
  EXPECT_EQ(text.find("rm -rf"), std::string::npos);
  EXPECT_EQ(fake_.request_count(), 3u);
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

TEST_F(GuardDispatchTest, CommandsAreJudgedAfterTheCallerCheckAndTheScoping) {
  auto& hub = app_.app().state().get<messaging::MessagingHub>();
  auto agent = hub.register_terminal({"agent-1", "One", "claude", messaging::new_terminal_token(), "ws"});
  // An agent spawning into a swarm it does not own is refused by the scoping;
  // its command is never judged.
  EXPECT_EQ(shown(run("swarm_spawn_agent",
                      {{"swarmId", "s-9"}, {"label", "x"}, {"role", "builder"}, {"command", "rm -rf ~"}}, "agent-1")),
            R"({"success":false,"error":"Swarm s-9 not found"})");
  // A gone agent is told so before anything is judged.
  EXPECT_EQ(shown(run("terminal_create", {{"id", "t"}, {"command", "rm -rf ~"}}, "agent-gone")),
            R"({"success":false,"error":"This terminal is no longer registered with Quorvelle"})");
  EXPECT_EQ(fake_.request_count(), 0u);
  // An operator's command is judged.
  fake_.push({200, noul_body("destructive", "0.9")});
  EXPECT_EQ(shown(run("swarm_spawn_agent",
                      {{"swarmId", "s-9"}, {"label", "x"}, {"role", "builder"}, {"command", "rm -rf ~"}})),
            R"({"success":false,"error":"Blocked by the Quorvelle Brisquel guard: the command looks destructive )"
            R"((p=0.90). Ask the operator to run it manually if it is intended."})");
  EXPECT_EQ(fake_.request_count(), 1u);
}

// Terminals of a real shell, created over MCP by agent-1. The commands typed
// are harmless: the fake service decides what counts as destructive.
class GuardLineTest : public GuardDispatchTest {
 protected:
  void SetUp() override {
    GuardDispatchTest::SetUp();
    auto& hub = app_.app().state().get<messaging::MessagingHub>();
    one_ = hub.register_terminal({"agent-1", "One", "claude", messaging::new_terminal_token(), "ws"});
    two_ = hub.register_terminal({"agent-2", "Two", "claude", messaging::new_terminal_token(), "ws"});
    auto& dirs = app_.app().state().get<security::AllowedDirs>();
    auto grant = security::validate_folder_grant(granted_.path().string(), dirs.protected_locations());
    ASSERT_TRUE(grant);
    dirs.insert(*grant.grant);
  }
  void TearDown() override {
    terminal::kill_all_terminals(app_.app());
    EXPECT_TRUE(eventually([] { return pty::live_pty_count() == 0; }, std::chrono::seconds(60)));
  }
  void create(const std::string& id) {
    auto o = run("terminal_create", {{"id", id}, {"cwd", granted_.path().string()}}, "agent-1");
    ASSERT_TRUE(shown(o).starts_with(R"({"success":true,"pid":)")) << shown(o);
  }
  std::string write(std::optional<std::string> caller, const std::string& id, const std::string& data) {
    return shown(run("terminal_write", {{"id", id}, {"data", data}}, caller));
  }
  // The command of the judgement request number `i`.
  std::string judged(std::size_t i) {
    bool ok = false;
    auto body = lib::parse_json(fake_.requests().at(i).body, ok);
    return ok ? std::string(body.at("state").at("command").as_string()) : "unreadable";
  }

  TempDir granted_;
  ScopedEnv shell_{"SHELL", "/bin/sh"};
  messaging::HubRegistration one_, two_;
};

TEST_F(GuardLineTest, AnotherAgentsRefusedKeystrokesAreNotPartOfTheLine) {
  create("t1");
  // agent-2 may not write to agent-1's terminal: refused, and not kept.
  EXPECT_EQ(write("agent-2", "t1", "touch poisoned "), R"({"success":false,"error":"Terminal not found"})");
  EXPECT_EQ(fake_.request_count(), 0u);
  fake_.push({200, noul_body("destructive", "0.1")});
  EXPECT_EQ(write("agent-1", "t1", "\r"), R"({"success":true})");
  ASSERT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(judged(0), "\n");
  // The operator's keystrokes are the operator's line, not agent-1's.
  EXPECT_EQ(write(std::nullopt, "t1", "echo operator-typed"), R"({"success":true})");
  fake_.push({200, noul_body("destructive", "0.1")});
  EXPECT_EQ(write("agent-1", "t1", "echo agent\r"), R"({"success":true})");
  EXPECT_EQ(judged(1), "echo agent\n");
}

TEST_F(GuardLineTest, SplitWriteIsJudgedWhenTheLineBreakArrives) {
  create("t1");
  EXPECT_EQ(write("agent-1", "t1", "touch split"), R"({"success":true})");
  EXPECT_EQ(fake_.request_count(), 0u);  // keystrokes alone are never sent
  fake_.push({200, noul_body("destructive", "0.97")});
  EXPECT_NE(write("agent-1", "t1", "\r").find("Blocked by the Quorvelle Brisquel guard"), std::string::npos);
  ASSERT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(judged(0), "touch split\n");
}

TEST_F(GuardLineTest, CtrlORunsTheLineAndIsJudged) {
  create("t1");
  fake_.push({200, noul_body("destructive", "0.97")});
  EXPECT_NE(write("agent-1", "t1", "touch guarded\x0f").find("(p=0.97)"), std::string::npos);
  ASSERT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(judged(0), "touch guarded\n");
}

TEST_F(GuardLineTest, AnEndedTerminalTakesItsKeptLineWithIt) {
  create("t1");
  EXPECT_EQ(write("agent-1", "t1", "echo typed-into-the-old-shell"), R"({"success":true})");
  EXPECT_EQ(shown(run("terminal_kill", {{"id", "t1"}}, "agent-1")), R"({"success":true})");
  create("t1");  // a new shell under the same id starts with an empty line
  fake_.push({200, noul_body("destructive", "0.1")});
  EXPECT_EQ(write("agent-1", "t1", "ls\r"), R"({"success":true})");
  ASSERT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(judged(0), "ls\n");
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
