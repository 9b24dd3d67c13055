// The operator's ping on a new connection beside clients without a token
// that each keep up to 400 connections open with part of a request head sent
// (a closed one is opened again at once), against the same ping with no such
// clients, in the same run. With eight such clients the server's connection
// cap is full many times over: a new connection takes the place of the
// oldest one that has not sent a whole head, and the operator's, whose head
// comes whole with its connection, must be answered within a second.
//
// The two cases take turns for several rounds (which goes first
// alternating). Each round: pings one after another, each on a new
// connection with a limit of 5 s, after the clients have held their
// connections for a while. The verdict is on the median of the rounds'
// slowest pings (under 1 s) with every ping answered; the slowest of all and
// the medians' ratio against the reference are printed beside it.
// Usage: bench_mcp_admission [clients] [rounds] (default 8, 5).
#include "lib/app.hpp"
#include "mcp/backend.hpp"
#include "mcp/http_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using namespace quorvelle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "qv_mcp_admission-benchmark-token";
constexpr int kPerClient = 400;
constexpr int kPingsPerRound = 12;
constexpr auto kPingLimit = 5s;
constexpr auto kPingGap = 150ms;
// How long the clients hold their connections before the pings begin.
constexpr auto kSettle = 1500ms;
constexpr double kTargetMs = 1000;

sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::string ping_request(unsigned short port) {
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  return fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      port, kToken, body.size(), body);
}

// One ping on a new connection: the time to its whole answer, or a negative
// figure when no 200 came within the limit.
double ping_ms(unsigned short port, double* connect_ms) {
  const auto begin = Clock::now();
  const auto end = begin + kPingLimit;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  auto addr = loopback(port);
  // A blocking connect: a dropped attempt is tried again by the kernel, as a client's would be.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (connect_ms != nullptr) *connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  const std::string request = ping_request(port);
  if (ok) ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string answer;
  char buf[4096];
  while (ok) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      ok = false;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
      ok = false;
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) ok = false;
    if (n <= 0) break;  // the server closes after the answer (Connection: close)
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  bool answered = ok && answer.starts_with("HTTP/1.1 200") && answer.find("\"result\"") != std::string::npos;
  return answered && Clock::now() <= end ? ms : -1;
}

// A client without a token: keeps up to kPerClient connections open, each
// with the start of a request head sent, and opens a new one for each that
// ends (closed by the server, reset, or never connected).
class TokenlessClient {
 public:
  TokenlessClient(unsigned short port, std::atomic<bool>& stop)
      : port_(port), stop_(stop), thread_([this] { run(); }) {}
  ~TokenlessClient() { thread_.join(); }
  long opened() const { return opened_.load(); }
  long ended() const { return ended_.load(); }

 private:
  void open_one(int ep) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    auto addr = loopback(port_);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    sent_[fd] = false;
    ++opened_;
  }

  void end_one(int ep, int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    sent_.erase(fd);
    ++ended_;
  }

  void run() {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    const std::string part = fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: app", port_);
    std::vector<epoll_event> events(256);
    while (!stop_) {
      while (sent_.size() < static_cast<std::size_t>(kPerClient) && !stop_) open_one(ep);
      int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
      for (int i = 0; i < n; ++i) {
        int fd = events[static_cast<std::size_t>(i)].data.fd;
        auto what = events[static_cast<std::size_t>(i)].events;
        auto it = sent_.find(fd);
        if (it == sent_.end()) continue;
        if (what & (EPOLLERR | EPOLLHUP | EPOLLRDHUP | EPOLLIN)) {
          end_one(ep, fd);
          continue;
        }
        if ((what & EPOLLOUT) && !it->second) {
          if (::send(fd, part.data(), part.size(), MSG_NOSIGNAL) < 0) {
            end_one(ep, fd);
            continue;
          }
          it->second = true;
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.fd = fd;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        }
      }
    }
    for (auto& [fd, sent] : sent_) ::close(fd);
    sent_.clear();
    ::close(ep);
  }

  unsigned short port_;
  std::atomic<bool>& stop_;
  std::unordered_map<int, bool> sent_;  // open connections: whether the part was sent
  std::atomic<long> opened_{0};
  std::atomic<long> ended_{0};
  std::thread thread_;
};

struct Round {
  std::vector<double> times;     // answered pings, ms
  std::vector<double> connects;  // every ping's connect, ms
  int missed = 0;
  long opened = 0;  // connections the clients opened, in all
  long ended = 0;   // of them, those that ended (closed by the server, or never connected)
  double median() const {
    if (times.empty()) return 0;
    auto v = times;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double slowest() const { return times.empty() ? 0 : *std::max_element(times.begin(), times.end()); }
  double slowest_connect() const { return connects.empty() ? 0 : *std::max_element(connects.begin(), connects.end()); }
};

Round pings(unsigned short port, int clients) {
  Round round;
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<TokenlessClient>> flood;
  for (int i = 0; i < clients; ++i) flood.push_back(std::make_unique<TokenlessClient>(port, stop));
  if (clients > 0) std::this_thread::sleep_for(kSettle);
  for (int i = 0; i < kPingsPerRound; ++i) {
    double connected = 0;
    double ms = ping_ms(port, &connected);
    round.connects.push_back(connected);
    if (ms < 0) ++round.missed;
    else round.times.push_back(ms);
    std::this_thread::sleep_for(kPingGap);
  }
  stop = true;
  for (auto& c : flood) {
    round.opened += c->opened();
    round.ended += c->ended();
  }
  flood.clear();
  // The server closes what the clients left (their ends come to it as resets or end of stream).
  std::this_thread::sleep_for(clients > 0 ? 2500ms : 0ms);
  return round;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // Both ends of every connection live in this process.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const auto needed = static_cast<rlim_t>(clients) * kPerClient * 2 + 1024;
  if (files.rlim_cur < needed)
    std::printf("only %llu files may be open (%llu wanted): the clients will hold fewer connections\n",
                static_cast<unsigned long long>(files.rlim_cur), static_cast<unsigned long long>(needed));

  // The product's runtime (4 workers and the blocking pool) and its server.
  auto app = std::make_shared<lib::AppContext>(std::make_shared<lib::Runtime>(), nullptr, std::nullopt);
  boost::system::error_code ec;
  auto server = mcp::serve_mcp_http(app->runtime().executor(), mcp::McpServerConfig{.token = kToken},
                                    std::make_shared<mcp::McpBackend>(*app), ec);
  if (!server) {
    std::fprintf(stderr, "could not start the MCP server: %s\n", ec.message().c_str());
    return 1;
  }
  const unsigned short port = server->port();
  std::printf(
      "operator pings on new connections (%d a round, each within %lld s), alone and beside %d clients\n"
      "without a token each keeping up to %d connections with part of a head sent; %d rounds, %zu open\n"
      "connections at most on the server\n",
      kPingsPerRound, static_cast<long long>(std::chrono::seconds(kPingLimit).count()), clients, kPerClient, rounds,
      mcp::kMaxConnections);

  std::vector<double> alone_medians, beside_medians, beside_slowest;
  double slowest_all = 0;
  int missed_all = 0;
  for (int r = 1; r <= rounds; ++r) {
    Round alone, beside;
    if (r % 2 == 1) {
      alone = pings(port, 0);
      beside = pings(port, clients);
    } else {
      beside = pings(port, clients);
      alone = pings(port, 0);
    }
    alone_medians.push_back(alone.median());
    beside_medians.push_back(beside.median());
    beside_slowest.push_back(beside.slowest());
    slowest_all = std::max(slowest_all, beside.slowest());
    missed_all += beside.missed + alone.missed;
    std::printf(
        "round %d: alone median %.1f ms, slowest %.1f ms, %d missed; beside the clients median %.1f ms, "
        "slowest %.1f ms (its connect %.1f ms at most), %d missed (the clients opened %ld connections, %ld of them "
        "ended)\n",
        r, alone.median(), alone.slowest(), alone.missed, beside.median(), beside.slowest(), beside.slowest_connect(),
        beside.missed, beside.opened, beside.ended);
  }
  const double slowest = median(beside_slowest);
  const double ratio = median(alone_medians) > 0 ? median(beside_medians) / median(alone_medians) : 0;
  const bool met = missed_all == 0 && slowest < kTargetMs;
  std::printf(
      "median of the rounds: alone %.1f ms, beside the clients %.1f ms (%.1fx); slowest ping beside them "
      "%.1f ms (median of the rounds), %.1f ms of all; %d pings missed\n",
      median(alone_medians), median(beside_medians), ratio, slowest, slowest_all, missed_all);
  std::printf("every ping answered and the rounds' slowest under %.0f ms: %s\n", kTargetMs, met ? "met" : "NOT met");
  server.reset();
  return met ? 0 : 1;
}
