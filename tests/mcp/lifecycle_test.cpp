// The server's lifecycle through the UI commands, with the operator token in
// the real credential store (libsecret's file backend): start and stop with
// their events, status and connection info, rotation and restart on the same
// port, and the launch's auto-start.
#include "mcp/lifecycle.hpp"
#include "app/setup.hpp"
#include "brisquel/fake_judgement_service.hpp"
#include "mcp/mcp_state.hpp"
#include "mcp_test_support.hpp"
#include "messaging/hub.hpp"
#include "platform/keychain.hpp"
#include "settings/config_store.hpp"
#include "support/keychain_support.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <regex>

namespace quorvelle::testing {
namespace {

unsigned short advised_port(const std::string& advice);

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_test_keychain();
    port_ = free_port();
    set_config("mcp.port", port_);
  }
  void TearDown() override { app_.invoke("mcp_stop"); }

  void set_config(const std::string& key, json::value v) {
    auto r = app_.invoke("config_set", {{"key", key}, {"value", v}});
    ASSERT_TRUE(r.ok) << r.text;
  }
  json::value call(const std::string& command) {
    auto r = app_.invoke(command);
    EXPECT_TRUE(r.ok) << r.text;
    return r.value;
  }
  std::string stored_token() {
    auto r = platform::keychain_get(mcp::kTokenEntry);
    return r.ok() && *r.value ? **r.value : std::string();
  }
  std::vector<json::value> status_events() {
    std::vector<json::value> out;
    for (const auto& e : app_.events().events())
      if (e.name == "mcp:status-change") out.push_back(e.payload);
    return out;
  }
  messaging::MessagingHub& hub() { return app_.app().state().get<messaging::MessagingHub>(); }

  TestApp app_;
  unsigned short port_ = 0;
};

TEST_F(LifecycleTest, StoppedServerReportsItself) {
  auto status = call("mcp_status");
  // The store's state depends on what this process asked it before; the shape
  // test checks its form.
  ASSERT_TRUE(status.as_object().erase("credentialStore"));
  // No new token of an earlier run left unanswered.
  EXPECT_EQ(status.at("tokenNotKept"), nullptr);
  ASSERT_TRUE(status.as_object().erase("tokenNotKept"));
  EXPECT_EQ(lib::write_json(status),
            R"({"success":true,"running":false,"toolCount":26,"url":null,"tokenInMemory":false,"tokenStorage":null,)"
            R"("earlierTokenAccepted":false,"earlierTokenStored":null,"startFailure":null,"tokenRecordProblem":null})");
  EXPECT_EQ(lib::write_json(call("mcp_connection_info")), R"({"success":false,"error":"MCP server is not running"})");
  auto tools = call("mcp_list_tools");
  EXPECT_EQ(tools.at("success"), true);
  ASSERT_EQ(tools.at("tools").as_array().size(), 26u);
  const auto& first = tools.at("tools").as_array().front().as_object();
  EXPECT_EQ(first.size(), 2u);  // name and description only
  EXPECT_EQ(first.at("name"), "swarm_create");
}

TEST_F(LifecycleTest, FirstStartCreatesTheTokenAndServesOnTheConfiguredPort) {
  platform::keychain_delete(mcp::kTokenEntry);
  EXPECT_EQ(lib::write_json(call("mcp_start")), R"({"success":true})");
  std::string token = stored_token();
  const std::string half = "[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}";
  EXPECT_TRUE(std::regex_match(token, std::regex("qv_mcp_" + half + half))) << token.size();

  std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
  auto status = call("mcp_status");
  EXPECT_EQ(status.at("running"), true);
  EXPECT_EQ(status.at("tokenInMemory"), false);  // the token lives in the store
  EXPECT_EQ(status.at("url"), json::value(url));
  EXPECT_EQ(status_events(), (std::vector<json::value>{json::object{{"running", true}}}));

  auto info = call("mcp_connection_info");
  EXPECT_EQ(info.at("url"), json::value(url));
  EXPECT_EQ(info.at("token"), json::value(token));
  EXPECT_EQ(info.at("tokenEnvVar"), "QUORVELLE_MCP_TOKEN");
  EXPECT_EQ(
      info.at("claudeMcpJson"),
      json::value("{\n  \"mcpServers\": {\n    \"quorvelle\": {\n      \"type\": \"http\",\n      \"url\": \"" + url +
                  "\",\n      \"headers\": {\n        \"Authorization\": \"Bearer ${QUORVELLE_MCP_TOKEN}\"\n"
                  "      }\n    }\n  }\n}"));
  EXPECT_EQ(info.at("codexCommand"),
            json::value("codex mcp add quorvelle --url " + url + " --bearer-token-env-var QUORVELLE_MCP_TOKEN"));

  EXPECT_EQ(post_mcp(port_, token, rpc(1, "ping")).status, 200);

  // A second start finds it running: no second listener, no second event.
  EXPECT_EQ(lib::write_json(call("mcp_start")), R"({"success":true})");
  EXPECT_EQ(status_events().size(), 1u);
  EXPECT_EQ(stored_token(), token);  // the next start reads the same token
}

TEST_F(LifecycleTest, EmptyStoredTokenIsReplaced) {
  ASSERT_TRUE(platform::keychain_set(mcp::kTokenEntry, "").ok());
  call("mcp_start");
  EXPECT_EQ(stored_token().size(), 71u);
}

TEST_F(LifecycleTest, ConcurrentStartsBindOnce) {
  std::vector<std::future<Reply>> starts;
  for (int i = 0; i < 4; ++i)
    starts.push_back(std::async(std::launch::async, [this] { return app_.invoke("mcp_start"); }));
  for (auto& f : starts) EXPECT_EQ(lib::write_json(f.get().value), R"({"success":true})");
  EXPECT_EQ(status_events().size(), 1u);
}

TEST_F(LifecycleTest, PortInUseFailsWithoutAnEvent) {
  boost::asio::io_context io;
  tcp::acceptor other(io, {boost::asio::ip::address_v4::loopback(), port_});
  auto reply = call("mcp_start");
  EXPECT_EQ(reply.at("success"), false);
  EXPECT_EQ(reply.at("error"),
            json::value("Could not listen on 127.0.0.1:" + std::to_string(port_) + ": Address already in use"));
  EXPECT_TRUE(status_events().empty());
  // The status keeps the failure, with what to do, until a start succeeds.
  auto status = call("mcp_status");
  EXPECT_EQ(status.at("running"), false);
  const auto& failure = status.at("startFailure").as_object();
  EXPECT_EQ(failure.at("error"), reply.at("error"));
  // The example port was free when the advice was written.
  std::smatch example;
  std::string advice(failure.at("advice").as_string());
  ASSERT_TRUE(std::regex_search(advice, example, std::regex(R"(\{"mcp\.port": (\d+)\})"))) << advice;
  const std::string n = example[1];
  EXPECT_NE(n, std::to_string(port_));
  EXPECT_EQ(advice, "Another program is using port " + std::to_string(port_) +
                        ": stop it, then press Start; or quit Quorvelle, set another port in the settings file " +
                        (app_.data_dir() / "config.json").string() + " (create it holding {\"mcp.port\": " + n +
                        "} if it is missing, else add \"mcp.port\": " + n +
                        " to the object in it), and start Quorvelle again.");
  EXPECT_EQ(failure.at("automatic"), false);
  EXPECT_GT(failure.at("at").to_number<std::int64_t>(), 0);
  other.close();
  EXPECT_EQ(call("mcp_start").at("success"), true);
  EXPECT_EQ(call("mcp_status").at("startFailure"), nullptr);
}

// Before, a port held by another copy of this program was blamed on
// "another program". A forked child of this test runs this executable, as a
// second Quorvelle does; it was started with this process's environment, so
// its data folder is not this app's (a temporary home).
TEST_F(LifecycleTest, APortHeldByAnotherCopyOnAnotherDataFolderNamesItAndItsFolder) {
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    ::close(up[0]);
    ::close(down[1]);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 5) != 0) ::_exit(1);
    char c = 'L';
    if (::write(up[1], &c, 1) != 1) ::_exit(1);
    while (::read(down[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  pollfd ready{up[0], POLLIN, 0};
  char c = 0;
  ASSERT_TRUE(::poll(&ready, 1, 30000) == 1 && ::read(up[0], &c, 1) == 1) << "the copy did not listen";
  ::close(up[0]);

  auto reply = call("mcp_start");
  EXPECT_EQ(reply.at("error"),
            json::value("Could not listen on 127.0.0.1:" + std::to_string(port_) + ": Address already in use"));
  std::string advice(call("mcp_status").at("startFailure").at("advice").as_string());
  auto theirs = platform::process_app_data_dir(copy);
  ASSERT_TRUE(theirs.has_value());
  ASSERT_NE(*theirs, app_.data_dir());
  const unsigned short example = advised_port(advice);
  EXPECT_EQ(advice, "Another Quorvelle (process " + std::to_string(copy) + ", data folder " + theirs->string() +
                        ") is using port " + std::to_string(port_) +
                        ": quit it, then press Start; or quit this Quorvelle, set another port in the settings file " +
                        (app_.data_dir() / "config.json").string() +
                        " (create it holding {\"mcp.port\": " + std::to_string(example) +
                        "} if it is missing, else add \"mcp.port\": " + std::to_string(example) +
                        " to the object in it), and start Quorvelle again.");
  ::close(down[1]);
  ::waitpid(copy, nullptr, 0);
  EXPECT_EQ(call("mcp_start").at("success"), true);
}

// The port the advice gives as its example.
unsigned short advised_port(const std::string& advice) {
  std::smatch m;
  if (!std::regex_search(advice, m, std::regex(R"(\{"mcp\.port": (\d+)\})"))) return 0;
  return static_cast<unsigned short>(std::stoi(m[1]));
}

// The advice of a start that could not listen, followed as written: the
// settings file is read once per run and written whole at every change, so
// the edit is made while the program is not running, and it then stays.
TEST(McpPortAdvice, FollowedAsWrittenTheEditIsKeptAndUsed) {
  use_test_keychain();
  TempDir home;
  unsigned short taken = free_port();
  boost::asio::io_context io;
  tcp::acceptor other(io, {boost::asio::ip::address_v4::loopback(), taken});
  std::filesystem::path config;
  unsigned short chosen = 0;
  {
    TestApp first(home.path());
    ASSERT_TRUE(first.invoke("config_set", {{"key", "mcp.port"}, {"value", taken}}).ok);
    ASSERT_EQ(first.invoke("mcp_start").value.at("success"), false);
    config = first.data_dir() / "config.json";
    std::string advice(first.invoke("mcp_status").value.at("startFailure").at("advice").as_string());
    EXPECT_NE(advice.find("quit Quorvelle, set another port in the settings file " + config.string()),
              std::string::npos)
        << advice;
    EXPECT_NE(advice.find(", and start Quorvelle again"), std::string::npos) << advice;
    chosen = advised_port(advice);
    ASSERT_NE(chosen, 0) << advice;
  }  // Quorvelle quits.

  // The file exists (a setting was saved): "mcp.port" is added to the object
  // in it, as any editor writes it.
  bool ok = false;
  json::value settings = lib::parse_json(read_file(config), ok);
  ASSERT_TRUE(ok);
  settings.as_object()["mcp.port"] = chosen;
  write_file(config, lib::write_json(settings, lib::JsonStyle::Indented));

  TestApp second(home.path());
  // The next settings change keeps the edit, and Start uses it.
  ASSERT_TRUE(second.invoke("config_set", {{"key", "notifications.enabled"}, {"value", false}}).ok);
  EXPECT_EQ(lib::parse_json(read_file(config), ok).at("mcp.port"), chosen);
  ASSERT_EQ(lib::write_json(second.invoke("mcp_start").value), R"({"success":true})");
  EXPECT_EQ(second.invoke("mcp_status").value.at("url"),
            json::value("http://127.0.0.1:" + std::to_string(chosen) + "/mcp"));
  second.invoke("mcp_stop");
}

// Before any setting is saved there is no settings file: the advice says what
// to create it holding, and a file made of exactly that is used.
TEST(McpPortAdvice, WithoutASettingsFileItSaysWhatToCreate) {
  use_test_keychain();
  TempDir home;
  std::filesystem::path data;
  {
    TestApp probe(home.path());
    data = probe.data_dir();
  }
  ASSERT_FALSE(std::filesystem::exists(data / "config.json"));
  unsigned short taken = free_port();
  boost::asio::io_context io;
  tcp::acceptor other(io, {boost::asio::ip::address_v4::loopback(), taken});
  const std::string advice = mcp::listen_failure_advice(taken, boost::asio::error::address_in_use, data);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(advice, m, std::regex(R"(create it holding (\{[^}]*\}) if it is missing)"))) << advice;
  const unsigned short chosen = advised_port(advice);
  ASSERT_NE(chosen, 0) << advice;
  ASSERT_NE(chosen, taken);

  std::filesystem::create_directories(data);
  write_file(data / "config.json", m[1].str());
  TestApp app(home.path());
  ASSERT_EQ(lib::write_json(app.invoke("mcp_start").value), R"({"success":true})");
  EXPECT_EQ(app.invoke("mcp_status").value.at("url"),
            json::value("http://127.0.0.1:" + std::to_string(chosen) + "/mcp"));
  app.invoke("mcp_stop");

  // Another reason than a port in use gives the same file and words.
  const std::string denied = mcp::listen_failure_advice(taken, boost::asio::error::access_denied, data);
  EXPECT_TRUE(denied.starts_with("Quit Quorvelle, set another port in the settings file " +
                                 (data / "config.json").string() + " (create it holding {\"mcp.port\": "))
      << denied;
}

TEST_F(LifecycleTest, StopTwiceSucceedsAndReportsBothTimes) {
  call("mcp_start");
  EXPECT_EQ(lib::write_json(call("mcp_stop")), R"({"success":true})");
  EXPECT_EQ(lib::write_json(call("mcp_stop")), R"({"success":true})");
  auto events = status_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], (json::object{{"running", false}}));
  EXPECT_EQ(events[2], (json::object{{"running", false}}));
  EXPECT_THROW(HttpClient c(port_), std::exception);
}

TEST_F(LifecycleTest, TasksSurviveAStopAndStart) {
  call("mcp_start");
  std::string token = stored_token();
  auto created = post_mcp(port_, token, tool_call(1, "task_create", {{"title", "keep me"}, {"description", "d"}}));
  ASSERT_EQ(created.status, 200);
  call("mcp_stop");
  call("mcp_start");
  auto listed = tool_json(post_mcp(port_, token, tool_call(2, "task_list")).json());
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.at(0).at("title"), "keep me");
}

TEST_F(LifecycleTest, RotationRestartsOnTheSamePortAndRevokesEveryAgent) {
  call("mcp_start");
  std::string old_token = stored_token();
  auto agent = hub().register_terminal({"agent-1", "A", "claude", messaging::new_terminal_token(), std::nullopt});
  std::string agent_token = agent.token();
  EXPECT_EQ(post_mcp(port_, agent_token, rpc(1, "ping")).status, 200);
  post_mcp(port_, old_token, tool_call(1, "task_create", {{"title", "t"}, {"description", "d"}}));
  {
    std::lock_guard lock(hub().claims()->mutex);
    hub().claims()->claims["/p"] = messaging::FileClaim{"/p", "agent-1"};
  }
  auto events_before = status_events().size();

  EXPECT_EQ(lib::write_json(call("mcp_rotate_token")), R"({"success":true})");
  std::string new_token = stored_token();
  EXPECT_NE(new_token, old_token);
  EXPECT_EQ(post_mcp(port_, old_token, rpc(1, "ping")).status, 401);
  EXPECT_EQ(post_mcp(port_, agent_token, rpc(1, "ping")).status, 401);
  EXPECT_EQ(post_mcp(port_, new_token, rpc(1, "ping")).status, 200);
  EXPECT_EQ(hub().size(), 0u);
  EXPECT_TRUE(hub().claims()->claims.empty());
  EXPECT_EQ(tool_json(post_mcp(port_, new_token, tool_call(2, "task_list")).json()).as_array().size(), 1u);
  EXPECT_EQ(status_events().size(), events_before);  // running before and after: no event
}

TEST_F(LifecycleTest, RotationWhileStoppedStoresATokenAndStartsNothing) {
  call("mcp_start");
  call("mcp_stop");
  std::string old_token = stored_token();
  auto agent = hub().register_terminal({"agent-1", "A", "claude", messaging::new_terminal_token(), std::nullopt});
  EXPECT_EQ(lib::write_json(call("mcp_rotate_token")), R"({"success":true})");
  EXPECT_NE(stored_token(), old_token);
  EXPECT_EQ(hub().size(), 0u);
  EXPECT_EQ(call("mcp_status").at("running"), false);
  // The next start uses the new token.
  call("mcp_start");
  EXPECT_EQ(post_mcp(port_, stored_token(), rpc(1, "ping")).status, 200);
}

// The auto-start as the setup hook runs it, against the settings file as the
// user left it.
TEST(McpAutoStart, StartsOnlyForJsonTrueOrWhenNeverSet) {
  use_test_keychain();
  struct Row {
    const char* name;
    const char* setting;  // the JSON text in the settings file; nullptr: no such key
    bool starts;
  };
  const Row rows[] = {
      {"json true", "true", true}, {"never set", nullptr, true}, {"text true", "\"true\"", false},
      {"number one", "1", false},  {"null", "null", false},      {"false", "false", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestApp app;
    auto port = free_port();
    std::string settings = "{\"mcp.port\": " + std::to_string(port);
    if (row.setting) settings += std::string(", \"mcp.autoStart\": ") + row.setting;
    std::filesystem::create_directories(app.data_dir());
    write_file(app.data_dir() / "config.json", settings + "}");
    LogCapture log;
    app::start_mcp_autostart_task(app.app_ptr()).get();
    std::string logged = log.text();
    auto running = app.app().state().get<mcp::McpState>().try_running_port();
    if (row.starts) {
      EXPECT_EQ(running, port);
      EXPECT_NE(logged.find("Local MCP automatically started"), std::string::npos) << logged;
    } else {
      EXPECT_FALSE(running);
      EXPECT_EQ(logged.find("Local MCP"), std::string::npos) << logged;
    }
    app.invoke("mcp_stop");
  }
}

// Before, a failed automatic start was only logged: the status said
// "stopped" with no reason and no page heard of it.
TEST(McpAutoStart, AFailureIsKeptAndAnnounced) {
  use_test_keychain();
  TestApp app;
  auto port = free_port();
  boost::asio::io_context io;
  tcp::acceptor other(io, {boost::asio::ip::address_v4::loopback(), port});
  std::filesystem::create_directories(app.data_dir());
  write_file(app.data_dir() / "config.json", "{\"mcp.port\": " + std::to_string(port) + "}");
  LogCapture log;
  app::start_mcp_autostart_task(app.app_ptr()).get();
  std::string error = "Could not listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use";
  EXPECT_NE(log.text().find("Local MCP automatic startup failed; inspect MCP settings (" + error + ")"),
            std::string::npos)
      << log.text();
  auto& state = app.app().state().get<mcp::McpState>();
  ASSERT_TRUE(state.start_failure());
  EXPECT_TRUE(state.start_failure()->automatic);
  EXPECT_EQ(state.unreachable_reason(), error);
  auto status = app.invoke("mcp_status").value;
  EXPECT_EQ(status.at("startFailure").at("error"), json::value(error));
  EXPECT_EQ(status.at("startFailure").at("automatic"), true);
  std::vector<json::value> events;
  for (const auto& e : app.events().events())
    if (e.name == "mcp:status-change") events.push_back(e.payload);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (json::object{{"running", false}}));
}

// A client that never reads its answer holds that answer's write until the
// request's deadline: a stop or a rotation that waited for it would return
// only then. They return before it, however slow the machine (a bound of a
// few seconds failed on two busy cores); a stop that never returns fails
// after a minute more.
TEST_F(LifecycleTest, StopAndRotationReturnSoonBesideAClientThatDoesNotRead) {
  using Clock = std::chrono::steady_clock;
  call("mcp_start");
  fill_board(*app_.app().state().get<mcp::McpState>().backend(app_.app()));
  const auto deadline = mcp::build_mcp_server_state(app_.app(), port_, "").deadline;
  // `command` beside a client that does not read its answer: it succeeds
  // before that answer's write could give up. The client, to look at after.
  auto beside_a_stuck_client = [&](const char* command) {
    SCOPED_TRACE(command);
    const auto asked = Clock::now();
    auto stuck = std::make_unique<RawClient>(port_, 4096);
    stuck->write(post_text(port_, stored_token(), tool_call(1, "task_list")));
    EXPECT_TRUE(eventually([&] { return stuck->pending() > 0; }));  // its answer is on the way
    auto done = std::async(std::launch::async, [&] {
      auto reply = app_.invoke(command);
      return std::make_pair(reply, Clock::now() - asked);
    });
    if (done.wait_for(deadline + std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "it hangs";
      stuck.reset();  // the write fails: it ends
    }
    auto [reply, took] = done.get();
    EXPECT_EQ(lib::write_json(reply.value), R"({"success":true})");
    EXPECT_LT(took, deadline) << "it waited for the client: " << std::chrono::duration<double>(took).count() << " s";
    return stuck;
  };

  // Rotation: the old server is closed with the stuck connection still open,
  // so the restart needs the port while the old side of it is not yet gone.
  auto stuck = beside_a_stuck_client("mcp_rotate_token");
  ASSERT_TRUE(stuck);
  EXPECT_TRUE(stuck->closed_by_server(std::chrono::seconds(60)));
  EXPECT_EQ(post_mcp(port_, stored_token(), rpc(1, "ping")).status, 200);

  beside_a_stuck_client("mcp_stop");
  EXPECT_EQ(call("mcp_status").at("running"), false);
}

// Holds the fake judgement service's answers until opened.
class AnswerGate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
};

// Before, a stop, a rotation or a sign-out cut every request still running
// after the stop grace: the agent saw a dropped connection while the work it
// started went on, and might run it again. The server here is the one the
// program starts, with its shipped deadline and grace.
TEST_F(LifecycleTest, StopAndRotationLetARunningCallFinishAndAnswer) {
  FakeJudgementService judge;
  ScopedEnv url("BRISQUEL_API_URL", judge.url());
  ScopedEnv key("BRISQUEL_API_KEY", "sk-stop-grace-0001");
  auto gate = std::make_shared<AnswerGate>();
  judge.respond_with([gate](const RecordedRequest&) {
    gate->wait();
    return ScriptedAnswer{200, noul_body("q", "0.6")};
  });
  call("mcp_start");
  fill_board(*app_.app().state().get<mcp::McpState>().backend(app_.app()));
  json::object judge_args{{"state", "s"}, {"questions", {{"q", {{"type", "noul"}, {"instructions", "i"}}}}}};

  for (const std::string how : {"mcp_rotate_token", "mcp_stop"}) {
    SCOPED_TRACE(how);
    std::size_t asked = judge.request_count();
    gate->close();
    std::string token = stored_token();
    auto in_flight = std::async(std::launch::async,
                                [&] { return post_mcp(port_, token, tool_call(7, "brisquel_judge", judge_args)); });
    ASSERT_TRUE(eventually([&] { return judge.request_count() == asked + 1; }));
    // A client that does not read its answer and sends on: the server resets
    // it once the stop grace has passed, which is how the test knows it has.
    RawClient stuck(port_, 4096);
    stuck.write(post_text(port_, token, tool_call(1, "task_list")));
    ASSERT_TRUE(eventually([&] { return stuck.pending() > 0; }));
    stuck.write(post_text(port_, token, rpc(2, "ping")));

    auto stopped = std::async(std::launch::async, [&] { return app_.invoke(how); });
    EXPECT_TRUE(eventually([&] {
      pollfd p{stuck.socket.native_handle(), POLLRDHUP, 0};
      return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
    }));
    // The running call holds the stop up until it has answered.
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    gate->open();
    HttpReply reply;
    ASSERT_NO_THROW(reply = in_flight.get()) << "the call in flight lost its connection";
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(lib::write_json(tool_json(reply.json()).at("answers")), R"({"q":{"type":"noul","noul":0.6}})");
    EXPECT_EQ(lib::write_json(stopped.get().value), R"({"success":true})");
  }
  EXPECT_EQ(call("mcp_status").at("running"), false);
}

}  // namespace
}  // namespace quorvelle::testing

namespace quorvelle::mcp {
namespace {

using testing::MemoryCredentials;

TEST(OperatorToken, ReadCreatesOnlyWhenMissingOrEmpty) {
  MemoryCredentials store;
  auto first = get_or_create_mcp_token(store);
  ASSERT_TRUE(first.token);
  EXPECT_EQ(store.value("mcp:token"), *first.token);
  EXPECT_EQ(get_or_create_mcp_token(store).token, first.token);

  store.set("mcp:token", "hand-written");  // kept without a check of its form
  EXPECT_EQ(get_or_create_mcp_token(store).token, "hand-written");

  store.fail(true);
  auto failed = get_or_create_mcp_token(store);
  EXPECT_FALSE(failed.token);
  EXPECT_EQ(failed.error, "Error: store locked");
  EXPECT_EQ(create_mcp_token(store).error, "Error: store locked");
}

// The record of replaced tokens: what a rotation replaced is refused after a
// restart too (a new record on the same folder), a stored token other than
// an awaited rotation's is replaced by a new one, and the file holds digests
// only.
TEST(OperatorToken, ARotationsReplacedTokensStayRefusedAcrossRestarts) {
  testing::TempDir folder;
  MemoryCredentials store;
  const std::string old_token = format_mcp_token(), served = format_mcp_token(), rotated = format_mcp_token();
  store.set(kTokenEntry, old_token);
  {
    TokenRecord record(folder.path());
    EXPECT_EQ(get_or_create_mcp_token(store, std::nullopt, &record).token, old_token);
    // A rotation whose new token the store did not take (it waited for the user).
    ASSERT_FALSE(record.rotate({served}, rotated));
  }
  std::string file = testing::read_file(folder.path() / kTokenRecordFile);
  for (const auto& t : {old_token, served, rotated})
    EXPECT_EQ(file.find(t), std::string::npos) << "a token was written";

  TokenRecord record(folder.path());  // the next run
  EXPECT_TRUE(record.refused(served));
  EXPECT_TRUE(record.refused(old_token)) << "older than the awaited rotation";
  EXPECT_FALSE(record.refused(rotated));
  // The store still holds the token from before the rotation: a new one takes its place.
  auto made = get_or_create_mcp_token(store, std::nullopt, &record);
  ASSERT_TRUE(made.token);
  EXPECT_NE(*made.token, old_token);
  EXPECT_EQ(store.value("mcp:token"), *made.token);
  EXPECT_FALSE(record.rotation_awaited());
  // Kept from now on, and the token it replaced stays refused.
  TokenRecord again(folder.path());
  EXPECT_EQ(get_or_create_mcp_token(store, std::nullopt, &again).token, made.token);
  EXPECT_TRUE(again.refused(old_token));
  EXPECT_TRUE(again.refused(served));
}

TEST(OperatorToken, AStoredTokenSettlesTheAwaitedRotationOnlyWhenItIsThatOne) {
  testing::TempDir folder;
  MemoryCredentials store;
  const std::string rotated = format_mcp_token();
  TokenRecord record(folder.path());
  ASSERT_FALSE(record.rotate({}, rotated));
  store.set(kTokenEntry, rotated);  // the store took it after all
  EXPECT_EQ(get_or_create_mcp_token(store, std::nullopt, &record).token, rotated);
  EXPECT_FALSE(TokenRecord(folder.path()).rotation_awaited());
}

TEST(OperatorToken, ARecordThatCannotBeUnderstoodRefusesTheStoredTokenOnce) {
  for (std::string text : {"not json", R"({"replaced":["abc"],"awaitedRotation":null})", R"([])"}) {
    testing::TempDir folder;
    testing::write_file(folder.path() / kTokenRecordFile, text);
    MemoryCredentials store;
    const std::string stored = format_mcp_token();
    store.set(kTokenEntry, stored);
    TokenRecord record(folder.path());
    auto made = get_or_create_mcp_token(store, std::nullopt, &record);
    ASSERT_TRUE(made.token) << text;
    EXPECT_NE(*made.token, stored) << text;
    TokenRecord next(folder.path());
    EXPECT_EQ(get_or_create_mcp_token(store, std::nullopt, &next).token, made.token) << text;
    EXPECT_TRUE(next.refused(stored)) << text;
  }
}

}  // namespace
}  // namespace quorvelle::mcp
