// The local MCP server under load: tools/call of task_list (500 tasks) and
// ping, at 1 and 8 keep-alive clients, against two references measured in
// the same run:
//  - the MCP TypeScript SDK's server with an equivalent task_list tool
//    (tests/node/bench-sdk-server.mjs), the throughput reference, used as
//    agent CLIs use a server: each client initializes one session and keeps
//    it. It runs as many processes as our server has worker threads (four),
//    and both servers are pinned to the same four CPUs (ours with its
//    blocking pool, the SDK's processes with theirs), the clients to the
//    others, so the ratio is per core; and against it our task_list is measured on a
//    board each client changes (moves a task of its own) before each call.
//    The SDK renders every listing; ours keeps its rendering until the board
//    changes, and with eight clients a listing that follows another
//    client's listing with no change between them still gets the kept one:
//    the share of such listings is counted and printed;
//  - a trivial Beast server that answers every POST with a fixed JSON-RPC
//    result on the same number of threads and the same CPUs, the ceiling of
//    this machine and the tail-latency reference.
// Then the tool round trip of terminal_write (one key into a real terminal,
// through its ordered input lane) and message_send (agent to agent, logged),
// at 1 and 8 clients, beside our own ping figures.
// Ours and the trivial server take turns for five rounds (which goes first
// alternating): ping at 1 and 8 clients, task_list at 1 and 8 on a board
// nobody changes (answered from the kept rendering), and task_list at one
// client on a board changed before every call (every listing rendered anew:
// the p50 target's case). The SDK's server, once warmed until its rate stops
// rising, and ours take turns for five more. Prints requests per second and
// p50/p99 latency for each case (each side's median over its rounds), then
// the ratios the server is held to, each the median of the rounds' paired
// figures, each target with its verdict. QV_MCP_SECONDS shortens each case
// (3 s) for a quick check.
//
// Last, pings beside heavy listings: one client pings while six others list
// a full board (500 tasks near the size limit) that changes every 20 ms, more
// often than a listing takes, so listings render anew (the share answered
// from the kept rendering is printed), in three rounds. The pings' p99.9 must
// stay under 10 ms (the median of the rounds'; the slowest ping and how many
// reached 10 ms printed beside it: a verdict on the slowest alone rests on
// one ping among some 30,000 a round, which a stray moment of a shared
// machine's load can hold); the reference is the same server's ping latency
// when idle, measured just before.
#include "lib/app.hpp"
#include "lib/json.hpp"
#include "mcp/http_server.hpp"
#include "mcp/lifecycle.hpp"
#include "mcp/task_board.hpp"
#include "messaging/hub.hpp"
#include "pty/pty.hpp"
#include "security/allowed_dirs.hpp"
#include "settings/config_store.hpp"
#include "terminal/terminal_sessions.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace quorvelle;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kWarmup = std::chrono::milliseconds(500);
// How long each case is measured after its warm-up: 3 s, or QV_MCP_SECONDS
// (a shorter run to check the benchmark, whose figures then vary more).
Clock::duration case_duration() {
  const char* text = std::getenv("QV_MCP_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds > 0 ? seconds : 3.0));
}
const Clock::duration kDuration = case_duration();
constexpr const char* kToken = "qv_mcp_benchmark-token";
// Our server's worker threads, and the SDK reference's processes.
constexpr int kWorkers = 4;
constexpr int kClients = 8;
// Agents together hold at most the server's permits less the operator's two,
// and the server answers 503 beyond that: clients sending as agents are six.
constexpr int kAgentClients = 6;
// Throughput against the SDK at eight clients, both on kWorkers cores.
constexpr double kSdkTargetPerCore = 5;
constexpr int kSdkRounds = 5;
// The SDK's server warms up (its processes' compilers) over tens of seconds
// of load: before its rounds it runs windows of kSdkWarmWindow at eight
// clients (ping, then task_list) until its rate stops rising: at least
// kSdkMinWarmWindows, the last kSdkSteadyWindows in a row none more than
// kSdkRising above the best before it; at most kSdkWarmWindows. (On a loaded
// machine the rates of single windows jump, and fewer windows stopped while
// the rate was still rising.)
constexpr auto kSdkWarmWindow = std::chrono::seconds(1);
constexpr double kSdkRising = 1.05;
constexpr int kSdkMinWarmWindows = 10;
constexpr int kSdkSteadyWindows = 4;
constexpr int kSdkWarmWindows = 40;
// Latency targets: p50 at one client (ping under kP50TargetMs; task_list,
// rendered anew for every call, under kP50TargetMs over the trivial server's
// answer of the same size, which is the floor of moving and reading that
// answer), p99 against the trivial server's (task_list on the unchanged
// board), and pings beside heavy listings. Ours and the trivial server take
// turns for kLatencyRounds rounds; each verdict is on the median of the
// rounds' paired figures.
constexpr double kP50TargetMs = 0.2;
constexpr double kP99TargetRatio = 2;
constexpr int kLatencyRounds = 5;
constexpr double kPingBesideListingsMs = 10;
// Rounds of the pings beside heavy listings; the verdict is on their median p99.9.
constexpr int kHeavyRounds = 3;

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The CPUs this process may use, split in two: the servers' (ours, the
// trivial one and the SDK's processes all get the same ones) and the
// clients'. With too few CPUs for both, the clients share the servers'.
struct CpuSplit {
  cpu_set_t all;
  cpu_set_t servers;
  cpu_set_t clients;
  std::string servers_list;
  std::string clients_list;
};

std::string cpu_list(const cpu_set_t& set) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    int last = c;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!out.empty()) out += ',';
    out += last == c ? std::to_string(c) : fmt::format("{}-{}", c, last);
    c = last;
  }
  return out;
}

std::optional<CpuSplit> split_cpus(int server_cpus) {
  CpuSplit split;
  CPU_ZERO(&split.all);
  if (sched_getaffinity(0, sizeof split.all, &split.all) != 0) return std::nullopt;
  CPU_ZERO(&split.servers);
  CPU_ZERO(&split.clients);
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &split.all)) continue;
    if (taken++ < server_cpus) CPU_SET(c, &split.servers);
    else CPU_SET(c, &split.clients);
  }
  if (CPU_COUNT(&split.clients) == 0) split.clients = split.servers;
  split.servers_list = cpu_list(split.servers);
  split.clients_list = cpu_list(split.clients);
  return split;
}

// The calling thread's CPUs; the threads and processes it starts afterwards inherit them.
bool pin_calling_thread(const cpu_set_t& set) { return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0; }

// The CPUs a thread or process may use, as /proc lists them ("0-3").
std::string allowed_cpus(const std::filesystem::path& status) {
  std::ifstream in(status);
  std::string line;
  const std::string key = "Cpus_allowed_list:";
  while (std::getline(in, line))
    if (line.starts_with(key)) {
      auto value = line.substr(key.size());
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  return {};
}

// How many of this process's threads may run on exactly `cpus`.
int own_threads_on(const std::string& cpus) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
    if (allowed_cpus(task.path() / "status") == cpus) ++n;
  return n;
}

// The process `pid` and its children, each with the CPUs it may use.
std::vector<std::string> process_tree_cpus(pid_t pid) {
  std::vector<std::string> out{allowed_cpus(fmt::format("/proc/{}/status", pid))};
  std::ifstream children(fmt::format("/proc/{}/task/{}/children", pid, pid));
  for (pid_t child = 0; children >> child;) out.push_back(allowed_cpus(fmt::format("/proc/{}/status", child)));
  return out;
}

const std::string kPingBody = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kTaskListBody =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"task_list","arguments":{}}})";
const std::string kTerminalWriteBody =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"terminal_write","arguments":{"id":"bench","data":"x"}}})";
const std::string kMessageSendBody =
    R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"message_send","arguments":{"to":"reader","body":"The parser is ready for review."}}})";

struct Result {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t bytes = 0;  // size of one answer body
  // Of our task_list answers in the case (its warm-up included), the share
  // that came from the board's kept rendering; below 0 where not counted.
  double kept = -1;
};

// How a client talks to the server: whether it first opens a session (the
// SDK's initialize, then its session id on every request), and what it does
// before each request (outside the timing).
struct ClientWay {
  bool session = false;
  std::function<void(int)> before_each;  // called with the client's index
  int index = 0;
};

const std::string kInitializeBody =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},)"
    R"("clientInfo":{"name":"bench","version":"1.0.0"}}})";
const std::string kInitializedBody = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// One keep-alive client sending `body` in a loop until `end`.
void client_loop(unsigned short port, const std::string& body, Clock::time_point start_measure, Clock::time_point end,
                 std::vector<std::int64_t>& latencies, std::size_t& bytes, std::size_t max_requests = SIZE_MAX,
                 const std::string& token = kToken, const ClientWay& way = {}) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  socket.set_option(tcp::no_delay(true));
  http::request<http::string_body> req{http::verb::post, "/mcp", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::authorization, "Bearer " + token);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "application/json, text/event-stream");
  req.keep_alive(true);
  beast::flat_buffer buffer;
  if (way.session) {
    // The session, as a client opens it: initialize, then the initialized notification.
    req.body() = kInitializeBody;
    req.prepare_payload();
    http::write(socket, req);
    http::response<http::string_body> init;
    http::read(socket, buffer, init);
    auto id = init[beast::string_view("mcp-session-id")];
    if (init.result() != http::status::ok || id.empty()) throw std::runtime_error("no session from initialize");
    req.set(beast::string_view("mcp-session-id"), id);
    req.body() = kInitializedBody;
    req.prepare_payload();
    http::write(socket, req);
    http::response<http::string_body> ack;
    http::read(socket, buffer, ack);
  }
  req.body() = body;
  req.prepare_payload();
  for (std::size_t sent = 0; sent < max_requests; ++sent) {
    if (way.before_each) way.before_each(way.index);
    auto t0 = Clock::now();
    if (t0 >= end) break;
    http::write(socket, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket, buffer, parser);
    auto t1 = Clock::now();
    if (parser.get().result() != http::status::ok) throw std::runtime_error("unexpected status");
    bytes = parser.get().body().size();
    if (t0 >= start_measure) latencies.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  }
}

// Client i sends with tokens[i % tokens.size()].
Result measure(unsigned short port, const std::string& body, int clients,
               const std::vector<std::string>& tokens = {kToken}, ClientWay way = {},
               Clock::duration duration = kDuration) {
  auto start = Clock::now();
  auto measured_from = start + kWarmup;
  auto end = measured_from + duration;
  std::vector<std::vector<std::int64_t>> lat(clients);
  std::vector<std::size_t> bytes(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i, way]() mutable {
      way.index = i;
      client_loop(port, body, measured_from, end, lat[i], bytes[i], SIZE_MAX, tokens[i % tokens.size()], way);
    });
  for (auto& t : threads) t.join();
  std::vector<std::int64_t> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Result r;
  double secs = std::chrono::duration<double>(duration).count();
  r.rps = static_cast<double>(all.size()) / secs;
  if (!all.empty()) {
    r.p50_ms = static_cast<double>(all[all.size() / 2]) / 1e6;
    r.p99_ms = static_cast<double>(all[std::min(all.size() - 1, all.size() * 99 / 100)]) / 1e6;
  }
  r.bytes = bytes[0];
  return r;
}

// The fixed answer to a task_list request: a result as large as ours, so the
// transfer and the client's own reading cost the same.
std::string g_large_answer;

// The ceiling: answers every POST with a fixed JSON-RPC result (a large one
// for task_list requests).
asio::awaitable<void> trivial_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() =
        req.body().find("task_list") != std::string::npos ? g_large_answer : R"({"jsonrpc":"2.0","id":1,"result":{}})";
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> trivial_accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    auto exec = socket.get_executor();
    asio::co_spawn(exec, trivial_session(std::move(socket)), asio::detached);
  }
}

// One request to learn the size of an answer.
struct HttpProbe {
  std::size_t answer_size(unsigned short port, const std::string& body) {
    std::vector<std::int64_t> lat;
    std::size_t bytes = 0;
    auto now = Clock::now();
    client_loop(port, body, now, now + std::chrono::seconds(1), lat, bytes, 1);
    return bytes;
  }
};

// The body of one answer (to check that a tool case measures what it should).
std::string one_answer(unsigned short port, const std::string& body, const std::string& token) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  http::request<http::string_body> req{http::verb::post, "/mcp", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::authorization, "Bearer " + token);
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return res.body();
}

struct NodeServer {
  pid_t pid = -1;
  unsigned short port = 0;
};

// Starts the SDK reference server and reads its port from its first JSON line.
std::optional<NodeServer> start_sdk_server(int workers) {
  std::string script = std::string(QV_SOURCE_DIR) + "/tests/node/bench-sdk-server.mjs";
  // Its standard input is a pipe this process holds: the server ends when we do.
  int fds[2], in[2];
  if (pipe(fds) != 0) return std::nullopt;
  if (pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string workers_arg = std::to_string(workers);
  std::vector<char*> argv{const_cast<char*>("node"), script.data(), const_cast<char*>("--workers"), workers_arg.data(),
                          nullptr};
  NodeServer s;
  int rc = posix_spawnp(&s.pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  close(in[0]);  // in[1] stays open (and is closed on exec of anything else) until this process ends
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  bool ok = false;
  auto v = lib::parse_json(line, ok);
  if (!ok || !v.is_object() || !v.as_object().contains("port")) {
    kill(s.pid, SIGTERM);
    waitpid(s.pid, nullptr, 0);
    return std::nullopt;
  }
  s.port = static_cast<unsigned short>(v.at("port").to_number<int>());
  return s;
}

// Fills the board with 500 tasks and returns their ids.
std::vector<std::string> fill_board(mcp::TaskBoard& board) {
  std::vector<std::string> ids;
  for (int i = 0; i < 500; ++i) {
    lib::json::object args{{"title", fmt::format("Task {}", i)},
                           {"description", fmt::format("Work item number {} of the benchmark board", i)},
                           {"assigneeId", fmt::format("agent-{}", i % 8)},
                           {"priority", i % 7}};
    auto r = board.create(args);
    ids.emplace_back(r.at("task").at("id").as_string());
  }
  return ids;
}

// The share of listings answered from the kept rendering, as printed.
std::string kept_text(double kept) { return fmt::format("{:.1f}% of listings from the kept rendering", kept * 100); }

void print(const char* server, const char* call, int clients, const Result& r, const char* board = nullptr) {
  std::printf("%-8s %-10s %2d client%s  %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms  (%zu-byte answers)%s\n", server, call,
              clients, clients == 1 ? " " : "s", r.rps, r.p50_ms, r.p99_ms, r.bytes,
              board == nullptr ? ""
              : r.kept < 0     ? fmt::format("  {}", board).c_str()
                               : fmt::format("  {}: {}", board, kept_text(r.kept)).c_str());
  std::fflush(stdout);
}

// A full board of tasks near the size limit, with characters that need
// escaping, so that one listing is tens of megabytes.
std::string fill_heavy_board(mcp::TaskBoard& board) {
  std::string description;
  const std::string piece = "line \"quoted\"\tand\\ more text\n";
  while (lib::write_json(lib::json::value(description + piece)).size() < mcp::kMaxTaskBytes - 600) description += piece;
  std::string first;
  for (std::size_t i = 0; i < mcp::kMaxTasks; ++i) {
    auto r = board.create(lib::json::object{{"title", fmt::format("Task {}", i)}, {"description", description}});
    if (!r.as_object().contains("task")) throw std::runtime_error("task refused: " + lib::write_json(r));
    if (first.empty()) first = std::string(r.at("task").at("id").as_string());
  }
  return first;
}

double percentile(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))]) /
         1e6;
}

void heavy_listing_case() {
  constexpr int kListers = 6;
  constexpr auto kHeavyDuration = std::chrono::seconds(5);
  // The product's runtime: 4 workers and the blocking pool.
  auto app = std::make_shared<lib::AppContext>(std::make_shared<lib::Runtime>(), nullptr, std::nullopt);
  auto backend = std::make_shared<mcp::McpBackend>(*app);
  std::string changing = fill_heavy_board(backend->tasks());
  mcp::McpServerConfig config;
  config.token = kToken;
  boost::system::error_code ec;
  auto server = mcp::serve_mcp_http(app->runtime().executor(), config, backend, ec);
  if (!server) {
    std::fprintf(stderr, "could not start the MCP server: %s\n", ec.message().c_str());
    return;
  }
  unsigned short port = server->port();
  Result idle = measure(port, kPingBody, 1);
  const auto threshold_ns = static_cast<std::int64_t>(kPingBesideListingsMs * 1e6);

  std::printf("\npings beside %d clients listing a changing full board, %d rounds of %.0f s:\n", kListers, kHeavyRounds,
              std::chrono::duration<double>(kHeavyDuration).count());
  std::vector<double> round_p999;
  double worst_all = 0;
  std::size_t over_all = 0, pings_all = 0;
  for (int round = 1; round <= kHeavyRounds; ++round) {
    const auto counts_before = backend->tasks().listing_counts();
    auto start = Clock::now();
    auto measured_from = start + kWarmup;
    auto end = measured_from + kHeavyDuration;
    std::vector<std::vector<std::int64_t>> listings(kListers);
    std::vector<std::size_t> listing_bytes(kListers);
    std::vector<std::int64_t> pings;
    std::size_t ping_bytes = 0;
    std::atomic<int> changes{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kListers; ++i)
      threads.emplace_back([&, i] { client_loop(port, kTaskListBody, start, end, listings[i], listing_bytes[i]); });
    threads.emplace_back([&] {
      // The board changes every 20 ms, more often than a listing takes: a
      // listing's kept rendering is already stale when it is kept (the counts
      // printed show it).
      for (int n = 0; Clock::now() < end; ++n) {
        mcp::TaskUpdate update;
        update.priority = n % 5;
        backend->tasks().update(changing, update);
        ++changes;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    client_loop(port, kPingBody, measured_from, end, pings, ping_bytes);
    for (auto& t : threads) t.join();
    const auto counts_after = backend->tasks().listing_counts();
    const auto rendered = counts_after.rendered - counts_before.rendered, kept = counts_after.kept - counts_before.kept;

    std::size_t listed = 0;
    std::vector<std::int64_t> all_listings;
    for (auto& l : listings) {
      listed += l.size();
      all_listings.insert(all_listings.end(), l.begin(), l.end());
    }
    const auto over = static_cast<std::size_t>(
        std::count_if(pings.begin(), pings.end(), [&](std::int64_t ns) { return ns >= threshold_ns; }));
    double p50 = percentile(pings, 0.5), p99 = percentile(pings, 0.99), p999 = percentile(pings, 0.999),
           worst = percentile(pings, 1.0);
    round_p999.push_back(p999);
    worst_all = std::max(worst_all, worst);
    over_all += over;
    pings_all += pings.size();
    std::printf(
        "  round %d: ping p50 %.3f ms  p99 %.3f ms  p99.9 %.3f ms  max %.3f ms; %zu of %zu pings at %.0f ms or more "
        "(%.1f MB per listing, %zu listings, median %.0f ms each, %d changes; %s; idle p99 %.3f ms, beside the "
        "listings %.1fx)\n",
        round, p50, p99, p999, worst, over, pings.size(), kPingBesideListingsMs,
        static_cast<double>(listing_bytes[0]) / 1e6, listed, percentile(all_listings, 0.5), changes.load(),
        kept_text(rendered + kept > 0 ? static_cast<double>(kept) / static_cast<double>(rendered + kept) : 0.0).c_str(),
        idle.p99_ms, idle.p99_ms > 0 ? p99 / idle.p99_ms : 0.0);
    std::fflush(stdout);
  }
  // The verdict is on the rounds' median p99.9: one ping delayed by a stray
  // moment of the machine's load does not turn it; the slowest ping and the
  // count at the bound or above are printed beside it.
  const double p999 = median(round_p999);
  std::printf(
      "  ping p99.9 %.3f ms (median of the rounds'), the slowest of all %.3f ms, %zu of %zu pings at %.0f ms or "
      "more; target: p99.9 under %.0f ms: %s\n",
      p999, worst_all, over_all, pings_all, kPingBesideListingsMs, kPingBesideListingsMs,
      verdict(pings_all > 0 && p999 < kPingBesideListingsMs));
  std::printf("  idle reference: ping p50 %.3f ms  p99 %.3f ms\n", idle.p50_ms, idle.p99_ms);
  std::fflush(stdout);
  server.reset();
  app->runtime().shutdown();
}

}  // namespace

int main() {
  // Every server thread and process starts from this thread while it is on
  // the servers' CPUs, and inherits them; the clients start once it is on theirs.
  auto cpus = split_cpus(kWorkers);
  if (!cpus || !pin_calling_thread(cpus->servers)) {
    std::fprintf(stderr, "could not pin the servers to %d CPUs\n", kWorkers);
    return 1;
  }
  // Our server, on the product's runtime shape (4 worker threads, the
  // product's blocking pool), with the state the tools use and a data folder
  // of its own for the message log.
  auto data_dir = std::filesystem::temp_directory_path() / ("qv-bench-mcp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data_dir);
  auto app = std::make_shared<lib::AppContext>(std::make_shared<lib::Runtime>(kWorkers, 64), nullptr, data_dir);
  app->state().add(std::make_shared<settings::ConfigStore>());
  app->state().add(std::make_shared<security::AllowedDirs>(security::protected_locations()));
  app->state().add(std::make_shared<terminal::TerminalRegistry>());
  auto& hub = app->state().add(std::make_shared<messaging::MessagingHub>());
  // Four writers: an agent holds at most two of the server's permits at once,
  // so eight clients share four agent tokens.
  std::vector<std::string> writer_tokens;
  std::vector<messaging::HubRegistration> writers;
  for (int i = 1; i <= 4; ++i) {
    writer_tokens.push_back(messaging::new_terminal_token());
    std::string name = i == 1 ? std::string("writer") : fmt::format("writer-{}", i);
    writers.push_back(hub.register_terminal({name, name, "claude", writer_tokens.back(), std::string("bench")}));
  }
  const std::string& writer_token = writer_tokens.front();
  auto reader =
      hub.register_terminal({"reader", "reader", "codex", messaging::new_terminal_token(), std::string("bench")});
  // The terminal the keys go to reads and drops its input.
  auto created = terminal::terminal_create_impl(*app, {"bench", std::nullopt, std::nullopt, std::nullopt},
                                                data_dir.string(), "stty raw -echo; exec cat > /dev/null");
  if (!created.ok()) {
    std::fprintf(stderr, "could not start the terminal: %s\n", created.error().message.c_str());
    return 1;
  }
  auto backend = std::make_shared<mcp::McpBackend>(*app);
  const auto task_ids = fill_board(backend->tasks());
  // Each client moves a task of its own before each call, so the board has
  // changed since that client's last listing. With one client every listing
  // is rendered anew; with several, a listing that reaches the board after
  // another client's listing of the same board (no change between the two)
  // gets the kept rendering, and the counts below show how often.
  std::vector<std::atomic<int>> moves(kClients);
  ClientWay changing;
  changing.before_each = [&backend, &task_ids, &moves](int client) {
    mcp::TaskUpdate update;
    update.priority = moves[static_cast<std::size_t>(client)]++ % 7;
    backend->tasks().update(task_ids[static_cast<std::size_t>(client)], update);
  };
  mcp::McpServerConfig config = mcp::build_mcp_server_state(*app, 0, kToken);
  boost::system::error_code ec;
  auto ours = mcp::serve_mcp_http(app->runtime().executor(), config, backend, ec);
  if (!ours) {
    std::fprintf(stderr, "could not start the MCP server: %s\n", ec.message().c_str());
    return 1;
  }
  // A measurement of our listings, with the share of them the board answered
  // from its kept rendering.
  const auto counting = [&backend](const std::function<Result()>& run) {
    const auto before = backend->tasks().listing_counts();
    Result r = run();
    const auto after = backend->tasks().listing_counts();
    const auto rendered = after.rendered - before.rendered, kept = after.kept - before.kept;
    r.kept = rendered + kept > 0 ? static_cast<double>(kept) / static_cast<double>(rendered + kept) : 0.0;
    return r;
  };

  // The trivial server on 4 threads as well.
  asio::io_context trivial_io;
  tcp::acceptor trivial_acceptor(trivial_io, {asio::ip::address_v4::loopback(), 0});
  unsigned short trivial_port = trivial_acceptor.local_endpoint().port();
  asio::co_spawn(trivial_io, trivial_accept(trivial_acceptor), asio::detached);
  auto guard = asio::make_work_guard(trivial_io);
  std::vector<std::thread> trivial_threads;
  for (int i = 0; i < 4; ++i) trivial_threads.emplace_back([&] { trivial_io.run(); });

  auto sdk = start_sdk_server(kWorkers);
  if (!sdk) std::fprintf(stderr, "the SDK reference server did not start (run `npm ci` in tests/node)\n");
  if (!pin_calling_thread(cpus->clients)) {
    std::fprintf(stderr, "could not pin the clients\n");
    return 1;
  }

  std::printf("MCP server benchmark: %.1f s per case after %lld ms warm-up, keep-alive clients\n",
              std::chrono::duration<double>(kDuration).count(), static_cast<long long>(kWarmup.count()));
  // Every server on the same CPUs: ours with its worker threads and blocking
  // pool, the trivial server's threads, the SDK's processes.
  const int ours_pinned = own_threads_on(cpus->servers_list);
  const auto sdk_cpus = sdk ? process_tree_cpus(sdk->pid) : std::vector<std::string>{};
  const bool sdk_pinned = std::ranges::all_of(sdk_cpus, [&](const auto& c) { return c == cpus->servers_list; });
  std::printf(
      "servers on CPUs %s (ours and the trivial server: %d threads; the SDK: %zu processes%s), clients on "
      "CPUs %s\n",
      cpus->servers_list.c_str(), ours_pinned, sdk_cpus.size(), sdk_pinned ? "" : ", NOT all of them",
      cpus->clients_list.c_str());
  {
    // The same number of bytes as our task_list answer.
    HttpProbe probe;
    std::size_t size = probe.answer_size(ours->port(), kTaskListBody);
    if (size < 200) {
      std::fprintf(stderr, "unexpected task_list answer size %zu\n", size);
      return 1;
    }
    std::string head = R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":")";
    g_large_answer = head + std::string(size - head.size() - 5, 'x') + "\"}]}}";
  }
  // Ours and the trivial server take turns (which goes first alternating),
  // each round measuring ping and task_list at one and at eight clients on
  // both: a single measurement per side lands on one moment of a shared
  // machine's load, and the tail latency follows that moment most of all.
  // task_list is measured twice at one client: on a board nobody changes
  // (every listing after the first from the kept rendering) and on a board
  // changed before every call (every listing rendered anew).
  struct LatencyCase {
    const char* call;
    const std::string* body;
    int clients;
    const char* board;  // for task_list: how our board is kept
    bool changing;      // our board changed before every call
    std::vector<Result> trivial, ours;
  };
  constexpr const char* kUnchanged = "board unchanged";
  constexpr const char* kChanged = "board changed before every call";
  LatencyCase latency[] = {{"ping", &kPingBody, 1, nullptr, false, {}, {}},
                           {"ping", &kPingBody, kClients, nullptr, false, {}, {}},
                           {"task_list", &kTaskListBody, 1, kUnchanged, false, {}, {}},
                           {"task_list", &kTaskListBody, kClients, kUnchanged, false, {}, {}},
                           {"task_list", &kTaskListBody, 1, kChanged, true, {}, {}}};
  for (int round = 0; round < kLatencyRounds; ++round) {
    const bool ours_first = round % 2 == 0;
    for (auto& c : latency) {
      for (int side = 0; side < 2; ++side) {
        const bool ours_now = (side == 0) == ours_first;
        if (!ours_now) c.trivial.push_back(measure(trivial_port, *c.body, c.clients));
        else if (c.board == nullptr) c.ours.push_back(measure(ours->port(), *c.body, c.clients));
        else
          c.ours.push_back(counting([&] {
            return measure(ours->port(), *c.body, c.clients, {kToken}, c.changing ? changing : ClientWay{});
          }));
      }
    }
  }
  // Each side's median figures over the rounds, and the rounds' paired figures.
  auto medians = [](const std::vector<Result>& rs) {
    std::vector<double> rps, p50, p99;
    double kept = 0;
    for (const auto& r : rs) {
      rps.push_back(r.rps);
      p50.push_back(r.p50_ms);
      p99.push_back(r.p99_ms);
      kept = std::max(kept, r.kept);
    }
    Result out{median(rps), median(p50), median(p99), rs.empty() ? 0 : rs.front().bytes};
    // The share of kept renderings: the most of any round.
    if (!rs.empty() && rs.front().kept >= 0) out.kept = kept;
    return out;
  };
  auto paired = [](const LatencyCase& c, const std::function<double(const Result&, const Result&)>& f) {
    std::vector<double> v;
    for (std::size_t i = 0; i < c.ours.size() && i < c.trivial.size(); ++i) v.push_back(f(c.ours[i], c.trivial[i]));
    return v;
  };
  std::printf(
      "ours and the trivial server, %d rounds taking turns (each side's median; for our listings the largest "
      "share of kept renderings in a round):\n",
      kLatencyRounds);
  for (const auto& c : latency)
    if (!c.changing) print("trivial", c.call, c.clients, medians(c.trivial));
  for (const auto& c : latency) print("ours", c.call, c.clients, medians(c.ours), c.board);
  const Result op1 = medians(latency[0].ours), op8 = medians(latency[1].ours);
  const Result tl1 = medians(latency[4].trivial), ot1 = medians(latency[4].ours);
  const Result ok1 = medians(latency[2].ours);
  for (const auto& [body, token, expected] :
       {std::tuple{kTerminalWriteBody, std::string(kToken), "\\\"success\\\": true"},
        std::tuple{kMessageSendBody, writer_token, "\\\"reason\\\": \\\"inbox_only\\\""}}) {
    std::string answer = one_answer(ours->port(), body, token);
    if (answer.find(expected) == std::string::npos) {
      std::fprintf(stderr, "unexpected tool answer: %s\n", answer.c_str());
      return 1;
    }
  }
  Result ow1 = measure(ours->port(), kTerminalWriteBody, 1), ow8 = measure(ours->port(), kTerminalWriteBody, 8);
  print("ours", "term_write", 1, ow1);
  print("ours", "term_write", 8, ow8);
  Result om1 = measure(ours->port(), kMessageSendBody, 1, {writer_token});
  Result om6 = measure(ours->port(), kMessageSendBody, kAgentClients, writer_tokens);
  print("ours", "msg_send", 1, om1);
  print("ours", "msg_send", kAgentClients, om6);
  // At eight clients ours and the SDK take turns, round after round (which
  // goes first alternating), and the verdict is on the median of the rounds'
  // paired ratios: a shared machine's load changes from one case to the next.
  std::vector<double> ping_ratios, list_ratios, list_kept;
  if (sdk) {
    ClientWay session;
    session.session = true;
    Result sp1 = measure(sdk->port, kPingBody, 1, {kToken}, session);
    Result st1 = measure(sdk->port, kTaskListBody, 1, {kToken}, session);
    print("sdk", "ping", 1, sp1);
    print("sdk", "task_list", 1, st1);
    // Warmed until its rate stops rising: measured while it warms up, the
    // SDK's rate rose from one round to the next over the whole run.
    std::vector<double> warm_ping, warm_list;
    double best_ping = 0, best_list = 0;
    int steady = 0;
    auto warming = [&] {
      const int windows = static_cast<int>(warm_ping.size());
      return windows < kSdkWarmWindows && (windows < kSdkMinWarmWindows || steady < kSdkSteadyWindows);
    };
    while (warming()) {
      const double p = measure(sdk->port, kPingBody, kClients, {kToken}, session, kSdkWarmWindow).rps;
      const double l = measure(sdk->port, kTaskListBody, kClients, {kToken}, session, kSdkWarmWindow).rps;
      const bool rising = p > best_ping * kSdkRising || l > best_list * kSdkRising;
      steady = rising ? 0 : steady + 1;
      best_ping = std::max(best_ping, p);
      best_list = std::max(best_list, l);
      warm_ping.push_back(p);
      warm_list.push_back(l);
    }
    auto rates = [](const std::vector<double>& v) {
      std::string out;
      for (double r : v) out += fmt::format("{}{:.0f}", out.empty() ? "" : " ", r);
      return out;
    };
    std::printf("sdk warm-up at %d clients, %zu windows of %.0f s (%s): ping %s req/s; task_list %s req/s\n", kClients,
                warm_ping.size(), std::chrono::duration<double>(kSdkWarmWindow).count(),
                steady >= kSdkSteadyWindows ? "no longer rising" : "STILL rising at the cap", rates(warm_ping).c_str(),
                rates(warm_list).c_str());
    std::printf(
        "ours against the SDK at %d clients, %d rounds (task_list: ours on a board each client changes before each "
        "call):\n",
        kClients, kSdkRounds);
    std::vector<double> sdk_ping, sdk_list;
    for (int round = 0; round < kSdkRounds; ++round) {
      const bool ours_first = round % 2 == 0;
      auto pair = [&](const std::function<Result()>& a, const std::function<Result()>& b) {
        Result first = ours_first ? a() : b();
        Result second = ours_first ? b() : a();
        return ours_first ? std::pair{first, second} : std::pair{second, first};
      };
      auto [op, sp] = pair([&] { return measure(ours->port(), kPingBody, kClients); },
                           [&] { return measure(sdk->port, kPingBody, kClients, {kToken}, session); });
      auto [ol, sl] = pair(
          [&] { return counting([&] { return measure(ours->port(), kTaskListBody, kClients, {kToken}, changing); }); },
          [&] { return measure(sdk->port, kTaskListBody, kClients, {kToken}, session); });
      ping_ratios.push_back(op.rps / sp.rps);
      list_ratios.push_back(ol.rps / sl.rps);
      list_kept.push_back(ol.kept);
      sdk_ping.push_back(sp.rps);
      sdk_list.push_back(sl.rps);
      std::printf(
          "  round %d (%s first): ping %.0f / %.0f req/s = %.1fx; task_list %.0f / %.0f req/s = %.1fx (ours: %s)\n",
          round + 1, ours_first ? "ours" : "the SDK", op.rps, sp.rps, ping_ratios.back(), ol.rps, sl.rps,
          list_ratios.back(), kept_text(ol.kept).c_str());
      std::fflush(stdout);
    }
    // Still warming up, the SDK would show it here: its last round against its first.
    std::printf("  the SDK's rate, last round against the first: ping %.2fx, task_list %.2fx\n",
                sdk_ping.back() / sdk_ping.front(), sdk_list.back() / sdk_list.front());
    kill(sdk->pid, SIGTERM);
    waitpid(sdk->pid, nullptr, 0);
  }

  std::printf("\nratios within this run:\n");
  if (sdk) {
    const double ping_ratio = median(ping_ratios);
    const double list_ratio = median(list_ratios);
    const auto [kept_lo, kept_hi] = std::minmax_element(list_kept.begin(), list_kept.end());
    std::printf(
        "  throughput vs SDK at %d clients, sessions kept, both servers on the same %d CPUs (%s; ours %d worker "
        "threads and its blocking pool, the SDK %d processes), median of %d paired rounds: ping %.1fx, task_list on "
        "a board each client changes before each call (%.1f-%.1f%% of our listings from the kept rendering, the SDK "
        "renders every one) %.1fx; target >= %.0fx per core: %s\n",
        kClients, CPU_COUNT(&cpus->servers), cpus->servers_list.c_str(), kWorkers, kWorkers, kSdkRounds, ping_ratio,
        list_kept.empty() ? 0.0 : *kept_lo * 100, list_kept.empty() ? 0.0 : *kept_hi * 100, list_ratio,
        kSdkTargetPerCore,
        !sdk_pinned ? "NOT met (the SDK's processes were not all on the servers' CPUs)"
                    : verdict(ping_ratio >= kSdkTargetPerCore && list_ratio >= kSdkTargetPerCore));
  }
  const auto rps_ratio = [](const Result& o, const Result& t) { return t.rps > 0 ? o.rps / t.rps : 0.0; };
  std::printf("  ping vs trivial throughput (median of the paired rounds): %.2f at 1 client, %.2f at 8 clients\n",
              median(paired(latency[0], rps_ratio)), median(paired(latency[1], rps_ratio)));
  // task_list: what ours adds over the trivial server's answer of the same
  // size, each listing rendered anew (the board changed before every call);
  // the unchanged board's figure, answered from the kept rendering, beside it.
  const auto p50_over = [](const Result& o, const Result& t) { return o.p50_ms - t.p50_ms; };
  const double list_over = median(paired(latency[4], p50_over));
  const double kept_over = median(paired(latency[2], p50_over));
  std::printf(
      "  p50 at 1 client: ping %.3f ms; task_list rendered anew (board changed before every call, %s) %.3f ms, "
      "%.3f ms over the trivial server's same-size answer (%.3f ms; median of the paired rounds); target: ping < "
      "%.1f ms: %s; task_list < %.1f ms over the trivial server's: %s\n",
      op1.p50_ms, kept_text(ot1.kept).c_str(), ot1.p50_ms, list_over, tl1.p50_ms, kP50TargetMs,
      verdict(op1.p50_ms < kP50TargetMs), kP50TargetMs, verdict(list_over < kP50TargetMs));
  std::printf("    (task_list of the unchanged board, %s: %.3f ms, %.3f ms over the trivial server's)\n",
              kept_text(ok1.kept).c_str(), ok1.p50_ms, kept_over);
  // p99 on the four cases of ping and of the unchanged board's task_list; the
  // changed board's is printed beside them.
  const auto p99_ratio = [](const Result& o, const Result& t) { return t.p99_ms > 0 ? o.p99_ms / t.p99_ms : 0.0; };
  double p99_ratios[std::size(latency)];
  std::string p99_ranges;
  for (std::size_t i = 0; i < std::size(latency); ++i) {
    const auto v = paired(latency[i], p99_ratio);
    p99_ratios[i] = median(v);
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    p99_ranges += fmt::format("{}{}{} at {}: {:.2f}-{:.2f}", i == 0 ? "" : ", ", latency[i].call,
                              latency[i].changing ? " rendered anew" : "", latency[i].clients, v.empty() ? 0.0 : *lo,
                              v.empty() ? 0.0 : *hi);
  }
  std::printf(
      "  p99 vs trivial p99, median of the paired rounds: ping %.2fx at 1 client, %.2fx at 8 clients; task_list of "
      "the unchanged board %.2fx at 1 client, %.2fx at 8 clients; target <= %.0fx for all four: %s; task_list "
      "rendered anew %.2fx at 1 client\n",
      p99_ratios[0], p99_ratios[1], p99_ratios[2], p99_ratios[3], kP99TargetRatio,
      verdict(std::all_of(p99_ratios, p99_ratios + 4, [](double r) { return r <= kP99TargetRatio; })), p99_ratios[4]);
  std::printf("    (the rounds' ranges: %s)\n", p99_ranges.c_str());

  std::printf(
      "  tool round trip vs ping (throughput): terminal_write %.2f at 1 client, %.2f at 8 clients; "
      "message_send %.2f at 1 client, %.2f at %d clients (against ping at 8)\n",
      ow1.rps / op1.rps, ow8.rps / op8.rps, om1.rps / op1.rps, om6.rps / op8.rps, kAgentClients);
  std::printf("  p50 at 1 client: terminal_write %.3f ms, message_send %.3f ms (ping %.3f ms)\n", ow1.p50_ms,
              om1.p50_ms, op1.p50_ms);

  pin_calling_thread(cpus->all);
  guard.reset();
  trivial_io.stop();
  for (auto& t : trivial_threads) t.join();
  ours.reset();
  terminal::kill_all_terminals(*app);
  app->runtime().shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(data_dir, ignored);

  heavy_listing_case();
  return 0;
}
