// The table of swarms and their agents, shared by the commands, the MCP
// tools, the agent exit watchers and the stop-all routine. Every method is one
// critical section under the registry's lock; none of them kills, writes to
// or waits on a process: methods that take agents out return them, and the
// caller ends their processes after the lock is released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/runtime.hpp"
#include "swarm/output_tail.hpp"

namespace quorvelle::pty {
class PtySession;
}

namespace quorvelle::swarm {

enum class SwarmState : std::uint8_t { Creating = 0, Running = 1, Stopping = 2, Stopped = 3 };

// "creating", "running", "stopping", "stopped".
std::string_view swarm_state_name(SwarmState state);

inline constexpr std::size_t kSessionSwarmLimit = 256;  // swarms created per run, stopped ones included
inline constexpr std::size_t kActiveSwarmLimit = 16;    // swarms not stopped at once

// Writes into one agent run one after another, in the order they were asked
// for, on the blocking pool (a write waits while the agent does not read);
// so do its resizes, on a lane of their own.
using AgentInputLane = lib::asio::strand<lib::asio::thread_pool::executor_type>;

struct SwarmAgent {
  std::string id;     // "<swarm id>--<label with spaces as _>"
  std::string label;
  std::string role;
  std::shared_ptr<pty::PtySession> pty;
  std::uint64_t seq = 0;
  std::shared_ptr<AgentInputLane> input;  // the agent's own lane; goes with the record
  std::shared_ptr<AgentInputLane> sizes;  // the agent's own lane for resizes; goes with the record
};

struct Swarm {
  std::string id;
  std::string name;
  std::string goal;
  std::filesystem::path working_directory;  // absolute and normalised
  std::vector<SwarmAgent> agents;           // in spawn order
  std::uint64_t created_at = 0;             // milliseconds since the Unix epoch
  std::uint32_t max_agents = 10;            // 1..50
  SwarmState state = SwarmState::Creating;
  // The working directory's real path, taken when the swarm was created: what
  // the agents' file tools compare against, so a link put in its place later
  // widens nothing.
  std::filesystem::path real_directory;
  // Each agent's recent output by agent id, running or ended, in a running
  // swarm or a stopped one, until the agent is closed or the process's output
  // budget lets it go; an agent started again under the same id goes on with it.
  std::map<std::string, std::shared_ptr<OutputTail>, std::less<>> tails;
};

struct SwarmSummary {
  std::string id;
  std::string name;
  SwarmState state = SwarmState::Creating;
  std::size_t active_agents = 0;
  std::uint32_t total_agents = 0;  // the swarm's maxAgents
  std::uint64_t created_at = 0;
  std::string goal;
};

// What the registry knows of one agent of a swarm (listed, or ended with its
// output still kept): running while listed; otherwise its end, once reported.
struct AgentRunState {
  std::string id;
  bool running = false;
  std::optional<OutputTailExit> exit;
};

// How long a spawn waits for another spawn of the same agent that is under
// way before it gives up with an error.
inline constexpr std::chrono::seconds kSpawnUnderWayLimit{60};

// The outcome of one spawn: the agent id on success, else the error text.
struct SpawnOutcome {
  bool success = false;
  std::string text;
};

// One spawn of an agent between its checks and its listing (or its failure).
// A second spawn of the same agent made meanwhile waits for its outcome
// rather than starting another process.
class SpawnUnderWay {
 public:
  void settle(SpawnOutcome outcome);
  // The outcome once it is settled, or nothing when `limit` passed first.
  std::optional<SpawnOutcome> wait(std::chrono::milliseconds limit);
  // The calls waiting for the outcome now.
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable settled_;
  std::optional<SpawnOutcome> outcome_;  // guarded by mutex_
  std::size_t waiting_ = 0;              // guarded by mutex_
};

// Where an agent of a swarm is placed, copied out by the checks before a
// spawn, with the spawn's mark as under way, which the caller settles with
// end_spawn.
struct SpawnTarget {
  std::filesystem::path swarm_dir;
  std::filesystem::path working_directory;
  std::shared_ptr<SpawnUnderWay> spawn;
};

// The checks found a spawn of the same agent under way: its outcome is this
// call's answer.
struct SpawnJoined {
  std::shared_ptr<SpawnUnderWay> spawn;
};

// The outcome of adding a started agent to its swarm.
struct AgentInsertion {
  std::optional<std::string> error;     // the swarm vanished or is full: the caller kills the new child
  std::optional<SwarmAgent> replaced;   // the agent with the same id that was taken out (its exit is silenced)
  std::uint64_t seq = 0;                // the new agent's sequence number
  std::shared_ptr<OutputWriter> output;  // where the agent's output goes (set on success)
};

// How an agent's end is reported.
enum class AgentExit { silent, ended, stopped };

class SwarmRegistry {
 public:
  explicit SwarmRegistry(std::shared_ptr<OutputBudget> output_budget = OutputBudget::make())
      : output_budget_(std::move(output_budget)) {}

  // The limit text when the list holds 256 swarms, or 16 that are not stopped.
  std::optional<std::string> check_limits() const;

  // Checks the limits again and appends; the limit text when refused.
  std::optional<std::string> insert(Swarm swarm);

  std::vector<SwarmSummary> summaries() const;
  // The real working directory of every swarm, recorded at its creation, in
  // registry order, stopped ones included.
  std::vector<std::filesystem::path> real_directories() const;
  std::optional<SwarmSummary> summary(std::string_view swarm_id) const;
  // Every agent of the swarm whose output is kept (every agent started in it
  // and not closed), in agent id order; nothing when no swarm has that id.
  std::optional<std::vector<AgentRunState>> agent_states(std::string_view swarm_id) const;

  // Empties the swarm's agent list and marks it stopped (its agents' output
  // stays kept, within the budget). Nothing when no swarm has that id. The
  // agents' exits stay reported, as stops.
  std::optional<std::vector<SwarmAgent>> stop(std::string_view swarm_id);

  // Marks every swarm stopped and returns references to every agent's
  // session (the agents stay listed until their exit watchers remove them).
  // Their exits are reported as stops.
  std::vector<std::shared_ptr<pty::PtySession>> stop_all();

  // The checks made before an agent is started: the swarm exists, has room,
  // label and role are given and the label passes the label rule. When they
  // pass and a spawn of the same agent id is under way, that spawn (whose
  // outcome answers this call, and which holds the room it needs); otherwise
  // the target, whose spawn is now marked under way until end_spawn.
  std::variant<SpawnTarget, SpawnJoined, std::string> check_spawn(std::string_view swarm_id, std::string_view label,
                                                                  std::string_view role);

  // Ends the spawn `spawn` of `agent_id` (no longer under way, if insert_agent
  // has not already said so) and hands its outcome to the calls waiting on it.
  void end_spawn(std::string_view agent_id, const std::shared_ptr<SpawnUnderWay>& spawn, SpawnOutcome outcome);

  // The calls waiting for the spawn of `agent_id` under way (0 when none is).
  std::size_t spawn_waiters(std::string_view agent_id) const;

  // Takes a new sequence number and lists `agent` (its `seq` is set here),
  // replacing a listed agent with the same id or refusing when the swarm is
  // full or gone. Sets the swarm running on success, and hands out a writer
  // of the agent's output tail (the one kept for its id, or a new one). A
  // listed agent's spawn is no longer under way: a later spawn of it replaces it.
  AgentInsertion insert_agent(std::string_view swarm_id, SwarmAgent agent);

  // The session of a listed agent, or "Swarm {} not found" /
  // "Agent {} not found in swarm {}".
  std::variant<std::shared_ptr<pty::PtySession>, std::string> find_agent_pty(std::string_view swarm_id,
                                                                              std::string_view agent_id) const;
  // The listed agent's record (a copy), or the same texts.
  std::variant<SwarmAgent, std::string> find_agent(std::string_view swarm_id, std::string_view agent_id) const;

  // The output kept for the agent (listed or ended, until it is closed), or
  // "Swarm {} not found" / "Agent {} not found in swarm {}".
  std::variant<std::shared_ptr<OutputTail>, std::string> find_tail(std::string_view swarm_id,
                                                                   std::string_view agent_id) const;

  // Removes the agent (when listed) and its kept output, and silences its
  // exit; marks the swarm stopped when no agent is left. Nothing when no swarm has that id;
  // otherwise the removed agent, if any.
  std::optional<std::optional<SwarmAgent>> close_agent(std::string_view swarm_id, std::string_view agent_id);

  // Called by an agent's exit watcher with its exit code. `silent` when the
  // exit was silenced (the sequence number is consumed). Otherwise records the
  // code, and whether a stop ended the agent, with its kept output, removes the agent with that id and
  // seq, marks the swarm stopped when it lists no agent, and answers
  // `stopped` when a stop or the stop of everything ended the agent, else
  // `ended`.
  AgentExit agent_exited(std::string_view swarm_id, std::string_view agent_id, std::uint64_t seq,
                         std::uint32_t exit_code);

  // Agents listed in all swarms (for the close confirmation).
  std::size_t running_agents() const;

 private:
  Swarm* find_swarm(std::string_view id);
  const Swarm* find_swarm(std::string_view id) const;
  std::optional<std::string> limit_error() const;

  const std::shared_ptr<OutputBudget> output_budget_;
  // Guards everything below; taken before the output budget's lock when both are.
  mutable std::mutex mutex_;
  std::vector<Swarm> swarms_;              // creation order; never shrinks during a run
  std::set<std::uint64_t> killed_seqs_;    // agents whose exit must stay silent
  std::set<std::uint64_t> stopped_seqs_;   // agents ended by a stop, whose exit is reported as one
  std::uint64_t next_seq_ = 0;
  // Spawns between their checks and their listing, by agent id.
  std::map<std::string, std::shared_ptr<SpawnUnderWay>, std::less<>> spawning_;
};

}  // namespace quorvelle::swarm
