// The local MCP HTTP server: 127.0.0.1 only, routes /mcp and /hooks/claude,
// every request behind one guard (Host and Origin, bearer token, the body
// read whole within its limit and time, a permit taken without waiting, a
// deadline).
#pragma once

#include "mcp/backend.hpp"
#include "mcp/caller.hpp"
#include "mcp/net.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvelle::mcp {

inline constexpr std::size_t kBodyLimit = 1024 * 1024;
inline constexpr std::string_view kServerTarget = "quorvelle_lib::mcp::server";
// Open connections at most. A new one beyond them takes the place of the
// oldest that has not yet sent a whole head the guard let through (one still
// sending its first head, or one whose every head was refused for its host,
// origin or token); that one is closed without an answer. A connection that
// has sent such a head (kept open between requests, or a request running
// long) is never closed for a new one: when every open connection has, the
// new one is closed at once.
inline constexpr std::size_t kMaxConnections = 256;
// Time a connection has for a request's whole head: from its start, or from
// the first byte of a later request. Not renewed by each line it sends (the
// default of McpServerConfig::head_timeout).
inline constexpr auto kHeadTimeout = std::chrono::seconds(2);
// Time a kept connection may wait, idle, for its next request to begin (the
// default of McpServerConfig::idle_timeout).
inline constexpr auto kIdleTimeout = std::chrono::seconds(10);
// Time a request has for its whole body (at most the request deadline). The
// body is read before a permit is taken, so a slow sender holds no permit.
inline constexpr auto kBodyTimeout = std::chrono::seconds(10);
// Permits one agent terminal may hold at once.
inline constexpr unsigned kAgentPermitShare = 2;
// Permits no agent terminal may take: however many agent tokens there are
// (an agent can start terminals of its own and read their tokens), agents
// together hold at most the rest, and the operator is bounded only by the
// total. With fewer permits than this plus one, agents keep one.
inline constexpr unsigned kOperatorPermits = 2;
// Time the stop gives a client to read an answer and to finish sending its
// request before its connection is closed (the default of
// McpServerConfig::stop_grace). A request that already runs is not cut: it
// finishes within its own deadline, and its answer then gets this time.
inline constexpr auto kStopGrace = std::chrono::milliseconds(750);

// Resolves an agent terminal's bearer token to its terminal id.
class TerminalTokenLookup {
 public:
  virtual ~TerminalTokenLookup() = default;
  // The id of the agent terminal registered with `token` at this moment. The
  // comparison must not reveal where a token differs.
  virtual std::optional<std::string> terminal_for_token(std::string_view token) = 0;
};

// Takes the turn events that hooked agents post to /hooks/claude.
class HookSink {
 public:
  virtual ~HookSink() = default;
  // Blocking; called on the blocking pool. Returns the reply body.
  virtual json::value handle_hook_event(const std::string& terminal_id, json::value event) = 0;
};

// Operator tokens a running server accepts besides the one it was started
// with; one can be added while it runs (the credential store answered late,
// holding the token clients were given in an earlier run).
class OperatorTokens {
 public:
  void add(std::string token);
  // True when `token` is one of them; the comparison does not reveal where a
  // token differs.
  bool matches(std::string_view token) const;
  std::vector<std::string> list() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> tokens_;
};

struct McpServerConfig {
  std::string token;
  // Further operator tokens, shared with whoever adds to them; may be absent.
  std::shared_ptr<OperatorTokens> also_accepted;
  unsigned max_concurrent = 8;
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(30);
  std::shared_ptr<TerminalTokenLookup> token_lookup;
  std::shared_ptr<HookSink> hook_sink;
  std::uint16_t port = 0;  // 0 picks a free port (tests and tools)
  std::chrono::steady_clock::duration stop_grace = kStopGrace;
  std::chrono::steady_clock::duration head_timeout = kHeadTimeout;
  std::chrono::steady_clock::duration idle_timeout = kIdleTimeout;
};

// The concurrency permits, taken only by a single non-blocking attempt:
// `count` in all, at most `share` of them held by any one agent terminal,
// and at most `count` less `kept` (but at least one) by all agent terminals
// together, so that `kept` of them are always there for the operator.
class Permits {
 public:
  explicit Permits(unsigned count, unsigned share = kAgentPermitShare, unsigned kept = kOperatorPermits);
  // One permit for `caller`: false when none is free, or, for an agent, when
  // it holds its share or the agents hold all they may.
  bool try_acquire(const Caller& caller);
  void release(const Caller& caller);
  int available() const;

 private:
  mutable std::mutex mutex_;  // guards available_, agents_held_ and held_
  int available_;
  unsigned share_;
  unsigned agents_limit_;                           // permits all agent terminals together may hold
  unsigned agents_held_ = 0;                        // permits agent terminals hold now
  std::unordered_map<std::string, unsigned> held_;  // by agent terminal id
};

// The router's state, built once per start and read-only afterwards (the
// permits are its only shared mutable part).
struct McpHttpState {
  std::string token;
  std::shared_ptr<OperatorTokens> also_accepted;
  std::string allowed_hosts[2];  // "127.0.0.1:<port>", "localhost:<port>"
  unsigned max_concurrent = 8;
  std::chrono::steady_clock::duration deadline{};
  std::chrono::steady_clock::duration stop_grace = kStopGrace;
  std::chrono::steady_clock::duration head_timeout = kHeadTimeout;
  std::chrono::steady_clock::duration idle_timeout = kIdleTimeout;
  std::shared_ptr<McpBackend> backend;
  std::shared_ptr<Permits> permits;
  std::shared_ptr<TerminalTokenLookup> token_lookup;
  std::shared_ptr<HookSink> hook_sink;
};

// A refusal of the guard: status, plain-text body and its extra header.
struct GuardRefusal {
  http::status status;
  std::string_view body;
  http::field header = http::field::unknown;
  std::string_view header_value;
};

// Steps 1 to 6 of the guard: Host, Origin, then the token. Returns the
// caller or the refusal.
std::variant<Caller, GuardRefusal> guard_identity(const McpHttpState& state, const http::fields& headers);

// Runs `work` as its own task on the caller's executor (which must be the
// timer's) and waits for it until `timer` expires or is cancelled. True when
// the work finished first. Otherwise the work is abandoned and cancelled: its
// next co_await throws operation_aborted, so it never starts a later step; a
// step already handed to the blocking pool is told (lib::work_abandoned) and
// stops at its next check, or is skipped when it has not started.
asio::awaitable<bool> run_until(asio::steady_timer& timer, std::function<asio::awaitable<void>()> work);

class ServerCore;

// A running server: its port, the shutdown signal and the end of its serve task.
class McpServerHandle {
 public:
  explicit McpServerHandle(std::shared_ptr<ServerCore> core);
  ~McpServerHandle();  // dropping the handle sends the shutdown signal
  McpServerHandle(const McpServerHandle&) = delete;
  McpServerHandle& operator=(const McpServerHandle&) = delete;

  std::uint16_t port() const;

  // Sends the shutdown signal (no-op when already sent) and waits until every
  // connection has closed. Requests that already run finish within their
  // deadline and write their answer; a client that does not read its answer,
  // or is still sending its request, loses the connection after the stop
  // grace.
  asio::awaitable<void> shutdown();

 private:
  std::shared_ptr<ServerCore> core_;
};

// Binds 127.0.0.1:<port> (SO_REUSEADDR) and starts serving on `exec`.
// Returns the handle, or nothing with `ec` set when the bind fails.
std::unique_ptr<McpServerHandle> serve_mcp_http(asio::any_io_executor exec, McpServerConfig config,
                                                std::shared_ptr<McpBackend> backend, error_code& ec);

}  // namespace quorvelle::mcp
