#include "mcp/http_server.hpp"

#include "lib/log.hpp"
#include "mcp/json_rpc.hpp"
#include "messaging/hub.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvelle::mcp {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kLingerTimeout = std::chrono::seconds(2);
// Least time an answer gets for its write, also past the request's deadline
// (the 504 itself, and the guard's refusals that come before any deadline).
constexpr auto kMinWriteTime = std::chrono::seconds(2);
constexpr std::size_t kLingerLimit = 64 * 1024 * 1024;
constexpr std::string_view kHooksPath = "/hooks/claude";
// Connections taken from the listen queue at most before the accept loop
// lets the connections it set up run.
constexpr std::size_t kAcceptBatch = 64;
// Bytes a request's head may take (the HTTP parser refuses more). A newcomer
// that sent as many without a head's end is handed to the parser to refuse.
constexpr std::size_t kHeadLimit = 8 * 1024;

using Clock = std::chrono::steady_clock;

bool is_header_text(std::string_view v) {
  for (unsigned char c : v)
    if (!((c >= 32 && c <= 126) || c == '\t')) return false;
  return true;
}

// An answer before it is written: status, body, content type, one extra header.
struct HttpAnswer {
  http::status status = http::status::ok;
  std::string body;
  std::string_view content_type;
  http::field header = http::field::unknown;
  std::string_view header_value;
};

HttpAnswer plain(http::status status, std::string_view text, http::field header = http::field::unknown,
                 std::string_view value = {}) {
  return HttpAnswer{status, std::string(text), "text/plain; charset=utf-8", header, value};
}

HttpAnswer empty(http::status status, http::field header = http::field::unknown, std::string_view value = {}) {
  return HttpAnswer{status, {}, {}, header, value};
}

HttpAnswer json_answer(http::status status, std::string body) {
  if (body.empty()) return empty(status);
  return HttpAnswer{status, std::move(body), "application/json", http::field::unknown, {}};
}

// Holds one permit of a caller; gives it back when dropped.
class PermitLease {
 public:
  PermitLease(std::shared_ptr<Permits> permits, Caller caller)
      : permits_(std::move(permits)), caller_(std::move(caller)) {
    if (!permits_->try_acquire(caller_)) permits_.reset();
  }
  ~PermitLease() { release(); }
  PermitLease(const PermitLease&) = delete;
  PermitLease& operator=(const PermitLease&) = delete;
  explicit operator bool() const { return permits_ != nullptr; }
  void release() {
    if (permits_) permits_->release(caller_);
    permits_.reset();
  }

 private:
  std::shared_ptr<Permits> permits_;
  Caller caller_;
};

Clock::time_point deadline_from_now(Clock::duration d) {
  auto now = Clock::now();
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();  // would overflow: never
  return now + d;
}

}  // namespace

void OperatorTokens::add(std::string token) {
  if (token.empty()) return;
  std::lock_guard lock(mutex_);
  if (std::find(tokens_.begin(), tokens_.end(), token) == tokens_.end()) tokens_.push_back(std::move(token));
}

bool OperatorTokens::matches(std::string_view token) const {
  std::lock_guard lock(mutex_);
  bool found = false;
  // Every token is compared, so the time does not tell which one matched.
  for (const auto& t : tokens_) found = messaging::constant_time_equal(token, t) || found;
  return found;
}

std::vector<std::string> OperatorTokens::list() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

Permits::Permits(unsigned count, unsigned share, unsigned kept)
    : available_(static_cast<int>(count)),
      share_(share),
      agents_limit_(count == 0 ? 0 : count - std::min(kept, count - 1)) {}

bool Permits::try_acquire(const Caller& caller) {
  std::lock_guard lock(mutex_);
  if (available_ <= 0) return false;
  if (caller.terminal_id) {
    if (agents_held_ >= agents_limit_) return false;
    unsigned& held = held_[*caller.terminal_id];
    if (held >= share_) {
      if (held == 0) held_.erase(*caller.terminal_id);
      return false;
    }
    ++held;
    ++agents_held_;
  }
  --available_;
  return true;
}

void Permits::release(const Caller& caller) {
  std::lock_guard lock(mutex_);
  ++available_;
  if (!caller.terminal_id) return;
  --agents_held_;
  auto it = held_.find(*caller.terminal_id);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

int Permits::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

asio::awaitable<bool> run_until(asio::steady_timer& timer, std::function<asio::awaitable<void>()> work) {
  auto exec = co_await asio::this_coro::executor;
  using Channel = asio::experimental::concurrent_channel<void(error_code)>;
  auto channel = std::make_shared<Channel>(exec, 1);
  // Lives as long as the task: the task's cancellation slot points into it.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto task = [channel, cancel, work = std::move(work)]() mutable -> asio::awaitable<void> {
    try {
      co_await work();
      channel->try_send(error_code{});
    } catch (const std::exception&) {
      // Cancelled at a step after it was abandoned, or failed: nobody waits for it.
    }
  };
  asio::co_spawn(exec, std::move(task), asio::bind_cancellation_slot(cancel->slot(), asio::detached));

  using namespace asio::experimental::awaitable_operators;
  auto receive = channel->async_receive(use_tuple);
  auto expire = timer.async_wait(use_tuple);
  auto race = std::move(receive) || std::move(expire);
  auto first = co_await std::move(race);
  if (first.index() == 0) co_return true;
  // Abandoned: the task stops at its next step (same executor, so this is safe).
  cancel->emit(asio::cancellation_type::terminal);
  co_return false;
}

namespace {}  // namespace

std::variant<Caller, GuardRefusal> guard_identity(const McpHttpState& state, const http::fields& headers) {
  auto allowed = [&state](std::string_view v) { return v == state.allowed_hosts[0] || v == state.allowed_hosts[1]; };

  // Every line counts: a second Host is refused, and each Origin and each
  // Authorization line must pass on its own.
  auto [host_begin, host_end] = headers.equal_range(http::field::host);
  auto hosts = std::distance(host_begin, host_end);
  if (hosts > 1) return GuardRefusal{http::status::bad_request, "More than one Host header"};
  bool host_ok = hosts == 1 && is_header_text(host_begin->value()) && allowed(host_begin->value());
  bool origin_ok = true;
  for (auto [it, end] = headers.equal_range(http::field::origin); it != end; ++it) {
    std::string_view v = it->value();
    if (!is_header_text(v)) continue;  // not text: as if absent
    if (!(v.substr(0, 7) == "http://" && allowed(v.substr(std::min<std::size_t>(7, v.size()))))) origin_ok = false;
  }
  if (!host_ok || !origin_ok) return GuardRefusal{http::status::forbidden, "Forbidden host or origin"};

  auto caller_for = [&state](std::string_view line) -> std::optional<Caller> {
    std::string_view token;
    if (is_header_text(line) && line.size() > 6 && line.substr(0, 7) == "Bearer ") token = line.substr(7);
    if (messaging::constant_time_equal(token, state.token)) return Caller{};
    if (state.also_accepted && state.also_accepted->matches(token)) return Caller{};
    if (state.token_lookup) {
      if (auto id = state.token_lookup->terminal_for_token(token)) return Caller{std::move(id)};
    }
    return std::nullopt;
  };
  GuardRefusal unauthorized{http::status::unauthorized, "Invalid or missing token", http::field::www_authenticate,
                            "Bearer"};
  auto [auth, auth_end] = headers.equal_range(http::field::authorization);
  if (auth == auth_end) {
    auto caller = caller_for({});
    if (!caller) return unauthorized;
    return *caller;
  }
  std::optional<Caller> caller;
  for (; auth != auth_end; ++auth) {
    auto line_caller = caller_for(auth->value());
    if (!line_caller) return unauthorized;
    if (caller && caller->terminal_id != line_caller->terminal_id) return unauthorized;  // two identities
    caller = std::move(line_caller);
  }
  return *caller;
}

struct Connection : std::enable_shared_from_this<Connection> {
  // What the connection is doing, as far as a stop is concerned.
  enum class Phase {
    Waiting,    // for a request's headers
    Reading,    // the body: the request has not started
    Handling,   // the request runs: it is left to finish within its deadline
    Answering,  // the answer is being written
  };

  Connection(tcp::socket socket, Clock::duration grace, std::uint64_t number, Clock::time_point first_head_by,
             std::string sent)
      : stream(std::move(socket)),
        deadline(stream.get_executor()),
        stop_grace(grace),
        id(number),
        head_deadline(first_head_by),
        received(std::move(sent)) {}
  beast::tcp_stream stream;
  asio::steady_timer deadline;  // the running request's deadline
  const Clock::duration stop_grace;
  const std::uint64_t id;                 // in the order connections were taken
  const Clock::time_point head_deadline;  // for the first head: from the connection's start
  std::string received;                   // what came before the connection was served: its first head at least
  // Read and written only on the connection's strand.
  bool busy = false;     // serving a request (not waiting for one)
  bool closing = false;  // closed by the stop after its grace
  Phase phase = Phase::Waiting;
  bool stop_seen = false;   // the stop has reached this connection
  bool answer_cut = false;  // an answer begun before the stop: closed with the grace
  // Guarded by the server's mutex. A head the guard let through has come:
  // the connection is never closed to make room for a new one.
  bool admitted = false;
  bool evicting = false;  // chosen to make room: closed, and no later head is served

  // Closes the socket to make room: whatever it waits for ends. On the strand.
  void evict() {
    error_code ec;
    stream.socket().close(ec);
  }

  // Closes the socket and ends whatever the connection waits for. On the strand.
  void force_close() {
    closing = true;
    deadline.cancel();
    error_code ec;
    stream.socket().close(ec);
  }
};

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  ServerCore(asio::any_io_executor exec, McpHttpState state, tcp::acceptor acceptor, std::uint16_t port,
             int newcomers_epoll)
      : state_(std::move(state)),
        exec_(exec),
        acceptor_(std::move(acceptor)),
        port_(port),
        newcomers_ready_(acceptor_.get_executor(), newcomers_epoll),
        newcomers_clock_(acceptor_.get_executor()),
        done_(exec, 1) {}
  // A server whose stop never ran on its strand (its runtime ended first)
  // still holds its newcomers' descriptors.
  ~ServerCore() {
    for (auto& [id, n] : newcomers_) ::close(n.fd);
  }

  std::uint16_t port() const { return port_; }

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(acceptor_.get_executor(), accept_loop(self), asio::detached);
    asio::post(acceptor_.get_executor(), [self] { self->watch_newcomers(); });
    asio::co_spawn(acceptor_.get_executor(), newcomers_deadlines(self), asio::detached);
  }

  // The shutdown signal: stop accepting and close idle connections. A
  // request that already runs finishes within its own deadline and writes
  // its answer; the client gets the stop grace to read it. A connection
  // still sending its request, or not reading an answer begun before the
  // stop, is closed once the grace has passed. Safe to call more than once.
  void stop() {
    if (stopping_.exchange(true)) return;
    auto self = shared_from_this();
    asio::post(acceptor_.get_executor(), [self] {
      error_code ec;
      self->acceptor_.close(ec);
      // Newcomers have not sent a whole head: nothing of theirs has started.
      self->newcomers_ready_.close(ec);
      self->newcomers_clock_.cancel();
      for (auto& [id, n] : self->newcomers_) ::close(n.fd);
      self->newcomers_.clear();
    });
    for (auto& c : open_connections()) {
      asio::post(c->stream.get_executor(), [c] {
        error_code ec;
        c->stop_seen = true;
        if (!c->busy) c->stream.socket().cancel(ec);
        if (c->phase == Connection::Phase::Answering) c->answer_cut = true;
      });
    }
    auto close_late = [self]() -> asio::awaitable<void> {
      asio::steady_timer grace(self->exec_, self->state_.stop_grace);
      co_await grace.async_wait(use_tuple);
      for (auto& c : self->open_connections()) {
        asio::post(c->stream.get_executor(), [c] {
          // A running request is not cut: an agent could not tell whether
          // its work was done and might run it twice.
          if (c->phase == Connection::Phase::Handling) return;
          if (c->phase == Connection::Phase::Answering && !c->answer_cut) return;  // bounded by its own write
          c->force_close();
        });
      }
    };
    asio::co_spawn(exec_, std::move(close_late), asio::detached);
  }

  bool stopping() const { return stopping_.load(); }

  asio::awaitable<void> wait_done() {
    auto [ec] = co_await done_.async_receive(use_tuple);
    (void)ec;
  }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<ServerCore> self);
  // Waits for the newcomers' bytes, then reads them. The wait is set before
  // the reading: it completes only for bytes that come after it is set, so
  // bytes that came just before it are read here and none are missed.
  void watch_newcomers();
  // Reads the newcomers whose bytes came, and hands on those whose head is whole.
  void read_newcomers();
  // Closes the newcomers whose time for a head has passed.
  static asio::awaitable<void> newcomers_deadlines(std::shared_ptr<ServerCore> self);
  // Takes one accepted connection: makes room for it, then serves it or
  // holds it as a newcomer. On the accept loop's strand, as every use of
  // the newcomers is.
  void take_connection(int fd, bool& crowded);
  // Starts serving a connection whose head has come whole.
  void serve(std::uint64_t id, int fd, std::string received, Clock::time_point head_deadline);
  // Whether a new connection fits under kMaxConnections (those already being
  // closed to make room do not count); when it does not, closes the oldest
  // one not let through. False when every open connection has been let through.
  bool make_room(bool& crowded);
  static asio::awaitable<void> serve_connection(std::shared_ptr<ServerCore> self, std::shared_ptr<Connection> conn);
  asio::awaitable<void> connection_loop(Connection& conn);
  asio::awaitable<bool> serve_request(Connection& conn, beast::flat_buffer& buffer,
                                      http::request_parser<http::empty_body>& header);
  asio::awaitable<bool> read_body(Connection& conn, beast::flat_buffer& buffer,
                                  http::request_parser<http::string_body>& parser, Clock::time_point deadline,
                                  error_code& ec);
  asio::awaitable<HttpAnswer> route(Connection& conn, const http::request<http::string_body>& req, const Caller& caller,
                                    bool& timed_out);
  asio::awaitable<HttpAnswer> run_handler(Connection& conn, std::function<asio::awaitable<HttpAnswer>()> make,
                                          bool& timed_out);

  std::vector<std::shared_ptr<Connection>> open_connections() {
    std::vector<std::shared_ptr<Connection>> open;
    std::lock_guard lock(mutex_);
    for (auto& [id, weak] : connections_)
      if (auto c = weak.lock()) open.push_back(std::move(c));
    return open;
  }

  // Marks a connection whose head the guard refused (its host, origin or
  // token): unless a head of it was let through before, it may now be
  // closed to make room for a new one, oldest first.
  void decline(Connection& conn) {
    std::lock_guard lock(mutex_);
    if (!conn.admitted && !conn.evicting) waiting_.emplace(conn.id, conn.weak_from_this());
  }

  // Marks a connection let through by the guard, so that it stays however
  // many new ones come. False when it was chosen to make room meanwhile.
  bool admit(Connection& conn) {
    std::lock_guard lock(mutex_);
    if (conn.evicting) return false;
    if (!conn.admitted) {
      conn.admitted = true;
      waiting_.erase(conn.id);
    }
    return true;
  }

  void forget(const Connection& conn) {
    std::lock_guard lock(mutex_);
    connections_.erase(conn.id);
    waiting_.erase(conn.id);
    if (conn.evicting) --leaving_;
  }

  void finished_one() {
    bool last;
    {
      std::lock_guard lock(mutex_);
      last = --live_ == 0;
    }
    if (last) done_.try_send(error_code{});
  }

  McpHttpState state_;
  asio::any_io_executor exec_;
  tcp::acceptor acceptor_;  // used only on its own strand
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards connections_, waiting_, leaving_, live_ and each one's admitted and evicting
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections_;  // those being served
  // Of them, those whose heads the guard refused, none let through, oldest first.
  std::map<std::uint64_t, std::weak_ptr<Connection>> waiting_;
  std::size_t leaving_ = 0;  // connections chosen to make room, not yet ended
  std::size_t live_ = 3;     // the accept loop, the newcomers' two loops and every connection served

  // Connections whose first head has not come whole: a descriptor and the
  // bytes read from it, with no task, strand, timer or parser of their own,
  // so that a crowd of clients that never send a whole head is cheap to take
  // and to close. Used only on the acceptor's strand.
  struct Newcomer {
    int fd = -1;
    Clock::time_point head_deadline;
    std::string received;
  };
  std::map<std::uint64_t, Newcomer> newcomers_;     // oldest first, so also by deadline
  asio::posix::stream_descriptor newcomers_ready_;  // an epoll instance watching them
  asio::steady_timer newcomers_clock_;              // the oldest one's deadline
  std::uint64_t next_id_ = 0;
  asio::experimental::concurrent_channel<void(error_code)> done_;
};

namespace {

Clock::time_point write_deadline(Clock::time_point deadline) {
  return std::max(deadline, Clock::now() + kMinWriteTime);
}

// Writes the answer; a client that does not take it by `deadline` (never
// earlier than kMinWriteTime from now) loses the connection. Once the server
// stops, the client has the stop grace to take it.
asio::awaitable<void> write_answer(Connection& conn, unsigned version, bool keep_alive, HttpAnswer& a,
                                   Clock::time_point deadline = {}) {
  conn.phase = Connection::Phase::Answering;
  Clock::time_point until = write_deadline(deadline);
  if (conn.stop_seen) until = std::min(until, Clock::now() + conn.stop_grace);
  http::response<http::string_body> res{a.status, version};
  if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
  if (a.header != http::field::unknown) res.set(a.header, a.header_value);
  res.keep_alive(keep_alive);
  res.body() = std::move(a.body);
  res.prepare_payload();
  conn.stream.expires_at(until);
  auto [ec, n] = co_await http::async_write(conn.stream, res, use_tuple);
  (void)n;
  conn.stream.expires_never();
  if (ec) throw boost::system::system_error(ec);
}

// After an answer that left a request body unread: stop sending, read and
// discard what the client still sends for a short while, so closing does not
// reset the connection before the client has read the answer.
asio::awaitable<void> linger_close(Connection& conn) {
  error_code ec;
  conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  conn.stream.expires_after(kLingerTimeout);
  std::array<char, 16384> scratch;
  std::size_t total = 0;
  while (total < kLingerLimit) {
    auto [err, n] = co_await conn.stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (err) break;
    total += n;
  }
}

// What a newcomer's bytes came to.
enum class Arrival {
  Partial,  // part of a head: wait for more
  Whole,    // a whole head (or what the parser must judge): serve it
  Gone,     // ended, or failed, before a whole head
};

// Whether `bytes` hold a head's end (what the HTTP parser waits for before it
// reads a head at all), or as much as a head may hold.
bool head_is_whole(std::string_view bytes) {
  return bytes.size() >= kHeadLimit || bytes.find("\r\n\r\n") != std::string_view::npos;
}

// Reads what a newcomer sent, without waiting. A client that sent its whole
// request and then shut its side is still served; one that left before a
// whole head, with or without a word, is gone.
Arrival read_newcomer(int fd, std::string& received) {
  std::array<char, 4096> chunk;
  bool ended = false;
  while (received.size() < kHeadLimit) {
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n > 0) {
      received.append(chunk.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  if (head_is_whole(received)) return Arrival::Whole;
  return ended ? Arrival::Gone : Arrival::Partial;
}

bool is_accept_exhaustion(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

asio::awaitable<void> ServerCore::accept_loop(std::shared_ptr<ServerCore> self) {
  bool accept_failing = false;  // a warning was written for this run of failures
  bool crowded = false;         // a warning was written for this burst at the cap
  const int listener = self->acceptor_.native_handle();
  error_code ignored;
  self->acceptor_.non_blocking(true, ignored);
  for (;;) {
    auto [ec, first] = co_await self->acceptor_.async_accept(use_tuple);
    int fd = ec ? -1 : first.release(ec);
    // Connections waiting in the listen queue are taken without a round
    // through the runtime's queue each: under a flood of connections the
    // queue stays short, so a new connection (the operator's) waits behind
    // few others. After a batch, the connections set up meanwhile run.
    for (std::size_t taken = 0; !ec;) {
      if (self->stopping()) {
        ::close(fd);
        break;
      }
      accept_failing = false;
      self->take_connection(fd, crowded);
      if (++taken >= kAcceptBatch) break;
      do {
        fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) ec = error_code(errno, boost::system::system_category());
      break;
    }
    if (self->stopping()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      if (is_accept_exhaustion(ec)) {
        if (!accept_failing)
          lib::log::warn(kServerTarget, "MCP server could not accept a connection: {}", ec.message());
        accept_failing = true;
        asio::steady_timer pause(self->exec_, std::chrono::milliseconds(50));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      lib::log::error(kServerTarget, "MCP server stopped with an error: {}", ec.message());
      break;
    }
  }
  self->acceptor_.close(ignored);
  self->finished_one();
}

void ServerCore::take_connection(int fd, bool& crowded) {
  // A client that connected and left before a whole head (its end of stream
  // or reset already here) has nothing to be answered: it costs a look at
  // the socket, and takes no one's place.
  std::string received;
  Arrival arrival = read_newcomer(fd, received);
  if (arrival == Arrival::Gone || !make_room(crowded)) {
    ::close(fd);
    return;
  }
  std::uint64_t id = next_id_++;
  Clock::time_point head_deadline = deadline_from_now(state_.head_timeout);
  if (arrival == Arrival::Whole) {
    serve(id, fd, std::move(received), head_deadline);
    return;
  }
  epoll_event watch{};
  watch.events = EPOLLIN | EPOLLRDHUP;
  watch.data.u64 = id;
  if (::epoll_ctl(newcomers_ready_.native_handle(), EPOLL_CTL_ADD, fd, &watch) != 0) {
    ::close(fd);
    return;
  }
  bool first = newcomers_.empty();
  newcomers_.emplace(id, Newcomer{fd, head_deadline, std::move(received)});
  if (first) newcomers_clock_.cancel();  // its deadline is now the next one
}

bool ServerCore::make_room(bool& crowded) {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(mutex_);
    if (connections_.size() - leaving_ + newcomers_.size() < kMaxConnections) {
      crowded = false;
      return true;
    }
    auto oldest_newcomer = newcomers_.empty() ? std::numeric_limits<std::uint64_t>::max() : newcomers_.begin()->first;
    // A connection served but not let through (its heads refused) is older
    // than the oldest newcomer when its id is smaller.
    while (!victim && !waiting_.empty() && waiting_.begin()->first < oldest_newcomer) {
      victim = waiting_.begin()->second.lock();
      waiting_.erase(waiting_.begin());
    }
    if (victim) {
      victim->evicting = true;
      ++leaving_;
    }
  }
  if (!victim && newcomers_.empty()) {
    if (!crowded)
      lib::log::warn(kServerTarget,
                     "MCP server holds {} connections, each with a request let through; refusing new ones",
                     kMaxConnections);
    crowded = true;
    return false;
  }
  if (!crowded)
    lib::log::warn(kServerTarget,
                   "MCP server holds {} connections; closing the oldest that are not let through for new ones",
                   kMaxConnections);
  crowded = true;
  if (victim) {
    asio::post(victim->stream.get_executor(), [victim] { victim->evict(); });
  } else {
    // Closing the descriptor also takes it out of the epoll instance.
    ::close(newcomers_.begin()->second.fd);
    newcomers_.erase(newcomers_.begin());
  }
  return true;
}

void ServerCore::serve(std::uint64_t id, int fd, std::string received, Clock::time_point head_deadline) {
  error_code ec;
  tcp::socket socket(asio::make_strand(exec_));
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto conn =
      std::make_shared<Connection>(std::move(socket), state_.stop_grace, id, head_deadline, std::move(received));
  {
    std::lock_guard lock(mutex_);
    connections_.emplace(id, conn);
    ++live_;
  }
  asio::co_spawn(conn->stream.get_executor(), serve_connection(shared_from_this(), conn), asio::detached);
}

void ServerCore::watch_newcomers() {
  auto self = shared_from_this();
  newcomers_ready_.async_wait(asio::posix::descriptor_base::wait_read, [self](error_code ec) {
    if (ec || self->stopping()) {
      self->finished_one();
      return;
    }
    self->watch_newcomers();
  });
  read_newcomers();
}

void ServerCore::read_newcomers() {
  std::array<epoll_event, 64> events;
  for (std::size_t n = events.size(); n == events.size() && newcomers_ready_.is_open();) {
    int got = ::epoll_wait(newcomers_ready_.native_handle(), events.data(), static_cast<int>(events.size()), 0);
    n = got > 0 ? static_cast<std::size_t>(got) : 0;
    for (std::size_t i = 0; i < n; ++i) {
      auto it = newcomers_.find(events[i].data.u64);
      if (it == newcomers_.end()) continue;  // closed meanwhile
      Newcomer& newcomer = it->second;
      Arrival arrival = read_newcomer(newcomer.fd, newcomer.received);
      if (arrival == Arrival::Partial) continue;
      if (arrival == Arrival::Gone) {
        ::close(newcomer.fd);
      } else {
        ::epoll_ctl(newcomers_ready_.native_handle(), EPOLL_CTL_DEL, newcomer.fd, nullptr);
        serve(it->first, newcomer.fd, std::move(newcomer.received), newcomer.head_deadline);
      }
      newcomers_.erase(it);
    }
  }
}

asio::awaitable<void> ServerCore::newcomers_deadlines(std::shared_ptr<ServerCore> self) {
  auto& clock = self->newcomers_clock_;
  auto& newcomers = self->newcomers_;
  while (!self->stopping()) {
    clock.expires_at(newcomers.empty() ? Clock::time_point::max() : newcomers.begin()->second.head_deadline);
    co_await clock.async_wait(use_tuple);
    // Closed without an answer, as a served connection is at its head's deadline.
    for (auto now = Clock::now(); !newcomers.empty() && newcomers.begin()->second.head_deadline <= now;) {
      ::close(newcomers.begin()->second.fd);
      newcomers.erase(newcomers.begin());
    }
  }
  self->finished_one();
}

asio::awaitable<void> ServerCore::serve_connection(std::shared_ptr<ServerCore> self, std::shared_ptr<Connection> conn) {
  try {
    co_await self->connection_loop(*conn);
  } catch (const std::exception& e) {
    lib::log::debug(kServerTarget, "MCP connection ended: {}", e.what());
  }
  error_code ec;
  conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  conn->stream.socket().close(ec);
  self->forget(*conn);
  self->finished_one();
}

asio::awaitable<void> ServerCore::connection_loop(Connection& conn) {
  beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(conn.received.size()), asio::buffer(conn.received)));
  std::string().swap(conn.received);
  for (bool first = true;; first = false) {
    // Checked and the read started in one step on the strand, so a shutdown
    // either sees this connection idle (and cancels the read) or is seen here.
    if (stopping() || conn.closing) co_return;
    conn.busy = false;
    conn.phase = Connection::Phase::Waiting;
    if (!first && buffer.size() == 0) {
      // Kept open between requests: wait for the next one to begin.
      conn.stream.expires_after(state_.idle_timeout);
      auto [ec, n] = co_await conn.stream.async_read_some(buffer.prepare(4096), use_tuple);
      if (ec) co_return;
      buffer.commit(n);
      if (stopping() || conn.closing) co_return;
    }
    http::request_parser<http::empty_body> header;
    // The body limit is applied after the guard, by the body reader.
    header.body_limit(boost::none);
    header.header_limit(kHeadLimit);
    // One deadline for the whole head, however it is sent; the first one's
    // runs from the connection's start.
    if (first) conn.stream.expires_at(conn.head_deadline);
    else conn.stream.expires_after(state_.head_timeout);
    auto [ec, n] = co_await http::async_read_header(conn.stream, buffer, header, use_tuple);
    (void)n;
    if (ec) co_return;
    conn.busy = true;
    conn.stream.expires_never();
    bool keep = co_await serve_request(conn, buffer, header);
    if (!keep || stopping()) co_return;
  }
}

// Reads the body until `deadline` without closing the connection when it
// passes, so that it can still carry the 504.
// True when the deadline (or the stop) ended the read.
asio::awaitable<bool> ServerCore::read_body(Connection& conn, beast::flat_buffer& buffer,
                                            http::request_parser<http::string_body>& parser, Clock::time_point deadline,
                                            error_code& ec) {
  conn.phase = Connection::Phase::Reading;
  auto expired = std::make_shared<bool>(false);
  auto armed = std::make_shared<bool>(true);
  conn.deadline.expires_at(deadline);
  conn.deadline.async_wait([weak = conn.weak_from_this(), expired, armed](error_code wait_ec) {
    auto c = weak.lock();
    if (wait_ec || !*armed || !c) return;
    *expired = true;
    error_code ignored;
    c->stream.socket().cancel(ignored);
  });
  auto [read_ec, n] = co_await http::async_read(conn.stream, buffer, parser, use_tuple);
  (void)n;
  *armed = false;
  conn.deadline.cancel();
  ec = read_ec;
  co_return *expired || (conn.closing && ec);
}

asio::awaitable<bool> ServerCore::serve_request(Connection& conn, beast::flat_buffer& buffer,
                                                http::request_parser<http::empty_body>& header) {
  const auto& head = header.get();
  unsigned version = head.version();
  bool keep_alive = head.keep_alive();
  bool has_body = header.chunked() || header.content_length().value_or(0) > 0;

  auto refuse = [&](HttpAnswer answer) -> asio::awaitable<bool> {
    bool keep = keep_alive && !has_body && !stopping();
    co_await write_answer(conn, version, keep, answer);
    if (has_body) co_await linger_close(conn);
    co_return keep;
  };

  auto identity = guard_identity(state_, head);
  if (auto* refusal = std::get_if<GuardRefusal>(&identity)) {
    decline(conn);
    HttpAnswer answer = plain(refusal->status, refusal->body, refusal->header, refusal->header_value);
    co_return co_await refuse(std::move(answer));
  }
  Caller caller = std::get<Caller>(std::move(identity));
  // Let through: from now on the connection is never closed to make room.
  // One chosen to make room before its head was read is not served.
  if (!admit(conn)) co_return false;

  auto timed_out_answer = [&](Clock::duration limit) -> asio::awaitable<bool> {
    if (conn.closing) co_return false;  // closed by the stop: nothing can be written
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    lib::log::warn(kServerTarget, "MCP request exceeded {}s and was abandoned", seconds);
    HttpAnswer answer = plain(http::status::gateway_timeout, "MCP request timed out");
    co_return co_await refuse(std::move(answer));
  };

  // The body comes whole, within its limit and its own short time, before a
  // permit is taken: a caller that sends it slowly holds no permit.
  http::request_parser<http::string_body> parser(std::move(header));
  parser.body_limit(kBodyLimit);
  error_code ec;
  Clock::duration body_time = std::min<Clock::duration>(state_.deadline, kBodyTimeout);
  if (parser.content_length().value_or(0) > kBodyLimit) {
    ec = http::error::body_limit;
  } else if (co_await read_body(conn, buffer, parser, deadline_from_now(body_time), ec)) {
    co_return co_await timed_out_answer(body_time);
  }
  if (ec == http::error::body_limit) {
    HttpAnswer answer = plain(http::status::payload_too_large, "Payload Too Large");
    co_await write_answer(conn, version, false, answer);
    co_await linger_close(conn);
    co_return false;
  }
  if (ec) co_return false;
  has_body = false;  // read whole: the connection may serve the next request

  PermitLease permit(state_.permits, caller);
  if (!permit) {
    HttpAnswer answer =
        plain(http::status::service_unavailable, "Too many concurrent MCP requests", http::field::retry_after, "1");
    co_return co_await refuse(std::move(answer));
  }
  Clock::time_point deadline = deadline_from_now(state_.deadline);

  conn.deadline.expires_at(deadline);
  conn.phase = Connection::Phase::Handling;
  const auto& req = parser.get();
  bool timed_out = false;
  HttpAnswer answer = co_await route(conn, req, caller, timed_out);
  if (timed_out) {
    permit.release();
    co_return co_await timed_out_answer(state_.deadline);
  }
  permit.release();
  bool keep = req.keep_alive() && !stopping();
  co_await write_answer(conn, version, keep, answer, deadline);
  co_return keep;
}

asio::awaitable<HttpAnswer> ServerCore::run_handler(Connection& conn, std::function<asio::awaitable<HttpAnswer>()> make,
                                                    bool& timed_out) {
  auto slot = std::make_shared<std::optional<HttpAnswer>>();
  std::function<asio::awaitable<void>()> work = [slot, make = std::move(make)]() -> asio::awaitable<void> {
    slot->emplace(co_await make());
  };
  if (conn.closing || !co_await run_until(conn.deadline, std::move(work))) {
    timed_out = true;
    co_return HttpAnswer{};
  }
  co_return std::move(**slot);
}

asio::awaitable<HttpAnswer> ServerCore::route(Connection& conn, const http::request<http::string_body>& req,
                                              const Caller& caller, bool& timed_out) {
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  http::verb method = req.method();
  bool hooks = path == kHooksPath;
  if (path != "/mcp" && !hooks) co_return empty(http::status::not_found);
  if (method != http::verb::post) co_return empty(http::status::method_not_allowed, http::field::allow, "POST");

  if (!hooks) {
    RpcPlan plan = plan_json_rpc(*state_.backend, req.body());
    if (plan.answer) co_return json_answer(plan.answer->status, std::move(plan.answer->body));
    auto work = [backend = state_.backend, caller, plan = std::move(plan)]() mutable -> asio::awaitable<HttpAnswer> {
      RpcResponse r = co_await run_tool_call(backend, caller, std::move(plan));
      co_return json_answer(r.status, std::move(r.body));
    };
    std::function<asio::awaitable<HttpAnswer>()> make = std::move(work);
    co_return co_await run_handler(conn, std::move(make), timed_out);
  }

  if (!state_.hook_sink) co_return empty(http::status::not_found);
  if (!caller.terminal_id) co_return plain(http::status::forbidden, "Hook events need a terminal token");
  error_code ec;
  json::value event = json::parse(req.body(), ec);
  if (ec) co_return empty(http::status::bad_request);
  auto work = [sink = state_.hook_sink, backend = state_.backend, id = *caller.terminal_id,
               event = std::move(event)]() mutable -> asio::awaitable<HttpAnswer> {
    auto intake = [sink, id, event = std::move(event)]() mutable {
      return sink->handle_hook_event(id, std::move(event));
    };
    auto r = co_await lib::run_blocking(backend->app().runtime(), std::move(intake));
    if (!r.ok()) co_return empty(http::status::internal_server_error);
    co_return json_answer(http::status::ok, lib::write_json(*r));
  };
  std::function<asio::awaitable<HttpAnswer>()> make = std::move(work);
  co_return co_await run_handler(conn, std::move(make), timed_out);
}

McpServerHandle::McpServerHandle(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}

McpServerHandle::~McpServerHandle() {
  if (core_) core_->stop();
}

std::uint16_t McpServerHandle::port() const { return core_->port(); }

asio::awaitable<void> McpServerHandle::shutdown() {
  core_->stop();
  co_await core_->wait_done();
}

std::unique_ptr<McpServerHandle> serve_mcp_http(asio::any_io_executor exec, McpServerConfig config,
                                                std::shared_ptr<McpBackend> backend, error_code& ec) {
  McpHttpState state;
  state.token = std::move(config.token);
  state.also_accepted = std::move(config.also_accepted);
  state.max_concurrent = config.max_concurrent;
  state.deadline = config.deadline;
  state.stop_grace = config.stop_grace;
  state.head_timeout = config.head_timeout;
  state.idle_timeout = config.idle_timeout;
  state.backend = std::move(backend);
  state.permits = std::make_shared<Permits>(config.max_concurrent);
  state.token_lookup = std::move(config.token_lookup);
  state.hook_sink = std::move(config.hook_sink);

  tcp::acceptor acceptor(asio::make_strand(exec));
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), config.port);
  ec = {};
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor.local_endpoint(ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return nullptr;
  }
  state.allowed_hosts[0] = "127.0.0.1:" + std::to_string(local.port());
  state.allowed_hosts[1] = "localhost:" + std::to_string(local.port());
  int newcomers_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (newcomers_epoll < 0) {
    ec = error_code(errno, boost::system::system_category());
    error_code ignored;
    acceptor.close(ignored);
    return nullptr;
  }
  auto core = std::make_shared<ServerCore>(exec, std::move(state), std::move(acceptor), local.port(), newcomers_epoll);
  core->start();
  return std::make_unique<McpServerHandle>(std::move(core));
}

}  // namespace quorvelle::mcp
