// Tool dispatch and caller scoping. One table says, for every tool, what the
// operator token, the agent that created the target, another agent of the
// same workspace, and an agent whose terminal is gone each get.
#include "mcp/backend.hpp"
#include "mcp/json_rpc.hpp"
#include "mcp/tools.hpp"
#include "mcp_test_support.hpp"
#include "messaging/hub.hpp"
#include "messaging/tool_call.hpp"
#include "pty/pty.hpp"
#include "security/allowed_dirs.hpp"
#include "support/test_support.hpp"
#include "swarm/lifecycle.hpp"
#include "terminal/terminal_sessions.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quorvelle::testing {
namespace {

using namespace std::chrono_literals;

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<mcp::McpBackend>(app_.app());
    own_ = hub().register_terminal({"agent-1", "One", "claude", messaging::new_terminal_token(), "ws"});
    other_ = hub().register_terminal({"agent-2", "Two", "claude", messaging::new_terminal_token(), "ws"});
    auto& dirs = app_.app().state().get<security::AllowedDirs>();
    auto grant = security::validate_folder_grant(granted_.path().string(), dirs.protected_locations());
    ASSERT_TRUE(grant);
    dirs.insert(*grant.grant);
  }
  void TearDown() override {
    terminal::kill_all_terminals(app_.app());
    swarm::stop_all(app_.app());
    eventually([] { return pty::live_pty_count() == 0; }, 60s);
  }
  messaging::MessagingHub& hub() { return app_.app().state().get<messaging::MessagingHub>(); }

  mcp::ToolOutcome run(std::optional<std::string> caller, const std::string& tool, json::object args = {}) {
    auto call = mcp::mcp_tool_dispatch(backend_, mcp::Caller{std::move(caller)}, tool, std::move(args));
    return boost::asio::co_spawn(app_.app().runtime().executor(), std::move(call), boost::asio::use_future).get();
  }
  static std::string value_text(const mcp::ToolOutcome& o) {
    return o.error ? "error: " + *o.error : lib::write_json(o.value);
  }
  std::string new_swarm() {
    auto o = run("agent-1", "swarm_create",
                 {{"name", "n"}, {"goal", "g"}, {"workingDirectory", (granted_.path() / "sw").string()}});
    return std::string(o.value.at("swarmId").as_string());
  }
  std::string new_terminal() {
    std::string id = "t" + std::to_string(++terminals_);
    auto o = run("agent-1", "terminal_create", {{"id", id}, {"cwd", granted_.path().string()}});
    EXPECT_TRUE(value_text(o).starts_with(R"({"success":true,"pid":)")) << value_text(o);
    return id;
  }

  TestApp app_;
  TempDir granted_;
  ScopedEnv shell_{"SHELL", "/bin/sh"};
  std::shared_ptr<mcp::McpBackend> backend_;
  messaging::HubRegistration own_, other_;
  int terminals_ = 0;
};

// The outcome in short: "ok" for {"success":true,...}, the error of a
// refusal or of a tool error, "listed"/"unlisted" for whether a listing
// holds the target, "value" for any other JSON value.
std::string brief(const mcp::ToolOutcome& o, const std::string& target) {
  if (o.error) return "error: " + *o.error;
  const json::value& v = o.value;
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (e.is_string() && e.get_string() == target) return "listed";
      if (e.is_object() && e.as_object().contains("id") && e.at("id") == target.c_str()) return "listed";
    }
    return "unlisted";
  }
  if (const auto* obj = v.if_object()) {
    if (const auto* s = obj->if_contains("success"); s && s->is_bool())
      return s->get_bool() ? "ok" : std::string(obj->at("error").as_string());
    if (obj->contains("error") && obj->size() == 1) return "object: " + std::string(obj->at("error").as_string());
  }
  return "value";
}

TEST_F(DispatchTest, ScopingMatrix) {
  // A file inside a swarm folder for the read tools.
  std::string swarm = new_swarm();
  write_file(granted_.path() / "sw" / "notes.txt", "hello");

  using Args = std::function<std::pair<json::object, std::string>()>;  // arguments and the target's id
  auto none = [](json::object a = {}) -> Args { return [a] { return std::make_pair(a, std::string()); }; };
  auto own_swarm = [this](std::string key) -> Args {
    return [this, key] {
      auto id = new_swarm();
      return std::make_pair(json::object{{key, id}}, id);
    };
  };
  auto own_terminal = [this](json::object extra) -> Args {
    return [this, extra] {
      auto id = new_terminal();
      json::object a = extra;
      a["id"] = id;
      return std::make_pair(a, id);
    };
  };
  const std::string gone = "This terminal is no longer registered with Quorvelle";
  const std::string no_identity = "error: " + std::string(messaging::kNoIdentityText);
  const std::string no_workspaces = "Saved workspace configurations are not available to agent terminals";
  const std::string no_judge = "error: Brisquel API key is not configured (NOT_CONFIGURED)";
  struct Row {
    std::string tool;
    Args args;
    std::string operator_, own, other, gone;
  };
  const std::string file = (granted_.path() / "sw" / "notes.txt").string();
  const std::string folder = (granted_.path() / "sw").string();
  const Row rows[] = {
      {"swarm_create", none({{"name", "n"}, {"goal", "g"}, {"workingDirectory", folder}}), "ok", "ok", "ok", gone},
      {"swarm_list", [&] { return std::make_pair(json::object{}, swarm); }, "listed", "listed", "unlisted", gone},
      {"swarm_status", own_swarm("swarmId"), "value", "value", "Swarm {} not found", gone},
      {"swarm_stop", own_swarm("swarmId"), "ok", "ok", "Swarm {} not found", gone},
      {"swarm_spawn_agent",
       [this] {
         auto id = new_swarm();
         write_file(granted_.path() / "sw" / ".quorvelle" / "swarms" / id / "prompt-a-1.md", "work");
         return std::make_pair(json::object{{"swarmId", id}, {"label", "a"}, {"role", "r"}, {"command", "sleep 60"}},
                               id);
       },
       "ok", "ok", "Swarm {} not found", gone},
      {"terminal_create",
       [&, n = 0]() mutable {
         return std::make_pair(json::object{{"id", "fresh" + std::to_string(++n)}, {"cwd", folder}}, std::string());
       },
       "ok", "ok", "ok", gone},
      {"terminal_create", own_terminal({{"cwd", folder}}), "ok", "ok", "Terminal id is not available; choose another",
       gone},
      {"terminal_write", own_terminal({{"data", "x"}}), "ok", "ok", "Terminal not found", gone},
      {"terminal_resize", own_terminal({{"cols", 100}, {"rows", 30}}), "ok", "ok", "Terminal not found", gone},
      {"terminal_kill", own_terminal({}), "ok", "ok", "Terminal not found", gone},
      {"terminal_list", own_terminal({}), "listed", "listed", "unlisted", gone},
      {"workspace_list", none(), "unlisted", no_workspaces, no_workspaces, gone},
      {"workspace_get", none({{"key", "k"}}), "value", no_workspaces, no_workspaces, gone},
      {"file_read", none({{"path", file}}), "ok", "ok", "ok", gone},
      {"file_list", none({{"path", folder}}), "ok", "ok", "ok", gone},
      {"system_info", none(), "value", "value", "value", gone},
      {"brisquel_judge", none({{"state", 1}, {"questions", json::object{}}}), no_judge, no_judge, no_judge, gone},
      // The messaging tools check identities in the hub.
      {"terminals_list", none(), "unlisted", "unlisted", "unlisted",
       "error: " + std::string(messaging::kIdentityGoneText)},
      {"message_send", none({{"to", "Two"}, {"body", "hi"}}), no_identity, "value",
       "error: You cannot send a message to yourself", "error: " + std::string(messaging::kIdentityGoneText)},
      {"message_inbox", none(), no_identity, "value", "value", "error: " + std::string(messaging::kIdentityGoneText)},
      {"file_claim", none({{"paths", json::array{file}}}), no_identity, "value", "value",
       "error: " + std::string(messaging::kIdentityGoneText)},
      {"file_release", none(), no_identity, "value", "value", "error: " + std::string(messaging::kIdentityGoneText)},
      {"file_claims", none(), "value", "value", "value", "error: " + std::string(messaging::kIdentityGoneText)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool);
    struct Column {
      std::optional<std::string> caller;
      const std::string& expected;
    };
    const Column columns[] = {
        {std::nullopt, row.operator_}, {"agent-1", row.own}, {"agent-2", row.other}, {"agent-closed", row.gone}};
    for (const auto& column : columns) {
      SCOPED_TRACE(column.caller.value_or("operator"));
      auto [args, target] = row.args();
      std::string expected = column.expected;
      if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, target);
      EXPECT_EQ(brief(run(column.caller, row.tool, args), target), expected);
    }
  }
}

TEST_F(DispatchTest, ScopedResultsCarryWhatTheCallerMaySee) {
  std::string swarm = new_swarm();
  // An agent's swarm_status of a swarm it does not own and the operator's of
  // an unknown id.
  EXPECT_EQ(value_text(run("agent-2", "swarm_status", {{"swarmId", swarm}})),
            R"({"success":false,"error":"Swarm )" + swarm + R"( not found"})");
  EXPECT_EQ(value_text(run(std::nullopt, "swarm_status", {{"swarmId", "nope"}})),
            R"({"error":"Swarm nope not found"})");
  auto status = run("agent-1", "swarm_status", {{"swarmId", swarm}}).value.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : status) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "state", "activeAgents", "totalAgents", "createdAt", "goal"}));

  // The agent's terminal joins its workspace and is listed for it and the operator.
  std::string id = new_terminal();
  auto record = app_.app().state().get<terminal::TerminalRegistry>().find_record(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->workspace_id, "ws");
  EXPECT_EQ(record->created_by, "agent-1");
  EXPECT_EQ(value_text(run("agent-1", "terminal_list")), "[\"" + id + "\"]");
  EXPECT_EQ(value_text(run("agent-2", "terminal_list")), "[]");
  // A terminal made by the operator has neither.
  run(std::nullopt, "terminal_create", {{"id", "op"}, {"cwd", granted_.path().string()}});
  record = app_.app().state().get<terminal::TerminalRegistry>().find_record("op");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->workspace_id);
  EXPECT_FALSE(record->created_by);
  EXPECT_EQ(value_text(run("agent-1", "terminal_write", {{"id", "op"}, {"data", "x"}})),
            R"({"success":false,"error":"Terminal not found"})");
}

TEST_F(DispatchTest, ArgumentDecoding) {
  struct Row {
    std::string tool;
    json::object args;
    std::string outcome;  // prefix of the brief outcome
  };
  const std::string id_error = "error: id must be 1-128 characters of A-Z, a-z, 0-9, '.', '_' or '-'";
  const Row rows[] = {
      {"terminal_create", {{"id", "has space"}}, id_error},
      {"terminal_create", {{"id", std::string(129, 'a')}}, id_error},
      {"terminal_create", {{"id", "caf\xC3\xA9"}}, id_error},
      {"terminal_create", {{"id", ""}}, id_error},
      {"terminal_create", {{"id", 5}}, id_error},
      {"terminal_create",
       {{"id", "Az09._-" + std::string(121, 'x')}, {"cwd", "/nonexistent-qv"}},
       "Working directory must be inside"},
      {"terminal_resize", {{"id", "x"}, {"cols", "80"}, {"rows", 24}}, "error: cols must be a positive number"},
      {"terminal_resize", {{"id", "x"}, {"cols", 0}, {"rows", 0}}, "error: cols must be a positive number"},
      {"terminal_resize", {{"id", "x"}, {"cols", 70000}, {"rows", 24}}, "error: cols must be a positive number"},
      {"terminal_resize", {{"id", "x"}, {"cols", -1}, {"rows", 24}}, "error: cols must be a positive number"},
      {"terminal_resize", {{"id", "x"}, {"cols", 80.7}, {"rows", nullptr}}, "error: rows must be a positive number"},
      {"terminal_resize", {{"id", "x"}, {"cols", 80.7}, {"rows", 24}}, "Terminal not found"},
      {"swarm_create",
       {{"name", "n"}, {"goal", "g"}, {"workingDirectory", "/w"}, {"maxAgents", "5"}},
       "error: Invalid arguments: "},
      {"swarm_spawn_agent", {{"swarmId", 5}, {"label", "l"}, {"role", "r"}}, "error: Invalid arguments: "},
      {"terminal_write", {{"id", "x"}, {"data", 5}}, "Terminal not found"},
      {"no_such_tool", {}, "error: Tool \"no_such_tool\" has no handler"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool + " " + lib::write_json(row.args));
    std::string got = brief(run(std::nullopt, row.tool, row.args), "");
    EXPECT_EQ(got.substr(0, row.outcome.size()), row.outcome) << got;
  }
  EXPECT_EQ(mcp::mcp_number_arg({{"cols", 80.9}}, "cols"),
            (std::variant<std::uint16_t, std::string>(std::uint16_t{80})));
  EXPECT_EQ(mcp::mcp_number_arg({{"cols", 65535}}, "cols"),
            (std::variant<std::uint16_t, std::string>(std::uint16_t{65535})));
}

TEST_F(DispatchTest, EmptyListingsAndSwarmOptions) {
  EXPECT_EQ(value_text(run(std::nullopt, "swarm_list")), "[]");
  EXPECT_EQ(value_text(run(std::nullopt, "terminal_list")), "[]");
  auto created =
      run(std::nullopt, "swarm_create",
          {{"name", "n"}, {"goal", "g"}, {"workingDirectory", granted_.path().string()}, {"maxAgents", nullptr}});
  ASSERT_EQ(value_text(created).substr(0, 26), R"({"success":true,"swarmId":)");
  auto id = std::string(created.value.at("swarmId").as_string());
  EXPECT_EQ(run(std::nullopt, "swarm_status", {{"swarmId", id}}).value.at("totalAgents"), 10);
  // The operator's swarms have no owner: agents do not see them.
  EXPECT_EQ(value_text(run("agent-1", "swarm_list")), "[]");
  // Keys outside the options are ignored.
  EXPECT_EQ(value_text(run(std::nullopt, "swarm_spawn_agent",
                           {{"swarmId", "swarm-none"}, {"label", "a"}, {"role", "r"}, {"prompt", "ignored"}})),
            R"({"success":false,"error":"Swarm swarm-none not found"})");
}

TEST_F(DispatchTest, TheResizeAndWriteReachTheTerminal) {
  std::string id = new_terminal();
  EXPECT_EQ(value_text(run("agent-1", "terminal_resize", {{"id", id}, {"cols", 80.7}, {"rows", 24}})),
            R"({"success":true})");
  EXPECT_EQ(value_text(run("agent-1", "terminal_write", {{"id", id}, {"data", "stty size\r"}})), R"({"success":true})");
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : app_.events().events())
      if (e.name == "terminal:data" && std::string(e.payload.at("data").as_string()).find("24 80") != std::string::npos)
        return true;
    return false;
  }));
}

// A guard that refuses every request the test names, and records what it saw.
class RefusingHooks : public mcp::JudgementHooks {
 public:
  boost::asio::awaitable<std::optional<json::value>> guard_tool_call(lib::AppContext&, const mcp::ToolRequest& request,
                                                                     std::optional<std::string> caller) override {
    seen.push_back(std::string(mcp::tool_call_name(request)) + " by " + caller.value_or("operator"));
    if (auto* w = std::get_if<mcp::call::TerminalWrite>(&request); w && w->data.find('\r') != std::string::npos)
      co_return mcp::backend_error("guarded");
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<json::value>> guard_message_body(lib::AppContext&, std::string body) override {
    seen.push_back("body:" + body);
    co_return mcp::backend_error("guarded body");
  }
  boost::asio::awaitable<mcp::ToolOutcome> judge(lib::AppContext&, json::object arguments) override {
    co_return mcp::ToolOutcome::ok(json::object{{"judged", arguments.at("state")}});
  }
  std::vector<std::string> seen;
};

TEST_F(DispatchTest, TheCommandGuardRunsAfterThePathRulesAndTheScoping) {
  auto hooks = std::make_shared<RefusingHooks>();
  backend_->set_judgement_hooks(hooks);
  std::string id = new_terminal();
  hooks->seen.clear();
  // Another agent's command into this terminal is refused by the scoping and never judged.
  EXPECT_EQ(value_text(run("agent-2", "terminal_write", {{"id", id}, {"data", "rm -rf /\r"}})),
            R"({"success":false,"error":"Terminal not found"})");
  EXPECT_TRUE(hooks->seen.empty());
  // The owner's is judged, and the guard knows who wrote it.
  EXPECT_EQ(value_text(run("agent-1", "terminal_write", {{"id", id}, {"data", "rm -rf /\r"}})),
            R"({"success":false,"error":"guarded"})");
  EXPECT_EQ(hooks->seen, std::vector<std::string>{"terminal_write by agent-1"});
  // A path refused first never reaches the guard.
  hooks->seen.clear();
  run(std::nullopt, "terminal_create", {{"id", "x"}, {"cwd", "/nonexistent-qv"}, {"command", "ls"}});
  EXPECT_TRUE(hooks->seen.empty());
  // message_send bodies are judged before the identity check; blank ones are not.
  EXPECT_EQ(value_text(run(std::nullopt, "message_send", {{"to", "Two"}, {"body", " hi "}})),
            R"({"success":false,"error":"guarded body"})");
  EXPECT_EQ(hooks->seen, std::vector<std::string>{"body: hi "});
  EXPECT_EQ(value_text(run("agent-1", "message_send", {{"to", "Two"}, {"body", "  "}})),
            "error: Message body is empty");
  EXPECT_EQ(value_text(run("agent-1", "brisquel_judge", {{"state", 3}, {"questions", json::object{}}})),
            R"({"judged":3})");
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

TEST_F(DispatchTest, SystemInfoReportsThePlatform) {
  auto info = run("agent-1", "system_info").value.as_object();
  EXPECT_EQ(info.at("platform"), "linux");
  EXPECT_EQ(info.at("serverName"), "quorvelle-mcp");
  EXPECT_EQ(info.at("serverVersion"), info.at("appVersion"));
  std::vector<std::string> keys;
  for (const auto& kv : info) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"platform", "arch", "osVersion", "appVersion", "serverName", "serverVersion"}));
}

}  // namespace
}  // namespace quorvelle::testing
