// The MCP HTTP server on a real loopback socket: the guard in its order
// (Host and Origin, token, permit, deadline, body limit), the routes, the
// hook route, and shutdown and restart on the same port.
#include "mcp/http_server.hpp"
#include "mcp_test_support.hpp"
#include "messaging/hub.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>


namespace quorvelle::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOperatorToken = "qv_mcp_operator-token-for-tests";

// A hook intake with knobs: it can hold every call until released, or fail.
class GateSink : public mcp::HookSink {
 public:
  json::value handle_hook_event(const std::string& terminal_id, json::value event) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    cv_.wait(lock, [this] { return open_; });
    if (fail_) throw std::runtime_error("intake failed");
    return json::object{{"terminal", terminal_id}, {"event", std::move(event)}};
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void fail() {
    std::lock_guard lock(mutex_);
    fail_ = true;
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  bool fail_ = false;
  int entered_ = 0;
};

class HubLookup : public mcp::TerminalTokenLookup {
 public:
  explicit HubLookup(messaging::MessagingHub& hub) : hub_(hub) {}
  std::optional<std::string> terminal_for_token(std::string_view token) override {
    return hub_.terminal_for_token(token);
  }

 private:
  messaging::MessagingHub& hub_;
};

class McpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<mcp::McpBackend>(app_.app());
    sink_ = std::make_shared<GateSink>();
    agent_ = hub().register_terminal({"agent-1", "Agent", "claude", messaging::new_terminal_token(), std::nullopt});
  }
  void TearDown() override {
    sink_->open();
    stop();
  }

  messaging::MessagingHub& hub() { return app_.app().state().get<messaging::MessagingHub>(); }

  void start(mcp::McpServerConfig config = {}) {
    if (config.token.empty()) config.token = kOperatorToken;
    config.token_lookup = std::make_shared<HubLookup>(hub());
    if (!config.hook_sink) config.hook_sink = sink_;
    boost::system::error_code ec;
    server_ = mcp::serve_mcp_http(app_.app().runtime().executor(), config, backend_, ec);
    ASSERT_TRUE(server_) << ec.message();
    port_ = server_->port();
  }

  void stop() {
    if (!server_) return;
    auto& s = *server_;
    boost::asio::co_spawn(app_.app().runtime().executor(), s.shutdown(), boost::asio::use_future).get();
    server_.reset();
  }

  Headers headers(const std::string& token) { return good_headers(port_, token); }

  HttpReply hook(const std::string& token, const std::string& body = R"({"hook_event_name":"Stop"})") {
    HttpClient c(port_);
    return c.send(http::verb::post, "/hooks/claude", body, headers(token));
  }

  TestApp app_;
  std::shared_ptr<mcp::McpBackend> backend_;
  std::shared_ptr<GateSink> sink_;
  messaging::HubRegistration agent_;
  std::unique_ptr<mcp::McpServerHandle> server_;
  unsigned short port_ = 0;
};

TEST_F(McpServerTest, GuardChecksHostAndOriginBeforeTheToken) {
  start();
  std::string p = std::to_string(port_);
  std::string good = std::string("Bearer ") + kOperatorToken;
  std::string agent = "Bearer " + agent_.token();
  struct Row {
    const char* name;
    std::optional<std::string> host, origin, auth;
    int status;
  };
  const Row rows[] = {
      {"loopback host", "127.0.0.1:" + p, std::nullopt, good, 200},
      {"localhost host", "localhost:" + p, std::nullopt, good, 200},
      {"host in capitals", "LOCALHOST:" + p, std::nullopt, good, 403},
      {"host without port", "127.0.0.1", std::nullopt, good, 403},
      {"ipv6 loopback", "[::1]:" + p, std::nullopt, good, 403},
      {"other port", "127.0.0.1:" + std::to_string(port_ + 1), std::nullopt, good, 403},
      {"foreign host", "evil.example:" + p, std::nullopt, good, 403},
      {"no host", std::nullopt, std::nullopt, good, 403},
      {"origin localhost", "127.0.0.1:" + p, "http://localhost:" + p, good, 200},
      {"origin loopback", "localhost:" + p, "http://127.0.0.1:" + p, good, 200},
      {"origin trailing slash", "127.0.0.1:" + p, "http://localhost:" + p + "/", good, 403},
      {"origin secure scheme", "127.0.0.1:" + p, "https://localhost:" + p, good, 403},
      {"origin null", "127.0.0.1:" + p, "null", good, 403},
      {"foreign origin", "127.0.0.1:" + p, "http://evil.example", good, 403},
      {"origin that is not text is ignored", "127.0.0.1:" + p, "http://\xC3\xA9vil.example", good, 200},
      {"bad host beats bad token", "evil.example", std::nullopt, std::nullopt, 403},
      {"no authorization", "127.0.0.1:" + p, std::nullopt, std::nullopt, 401},
      {"bearer and nothing", "127.0.0.1:" + p, std::nullopt, "Bearer ", 401},
      {"lower-case scheme", "127.0.0.1:" + p, std::nullopt, std::string("bearer ") + kOperatorToken, 401},
      {"two spaces", "127.0.0.1:" + p, std::nullopt, std::string("Bearer  ") + kOperatorToken, 401},
      {"other scheme", "127.0.0.1:" + p, std::nullopt, std::string("Basic ") + kOperatorToken, 401},
      {"token prefix", "127.0.0.1:" + p, std::nullopt, good.substr(0, good.size() - 1), 401},
      {"agent token", "127.0.0.1:" + p, std::nullopt, agent, 200},
      {"unknown agent token", "127.0.0.1:" + p, std::nullopt, "Bearer " + messaging::new_terminal_token(), 401},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Headers h;
    if (row.host) h.emplace_back("Host", *row.host);
    if (row.origin) h.emplace_back("Origin", *row.origin);
    if (row.auth) h.emplace_back("Authorization", *row.auth);
    HttpClient c(port_);
    auto r = c.send(http::verb::post, "/mcp", rpc(1, "ping"), h);
    EXPECT_EQ(r.status, row.status);
    if (row.status == 403) {
      EXPECT_EQ(r.body, "Forbidden host or origin");
    }
    if (row.status == 401) {
      EXPECT_EQ(r.body, "Invalid or missing token");
      EXPECT_EQ(r.header("www-authenticate"), "Bearer");
    }
    if (row.status == 200) {
      EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
    }
  }
}

TEST_F(McpServerTest, NotificationIsAcceptedWithAnEmptyBodyOnAKeptConnection) {
  start();
  HttpClient c(port_);
  auto r = c.send(http::verb::post, "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                  headers(kOperatorToken));
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.closed);
  auto parse_error = c.send(http::verb::post, "/mcp", "{", headers(kOperatorToken));
  EXPECT_EQ(parse_error.status, 400);
  EXPECT_EQ(parse_error.header("content-type"), "application/json");
}

TEST_F(McpServerTest, AgentTokenStopsWorkingOnceItsTerminalIsUnregistered) {
  start();
  std::string token = agent_.token();
  EXPECT_EQ(post_mcp(port_, token, rpc(1, "ping")).status, 200);
  agent_ = messaging::HubRegistration();  // the agent's terminal ended
  EXPECT_EQ(post_mcp(port_, token, rpc(1, "ping")).status, 401);
}

TEST_F(McpServerTest, RoutesAnswer405And404AfterTheGuard) {
  start();
  HttpClient c(port_);
  auto get = c.send(http::verb::get, "/mcp", "", headers(kOperatorToken));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header("allow"), "POST");
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(c.send(http::verb::delete_, "/mcp", "", headers(kOperatorToken)).status, 405);
  EXPECT_EQ(c.send(http::verb::head, "/mcp", "", headers(kOperatorToken)).status, 405);
  EXPECT_EQ(c.send(http::verb::put, "/mcp", "{}", headers(kOperatorToken)).status, 405);
  EXPECT_EQ(c.send(http::verb::post, "/other", "{}", headers(kOperatorToken)).status, 404);
  EXPECT_EQ(c.send(http::verb::get, "/hooks/claude", "", headers(agent_.token())).status, 405);
  // The same connection still serves after all of these.
  EXPECT_EQ(c.send(http::verb::post, "/mcp?x=1", rpc(2, "ping"), headers(kOperatorToken)).status, 200);

  Headers bad_host = {{"Host", "evil.example"}, {"Authorization", std::string("Bearer ") + kOperatorToken}};
  EXPECT_EQ(HttpClient(port_).send(http::verb::get, "/mcp", "", bad_host).status, 403);
  EXPECT_EQ(HttpClient(port_).send(http::verb::get, "/mcp", "", headers("wrong")).status, 401);
}

TEST_F(McpServerTest, BodyLimitIsOneMebibyteAndComesAfterTheToken) {
  start();
  // A ping padded to exactly 1 MiB passes; one byte more is refused unread.
  std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")";
  std::string exact = head + std::string(mcp::kBodyLimit - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), mcp::kBodyLimit);
  EXPECT_EQ(post_mcp(port_, kOperatorToken, exact).status, 200);

  std::string over = head + std::string(mcp::kBodyLimit - head.size() - 1, 'x') + "\"}";
  ASSERT_EQ(over.size(), mcp::kBodyLimit + 1);
  EXPECT_EQ(post_mcp(port_, kOperatorToken, over).status, 413);

  std::string two_mib(2 * mcp::kBodyLimit, 'x');
  EXPECT_EQ(post_mcp(port_, kOperatorToken, two_mib).status, 413);
  auto refused = post_mcp(port_, "wrong-token", two_mib);
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(refused.closed);  // the unread body is not taken for the next request
}

TEST_F(McpServerTest, NinthConcurrentRequestGets503AndServiceResumes) {
  start();
  sink_->close();
  std::vector<std::future<HttpReply>> held;
  for (int i = 0; i < 8; ++i)
    held.push_back(std::async(std::launch::async, [this] { return hook(agent_.token()); }));
  ASSERT_TRUE(eventually([&] { return sink_->entered() == 8; }));

  auto ninth = post_mcp(port_, kOperatorToken, rpc(9, "ping"));
  EXPECT_EQ(ninth.status, 503);
  EXPECT_EQ(ninth.body, "Too many concurrent MCP requests");
  EXPECT_EQ(ninth.header("retry-after"), "1");

  sink_->open();
  for (auto& f : held) {
    auto r = f.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json().at("terminal"), "agent-1");
  }
  EXPECT_EQ(post_mcp(port_, kOperatorToken, rpc(10, "ping")).status, 200);
}

TEST_F(McpServerTest, SlowHandlerGets504AndItsPermitComesBack) {
  mcp::McpServerConfig config;
  config.max_concurrent = 1;
  config.deadline = 1s;
  start(config);
  sink_->close();
  auto slow = hook(agent_.token());
  EXPECT_EQ(slow.status, 504);
  EXPECT_EQ(slow.body, "MCP request timed out");
  // The intake is still running, but the one permit is free again.
  EXPECT_EQ(sink_->entered(), 1);
  EXPECT_EQ(post_mcp(port_, kOperatorToken, rpc(1, "ping")).status, 200);
}

TEST_F(McpServerTest, HookRouteNeedsAnAgentTokenAndJson) {
  start();
  auto op = hook(kOperatorToken);
  EXPECT_EQ(op.status, 403);
  EXPECT_EQ(op.body, "Hook events need a terminal token");
  EXPECT_EQ(hook(agent_.token(), "{not json").status, 400);
  auto ok = hook(agent_.token());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json().at("event").at("hook_event_name"), "Stop");
  sink_->fail();
  EXPECT_EQ(hook(agent_.token()).status, 500);
}

TEST_F(McpServerTest, HookRouteWithoutIntakeIs404) {
  mcp::McpServerConfig config;
  config.hook_sink = nullptr;
  config.token = kOperatorToken;
  config.token_lookup = std::make_shared<HubLookup>(hub());
  boost::system::error_code ec;
  server_ = mcp::serve_mcp_http(app_.app().runtime().executor(), config, backend_, ec);
  ASSERT_TRUE(server_);
  port_ = server_->port();
  EXPECT_EQ(hook(agent_.token()).status, 404);
}

TEST_F(McpServerTest, StopRefusesNewConnectionsButAnswersTheRequestInFlight) {
  mcp::McpServerConfig config;
  config.stop_grace = 60s;  // far more than this request needs, however busy the machine
  start(config);
  sink_->close();
  auto in_flight = std::async(std::launch::async, [this] { return hook(agent_.token()); });
  ASSERT_TRUE(eventually([&] { return sink_->entered() == 1; }));
  HttpClient idle(port_);  // an idle keep-alive connection must not hold the stop up

  auto& s = *server_;
  auto stopped = boost::asio::co_spawn(app_.app().runtime().executor(), s.shutdown(), boost::asio::use_future);
  EXPECT_TRUE(eventually([&] {
    try {
      HttpClient c(port_);
      return false;
    } catch (const std::exception&) {
      return true;
    }
  }));
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  sink_->open();
  auto r = in_flight.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready);
  server_.reset();
}

TEST_F(McpServerTest, BindFailsWhenThePortIsTaken) {
  start();
  mcp::McpServerConfig config;
  config.port = port_;
  config.token = kOperatorToken;
  boost::system::error_code ec;
  auto second = mcp::serve_mcp_http(app_.app().runtime().executor(), config, backend_, ec);
  EXPECT_FALSE(second);
  EXPECT_EQ(ec, boost::asio::error::address_in_use);
}

}  // namespace
}  // namespace quorvelle::testing

namespace quorvelle::testing {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

class McpServerLimitsTest : public McpServerTest {};

TEST_F(McpServerLimitsTest, StopIsBoundedWhenAClientDoesNotReadItsAnswer) {
  start();
  fill_board(*backend_);
  RawClient stuck(port_, 4096);
  stuck.write(post_text(port_, kOperatorToken, tool_call(1, "task_list")));
  // The answer is being written: bytes wait unread at the client.
  ASSERT_TRUE(eventually([&] { return stuck.pending() > 0; }));
  HttpClient idle(port_);

  auto& s = *server_;
  auto stopped = boost::asio::co_spawn(app_.app().runtime().executor(), s.shutdown(), boost::asio::use_future);
  EXPECT_EQ(stopped.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(stuck.closed_by_server(5s));
  stopped.wait();
  server_.reset();
}

TEST_F(McpServerLimitsTest, AnAnswerNobodyReadsIsDroppedAfterTheDeadline) {
  mcp::McpServerConfig config;
  config.deadline = 4s;
  start(config);
  fill_board(*backend_);
  RawClient stuck(port_, 4096);
  stuck.write(post_text(port_, kOperatorToken, tool_call(1, "task_list")));
  std::string status(12, '\0');
  boost::asio::read(stuck.socket, boost::asio::buffer(status));
  if (status == "HTTP/1.1 504") GTEST_SKIP() << "the listing took longer than the deadline on this machine";
  ASSERT_EQ(status, "HTTP/1.1 200");
  // The write gives up (after the deadline, and at least a short while) and
  // the connection is closed; the server still serves others.
  EXPECT_TRUE(stuck.closed_by_server(20s));
  EXPECT_EQ(post_mcp(port_, kOperatorToken, rpc(2, "ping")).status, 200);
}

TEST_F(McpServerLimitsTest, StalledBodyGets504AndTheWarning) {
  mcp::McpServerConfig config;
  config.deadline = 1s;
  start(config);
  std::string body = rpc(1, "ping");
  std::string head = post_text(port_, kOperatorToken, body);
  LogCapture log;
  RawClient slow(port_);
  slow.write(head.substr(0, head.size() - body.size() + 5));  // headers and five bytes of the body
  auto r = slow.read_answer();
  std::string logged = log.text();
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "MCP request timed out");
  EXPECT_TRUE(r.closed);
  EXPECT_NE(logged.find("MCP request exceeded 1s and was abandoned"), std::string::npos) << logged;
  // The permit came back.
  EXPECT_EQ(post_mcp(port_, kOperatorToken, rpc(2, "ping")).status, 200);
}

TEST_F(McpServerLimitsTest, EveryHostOriginAndAuthorizationLineCounts) {
  start();
  std::string p = std::to_string(port_);
  std::string host = "127.0.0.1:" + p;
  std::string good = std::string("Bearer ") + kOperatorToken;
  std::string agent = "Bearer " + agent_.token();
  struct Row {
    const char* name;
    Headers headers;
    int status;
  };
  const Row rows[] = {
      {"good host then a foreign one", {{"Host", host}, {"Host", "evil.example"}, {"Authorization", good}}, 400},
      {"the same host twice", {{"Host", host}, {"Host", host}, {"Authorization", good}}, 400},
      {"foreign host then a good one", {{"Host", "evil.example"}, {"Host", host}, {"Authorization", good}}, 400},
      {"good origin then a foreign one",
       {{"Host", host}, {"Origin", "http://" + host}, {"Origin", "http://evil.example"}, {"Authorization", good}},
       403},
      {"foreign origin then a good one",
       {{"Host", host}, {"Origin", "http://evil.example"}, {"Origin", "http://" + host}, {"Authorization", good}},
       403},
      {"two good origins", {{"Host", host}, {"Origin", "http://" + host}, {"Origin", "http://localhost:" + p},
                            {"Authorization", good}}, 200},
      {"good token then a bad one", {{"Host", host}, {"Authorization", good}, {"Authorization", "Bearer wrong"}}, 401},
      {"bad token then a good one", {{"Host", host}, {"Authorization", "Bearer wrong"}, {"Authorization", good}}, 401},
      {"good token then another scheme", {{"Host", host}, {"Authorization", good}, {"Authorization", "Basic x"}}, 401},
      {"operator and agent tokens", {{"Host", host}, {"Authorization", good}, {"Authorization", agent}}, 401},
      {"the same token twice", {{"Host", host}, {"Authorization", good}, {"Authorization", good}}, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpClient c(port_);
    auto r = c.send(http::verb::post, "/mcp", rpc(1, "ping"), row.headers);
    EXPECT_EQ(r.status, row.status);
  }
}

TEST_F(McpServerLimitsTest, IdleConnectionsAreCappedAndMustSendHeadersInTime) {
  start();
  LogCapture log;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawClient>(port_));
  // The server keeps at most 256 of them; the others are closed at once.
  std::vector<bool> ended(idle.size(), false);
  auto count_ended = [&](std::chrono::milliseconds each) {
    for (std::size_t i = 0; i < idle.size(); ++i)
      if (!ended[i]) ended[i] = idle[i]->closed_by_server(each);
    return std::count(ended.begin(), ended.end(), true);
  };
  // Closed at once, while the server's time to send headers is far from over.
  for (int pass = 0; pass < 50 && count_ended(1ms) < 44; ++pass) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count_ended(1ms), 44);
  std::string logged = log.text();
  auto refusals = [&] {
    std::size_t n = 0;
    for (auto at = logged.find("refusing new ones"); at != std::string::npos; at = logged.find("refusing new ones", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(refusals(), 1u) << "one warning per burst";

  // A ping still gets through: the idle ones are closed once their time to
  // send headers has passed.
  bool answered = eventually(
      [&] {
        try {
          return post_mcp(port_, kOperatorToken, rpc(1, "ping")).status == 200;
        } catch (const std::exception&) {
          return false;
        }
      },
      30s);
  EXPECT_TRUE(answered);
  EXPECT_EQ(count_ended(15s), 300);
}

TEST_F(McpServerLimitsTest, AbandonedWorkNeverStartsItsNextStep) {
  auto exec = boost::asio::make_strand(app_.app().runtime().executor());
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  auto first_done = std::make_shared<std::atomic<bool>>(false);
  auto second_ran = std::make_shared<std::atomic<bool>>(false);
  auto frame_gone = std::make_shared<std::atomic<bool>>(false);
  struct Gone {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Gone() { *flag = true; }
  };
  auto& runtime = app_.app().runtime();
  std::function<boost::asio::awaitable<void>()> work = [&, first_done, second_ran,
                                                         frame_gone]() -> boost::asio::awaitable<void> {
    Gone gone{frame_gone};
    auto wait = [&] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
      return 0;
    };
    co_await lib::run_blocking(runtime, std::move(wait));  // the guard, say
    *first_done = true;
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    *second_ran = true;  // the write into a terminal, say
  };
  auto race = [&]() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 50ms);
    co_return co_await mcp::run_until(timer, std::move(work));
  };
  bool finished = boost::asio::co_spawn(exec, race, boost::asio::use_future).get();
  EXPECT_FALSE(finished);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return frame_gone->load(); }));
  EXPECT_TRUE(first_done->load());
  EXPECT_FALSE(second_ran->load());
}

TEST_F(McpServerLimitsTest, RestartsOnTheSamePortAfterTheServerClosedFirst) {
  start();
  unsigned short port = port_;
  {
    // The server ends this connection (the answer asks to close), so its
    // side of it waits out the close on the listening port.
    RawClient c(port_);
    c.write(post_text(port_, kOperatorToken, rpc(1, "ping"), "Connection: close\r\n"));
    EXPECT_EQ(c.read_answer().status, 200);
    EXPECT_TRUE(c.closed_by_server(5s));
  }
  HttpClient idle(port_);
  idle.send(http::verb::post, "/mcp", rpc(2, "ping"), headers(kOperatorToken));
  stop();  // closes the idle connection from the server's side too
  mcp::McpServerConfig config;
  config.port = port;
  start(config);
  EXPECT_EQ(port_, port);
  EXPECT_EQ(post_mcp(port, kOperatorToken, rpc(1, "ping")).status, 200);
}

}  // namespace
}  // namespace quorvelle::testing
