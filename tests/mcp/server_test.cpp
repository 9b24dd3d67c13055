// The MCP HTTP server on a real loopback socket: the guard in its order
// (Host and Origin, token, permit, deadline, body limit), the routes, the
// hook route, and shutdown and restart on the same port.
#include "localdata/files.hpp"
#include "mcp/http_server.hpp"
#include "mcp_test_support.hpp"
#include "messaging/hub.hpp"
#include "security/allowed_dirs.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>

namespace quorvelle::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOperatorToken = "qv_mcp_operator-token-for-tests";

// A hook intake with knobs: it can hold every call until released, take a
// while over each call, or fail.
class GateSink : public mcp::HookSink {
 public:
  json::value handle_hook_event(const std::string& terminal_id, json::value event) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    cv_.wait(lock, [this] { return open_; });
    if (hold_ > std::chrono::milliseconds(0)) {
      auto hold = hold_;
      lock.unlock();
      std::this_thread::sleep_for(hold);
      lock.lock();
    }
    if (fail_) throw std::runtime_error("intake failed");
    if (answer_) return *answer_;
    return json::object{{"terminal", terminal_id}, {"event", std::move(event)}};
  }
  // Every later call answers `answer` instead of the event.
  void answer_with(json::value answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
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
  // Each call takes this long once the gate is open.
  void hold_each(std::chrono::milliseconds hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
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
  std::chrono::milliseconds hold_{0};
  std::optional<json::value> answer_;
  int entered_ = 0;
};

// Judgements that wait at the sink's gate: the operator's way to hold a
// request (hook events come only from agents).
class GatedJudge : public mcp::JudgementHooks {
 public:
  explicit GatedJudge(std::shared_ptr<GateSink> gate) : gate_(std::move(gate)) {}
  boost::asio::awaitable<std::optional<json::value>> guard_tool_call(lib::AppContext&, const mcp::ToolRequest&,
                                                                     std::optional<std::string>) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<json::value>> guard_message_body(lib::AppContext&, std::string) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<mcp::ToolOutcome> judge(lib::AppContext& app, json::object arguments) override {
    auto wait = [gate = gate_, arguments = std::move(arguments)]() mutable {
      return gate->handle_hook_event("operator", std::move(arguments));
    };
    auto r = co_await lib::run_blocking(app.runtime(), std::move(wait));
    co_return mcp::ToolOutcome::ok(json::object{{"judged", r.ok()}});
  }

 private:
  std::shared_ptr<GateSink> gate_;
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

TEST_F(McpServerTest, AgentsLeaveTwoPermitsToTheOperatorAndANinthRequestGets503) {
  backend_->set_judgement_hooks(std::make_shared<GatedJudge>(sink_));
  start();
  // Four agents, each asking for its share of two.
  std::vector<messaging::HubRegistration> others;
  std::vector<std::string> agents{agent_.token()};
  for (int i = 2; i <= 4; ++i) {
    others.push_back(hub().register_terminal(
        {"agent-" + std::to_string(i), "Agent", "claude", messaging::new_terminal_token(), std::nullopt}));
    agents.push_back(others.back().token());
  }
  sink_->close();
  std::vector<std::future<HttpReply>> held;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j)
      held.push_back(std::async(std::launch::async, [this, token = agents[i]] { return hook(token); }));
  ASSERT_TRUE(eventually([&] { return sink_->entered() == 6; }));

  // Two permits are free, but they are kept for the operator.
  auto fourth_agent = hook(agents[3]);
  EXPECT_EQ(fourth_agent.status, 503);
  EXPECT_EQ(fourth_agent.header("retry-after"), "1");
  auto judge = [this](int id) {
    return post_mcp(port_, kOperatorToken,
                    tool_call(id, "brisquel_judge", {{"state", "s"}, {"questions", json::object{}}}));
  };
  for (int id : {7, 8}) held.push_back(std::async(std::launch::async, judge, id));
  ASSERT_TRUE(eventually([&] { return sink_->entered() == 8; }));

  auto ninth = post_mcp(port_, kOperatorToken, rpc(9, "ping"));
  EXPECT_EQ(ninth.status, 503);
  EXPECT_EQ(ninth.body, "Too many concurrent MCP requests");
  EXPECT_EQ(ninth.header("retry-after"), "1");

  sink_->open();
  for (auto& f : held) EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ(post_mcp(port_, kOperatorToken, rpc(10, "ping")).status, 200);
  EXPECT_EQ(hook(agents[3]).status, 200);
}

TEST_F(McpServerTest, OneAgentHoldsAtMostItsShareOfThePermits) {
  start();
  auto other = hub().register_terminal({"agent-2", "Other", "claude", messaging::new_terminal_token(), std::nullopt});
  sink_->close();
  std::vector<std::future<HttpReply>> held;
  for (int i = 0; i < 2; ++i) held.push_back(std::async(std::launch::async, [this] { return hook(agent_.token()); }));
  ASSERT_TRUE(eventually([&] { return sink_->entered() == 2; }));

  auto third = hook(agent_.token());
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.header("retry-after"), "1");
  // Another agent and the operator still get permits.
  held.push_back(std::async(std::launch::async, [this, &other] { return hook(other.token()); }));
  ASSERT_TRUE(eventually([&] { return sink_->entered() == 3; }));
  EXPECT_EQ(post_mcp(port_, kOperatorToken, rpc(1, "ping")).status, 200);

  sink_->open();
  for (auto& f : held) EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ(hook(agent_.token()).status, 200);  // its permits came back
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

// One ping on a new connection: its status, or 0 when no whole answer came
// within `limit` (refused, closed, or too late).
int ping_within(unsigned short port, const std::string& token, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  try {
    RawClient c(port);
    c.write(post_text(port, token, rpc(1, "ping")));
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    std::string data;
    char buf[4096];
    int fd = c.socket.native_handle();
    while (!parser.is_done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      data.append(buf, static_cast<std::size_t>(n));
      boost::system::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(data), ec);
      data.erase(0, used);
      if (ec && ec != http::error::need_more) return 0;
    }
    return static_cast<int>(parser.get().result_int());
  } catch (const std::exception&) {
    return 0;
  }
}

// Whether the server has closed `c`, without waiting.
bool gone(RawClient& c) {
  pollfd p{c.socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  return ::recv(p.fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

// Runs `step` every half second on its own thread until destroyed.
class Dribbler {
 public:
  explicit Dribbler(std::function<void()> step)
      : thread_([this, step = std::move(step)] {
          std::unique_lock lock(mutex_);
          while (!cv_.wait_for(lock, 500ms, [this] { return done_; })) {
            lock.unlock();
            step();
            lock.lock();
          }
        }) {}
  ~Dribbler() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
std::size_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
  return 0;
}

// The answer's write would wait for the client until the request's deadline,
// an hour here: a stop that waited for it hangs, one that does not returns
// after the stop grace, however slow the machine.
TEST_F(McpServerLimitsTest, StopIsBoundedWhenAClientDoesNotReadItsAnswer) {
  mcp::McpServerConfig config;
  config.deadline = std::chrono::hours(1);
  start(config);
  fill_board(*backend_);
  RawClient stuck(port_, 4096);
  stuck.write(post_text(port_, kOperatorToken, tool_call(1, "task_list")));
  // The answer is being written: bytes wait unread at the client.
  ASSERT_TRUE(eventually([&] { return stuck.pending() > 0; }));
  HttpClient idle(port_);

  auto& s = *server_;
  auto stopped = boost::asio::co_spawn(app_.app().runtime().executor(), s.shutdown(), boost::asio::use_future);
  if (stopped.wait_for(60s) == std::future_status::ready) {
    EXPECT_TRUE(stuck.closed_by_server(60s));
  } else {
    ADD_FAILURE() << "the stop waits for the client";
    stuck.socket.close();  // the write fails: the stop ends
  }
  stopped.wait();
  server_.reset();
}

// The most a TCP socket's send buffer grows to on this machine (the larger of
// its autotuning limit and the limit an application may set).
std::size_t largest_send_buffer() {
  std::size_t largest = 4u << 20;
  std::ifstream tuning("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t low = 0, start = 0, high = 0;
  if (tuning >> low >> start >> high) largest = std::max(largest, high);
  std::ifstream cap("/proc/sys/net/core/wmem_max");
  std::size_t max = 0;
  if (cap >> max) largest = std::max(largest, max);
  return largest;
}

TEST_F(McpServerLimitsTest, AnAnswerNobodyReadsIsDroppedAfterTheDeadline) {
  mcp::McpServerConfig config;
  config.deadline = 4s;
  start(config);
  // The hook intake answers at once with an answer twice as large as the
  // server's socket can buffer (the client's holds 4 KiB), so only the client
  // holds its writing up. No larger: making the answer costs time, which on a
  // loaded two-core machine ran past the deadline with a 32 MiB one.
  sink_->answer_with(json::string(std::string(2 * largest_send_buffer(), 'a')));
  std::string body = R"({"hook_event_name":"Stop"})";
  RawClient stuck(port_, 4096);
  stuck.write("POST /hooks/claude HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Bearer " +
              agent_.token() + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
  std::string status(12, '\0');
  boost::asio::read(stuck.socket, boost::asio::buffer(status));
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

TEST_F(McpServerLimitsTest, ANewConnectionAtTheCapClosesTheOldestIdleOne) {
  start();
  LogCapture log;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawClient>(port_));
  // A ping gets through at once: like each of the last 44, it makes room by
  // closing the oldest connection that has sent nothing rather than being
  // refused.
  EXPECT_EQ(ping_within(port_, kOperatorToken, 10s), 200);
  std::vector<bool> ended(idle.size(), false);
  auto count_ended = [&](std::chrono::milliseconds each) {
    for (std::size_t i = 0; i < idle.size(); ++i)
      if (!ended[i]) ended[i] = idle[i]->closed_by_server(each);
    return std::count(ended.begin(), ended.end(), true);
  };
  EXPECT_TRUE(eventually([&] {
    count_ended(1ms);
    return std::all_of(ended.begin(), ended.begin() + 45, [](bool e) { return e; });
  }));
  std::string logged = log.text();
  auto warnings = [&] {
    std::size_t n = 0;
    for (auto at = logged.find("closing the oldest"); at != std::string::npos;
         at = logged.find("closing the oldest", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(warnings(), 1u) << "one warning per burst";
  // The rest are closed once their time for a head has passed.
  EXPECT_EQ(count_ended(15s), 300);
}

// Many client connections on one I/O context (a RawClient each would hold an
// event queue of its own besides its socket).
struct Crowd {
  boost::asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> sockets;

  tcp::socket& open(unsigned short port, const std::string& first_bytes) {
    sockets.push_back(std::make_unique<tcp::socket>(io));
    auto& s = *sockets.back();
    s.connect({boost::asio::ip::address_v4::loopback(), port});
    boost::asio::write(s, boost::asio::buffer(first_bytes));
    return s;
  }
};

int answer_status(tcp::socket& s) {
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  http::read(s, buffer, parser);
  return static_cast<int>(parser.get().result_int());
}

// What a client receives until the server ends its connection (an end of
// stream or a reset), waiting up to `limit`.
struct Ending {
  bool ended = false;
  std::string bytes;
};
Ending ending_of(tcp::socket& s, std::chrono::milliseconds limit) {
  Ending seen;
  int fd = s.native_handle();
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      seen.ended = true;
      break;
    }
    seen.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return seen;
}

bool gone(tcp::socket& s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  return ::recv(p.fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

// Nothing ends for want of time in these cases: a connection that ends was
// closed to make room.
mcp::McpServerConfig untimed() {
  mcp::McpServerConfig config;
  config.head_timeout = 10min;
  config.idle_timeout = 10min;
  return config;
}

std::string part_of_a_head(unsigned short port) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Type: app";
}

TEST_F(McpServerLimitsTest, AtTheCapANewConnectionTakesThePlaceOfTheOldestNotLetThrough) {
  start(untimed());
  LogCapture log;
  ShowOnFailure show{log};
  // Let through: operator connections kept open after a ping each, and an
  // agent's request that runs until the intake's gate opens.
  std::vector<std::unique_ptr<HttpClient>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<HttpClient>(port_));
    auto r = kept.back()->send(http::verb::post, "/mcp", rpc(i, "ping"), headers(kOperatorToken));
    ASSERT_EQ(r.status, 200);
    ASSERT_FALSE(r.closed);
  }
  sink_->close();
  Crowd crowd;
  std::string event = R"({"hook_event_name":"Stop"})";
  auto& running =
      crowd.open(port_, "POST /hooks/claude HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                            "\r\nAuthorization: Bearer " + agent_.token() +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(event.size()) +
                            "\r\n\r\n" + event);
  ASSERT_TRUE(eventually([&] { return sink_->entered() == 1; }));
  // Not let through: a whole head without a token, answered 401 and kept
  // open, then connections that sent part of a head, up to the cap.
  auto& refused = crowd.open(
      port_, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(answer_status(refused), 401);
  std::vector<tcp::socket*> partial;
  while (kept.size() + 2 + partial.size() < mcp::kMaxConnections)
    partial.push_back(&crowd.open(port_, part_of_a_head(port_)));

  // Each operator ping on a new connection is answered (and the connection
  // kept, so that the next one comes at the cap too); the oldest connection
  // not let through makes room, and sees its connection end without a byte
  // (the refused one had its 401 before).
  auto ping = [&] {
    kept.push_back(std::make_unique<HttpClient>(port_));
    return kept.back()->send(http::verb::post, "/mcp", rpc(1, "ping"), headers(kOperatorToken)).status;
  };
  EXPECT_EQ(ping(), 200);
  auto seen = ending_of(refused, 60s);
  EXPECT_TRUE(seen.ended);
  EXPECT_EQ(seen.bytes, "");
  EXPECT_EQ(ping(), 200);
  seen = ending_of(*partial[0], 60s);
  EXPECT_TRUE(seen.ended);
  EXPECT_EQ(seen.bytes, "");
  for (std::size_t i = 1; i < partial.size(); ++i) EXPECT_FALSE(gone(*partial[i])) << i;
  // Those let through are still served on their connections.
  for (auto& c : kept)
    EXPECT_EQ(c->send(http::verb::post, "/mcp", rpc(9, "ping"), headers(kOperatorToken)).status, 200);
  sink_->open();
  EXPECT_EQ(answer_status(running), 200);
  const auto& logged = show.take();
  std::size_t warnings = 0;
  for (auto at = logged.find("closing the oldest"); at != std::string::npos;
       at = logged.find("closing the oldest", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << "one warning per burst";
}

TEST_F(McpServerLimitsTest, WhenEveryConnectionWasLetThroughANewOneIsClosedAtOnce) {
  start(untimed());
  LogCapture log;
  ShowOnFailure show{log};
  Crowd crowd;
  for (std::size_t i = 0; i < mcp::kMaxConnections; ++i) {
    auto& c = crowd.open(port_, post_text(port_, kOperatorToken, rpc(static_cast<int>(i), "ping")));
    ASSERT_EQ(answer_status(c), 200) << i;
  }
  // A new connection, even the operator's with a whole request, is closed
  // without an answer: none of the kept ones is closed for it.
  Ending seen;
  try {
    RawClient late(port_);
    late.write(post_text(port_, kOperatorToken, rpc(1, "ping")));
    seen = ending_of(late.socket, 60s);
  } catch (const std::exception&) {
    seen.ended = true;  // reset before the request was written
  }
  EXPECT_TRUE(seen.ended);
  EXPECT_EQ(seen.bytes, "");
  for (auto& c : crowd.sockets) {
    boost::asio::write(*c, boost::asio::buffer(post_text(port_, kOperatorToken, rpc(2, "ping"))));
    EXPECT_EQ(answer_status(*c), 200);
  }
  // Once one of them ends, a new connection fits again.
  crowd.sockets.pop_back();
  EXPECT_TRUE(eventually([&] { return ping_within(port_, kOperatorToken, 60s) == 200; }, 60s));
  EXPECT_NE(show.take().find("each with a request let through; refusing new ones"), std::string::npos);
}

TEST_F(McpServerLimitsTest, NewConnectionsWithoutAWholeHeadMakeRoomForEachOtherOldestFirst) {
  start(untimed());
  Crowd crowd;
  constexpr std::size_t kOpen = 4;  // room left beside the kept connections
  std::vector<tcp::socket*> kept;
  while (kept.size() + kOpen < mcp::kMaxConnections) {
    kept.push_back(&crowd.open(port_, post_text(port_, kOperatorToken, rpc(1, "ping"))));
    ASSERT_EQ(answer_status(*kept.back()), 200);
  }
  std::vector<tcp::socket*> first, later;
  for (std::size_t i = 0; i < kOpen; ++i) first.push_back(&crowd.open(port_, part_of_a_head(port_)));
  // Each newcomer closes the oldest without a whole head: those before it,
  // then the newcomers that had made room themselves.
  for (std::size_t i = 0; i < 2 * kOpen; ++i) {
    SCOPED_TRACE(i);
    later.push_back(&crowd.open(port_, part_of_a_head(port_)));
    auto& oldest = i < kOpen ? *first[i] : *later[i - kOpen];
    EXPECT_TRUE(ending_of(oldest, 60s).ended);
  }
  EXPECT_EQ(ping_within(port_, kOperatorToken, 60s), 200);
  EXPECT_TRUE(ending_of(*later[kOpen], 60s).ended);
  for (std::size_t i = kOpen + 1; i < later.size(); ++i) EXPECT_FALSE(gone(*later[i])) << i;
  for (auto* c : kept) {
    boost::asio::write(*c, boost::asio::buffer(post_text(port_, kOperatorToken, rpc(2, "ping"))));
    EXPECT_EQ(answer_status(*c), 200);
  }
}

TEST_F(McpServerLimitsTest, ANewConnectionIsServedOnceItsHeadIsWholeAndClosedWhenItCannotBe) {
  start(untimed());
  std::string ping = post_text(port_, kOperatorToken, rpc(1, "ping"));
  auto token_at = ping.find("Authorization");
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    bool shut;   // the client shuts its side after the pieces
    int status;  // 0: the connection ends without an answer
  };
  const Row rows[] = {
      {"a whole request", {ping}, false, 200},
      {"a head in three pieces",
       {ping.substr(0, 10), ping.substr(10, token_at - 10), ping.substr(token_at)},
       false,
       200},
      {"a whole request, then its side shut", {ping}, true, 200},
      {"part of a head, then its side shut", {ping.substr(0, token_at)}, true, 0},
      {"more than a head may hold", {part_of_a_head(port_) + "\r\nX-Pad: " + std::string(10000, 'a')}, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient c(port_);
    for (const auto& piece : row.pieces) {
      c.write(piece);
      std::this_thread::sleep_for(20ms);  // so that the pieces usually come apart
    }
    if (row.shut) c.socket.shutdown(tcp::socket::shutdown_send);
    if (row.status != 0) {
      EXPECT_EQ(c.read_answer().status, row.status);
      continue;
    }
    // Judged at once, not at a deadline (there is none here).
    auto seen = ending_of(c.socket, 60s);
    EXPECT_TRUE(seen.ended);
    EXPECT_EQ(seen.bytes, "");
  }
}

TEST_F(McpServerLimitsTest, StopClosesConnectionsThatSentPartOfAHead) {
  start(untimed());
  Crowd crowd;
  auto& partial = crowd.open(port_, part_of_a_head(port_));
  auto& kept = crowd.open(port_, post_text(port_, kOperatorToken, rpc(1, "ping")));
  ASSERT_EQ(answer_status(kept), 200);
  stop();
  EXPECT_TRUE(ending_of(partial, 60s).ended);
  EXPECT_TRUE(ending_of(kept, 60s).ended);
}

TEST_F(McpServerLimitsTest, AHeadSentALineAtATimeIsCutOffAtItsDeadline) {
  start();
  RawClient slow(port_);
  slow.write("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n");
  // A line every 200 ms would keep it open for ever if each line renewed
  // the time; the head's one deadline ends it long before this loop does.
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    try {
      slow.write("X-Pad: " + std::to_string(i) + "\r\n");
    } catch (const std::exception&) {
      closed = true;
      break;
    }
    closed = slow.closed_by_server(200ms);
  }
  EXPECT_TRUE(closed);
}

TEST_F(McpServerLimitsTest, SlowBodiesOfOneAgentLeaveTheOperatorAnswered) {
  start();
  // Eight connections with a valid agent token announce a large body and
  // send it one byte at a time.
  std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Bearer " +
                     agent_.token() + "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 8; ++i) {
    flood.push_back(std::make_unique<RawClient>(port_));
    flood.back()->write(head);
  }
  Dribbler dribbler([&] {
    for (auto& c : flood) {
      try {
        c->write("x");
      } catch (const std::exception&) {
      }
    }
  });
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ping_within(port_, kOperatorToken, 10s), 200);
    std::this_thread::sleep_for(100ms);  // pings spread over the flood
  }
}

TEST_F(McpServerLimitsTest, HeadsSentALineAtATimeLeaveTheOperatorAnswered) {
  start();
  // About 300 connections send a request line and Host, then one header
  // line at a time; the flood opens a new one for each that is closed.
  std::string start_line = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  std::vector<std::unique_ptr<RawClient>> flood;
  auto open_one = [&]() -> std::unique_ptr<RawClient> {
    try {
      auto c = std::make_unique<RawClient>(port_);
      c->write(start_line);
      return c;
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  for (int i = 0; i < 300; ++i) flood.push_back(open_one());
  int reopened = 0;
  Dribbler dribbler([&] {
    for (auto& c : flood) {
      bool alive = c != nullptr;
      if (alive) {
        try {
          alive = !gone(*c);
          if (alive) c->write("X-Pad: 1\r\n");
        } catch (const std::exception&) {
          alive = false;
        }
      }
      if (!alive && reopened < 3000) {
        ++reopened;
        c = open_one();
      }
    }
  });
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ping_within(port_, kOperatorToken, 10s), 200);
    std::this_thread::sleep_for(100ms);  // pings spread over the flood
  }
}

// Operator pings, each on a new connection, and how long each took.
struct PingRecord {
  std::vector<int> statuses;
  std::vector<std::chrono::milliseconds> times;

  void ping(unsigned short port, std::chrono::milliseconds limit) {
    auto begin = std::chrono::steady_clock::now();
    statuses.push_back(ping_within(port, kOperatorToken, limit));
    times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin));
  }
  long answered() const { return std::count(statuses.begin(), statuses.end(), 200); }
  std::chrono::milliseconds median() const {
    auto sorted = times;
    std::sort(sorted.begin(), sorted.end());
    return sorted.empty() ? 0ms : sorted[sorted.size() / 2];
  }
  std::chrono::milliseconds max() const { return times.empty() ? 0ms : *std::max_element(times.begin(), times.end()); }
  std::string summary() const {
    std::string statuses_text;
    for (int s : statuses) statuses_text += std::to_string(s) + " ";
    return std::to_string(answered()) + " of " + std::to_string(statuses.size()) + " answered, median " +
           std::to_string(median().count()) + " ms, max " + std::to_string(max().count()) + " ms; statuses " +
           statuses_text;
  }
};

TEST_F(McpServerLimitsTest, FourAgentIdentitiesFloodingLeaveTheOperatorAnswered) {
  start();
  // An agent that started three agent terminals of its own can read their
  // tokens: four identities, four request loops on each.
  std::vector<messaging::HubRegistration> minted;
  std::vector<std::string> tokens{agent_.token()};
  for (int i = 2; i <= 4; ++i) {
    minted.push_back(hub().register_terminal(
        {"agent-" + std::to_string(i), "Agent", "claude", messaging::new_terminal_token(), std::nullopt}));
    tokens.push_back(minted.back().token());
  }
  sink_->hold_each(20ms);
  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, refused{0}, other{0};
  std::vector<std::thread> flood;
  for (const auto& token : tokens) {
    for (int i = 0; i < 4; ++i) {
      flood.emplace_back([&, token] {
        while (!stop) {
          try {
            HttpClient c(port_);
            while (!stop) {
              auto r = c.send(http::verb::post, "/hooks/claude", R"({"hook_event_name":"Stop"})", headers(token));
              ++(r.status == 200 ? served : r.status == 503 ? refused : other);
              if (r.closed) break;
            }
          } catch (const std::exception&) {
            ++other;
          }
        }
      });
    }
  }
  // The flood holds every permit the agents may take before the pings begin.
  ASSERT_TRUE(eventually([&] { return served > 20 && refused > 20; }));
  PingRecord during;
  for (int i = 0; i < 40; ++i) {
    during.ping(port_, 10s);
    std::this_thread::sleep_for(25ms);
  }
  stop = true;
  PingRecord after;  // while the last agent requests still run, and once they are done
  for (int i = 0; i < 5; ++i) after.ping(port_, 10s);
  for (auto& t : flood) t.join();
  for (int i = 0; i < 5; ++i) after.ping(port_, 10s);

  EXPECT_EQ(during.answered(), 40) << during.summary();
  EXPECT_EQ(after.answered(), 10) << after.summary();
  EXPECT_EQ(other, 0);
  RecordProperty("operator_pings_during_flood", during.summary());
  // Every agent permit came back.
  sink_->hold_each(0ms);
  for (const auto& token : tokens) EXPECT_EQ(hook(token).status, 200);
}

TEST_F(McpServerLimitsTest, ConnectionChurnWithoutATokenLeavesTheOperatorAnswered) {
  start();
  // Loops on 127.0.0.1 that open connections and close them at once,
  // without a token or a byte; each stops by itself after its share, or
  // once the pings are done.
  constexpr int kLoops = 6;
  constexpr int kPerLoop = 20000;
  std::atomic<bool> stop{false};
  std::atomic<long> opened{0};
  std::vector<std::thread> churn;
  for (int loop = 0; loop < kLoops; ++loop) {
    churn.emplace_back([&] {
      for (int i = 0; i < kPerLoop && !stop; ++i) {
        try {
          RawClient c(port_);
          ++opened;
        } catch (const std::exception&) {
        }
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return opened > 2000; }));
  PingRecord pings;
  for (int i = 0; i < 30; ++i) {
    pings.ping(port_, 10s);
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  for (auto& t : churn) t.join();
  RecordProperty("operator_pings_under_churn", pings.summary());
  // Every ping answered, and nearly all without waiting behind a full
  // listen queue (a dropped connection attempt is tried again only after a
  // second, then after three).
  EXPECT_EQ(pings.answered(), 30) << pings.summary();
  auto slow = std::count_if(pings.times.begin(), pings.times.end(), [](auto t) { return t >= 2s; });
  EXPECT_LE(slow, 3) << pings.summary();
}

TEST_F(McpServerLimitsTest, AFileReadOfControlBytesIsRefusedWithinBoundedMemory) {
  TempDir granted;
  auto& dirs = app_.app().state().get<security::AllowedDirs>();
  auto grant = security::validate_folder_grant(granted.path().string(), dirs.protected_locations());
  ASSERT_TRUE(grant);
  dirs.insert(*grant.grant);
  // Each byte takes six in the tool's text and seven in the answer.
  auto file = granted.path() / "control.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, '\x01');
    for (std::uint64_t written = 0; written < localdata::kTextReadLimit; written += chunk.size()) out << chunk;
  }
  start();
  // Files are read inside swarm folders.
  auto swarm = post_mcp(
      port_, kOperatorToken,
      tool_call(1, "swarm_create", {{"name", "n"}, {"goal", "g"}, {"workingDirectory", granted.path().string()}}));
  ASSERT_TRUE(tool_json(swarm.json()).at("success").as_bool()) << swarm.body;
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  std::size_t before = status_kib("VmRSS:");
  auto r = post_mcp(port_, kOperatorToken, tool_call(1, "file_read", {{"path", file.string()}}));
  std::size_t peak = status_kib("VmHWM:");
  ASSERT_EQ(r.status, 200);
  auto text = tool_text(r.json());
  EXPECT_TRUE(text.is_error);
  EXPECT_TRUE(text.text.starts_with("Error: The tool result is too large to send (")) << text.text.substr(0, 200);
  EXPECT_LT(peak - before, 200u * 1024) << "the peak grew by " << (peak - before) / 1024 << " MiB";
}

// The CPU time the whole process has used so far.
std::chrono::milliseconds cpu_used() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  auto ms = [](const timeval& t) { return std::chrono::milliseconds(t.tv_sec * 1000 + t.tv_usec / 1000); };
  return ms(r.ru_utime) + ms(r.ru_stime);
}

TEST_F(McpServerLimitsTest, ClimbingPathsAreRefusedAtOnceAndLeaveNoWorkBehind) {
  TempDir granted;
  auto& dirs = app_.app().state().get<security::AllowedDirs>();
  auto grant = security::validate_folder_grant(granted.path().string(), dirs.protected_locations());
  ASSERT_TRUE(grant);
  dirs.insert(*grant.grant);
  write_file(granted.path() / "notes.txt", "notes");
  mcp::McpServerConfig config;
  config.deadline = 2s;
  start(config);
  auto swarm = post_mcp(
      port_, kOperatorToken,
      tool_call(1, "swarm_create", {{"name", "n"}, {"goal", "g"}, {"workingDirectory", granted.path().string()}}));
  ASSERT_TRUE(tool_json(swarm.json()).at("success").as_bool()) << swarm.body;
  auto climbing = [&](std::size_t size) {
    std::string t = granted.path().string();
    while (t.size() + 5 + 10 <= size) t += "/x/..";
    return t + "/notes.txt";
  };
  const std::string huge = climbing(30000);
  const std::string under_the_limit = climbing(4096);
  ASSERT_LE(under_the_limit.size(), security::kMaxPathBytes);
  auto read = [&](const std::string& token, const std::string& path) {
    auto r = post_mcp(port_, token, tool_call(1, "file_read", {{"path", path}}));
    return r.status == 200 ? lib::write_json(tool_json(r.json())) : "HTTP " + std::to_string(r.status);
  };
  const std::string notes = R"({"success":true,"content":"notes"})";

  // One alone is refused for its length, and no work on it goes on.
  EXPECT_EQ(read(agent_.token(), huge), R"({"success":false,"error":"Path is longer than 4096 bytes"})");
  auto before = cpu_used();
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpu_used() - before, 1000ms) << "the server kept working after the answer";
  // Just under the limit, the climbs are followed and lead to the file.
  EXPECT_EQ(read(agent_.token(), under_the_limit), notes);

  // Four agents send such paths as fast as they can; the operator's reads
  // are answered meanwhile and right after they stop.
  std::vector<messaging::HubRegistration> agents;
  for (int i = 2; i <= 4; ++i)
    agents.push_back(hub().register_terminal(
        {"agent-" + std::to_string(i), "Agent", "claude", messaging::new_terminal_token(), std::nullopt}));
  std::vector<std::string> tokens{agent_.token()};
  for (auto& a : agents) tokens.push_back(a.token());
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> flood;
  for (const auto& token : tokens) {
    flood.emplace_back([&, token] {
      for (int i = 0; !done; ++i) {
        try {
          HttpClient c(port_);
          c.send(http::verb::post, "/mcp", tool_call(i, "file_read", {{"path", i % 2 ? under_the_limit : huge}}),
                 headers(token));
          ++sent;
        } catch (const std::exception&) {
        }
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return sent > 40; }));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read(kOperatorToken, (granted.path() / "notes.txt").string()), notes);
  }
  done = true;
  for (auto& t : flood) t.join();
  EXPECT_EQ(read(kOperatorToken, (granted.path() / "notes.txt").string()), notes);
  before = cpu_used();
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpu_used() - before, 1000ms) << "the server kept working after the flood";
}

TEST_F(McpServerLimitsTest, BlockingWorkOfAnAbandonedRequestIsToldToStop) {
  // A hook intake that works until it is told its request was given up.
  class Patient : public mcp::HookSink {
   public:
    json::value handle_hook_event(const std::string&, json::value) override {
      ++started;
      auto end = std::chrono::steady_clock::now() + 60s;
      while (!lib::work_abandoned() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
      told = lib::work_abandoned();
      ++ended;
      return json::object{};
    }
    std::atomic<int> started{0}, ended{0};
    std::atomic<bool> told{false};
  };
  auto patient = std::make_shared<Patient>();
  mcp::McpServerConfig config;
  config.deadline = 1s;
  config.hook_sink = patient;
  start(config);
  auto r = hook(agent_.token());
  EXPECT_EQ(r.status, 504);
  ASSERT_TRUE(eventually([&] { return patient->ended == 1; }, 10s)) << "the intake still runs";
  EXPECT_TRUE(patient->told);
  EXPECT_EQ(patient->started, 1);
}

TEST(AbandonedBlockingWork, IsToldWhileRunningAndSkippedWhenNotStarted) {
  lib::Runtime runtime(1, 2);
  // One strand of the pool: the second piece waits behind the first.
  auto lane = runtime.blocking_strand("one-at-a-time");
  std::atomic<bool> first_started{false}, first_told{false}, second_ran{false};
  auto first = [&] {
    first_started = true;
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!lib::work_abandoned() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    first_told = lib::work_abandoned();
    return 1;
  };
  auto second = [&] {
    second_ran = true;
    return 2;
  };
  auto both = [&]() -> boost::asio::awaitable<void> {
    auto a = lib::run_blocking_on(lane, first);
    auto b = lib::run_blocking_on(lane, second);
    using namespace boost::asio::experimental::awaitable_operators;
    // The timer wins once the first piece runs (on a busy machine the pool
    // may start it late); both waits are cancelled.
    auto first_running = [&]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      while (!first_started) {
        timer.expires_after(5ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      timer.expires_after(50ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    };
    co_await ((std::move(a) && std::move(b)) || first_running());
  };
  boost::asio::co_spawn(runtime.executor(), both, boost::asio::use_future).get();
  ASSERT_TRUE(eventually([&] { return first_told.load(); }, 10s));
  // The second piece, queued behind the first, is dropped without running.
  auto probe = [] { return 0; };
  auto drained = [&]() -> boost::asio::awaitable<int> { co_return *co_await lib::run_blocking_on(lane, probe); };
  EXPECT_EQ(boost::asio::co_spawn(runtime.executor(), drained, boost::asio::use_future).get(), 0);
  EXPECT_FALSE(second_ran);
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
    (void)co_await lib::run_blocking(runtime, std::move(wait));  // the guard, say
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
