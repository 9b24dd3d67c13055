/*
 * Holds the swarms of this run and decides how each agent's start and end change them. A spawn
 * goes through check_spawn, which marks it under way, then insert_agent, which lists it and gives
 * it a sequence number, and end_spawn, which hands the outcome to calls that joined it. An agent's
 * end comes back through agent_exited, where the sequence number tells whether the exit is silent,
 * a stop or an ordinary end. The private helpers take no lock and rely on the caller holding the
 * registry's.
 */
#include "swarm/swarm_registry.hpp"

#include "swarm/agent_names.hpp"
#include "swarm/lifecycle.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvelle::swarm {

std::string_view swarm_state_name(SwarmState state) {
  switch (state) {
    case SwarmState::Creating: return "creating";
    case SwarmState::Running: return "running";
    case SwarmState::Stopping: return "stopping";
    case SwarmState::Stopped: return "stopped";
  }
  return "stopped";
}

namespace {

// The values are positional and follow the declaration order of SwarmSummary; swapping two of its
// strings there would still compile and mix them up here.
SwarmSummary summarise(const Swarm& s) {
  return {s.id, s.name, s.state, s.agents.size(), s.max_agents, s.created_at, s.goal};
}

std::string swarm_full_text(std::uint32_t max_agents) {
  return fmt::format("Swarm has reached max agents ({})", max_agents);
}

std::string swarm_not_found_text(std::string_view id) { return fmt::format("Swarm {} not found", id); }

std::string agent_not_found_text(std::string_view agent_id, std::string_view swarm_id) {
  return fmt::format("Agent {} not found in swarm {}", agent_id, swarm_id);
}

// A stopped swarm's agents keep their output for its cards; the output
// budget lets the copies go when it needs the room.
void mark_stopped(Swarm& s) { s.state = SwarmState::Stopped; }

}  // namespace

// The pointer leads into the vector, and a later insert may move its elements, so it must not be
// used after the lock is released.
Swarm* SwarmRegistry::find_swarm(std::string_view id) {
  auto it = std::find_if(swarms_.begin(), swarms_.end(), [&](const Swarm& s) { return s.id == id; });
  return it == swarms_.end() ? nullptr : &*it;
}

// The cast is sound because the other overload changes nothing.
const Swarm* SwarmRegistry::find_swarm(std::string_view id) const {
  return const_cast<SwarmRegistry*>(this)->find_swarm(id);
}

// Takes no lock itself, since insert calls it with the mutex held and std::mutex cannot be locked
// twice by one thread. Stopped swarms still count towards the first limit; for the second, every
// state but Stopped counts as active.
std::optional<std::string> SwarmRegistry::limit_error() const {
  if (swarms_.size() >= kSessionSwarmLimit) {
    return fmt::format("Swarm limit for this session reached ({}); restart Quorvelle to start more",
                       kSessionSwarmLimit);
  }
  auto active = std::count_if(swarms_.begin(), swarms_.end(),
                              [](const Swarm& s) { return s.state != SwarmState::Stopped; });
  if (static_cast<std::size_t>(active) >= kActiveSwarmLimit) {
    return fmt::format("Too many active swarms (limit {}); stop one first", kActiveSwarmLimit);
  }
  return std::nullopt;
}

// The answer can be out of date once the lock is released, so insert checks again in the same
// critical section as its push_back.
std::optional<std::string> SwarmRegistry::check_limits() const {
  std::lock_guard lock(mutex_);
  return limit_error();
}

std::optional<std::string> SwarmRegistry::insert(Swarm swarm) {
  std::lock_guard lock(mutex_);
  if (auto error = limit_error()) return error;
  swarms_.push_back(std::move(swarm));
  return std::nullopt;
}

std::vector<std::filesystem::path> SwarmRegistry::real_directories() const {
  std::lock_guard lock(mutex_);
  std::vector<std::filesystem::path> out;
  out.reserve(swarms_.size());
  for (const auto& s : swarms_) out.push_back(s.real_directory);
  return out;
}

std::vector<SwarmSummary> SwarmRegistry::summaries() const {
  std::lock_guard lock(mutex_);
  std::vector<SwarmSummary> out;
  out.reserve(swarms_.size());
  for (const auto& s : swarms_) out.push_back(summarise(s));
  return out;
}

std::optional<SwarmSummary> SwarmRegistry::summary(std::string_view swarm_id) const {
  std::lock_guard lock(mutex_);
  if (const Swarm* s = find_swarm(swarm_id)) return summarise(*s);
  return std::nullopt;
}

std::optional<std::vector<AgentRunState>> SwarmRegistry::agent_states(std::string_view swarm_id) const {
  std::lock_guard lock(mutex_);
  const Swarm* s = find_swarm(swarm_id);
  if (s == nullptr) return std::nullopt;
  std::vector<AgentRunState> out;
  out.reserve(s->tails.size());
  for (const auto& [id, tail] : s->tails) {
    AgentRunState state;
    state.id = id;
    state.running =
        std::any_of(s->agents.begin(), s->agents.end(), [&state](const SwarmAgent& a) { return a.id == state.id; });
    // Takes the budget's lock while the registry's is held, which is the permitted order.
    if (!state.running) state.exit = tail->exit();
    out.push_back(std::move(state));
  }
  return out;
}

// A swarm that exists but lists no agents gives an empty vector, not nothing.
std::optional<std::vector<SwarmAgent>> SwarmRegistry::stop(std::string_view swarm_id) {
  std::lock_guard lock(mutex_);
  Swarm* s = find_swarm(swarm_id);
  if (s == nullptr) return std::nullopt;
  std::vector<SwarmAgent> taken = std::move(s->agents);
  s->agents.clear();
  mark_stopped(*s);
  // The agents are no longer listed when their watchers report, so these numbers are what lets
  // agent_exited still answer that a stop ended them.
  for (const auto& a : taken) stopped_seqs_.insert(a.seq);
  return taken;
}

// As the agents stay listed, a later stop can meet the same ones again; the set takes a repeated
// number without effect. An agent without a session is marked but adds nothing to the result.
std::vector<std::shared_ptr<pty::PtySession>> SwarmRegistry::stop_all() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<pty::PtySession>> sessions;
  for (auto& s : swarms_) {
    mark_stopped(s);
    for (const auto& a : s.agents) {
      stopped_seqs_.insert(a.seq);
      if (a.pty) sessions.push_back(a.pty);
    }
  }
  return sessions;
}

void SpawnUnderWay::settle(SpawnOutcome outcome) {
  {
    std::lock_guard lock(mutex_);
    // The first outcome stands; a later call changes nothing and wakes nobody.
    if (outcome_) return;
    outcome_ = std::move(outcome);
  }
  settled_.notify_all();
}

std::optional<SpawnOutcome> SpawnUnderWay::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  // The predicate returns at once when the outcome was settled before the wait began, and sends
  // early wake-ups back to waiting. The lock is held again afterwards, so the count is lowered
  // under it.
  bool settled = settled_.wait_for(lock, limit, [&] { return outcome_.has_value(); });
  --waiting_;
  if (!settled) return std::nullopt;
  return outcome_;
}

std::size_t SpawnUnderWay::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// The order of the checks decides which error a caller sees: unknown swarm, full swarm, missing
// fields, bad label. Only listed agents count towards the room here, so two new ids can both pass
// with one place left; insert_agent checks again and refuses the second.
std::variant<SpawnTarget, SpawnJoined, std::string> SwarmRegistry::check_spawn(std::string_view swarm_id,
                                                                               std::string_view label,
                                                                               std::string_view role) {
  std::lock_guard lock(mutex_);
  const Swarm* s = find_swarm(swarm_id);
  if (s == nullptr) return swarm_not_found_text(swarm_id);
  bool fields = !label.empty() && !role.empty();
  std::string agent_id = fields ? agent_id_for(swarm_id, label) : std::string();
  // A missing field or a bad label skips the lookup, so such a call ends in its own error and
  // never joins a spawn.
  auto under_way = fields && label_is_valid(label) ? spawning_.find(agent_id) : spawning_.end();
  // A spawn under way holds the room it needs; it is not listed yet.
  if (under_way == spawning_.end() && s->agents.size() >= s->max_agents) return swarm_full_text(s->max_agents);
  if (!fields) return std::string("Missing required fields: label, role");
  if (!label_is_valid(label)) return std::string("Agent label contains invalid characters");
  if (under_way != spawning_.end()) return SpawnJoined{under_way->second};
  auto spawn = std::make_shared<SpawnUnderWay>();
  // Marked under the same lock as the lookup, so of two calls for one id the second finds the mark
  // and joins. A mark that is neither listed nor ended would stay, and later calls would wait on
  // it until their limit.
  spawning_.emplace(std::move(agent_id), spawn);
  return SpawnTarget{swarm_dir_path(s->working_directory, s->id), s->working_directory, std::move(spawn)};
}

void SwarmRegistry::end_spawn(std::string_view agent_id, const std::shared_ptr<SpawnUnderWay>& spawn,
                              SpawnOutcome outcome) {
  {
    std::lock_guard lock(mutex_);
    // insert_agent may already have removed this mark and a newer spawn of the same id set its
    // own; comparing the pointers leaves the newer one in place.
    if (auto it = spawning_.find(agent_id); it != spawning_.end() && it->second == spawn) spawning_.erase(it);
  }
  // Settled after the registry's lock is released, so the callers it wakes do not find that lock
  // held by this thread.
  if (spawn) spawn->settle(std::move(outcome));
}

AgentInsertion SwarmRegistry::insert_agent(std::string_view swarm_id, SwarmAgent agent) {
  std::lock_guard lock(mutex_);
  AgentInsertion out;
  // A number is used up even when the agent is refused, so no two insertions share one.
  out.seq = ++next_seq_;
  agent.seq = out.seq;
  Swarm* s = find_swarm(swarm_id);
  if (s == nullptr) {
    out.error = swarm_not_found_text(swarm_id);
    return out;
  }
  auto same = std::find_if(s->agents.begin(), s->agents.end(), [&](const SwarmAgent& a) { return a.id == agent.id; });
  if (same != s->agents.end()) {
    // A respawn under the same label replaces the agent; the capacity check is skipped.
    out.replaced = std::move(*same);
    // The new record is pushed at the back below, so a replaced agent moves to the end of the
    // list.
    s->agents.erase(same);
  } else if (s->agents.size() >= s->max_agents) {
    out.error = swarm_full_text(s->max_agents);
    return out;
  }
  // Removed in the same critical section that lists the agent: a later check_spawn sees either the
  // mark or the listed agent, with no gap between.
  if (auto it = spawning_.find(agent.id); it != spawning_.end()) spawning_.erase(it);
  auto& tail = s->tails[agent.id];
  // A tail kept from an earlier run of the same id is used again, so its offsets go on; making the
  // writer clears the old exit code and puts the tail among the live ones.
  if (!tail) tail = output_budget_->new_tail();
  out.output = std::make_shared<OutputWriter>(tail);
  s->agents.push_back(std::move(agent));
  s->state = SwarmState::Running;
  // Without this, the old process's exit would be written to the tail that the new agent now
  // shares, as agent_exited finds tails by id alone.
  if (out.replaced) killed_seqs_.insert(out.replaced->seq);
  return out;
}

std::size_t SwarmRegistry::spawn_waiters(std::string_view agent_id) const {
  std::shared_ptr<SpawnUnderWay> spawn;
  {
    std::lock_guard lock(mutex_);
    auto it = spawning_.find(agent_id);
    if (it == spawning_.end()) return 0;
    // The shared pointer keeps the spawn alive if end_spawn drops it meanwhile, and lets its own
    // mutex be taken without the registry's.
    spawn = it->second;
  }
  return spawn->waiting();
}

std::variant<std::shared_ptr<pty::PtySession>, std::string> SwarmRegistry::find_agent_pty(
    std::string_view swarm_id, std::string_view agent_id) const {
  std::lock_guard lock(mutex_);
  const Swarm* s = find_swarm(swarm_id);
  if (s == nullptr) return swarm_not_found_text(swarm_id);
  for (const auto& a : s->agents) {
    // The caller gets its own reference, so the session outlives the agent's removal from the
    // list.
    if (a.id == agent_id) return a.pty;
  }
  return agent_not_found_text(agent_id, swarm_id);
}

std::variant<SwarmAgent, std::string> SwarmRegistry::find_agent(std::string_view swarm_id,
                                                              std::string_view agent_id) const {
  std::lock_guard lock(mutex_);
  const Swarm* s = find_swarm(swarm_id);
  if (s == nullptr) return swarm_not_found_text(swarm_id);
  for (const auto& a : s->agents) {
    if (a.id == agent_id) return a;
  }
  return agent_not_found_text(agent_id, swarm_id);
}

// Looks in the tails, not the agent list, so an ended agent is found until it is closed, even
// after the budget has let its text go.
std::variant<std::shared_ptr<OutputTail>, std::string> SwarmRegistry::find_tail(std::string_view swarm_id,
                                                                                std::string_view agent_id) const {
  std::lock_guard lock(mutex_);
  const Swarm* s = find_swarm(swarm_id);
  if (s == nullptr) return swarm_not_found_text(swarm_id);
  auto it = s->tails.find(agent_id);
  if (it == s->tails.end()) return agent_not_found_text(agent_id, swarm_id);
  return it->second;
}

std::optional<std::optional<SwarmAgent>> SwarmRegistry::close_agent(std::string_view swarm_id,
                                                                     std::string_view agent_id) {
  std::lock_guard lock(mutex_);
  Swarm* s = find_swarm(swarm_id);
  if (s == nullptr) return std::nullopt;
  std::optional<SwarmAgent> removed;
  auto it = std::find_if(s->agents.begin(), s->agents.end(), [&](const SwarmAgent& a) { return a.id == agent_id; });
  if (it != s->agents.end()) {
    removed = std::move(*it);
    s->agents.erase(it);
  }
  // A writer still open keeps the tail object alive, but the registry no longer reaches it: an
  // agent started again under this id gets a new tail, with offsets from 0.
  if (auto tail = s->tails.find(agent_id); tail != s->tails.end()) s->tails.erase(tail);
  if (s->agents.empty()) mark_stopped(*s);
  if (removed) killed_seqs_.insert(removed->seq);
  // An empty `removed` still gives a filled outer optional, which tells an agent that was not
  // listed from a swarm that does not exist.
  return removed;
}

AgentExit SwarmRegistry::agent_exited(std::string_view swarm_id, std::string_view agent_id, std::uint64_t seq,
                                      std::uint32_t exit_code) {
  std::optional<SwarmAgent> removed;  // dropped after the lock is released
  std::lock_guard lock(mutex_);
  // Erased before the silent check, so a number in both sets, as when stop_all is followed by
  // close_agent, leaves neither behind; silence wins.
  bool stopped = stopped_seqs_.erase(seq) != 0;
  if (killed_seqs_.erase(seq) != 0) return AgentExit::silent;
  if (Swarm* s = find_swarm(swarm_id)) {
    // A page that loads again shows the exit as the live page did.
    if (auto tail = s->tails.find(agent_id); tail != s->tails.end()) tail->second->set_exit_code(exit_code, stopped);
    // Matching the sequence number as well as the id keeps a late exit from removing a newer agent
    // with the same id.
    auto it = std::find_if(s->agents.begin(), s->agents.end(),
                           [&](const SwarmAgent& a) { return a.id == agent_id && a.seq == seq; });
    if (it != s->agents.end()) {
      removed = std::move(*it);
      s->agents.erase(it);
    }
    if (s->agents.empty()) mark_stopped(*s);
  }
  return stopped ? AgentExit::stopped : AgentExit::ended;
}

// Counts listed agents whatever the swarm's state, so after stop_all they count until their
// watchers report.
std::size_t SwarmRegistry::running_agents() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& s : swarms_) n += s.agents.size();
  return n;
}

}  // namespace quorvelle::swarm
