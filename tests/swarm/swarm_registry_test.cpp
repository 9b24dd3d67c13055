// The registry's critical sections: limits, the checks before a spawn, the
// insertion with replacement and capacity, closing, stopping, and which agent
// exits stay silent.
#include "swarm/swarm_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvelle::swarm {
namespace {

Swarm make_swarm(std::string id, std::uint32_t max_agents = 10, SwarmState state = SwarmState::Creating) {
  Swarm s;
  s.id = std::move(id);
  s.name = "n";
  s.goal = "g";
  s.working_directory = "/work/p";
  s.max_agents = max_agents;
  s.state = state;
  return s;
}

SwarmAgent make_agent(const std::string& swarm_id, const std::string& label) {
  return SwarmAgent{swarm_id + "--" + label, label, "role", nullptr, 0};
}

const std::string kTooManyActive = "Too many active swarms (limit 16); stop one first";
const std::string kSessionLimit = "Swarm limit for this session reached (256); restart Quorvelle to start more";

TEST(SwarmLimits, SixteenActiveThenStopFreesAPlace) {
  SwarmRegistry r;
  for (int i = 0; i < 15; ++i) ASSERT_EQ(r.insert(make_swarm("s" + std::to_string(i))), std::nullopt);
  ASSERT_EQ(r.insert(make_swarm("running", 10, SwarmState::Running)), std::nullopt);
  // Creating and running both count.
  EXPECT_EQ(r.check_limits(), kTooManyActive);
  EXPECT_EQ(r.insert(make_swarm("late")), kTooManyActive);
  EXPECT_FALSE(r.summary("late"));  // a refused record is dropped

  ASSERT_TRUE(r.stop("s3"));
  EXPECT_EQ(r.check_limits(), std::nullopt);
  EXPECT_EQ(r.insert(make_swarm("late")), std::nullopt);
}

TEST(SwarmLimits, TwoHundredFiftySixPerRunEvenWhenAllStopped) {
  SwarmRegistry r;
  for (int i = 0; i < 255; ++i) ASSERT_EQ(r.insert(make_swarm("s" + std::to_string(i), 10, SwarmState::Stopped)), std::nullopt);
  EXPECT_EQ(r.check_limits(), std::nullopt);
  ASSERT_EQ(r.insert(make_swarm("last")), std::nullopt);
  EXPECT_EQ(r.check_limits(), kSessionLimit);
  EXPECT_EQ(r.insert(make_swarm("one-more", 10, SwarmState::Stopped)), kSessionLimit);
  EXPECT_EQ(r.summaries().size(), 256u);
}

TEST(SwarmSpawnChecks, OrderAndTexts) {
  SwarmRegistry r;
  ASSERT_EQ(r.insert(make_swarm("full", 1)), std::nullopt);
  ASSERT_EQ(r.insert(make_swarm("open", 3)), std::nullopt);
  ASSERT_FALSE(r.insert_agent("full", make_agent("full", "x")).error);

  struct Row {
    std::string swarm, label, role, error;
  } rows[] = {
      {"nope", "a", "r", "Swarm nope not found"},
      {"Open", "a", "r", "Swarm Open not found"},                       // ids are case-sensitive
      {"full", "", "", "Swarm has reached max agents (1)"},               // capacity is checked before the fields
      {"open", "", "r", "Missing required fields: label, role"},
      {"open", "a", "", "Missing required fields: label, role"},
      {"open", "a/b", "r", "Agent label contains invalid characters"},
      {"open", std::string(65, 'x'), "r", "Agent label contains invalid characters"},
  };
  for (const auto& row : rows) {
    auto result = r.check_spawn(row.swarm, row.label, row.role);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << row.error;
    EXPECT_EQ(std::get<std::string>(result), row.error);
  }
  auto ok = r.check_spawn("open", "Lead Dev", "lead");
  ASSERT_TRUE(std::holds_alternative<SpawnTarget>(ok));
  EXPECT_EQ(std::get<SpawnTarget>(ok).swarm_dir, "/work/p/.quorvelle/swarms/open");
  EXPECT_EQ(std::get<SpawnTarget>(ok).working_directory, "/work/p");
}

// A spawn is under way from its checks until its agent is listed or it
// ends: a second check for the same agent id meanwhile joins it, and is
// answered with its outcome.
TEST(SwarmSpawnChecks, ASecondCheckJoinsTheSpawnUnderWayUntilItsAgentIsListed) {
  SwarmRegistry r;
  ASSERT_EQ(r.insert(make_swarm("s", 2)), std::nullopt);
  auto first = r.check_spawn("s", "Lead Dev", "lead");
  ASSERT_TRUE(std::holds_alternative<SpawnTarget>(first));
  auto spawn = std::get<SpawnTarget>(first).spawn;
  // The same id (a space and an underscore name the same agent), whatever the role.
  for (const char* label : {"Lead Dev", "Lead_Dev"}) {
    auto again = r.check_spawn("s", label, "other");
    ASSERT_TRUE(std::holds_alternative<SpawnJoined>(again)) << label;
    EXPECT_EQ(std::get<SpawnJoined>(again).spawn, spawn);
  }
  // Another label gets its own start; bad fields are still refused.
  EXPECT_TRUE(std::holds_alternative<SpawnTarget>(r.check_spawn("s", "B", "r")));
  EXPECT_EQ(std::get<std::string>(r.check_spawn("s", "Lead Dev", "")), "Missing required fields: label, role");

  // A waiting call gets the outcome the spawn ends with.
  std::optional<SpawnOutcome> seen;
  std::thread waiter([&] {
    seen = std::get<SpawnJoined>(r.check_spawn("s", "Lead Dev", "lead")).spawn->wait(std::chrono::seconds(60));
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (r.spawn_waiters("s--Lead_Dev") == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(r.spawn_waiters("s--Lead_Dev"), 1u);
  // Listed, the agent is no longer under way: a spawn of the same label is
  // a respawn, which replaces it.
  ASSERT_FALSE(r.insert_agent("s", make_agent("s", "Lead_Dev")).error);
  auto respawn = r.check_spawn("s", "Lead Dev", "lead");
  ASSERT_TRUE(std::holds_alternative<SpawnTarget>(respawn));
  r.end_spawn("s--Lead_Dev", spawn, {true, "s--Lead_Dev"});
  waiter.join();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->success);
  EXPECT_EQ(seen->text, "s--Lead_Dev");
  // The first spawn's end leaves the respawn under way; a failed one ends it.
  EXPECT_TRUE(std::holds_alternative<SpawnJoined>(r.check_spawn("s", "Lead Dev", "lead")));
  r.end_spawn("s--Lead_Dev", std::get<SpawnTarget>(respawn).spawn, {false, "claude is not installed"});
  EXPECT_TRUE(std::holds_alternative<SpawnTarget>(r.check_spawn("s", "Lead Dev", "lead")));

  // A spawn under way holds the place it needs in a swarm that filled up meanwhile.
  ASSERT_EQ(r.insert(make_swarm("one", 1)), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<SpawnTarget>(r.check_spawn("one", "A", "r")));
  ASSERT_FALSE(r.insert_agent("one", make_agent("one", "X")).error);
  EXPECT_TRUE(std::holds_alternative<SpawnJoined>(r.check_spawn("one", "A", "r")));
  EXPECT_EQ(std::get<std::string>(r.check_spawn("one", "B", "r")), "Swarm has reached max agents (1)");
}

// A call that joined a spawn gives up once its limit passes without an
// outcome; the spawn stays under way and answers the calls that come later.
TEST(SwarmSpawnChecks, AJoinedCallGivesUpAtItsLimitAndTheSpawnStaysUnderWay) {
  SwarmRegistry r;
  ASSERT_EQ(r.insert(make_swarm("s", 2)), std::nullopt);
  auto spawn = std::get<SpawnTarget>(r.check_spawn("s", "A", "r")).spawn;
  auto joined = std::get<SpawnJoined>(r.check_spawn("s", "A", "r")).spawn;
  EXPECT_FALSE(joined->wait(std::chrono::milliseconds(50)).has_value());
  EXPECT_EQ(r.spawn_waiters("s--A"), 0u);
  ASSERT_TRUE(std::holds_alternative<SpawnJoined>(r.check_spawn("s", "A", "r")));
  r.end_spawn("s--A", spawn, {false, "claude is not installed"});
  auto outcome = joined->wait(std::chrono::milliseconds(50));
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->success);
  EXPECT_EQ(outcome->text, "claude is not installed");
}

TEST(SwarmAgents, InsertReplacesSameIdAndSilencesTheOldAgent) {
  SwarmRegistry r;
  ASSERT_EQ(r.insert(make_swarm("s", 2)), std::nullopt);
  auto first = r.insert_agent("s", make_agent("s", "a"));
  auto second = r.insert_agent("s", make_agent("s", "b"));
  ASSERT_FALSE(first.error);
  ASSERT_FALSE(second.error);
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(second.seq, 2u);
  EXPECT_EQ(r.summary("s")->state, SwarmState::Running);

  // Full, but the same label replaces instead of being refused.
  auto again = r.insert_agent("s", make_agent("s", "a"));
  ASSERT_FALSE(again.error);
  ASSERT_TRUE(again.replaced);
  EXPECT_EQ(again.replaced->seq, 1u);
  EXPECT_EQ(r.summary("s")->active_agents, 2u);

  auto third = r.insert_agent("s", make_agent("s", "c"));
  EXPECT_EQ(third.error, "Swarm has reached max agents (2)");
  EXPECT_EQ(third.seq, 4u);  // a refused insertion still used a number

  // The replaced agent's end is silent and removes nothing.
  EXPECT_EQ(r.agent_exited("s", "s--a", 1, 0), AgentExit::silent);
  EXPECT_EQ(r.summary("s")->active_agents, 2u);
  // The new agent under that id is removed only by its own seq.
  EXPECT_EQ(r.agent_exited("s", "s--a", 999, 0), AgentExit::ended);
  EXPECT_EQ(r.summary("s")->active_agents, 2u);
  EXPECT_EQ(r.agent_exited("s", "s--a", 3, 0), AgentExit::ended);
  EXPECT_EQ(r.summary("s")->active_agents, 1u);
  EXPECT_EQ(r.summary("s")->state, SwarmState::Running);
  EXPECT_EQ(r.agent_exited("s", "s--b", 2, 0), AgentExit::ended);
  EXPECT_EQ(r.summary("s")->state, SwarmState::Stopped);
  EXPECT_EQ(r.insert_agent("gone", make_agent("gone", "a")).error, "Swarm gone not found");
}

TEST(SwarmAgents, TwoInsertsRaceForTheLastPlace) {
  for (int round = 0; round < 50; ++round) {
    SwarmRegistry r;
    ASSERT_EQ(r.insert(make_swarm("s", 2)), std::nullopt);
    ASSERT_FALSE(r.insert_agent("s", make_agent("s", "first")).error);
    std::atomic<int> go{0};
    AgentInsertion a, b;
    std::thread ta([&] { while (go.load() == 0) {} a = r.insert_agent("s", make_agent("s", "x")); });
    std::thread tb([&] { while (go.load() == 0) {} b = r.insert_agent("s", make_agent("s", "y")); });
    go = 1;
    ta.join();
    tb.join();
    EXPECT_NE(a.error.has_value(), b.error.has_value());
    EXPECT_EQ(a.error.value_or(b.error.value_or("")), "Swarm has reached max agents (2)");
    EXPECT_EQ(r.summary("s")->active_agents, 2u);
  }
}

TEST(SwarmAgents, CloseSilencesAndStopsTheEmptySwarm) {
  SwarmRegistry r;
  ASSERT_EQ(r.insert(make_swarm("s")), std::nullopt);
  ASSERT_EQ(r.insert(make_swarm("empty")), std::nullopt);
  auto a = r.insert_agent("s", make_agent("s", "a"));
  auto b = r.insert_agent("s", make_agent("s", "b"));

  EXPECT_FALSE(r.close_agent("nope", "nope--a"));
  auto ghost = r.close_agent("s", "s--Ghost");
  ASSERT_TRUE(ghost);
  EXPECT_FALSE(*ghost);
  EXPECT_EQ(r.summary("s")->state, SwarmState::Running);

  auto closed = r.close_agent("s", "s--a");
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ((*closed)->seq, a.seq);
  EXPECT_EQ(r.summary("s")->state, SwarmState::Running);
  EXPECT_EQ(r.agent_exited("s", "s--a", a.seq, 0), AgentExit::silent);  // silenced once...
  EXPECT_EQ(r.agent_exited("s", "s--a", a.seq, 0), AgentExit::ended);   // ...and the number is consumed

  ASSERT_TRUE(r.close_agent("s", "s--b"));
  EXPECT_EQ(r.summary("s")->state, SwarmState::Stopped);
  EXPECT_EQ(r.summary("s")->active_agents, 0u);
  EXPECT_EQ(r.agent_exited("s", "s--b", b.seq, 0), AgentExit::silent);

  // A ghost close on a swarm without agents stops it.
  ASSERT_TRUE(r.close_agent("empty", "empty--x"));
  EXPECT_EQ(r.summary("empty")->state, SwarmState::Stopped);
}

TEST(SwarmAgents, StopTakesEveryAgentAndKeepsTheirExitsReported) {
  SwarmRegistry r;
  ASSERT_EQ(r.insert(make_swarm("s")), std::nullopt);
  std::vector<std::uint64_t> seqs;
  for (const char* l : {"a", "b", "c"}) seqs.push_back(r.insert_agent("s", make_agent("s", l)).seq);
  auto taken = r.stop("s");
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 3u);
  EXPECT_EQ((*taken)[0].id, "s--a");
  auto summary = r.summary("s");
  EXPECT_EQ(summary->state, SwarmState::Stopped);
  EXPECT_EQ(summary->active_agents, 0u);
  EXPECT_EQ(summary->total_agents, 10u);
  // Reported as stops, once: the numbers are consumed.
  for (auto seq : seqs) EXPECT_EQ(r.agent_exited("s", "s--x", seq, 0), AgentExit::stopped);
  for (auto seq : seqs) EXPECT_EQ(r.agent_exited("s", "s--x", seq, 0), AgentExit::ended);
  EXPECT_EQ(r.stop("s")->size(), 0u);  // stopping again succeeds with nothing to take
  EXPECT_FALSE(r.stop("other"));

  // A spawn into a stopped swarm sets it running again.
  EXPECT_FALSE(r.insert_agent("s", make_agent("s", "d")).error);
  EXPECT_EQ(r.summary("s")->state, SwarmState::Running);
}

TEST(SwarmAgents, StopAllMarksEverySwarmStoppedAndKeepsAgentsListed) {
  SwarmRegistry r;
  ASSERT_EQ(r.insert(make_swarm("a")), std::nullopt);
  ASSERT_EQ(r.insert(make_swarm("b")), std::nullopt);
  auto x = r.insert_agent("a", make_agent("a", "x"));
  auto y = r.insert_agent("b", make_agent("b", "y"));
  r.stop_all();
  for (const auto& s : r.summaries()) EXPECT_EQ(s.state, SwarmState::Stopped) << s.id;
  EXPECT_EQ(r.running_agents(), 2u);
  // The agents it ended report their exits as stops; one closed meanwhile stays silent.
  EXPECT_EQ(r.agent_exited("a", "a--x", x.seq, 0), AgentExit::stopped);
  ASSERT_TRUE(r.close_agent("b", "b--y"));
  EXPECT_EQ(r.agent_exited("b", "b--y", y.seq, 0), AgentExit::silent);
  EXPECT_EQ(r.running_agents(), 0u);
}

TEST(SwarmAgents, FindAgentPtyTexts) {
  SwarmRegistry r;
  ASSERT_EQ(r.insert(make_swarm("s")), std::nullopt);
  r.insert_agent("s", make_agent("s", "a"));
  EXPECT_EQ(std::get<std::string>(r.find_agent_pty("x", "x--a")), "Swarm x not found");
  EXPECT_EQ(std::get<std::string>(r.find_agent_pty("s", "s--b")), "Agent s--b not found in swarm s");
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<pty::PtySession>>(r.find_agent_pty("s", "s--a")));
}

// An agent's kept output outlives the agent and its swarm's stop (for the
// cards of a page that loads again), goes on under a replacement with the
// same id, and goes with a close.
TEST(SwarmAgents, OutputTailsOutliveTheirAgentsAndSwarms) {
  SwarmRegistry r;
  ASSERT_EQ(r.insert(make_swarm("s")), std::nullopt);
  auto tail_of = [&](const std::string& id) { return std::get<std::shared_ptr<OutputTail>>(r.find_tail("s", id)); };
  auto a = r.insert_agent("s", make_agent("s", "a"));
  auto b = r.insert_agent("s", make_agent("s", "b"));
  ASSERT_TRUE(a.output && b.output);
  EXPECT_NE(a.output->tail(), b.output->tail());
  a.output->append("from a\r\n");
  b.output->append("from b\r\n");
  EXPECT_EQ(tail_of("s--a"), a.output->tail());

  // A listed agent that ends keeps its output for a page that loads again.
  EXPECT_EQ(r.agent_exited("s", "s--a", a.seq, 0), AgentExit::ended);
  a.output.reset();
  EXPECT_EQ(tail_of("s--a")->copy().data, "from a\r\n");
  // Started again under the same label, it goes on with the same output.
  auto again = r.insert_agent("s", make_agent("s", "a"));
  EXPECT_EQ(again.output->tail(), tail_of("s--a"));
  again.output->append("again\r\n");
  EXPECT_EQ(tail_of("s--a")->copy().data, "from a\r\nagain\r\n");

  // Closed, its output goes; the others' stays.
  ASSERT_TRUE(r.close_agent("s", "s--a"));
  EXPECT_EQ(std::get<std::string>(r.find_tail("s", "s--a")), "Agent s--a not found in swarm s");
  EXPECT_EQ(std::get<std::string>(r.find_tail("x", "x--b")), "Swarm x not found");

  // A stopped swarm keeps its agents' output, whichever way it stopped.
  ASSERT_TRUE(r.stop("s"));
  EXPECT_EQ(tail_of("s--b")->copy().data, "from b\r\n");
  ASSERT_EQ(r.insert(make_swarm("t")), std::nullopt);
  auto c = r.insert_agent("t", make_agent("t", "c"));
  c.output->append("from c\r\n");
  EXPECT_EQ(r.agent_exited("t", "t--c", c.seq, 0), AgentExit::ended);
  EXPECT_EQ(r.summary("t")->state, SwarmState::Stopped);
  EXPECT_EQ(std::get<std::shared_ptr<OutputTail>>(r.find_tail("t", "t--c"))->copy().data, "from c\r\n");
}

// All swarms' copies share the registry's one budget: the agents of a stopped
// swarm, which ended first, make room for the output of a running one.
TEST(SwarmAgents, StoppedSwarmsMakeRoomForRunningOnes) {
  const std::size_t copy = 2 * kOutputBlock;
  auto budget = OutputBudget::make(3 * copy, copy);
  SwarmRegistry r(budget);
  ASSERT_EQ(r.insert(make_swarm("old")), std::nullopt);
  ASSERT_EQ(r.insert(make_swarm("new")), std::nullopt);
  auto first = r.insert_agent("old", make_agent("old", "a"));
  auto second = r.insert_agent("old", make_agent("old", "b"));
  first.output->append(std::string(copy, 'a'));
  second.output->append(std::string(copy, 'b'));
  ASSERT_TRUE(r.stop("old"));
  first.output.reset();  // their readers finish, "a" first
  second.output.reset();

  auto running = r.insert_agent("new", make_agent("new", "c"));
  running.output->append(std::string(copy, 'c'));
  running.output->append("c");  // its text now spans a block more than the room left
  auto copy_of = [&](const char* swarm, const std::string& agent) {
    return std::get<std::shared_ptr<OutputTail>>(r.find_tail(swarm, agent))->copy();
  };
  EXPECT_LE(budget->held(), 3 * copy);
  EXPECT_TRUE(copy_of("old", "old--a").dropped);
  EXPECT_EQ(copy_of("old", "old--a").end, copy);
  EXPECT_EQ(copy_of("old", "old--b").data, std::string(copy, 'b'));
  EXPECT_EQ(copy_of("new", "new--c").data, std::string(copy, 'c'));
}

}  // namespace
}  // namespace quorvelle::swarm
