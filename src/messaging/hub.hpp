// The messaging hub: the registry of agent identities (one record per wired
// agent terminal, with its MCP bearer token) and the table of file claims.
//
// Lock order: the terminal list (A) before the claim table (B). Neither is
// held together with a terminal or swarm registry lock, while sleeping, or
// while writing to a pseudo-terminal.
#pragma once

#include "pty/prompt_marker.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorvelle::messaging {

enum class TurnState : std::uint8_t { Untracked = 0, Busy = 1, Idle = 2 };

// The terminal's count of bracketed-paste-off sequences, fed by its output
// reader; the hub only reads the count.
using PromptMarkerCounter = pty::PromptMarkerCount;

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Where the hub reads the time: the real clocks, or a test's own.
struct HubClock {
  std::function<Instant()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<WallTime()> wall = [] { return std::chrono::system_clock::now(); };
  // The wake's pause before it submits the notice.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

struct AgentMessage {
  std::string id;
  std::string from;
  std::string from_name;
  std::string to;
  std::string to_name;
  std::string body;
  std::string sent_at;
};

struct HubTerminal {
  std::string id;
  std::string name;
  std::string cli;
  std::string token;
  std::optional<std::string> workspace_id;
  bool hooked = false;
  std::optional<std::uint64_t> session;
  std::deque<AgentMessage> inbox;
  std::deque<Instant> wake_times;
  TurnState turn = TurnState::Untracked;
  bool typed_since_idle = false;
  std::uint64_t typed_count = 0;
  std::uint64_t marker_count_at_idle = 0;
  std::uint64_t marker_count_at_claim_check = 0;
  std::shared_ptr<PromptMarkerCounter> marker_counter;
};

struct FileClaim {
  std::string path;
  std::string holder_id;
  std::string holder_name;
  std::optional<std::string> holder_workspace_id;
  Instant last_activity;
  WallTime since;
};

// Lock A: the registered agent terminals in registration order.
struct TerminalList {
  std::mutex mutex;  // guards records; taken before ClaimTable::mutex
  std::vector<HubTerminal> records;
};

// Lock B: claims by path key.
struct ClaimTable {
  std::mutex mutex;  // guards claims; taken after TerminalList::mutex when both are held
  std::unordered_map<std::string, FileClaim> claims;
};

// Releases the claims held under `holder_id` (every one, or those of the
// given keys) and returns their display paths, sorted byte-wise. The caller
// holds the claim lock.
std::vector<std::string> release_claims(ClaimTable& table, std::string_view holder_id,
                                        const std::vector<std::string>* keys = nullptr);

// Two records share a workspace when both have none or both have byte-equal ones.
bool same_workspace(const std::optional<std::string>& a, const std::optional<std::string>& b);

// Byte comparison that always runs over the whole length; unequal lengths fail at once.
bool constant_time_equal(std::string_view a, std::string_view b);

// Keeps a record registered; dropping it unregisters the record (matched by
// token, so a newer registration under the same id keeps its record).
class HubRegistration {
 public:
  HubRegistration() = default;  // inert
  HubRegistration(std::string id, std::string name, std::string token, std::shared_ptr<TerminalList> terminals,
                  std::shared_ptr<ClaimTable> claims, std::shared_ptr<PromptMarkerCounter> counter);
  ~HubRegistration();
  HubRegistration(HubRegistration&& other) noexcept;
  HubRegistration& operator=(HubRegistration&& other) noexcept;
  HubRegistration(const HubRegistration&) = delete;
  HubRegistration& operator=(const HubRegistration&) = delete;

  bool inert() const { return !id_.has_value(); }
  const std::optional<std::string>& id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& token() const { return token_; }
  const std::shared_ptr<PromptMarkerCounter>& marker_counter() const { return counter_; }

 private:
  void unregister();

  std::optional<std::string> id_;
  std::string name_;
  std::string token_;
  std::shared_ptr<TerminalList> terminals_;
  std::shared_ptr<ClaimTable> claims_;
  std::shared_ptr<PromptMarkerCounter> counter_;
};

// What a registration needs; the name is chosen under the list lock by
// `choose_name` when given (it sees the current records), else `name` is used.
struct NewHubTerminal {
  std::string id;
  std::string name;
  std::string cli;
  std::string token;
  std::optional<std::string> workspace_id;
  bool hooked = false;
  std::function<std::string(const std::vector<HubTerminal>&)> choose_name;
};

// Copies of the caller record's identity fields.
struct HubIdentity {
  std::string id;
  std::string name;
  std::optional<std::string> workspace_id;
};

class MessagingHub {
 public:
  MessagingHub();

  const std::shared_ptr<TerminalList>& terminals() const { return terminals_; }
  const std::shared_ptr<ClaimTable>& claims() const { return claims_; }

  // Replaces every record with the same id (releasing their claims) and
  // appends the new record.
  HubRegistration register_terminal(NewHubTerminal init);

  // Binds the record holding the registration's token to a terminal session.
  void bind_session(const HubRegistration& registration, std::uint64_t session);

  // The id of the registered terminal whose token equals `token`.
  std::optional<std::string> terminal_for_token(std::string_view token) const;

  std::optional<HubIdentity> find(std::string_view id) const;

  // Removes every record with `id` and releases their claims (terminal closed).
  void remove_terminal(std::string_view id);

  // Removes every record and every claim (operator token rotated).
  void clear();

  std::size_t size() const;

  // The clocks read by the tools and hooks (tests install their own before use).
  const HubClock& clock() const { return clock_; }
  void set_clock(HubClock clock) { clock_ = std::move(clock); }

 private:
  HubClock clock_;
  std::shared_ptr<TerminalList> terminals_;
  std::shared_ptr<ClaimTable> claims_;
};

// A new terminal token: "qv_term_" and two version-4 UUIDs as 32 hex digits each.
std::string new_terminal_token();

// The token lookup over the hub's terminal list (shares it, so it stays valid
// for as long as a server holds it).
std::optional<std::string> terminal_for_token(TerminalList& list, std::string_view token);

}  // namespace quorvelle::messaging
