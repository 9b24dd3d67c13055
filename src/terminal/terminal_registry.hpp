// The table of live user terminals (at most kTerminalLimit), with the
// sequence numbers that tell a terminal from a later one under the same id,
// and the neighbours terminal creation calls (MCP wiring, agent tooling,
// desktop notifications).
#pragma once

#include "lib/runtime.hpp"
#include "pty/pty.hpp"
#include "terminal/neighbours.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::lib {
class AppContext;
}

namespace quorvelle::terminal {

inline constexpr std::size_t kTerminalLimit = 64;
// Terminals that agents created through MCP, all agents together; the rest
// of kTerminalLimit stays free for the user.
inline constexpr std::size_t kAgentTerminalLimit = 48;

// Writes into one terminal run one after another, in the order they were
// asked for, on the blocking pool (a write waits while the child does not
// read its input).
using InputLane = lib::asio::strand<lib::asio::thread_pool::executor_type>;

struct TerminalSession {
  std::string id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> created_by;  // the agent terminal whose MCP request created it
  std::shared_ptr<pty::PtySession> pty;
  std::uint64_t seq = 0;
  std::shared_ptr<InputLane> input;
  bool for_view = false;  // created for a terminal view of the page
};

struct TerminalInfo {
  std::string id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> created_by;
  std::optional<std::uint32_t> pid;
  std::uint64_t seq = 0;
  bool for_view = false;
};

using Notifier = std::function<void(const std::string& title, const std::string& body)>;

// Told the id of a terminal someone typed into (the messaging hub's mark).
using TypingMark = std::function<void(const std::string& terminal_id)>;

// How the reader and exit-watcher threads reach the application: through
// this gate, open from the first terminal until the registry is destroyed.
// Closing waits for a thread that is inside; later calls do nothing.
class AppGate {
 public:
  void attach(lib::AppContext& app);
  void close();
  // Runs `f(app)` while open; false when closed or never attached.
  template <typename F>
  bool with_app(F&& f) {
    std::shared_lock lock(mutex_);
    if (!app_) return false;
    f(*app_);
    return true;
  }

 private:
  std::shared_mutex mutex_;  // guards app_; held shared while a thread uses the app
  lib::AppContext* app_ = nullptr;
};

class TerminalRegistry {
 public:
  TerminalRegistry();
  // Closes the gate and kills every listed terminal; their exits are not reported.
  ~TerminalRegistry();
  TerminalRegistry(const TerminalRegistry&) = delete;
  TerminalRegistry& operator=(const TerminalRegistry&) = delete;

  // Neighbours; the defaults are "no wiring", an empty agent library and
  // libnotify.
  void set_mcp_wiring(std::shared_ptr<McpWiring> wiring);
  std::shared_ptr<McpWiring> mcp_wiring() const;
  void set_agent_tooling(std::shared_ptr<AgentTooling> tooling);
  std::shared_ptr<AgentTooling> agent_tooling() const;
  void set_notifier(Notifier notifier);
  Notifier notifier() const;
  void set_typing_mark(TypingMark mark);
  // Null until one is installed.
  std::shared_ptr<const TypingMark> typing_mark() const;

  std::size_t count() const;
  // Listed terminals that an agent created (created_by set).
  std::size_t count_created_by_agents() const;
  std::size_t running() const { return count(); }
  // Listed terminals that no view of the page shows (created through MCP).
  std::size_t count_without_view() const;
  // Listed ids in creation order.
  std::vector<std::string> ids() const;
  // The same, of the terminals created for views of the page only.
  std::vector<std::string> view_ids() const;
  std::vector<TerminalInfo> list() const;
  // The session of the listed terminal with this id.
  std::shared_ptr<pty::PtySession> find(std::string_view id) const;
  std::optional<TerminalSession> find_record(std::string_view id) const;
  // Whether (id, seq) is the session listed under `id`: false once it was
  // killed, replaced or has finished. Its output is delivered only while true.
  bool is_current(std::string_view id, std::uint64_t seq) const;

  // Takes the terminal with this id out of the list; with `silence` its exit
  // will not be reported (it is being replaced), else it is reported as
  // stopped (the user ended it). The mark is made before anyone signals the
  // terminal, so every exit a stop causes is reported as a stop; a program
  // that had already ended by itself is not marked, and its exit is reported
  // as its own (a failure stays a failure).
  std::optional<TerminalSession> take(std::string_view id, bool silence);
  // Lists `session` under the next sequence number, which it returns. A
  // terminal listed meanwhile under the same id is taken out, silenced, and
  // handed back in `displaced`.
  std::uint64_t insert(TerminalSession session, std::optional<TerminalSession>& displaced);
  // How the exit of a terminal is reported.
  enum class Exit {
    silent,   // replaced: nothing is reported
    stopped,  // ended by the user (kill, close, stop-all): reported as a stop
    ended,    // ended by itself (also when a stop took it after its program had ended)
  };
  // Called by the exit watcher of (id, seq); the record (if still listed) is
  // removed unless the exit is silent.
  Exit finish(std::string_view id, std::uint64_t seq);
  // Takes every terminal out of the list; their exits are reported as
  // stopped, except those of programs that had already ended by themselves (as take).
  std::vector<TerminalSession> take_all();

  AppGate& gate() { return *gate_; }
  std::shared_ptr<AppGate> gate_handle() const { return gate_; }

 private:
  mutable std::mutex mutex_;  // guards terminals_, killed_seqs_, stopped_seqs_, next_seq_
  std::vector<TerminalSession> terminals_;
  std::set<std::uint64_t> killed_seqs_;
  std::set<std::uint64_t> stopped_seqs_;
  std::uint64_t next_seq_ = 0;

  mutable std::mutex neighbours_mutex_;  // guards the four below; never held with mutex_
  std::shared_ptr<McpWiring> wiring_;
  std::shared_ptr<AgentTooling> tooling_;
  Notifier notifier_;
  std::shared_ptr<const TypingMark> typing_mark_;

  std::shared_ptr<AppGate> gate_;
};

// Shows a desktop notification through libnotify; every failure is ignored.
// Does nothing when there is no session bus to talk to.
void show_desktop_notification(const std::string& title, const std::string& body);

}  // namespace quorvelle::terminal
