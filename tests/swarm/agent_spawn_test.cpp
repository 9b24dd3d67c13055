// Agents started for real: a fake `claude` script first on PATH stands in for
// the agent CLI. The agent's shell runs it as "exec claude ...",
// records what it was started with, and plays the part each test needs.
#include "agents/hosted_mcp.hpp"
#include "pty/pty.hpp"
#include "pty/session_kill.hpp"
#include "support/feed_latch.hpp"
#include "support/keychain_support.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "swarm/agent_process.hpp"
#include "swarm/lifecycle.hpp"
#include "terminal/terminal_registry.hpp"
#include "terminal/terminal_sessions.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

namespace quorvelle::swarm {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestApp;

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The prompt's first line names the prompt file; its folder is the swarm folder.
constexpr const char* kScriptHead = R"(#!/bin/sh
for last; do :; done
prompt_file=${last#Read the file }
prompt_file=${prompt_file%% and follow every*}
dir=$(dirname -- "$prompt_file")
me=$SWARM_AGENT_NAME
mkdir -p "$dir/inbox/@operator"
printf '%s\n' "$@" > "$dir/inbox/@operator/$me.argv"
printf '%s' "$PATH" > "$dir/inbox/@operator/$me.path"
echo "cli-started"
)";

// The fake CLI folder, put first on PATH for the test.
class FakeCli {
 public:
  explicit FakeCli(const std::string& body)
      : path_env_("PATH", (bin_.path().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""))) {
    testing::write_file(bin_ / "claude", std::string(kScriptHead) + body);
    fs::permissions(bin_ / "claude", fs::perms(0755), fs::perm_options::replace);
  }
  fs::path dir() const { return bin_.path(); }

 private:
  TempDir bin_;
  ScopedEnv path_env_;
};

struct SwarmFixture {
  TestApp t;
  TempDir project;
  std::string id;
  fs::path dir;

  explicit SwarmFixture(int max_agents = 10) {
    // A `claude` start reads the hosted MCP connection from the credential store.
    testing::use_test_keychain();
    json::object options{
        {"name", "demo"}, {"goal", "test"}, {"workingDirectory", project.path().string()}, {"maxAgents", max_agents}};
    auto reply = t.invoke("swarm_create", {{"options", options}});
    id = std::string(reply.value.as_object().at("swarmId").as_string());
    dir = project.path() / ".quorvelle" / "swarms" / id;
  }

  void prompt(const std::string& label_slug, const std::string& text) {
    testing::write_file(dir / ("prompt-" + label_slug + "-1700000000000.md"), text);
  }

  json::value spawn(json::object options) {
    options["swarmId"] = id;
    if (!options.contains("role")) options["role"] = "worker";
    return t.invoke("swarm_spawn_agent", {{"options", options}}).value;
  }

  std::vector<testing::Event> events(const std::string& name) {
    std::vector<testing::Event> out;
    for (auto& e : t.events().events()) {
      if (e.name == name) out.push_back(std::move(e));
    }
    return out;
  }

  std::string agent_output(const std::string& agent_id) {
    std::string all;
    for (const auto& e : events("swarm:agent-data")) {
      if (e.payload.as_object().at("agentId") == agent_id.c_str()) all += e.payload.as_object().at("data").as_string();
    }
    return all;
  }

  json::object status() {
    return t.invoke("swarm_status", {{"swarmId", id}}).value.as_object().at("status").as_object();
  }

  // Stops the swarm and waits until every agent's exit was handled, so no
  // watcher outlives the application.
  void stop_and_drain(std::size_t live_before) {
    t.invoke("swarm_stop", {{"swarmId", id}});
    EXPECT_TRUE(wait_for([&] { return pty::live_pty_count() == live_before; }));
  }
};

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Processes whose session or group is `leader` (the agent's terminal session).
std::vector<pid_t> session_members(pid_t leader) {
  std::vector<pid_t> out;
  for (const auto& p : pty::read_all_proc_stats()) {
    if ((p.session == leader || p.pgrp == leader) && p.state != 'Z') out.push_back(p.pid);
  }
  return out;
}

pid_t read_pid(const fs::path& p) { return static_cast<pid_t>(std::stol(testing::read_file(p))); }

// Before, an agent's reader read on while the page was behind: a flooding
// agent grew the queue towards the page without bound.
TEST(AgentSpawn, AnAgentsReaderStopsWhileThePageIsBehind) {
  FakeCli cli("head -c 2000000 /dev/zero | tr '\\000' x; echo done-$((1+1))\n");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f;
  auto sink = std::make_shared<testing::BackloggedSink>("swarm:agent-data");
  f.t.app().set_event_sink(sink);
  f.prompt("Worker", "flood");
  auto r = f.spawn({{"label", "Worker"}});
  ASSERT_TRUE(r.as_object().at("success").as_bool()) << json::serialize(r);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Nothing reached the page, so the agent is blocked on a full terminal.
  EXPECT_EQ(sink->data().size(), 0u);
  sink->backlogged = false;
  ASSERT_TRUE(wait_for([&] { return sink->data().find("done-2") != std::string::npos; }));
  // All of the flood arrives once the page catches up (between the script's first line and its last).
  std::string out = sink->data();
  auto from = out.find("cli-started");
  ASSERT_NE(from, std::string::npos);
  auto flood = std::string_view(out).substr(from, out.find("done-2") - from);
  EXPECT_EQ(static_cast<std::size_t>(std::count(flood.begin(), flood.end(), 'x')), 2000000u);
  f.stop_and_drain(live_before);
}

// The page holds one agent's stream: that agent blocks on its full terminal
// while another agent's output and end still arrive; let go, the held agent's
// output arrives whole. Before, only the page's whole backlog held a reader.
TEST(AgentSpawn, AHeldAgentStreamHoldsOnlyThatAgent) {
  FakeCli cli(R"(if [ "$me" = Flood ]; then head -c 2000000 /dev/zero | tr '\000' x; fi
echo done-$me
)");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f;
  auto sink = std::make_shared<testing::HeldStreamsSink>("swarm:agent-data");
  f.t.app().set_event_sink(sink);
  const std::string flood = f.id + "--Flood";
  const std::string quiet = f.id + "--Quiet";
  sink->hold(terminal::agent_stream(f.id, flood), true);
  f.prompt("Flood", "flood");
  f.prompt("Quiet", "quiet");
  ASSERT_TRUE(f.spawn({{"label", "Flood"}}).as_object().at("success").as_bool());
  ASSERT_TRUE(f.spawn({{"label", "Quiet"}}).as_object().at("success").as_bool());
  ASSERT_TRUE(wait_for([&] { return sink->data(quiet).find("done-Quiet") != std::string::npos; }));
  auto exited = [&](const std::string& agent) {
    for (const auto& e : sink->events()) {
      if (e.name == "swarm:agent-exit" && e.payload.as_object().at("agentId") == agent.c_str()) return true;
    }
    return false;
  };
  EXPECT_TRUE(wait_for([&] { return exited(quiet); }));
  EXPECT_EQ(sink->data(flood).size(), 0u);
  EXPECT_FALSE(exited(flood));
  sink->hold(terminal::agent_stream(f.id, flood), false);
  ASSERT_TRUE(wait_for([&] { return sink->data(flood).find("done-Flood") != std::string::npos; }));
  std::string out = sink->data(flood);
  auto from = out.find("cli-started");
  ASSERT_NE(from, std::string::npos);
  auto part = std::string_view(out).substr(from, out.find("done-Flood") - from);
  EXPECT_EQ(static_cast<std::size_t>(std::count(part.begin(), part.end(), 'x')), 2000000u);
  EXPECT_TRUE(wait_for([&] { return exited(flood); }));
  f.stop_and_drain(live_before);
}

TEST(AgentSpawn, TwoAgentsRunTheirPromptsAndTheSwarmEndsWithTheLast) {
  FakeCli cli(R"(cat "$prompt_file" > "$dir/inbox/@operator/$me.prompt"
echo $$ > "$dir/inbox/@operator/$me.pid"
exit 0
)");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f;
  f.prompt("Lead_Dev", "mission for the lead");
  f.prompt("Worker", "mission for the worker");
  testing::write_file(f.dir / "bin" / "qv-mail", "#!/bin/sh\n");
  fs::permissions(f.dir / "bin" / "qv-mail", fs::perms(0644), fs::perm_options::replace);

  auto lead = f.spawn({{"label", "Lead Dev"}, {"role", "lead"}});
  auto worker = f.spawn({{"label", "Worker"}, {"cliType", "claude"}, {"model", " opus "}});
  ASSERT_TRUE(lead.as_object().at("success").as_bool()) << json::serialize(lead);
  ASSERT_TRUE(worker.as_object().at("success").as_bool()) << json::serialize(worker);
  std::string lead_id = f.id + "--Lead_Dev";
  EXPECT_EQ(lead.as_object().at("agentId"), lead_id.c_str());
  EXPECT_EQ((fs::status(f.dir / "bin" / "qv-mail").permissions() & fs::perms::all), fs::perms(0755));

  ASSERT_TRUE(wait_for([&] { return f.events("swarm:agent-exit").size() == 2; }));
  for (const auto& e : f.events("swarm:agent-exit")) {
    EXPECT_EQ(e.window, "main");
    const auto& p = e.payload.as_object();
    EXPECT_EQ(p.at("swarmId"), f.id.c_str());
    EXPECT_EQ(p.at("exitCode"), 0);
    EXPECT_FALSE(p.contains("stopped"));  // ended by themselves
  }

  fs::path inbox = f.dir / "inbox" / "@operator";
  std::string lead_prompt = "Read the file " + (f.dir / "prompt-Lead_Dev-1700000000000.md").string() +
                            " and follow every instruction in it exactly. It is your full mission brief \xE2\x80\x94 "
                            "start working immediately.";
  EXPECT_EQ(testing::read_file(inbox / "Lead Dev.argv"), "--dangerously-skip-permissions\n" + lead_prompt + "\n");
  EXPECT_EQ(testing::read_file(inbox / "Worker.argv").substr(0, 46),
            "--dangerously-skip-permissions\n--model\nopus\nRe");
  EXPECT_EQ(testing::read_file(inbox / "Lead Dev.prompt"), "mission for the lead");
  EXPECT_EQ(testing::read_file(inbox / "Worker.prompt"), "mission for the worker");
  std::string path = testing::read_file(inbox / "Worker.path");
  EXPECT_EQ(path.rfind((f.dir / "bin").string() + ":" + cli.dir().string() + ":", 0), 0u) << path;
  EXPECT_EQ(path.find("::"), std::string::npos);

  // The CLI replaced the shell: its pid is the terminal's session leader, and
  // nothing of that session is left once the exit was reported.
  for (const char* who : {"Lead Dev", "Worker"}) {
    pid_t pid = read_pid(inbox / (std::string(who) + ".pid"));
    EXPECT_TRUE(wait_for([&] { return process_gone(pid) && session_members(pid).empty(); })) << who;
  }
  std::string output = f.agent_output(lead_id);
  EXPECT_NE(output.find("cli-started"), std::string::npos) << output;
  EXPECT_EQ(output.find("\x1b[?2004"), std::string::npos) << "the agent's shell printed bracketed-paste switches";

  auto status = f.status();
  EXPECT_EQ(status.at("state"), "stopped");
  EXPECT_EQ(status.at("activeAgents"), 0);
  EXPECT_TRUE(wait_for([&] { return pty::live_pty_count() == live_before; }));
}

// Before, a custom command was typed as "exec <command>": anything but a
// plain program call failed in the shell and left an idle shell counted as
// an active agent.
TEST(AgentSpawn, ACustomCommandMayBeAnyShellCommandLine) {
  // Started without the prompt, the fake CLI writes into <cwd>/inbox/@operator.
  FakeCli cli(R"(printf '%s' "${QV_FROM-unset}" > "inbox/@operator/$me.from"
pwd > "inbox/@operator/$me.cwd"
)");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f;
  fs::path project = f.project.path();
  fs::create_directories(project / "sub");
  testing::write_file(project / "activate", "QV_FROM=sourced\nexport QV_FROM\n");
  struct Row {
    std::string label, command, from;
    fs::path cwd;
  } rows[] = {
      {"Env", "QV_FROM=assigned claude", "assigned", project},
      {"Cd", "cd sub && claude", "unset", project / "sub"},
      {"Source", "source ./activate && claude", "sourced", project},
      {"Quote", "QV_FROM='it'\\''s' claude", "it's", project},
      {"Plain", "claude --fast", "unset", project},
  };
  for (const auto& row : rows) {
    f.prompt(row.label, "unused");
    auto r = f.spawn({{"label", row.label}, {"command", row.command}});
    ASSERT_TRUE(r.as_object().at("success").as_bool()) << json::serialize(r);
  }
  // A program the shell does not find ends the agent with the shell's message.
  f.prompt("Missing", "unused");
  ASSERT_TRUE(
      f.spawn({{"label", "Missing"}, {"command", "qv-no-such-cli --fast"}}).as_object().at("success").as_bool());
  // Every command ran the CLI, and its end ended the agent.
  ASSERT_TRUE(wait_for([&] { return f.events("swarm:agent-exit").size() == std::size(rows) + 1; }))
      << f.agent_output(f.id + "--Env");
  EXPECT_NE(f.agent_output(f.id + "--Missing").find("not found"), std::string::npos)
      << f.agent_output(f.id + "--Missing");
  // Nothing was typed into the agent's shell: its terminal shows only the CLI.
  std::string plain = f.agent_output(f.id + "--Plain");
  EXPECT_NE(plain.find("cli-started"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("claude --fast"), std::string::npos) << plain;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    fs::path inbox = row.cwd / "inbox" / "@operator";
    EXPECT_EQ(testing::read_file(inbox / (row.label + ".from")), row.from);
    EXPECT_EQ(testing::read_file(inbox / (row.label + ".cwd")), row.cwd.string() + "\n");
  }
  EXPECT_EQ(f.status().at("activeAgents"), 0);
  EXPECT_TRUE(wait_for([&] { return pty::live_pty_count() == live_before; }));
}

// Before, the label Dev read the brief written for Dev-1 (prompt-Dev-1-<t>.md
// sorts before prompt-Dev-<t>.md).
TEST(AgentSpawn, EachAgentReadsItsOwnBriefWhenOneLabelStartsAnother) {
  FakeCli cli(R"(cat "$prompt_file" > "$dir/inbox/@operator/$me.prompt"
)");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f;
  f.prompt("Dev", "mission for Dev");
  f.prompt("Dev-1", "mission for Dev-1");
  for (const char* label : {"Dev", "Dev-1"}) {
    auto r = f.spawn({{"label", label}});
    ASSERT_TRUE(r.as_object().at("success").as_bool()) << json::serialize(r);
  }
  ASSERT_TRUE(wait_for([&] { return f.events("swarm:agent-exit").size() == 2; }));
  fs::path inbox = f.dir / "inbox" / "@operator";
  EXPECT_EQ(testing::read_file(inbox / "Dev.prompt"), "mission for Dev");
  EXPECT_EQ(testing::read_file(inbox / "Dev-1.prompt"), "mission for Dev-1");
  EXPECT_TRUE(wait_for([&] { return pty::live_pty_count() == live_before; }));
}

TEST(AgentSpawn, StopEndsAgentsThatIgnoreHangupAndTheirJobs) {
  FakeCli cli(R"(trap '' HUP TERM INT
set -m
sleep 300 &
echo $! > "$dir/inbox/@operator/$me.job"
echo $$ > "$dir/inbox/@operator/$me.pid"
while :; do sleep 1; done
)");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f;
  f.prompt("A", "a");
  f.prompt("B", "b");
  ASSERT_TRUE(f.spawn({{"label", "A"}}).as_object().at("success").as_bool());
  ASSERT_TRUE(f.spawn({{"label", "B"}}).as_object().at("success").as_bool());
  fs::path inbox = f.dir / "inbox" / "@operator";
  ASSERT_TRUE(wait_for([&] { return fs::exists(inbox / "A.pid") && fs::exists(inbox / "B.pid"); }));
  std::vector<pid_t> leaders{read_pid(inbox / "A.pid"), read_pid(inbox / "B.pid")};
  std::vector<pid_t> jobs{read_pid(inbox / "A.job"), read_pid(inbox / "B.job")};
  EXPECT_EQ(f.status().at("state"), "running");

  auto reply = f.t.invoke("swarm_stop", {{"swarmId", f.id}});
  EXPECT_EQ(json::serialize(reply.value), R"({"success":true})");
  EXPECT_EQ(f.status().at("activeAgents"), 0);  // emptied at once

  // Stopping is not silent: one exit per agent, each killed by a signal and
  // marked as a stop, which the page does not show as the agent's failure.
  ASSERT_TRUE(wait_for([&] { return f.events("swarm:agent-exit").size() == 2; }));
  for (const auto& e : f.events("swarm:agent-exit")) {
    EXPECT_EQ(e.payload.as_object().at("exitCode"), 128 + SIGKILL);
    const auto* stopped = e.payload.as_object().if_contains("stopped");
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(*stopped, true);
  }
  for (pid_t pid : leaders) EXPECT_TRUE(wait_for([&] { return session_members(pid).empty(); })) << pid;
  for (pid_t pid : jobs) EXPECT_TRUE(wait_for([&] { return process_gone(pid); })) << pid;
  EXPECT_EQ(f.status().at("state"), "stopped");
  EXPECT_TRUE(wait_for([&] { return pty::live_pty_count() == live_before; }));
}

// The agent library with one default profile for claude.
class OneProfileTooling : public terminal::NoAgentLibrary {
 public:
  explicit OneProfileTooling(fs::path dir) : dir_(std::move(dir)) {}
  lib::Result<terminal::AgentLibrary> load_agent_library(const fs::path&) override {
    return lib::Result<terminal::AgentLibrary>::success({{{"claude", "work"}}});
  }
  lib::Result<terminal::EnvMap> profile_env(const fs::path&, const terminal::AgentLibrary&, const std::string& vendor,
                                            const std::string& id) override {
    return lib::Result<terminal::EnvMap>::success({{"CLAUDE_CONFIG_DIR", (dir_ / vendor / id).string()}});
  }

 private:
  fs::path dir_;
};

TEST(AgentSpawn, AgentGetsTheDefaultProfileAndTheMcpWiring) {
  FakeCli cli(R"(printf '%s\n' "$CLAUDE_CONFIG_DIR" "$QUORVELLE_HOSTED_MCP_TOKEN" "${QUORVELLE_TERMINAL_ID-none}" \
  > "$dir/inbox/@operator/$me.env"
)");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f;
  platform::SessionStore store;
  ASSERT_EQ(agents::save_hosted_connection(store, "https://hosted.example/mcp", "hosted-token", true).index(), 0u);
  auto& terminals = f.t.app().state().get<terminal::TerminalRegistry>();
  terminals.set_agent_tooling(std::make_shared<OneProfileTooling>(f.t.home() / "profiles"));
  f.prompt("A", "a");
  auto spawned = f.spawn({{"label", "A"}});
  ASSERT_TRUE(spawned.as_object().at("success").as_bool()) << json::serialize(spawned);
  fs::path inbox = f.dir / "inbox" / "@operator";
  ASSERT_TRUE(wait_for([&] { return fs::exists(inbox / "A.env") && fs::exists(inbox / "A.argv"); }));
  ASSERT_TRUE(wait_for([&] { return f.events("swarm:agent-exit").size() == 1; }));
  EXPECT_EQ(testing::read_file(inbox / "A.env"),
            (f.t.home() / "profiles/claude/work").string() + "\nhosted-token\nnone\n");
  // The pane says first that the agent runs without the local server, and why.
  std::string output = f.agent_output(std::string(spawned.as_object().at("agentId").as_string()));
  EXPECT_TRUE(
      output.starts_with("\x1b[33m[Quorvelle] claude runs without the local MCP server (no task board, "
                         "messages or file claims): the local MCP server is stopped. See Settings \u2192 "
                         "MCP Servers.\x1b[0m\r\n"))
      << output;
  EXPECT_EQ(output.find("[Quorvelle]", output.find("[Quorvelle]") + 1), std::string::npos) << output;
  // The stopped local server adds nothing; the hosted entry comes first in argv.
  std::string argv = testing::read_file(inbox / "A.argv");
  ASSERT_TRUE(argv.starts_with("--mcp-config\n" + (f.t.data_dir() / "agent-bridge").string())) << argv;
  EXPECT_NE(argv.find("\n--dangerously-skip-permissions\n"), std::string::npos);
  store.remove(platform::kKeychainMcpHostedConnection);
  EXPECT_TRUE(wait_for([&] { return pty::live_pty_count() == live_before; }));
}

// The hosted connection is kept in memory between agents' starts: a change
// made in the settings (a new token, switching it off) reaches the next agent.
TEST(AgentSpawn, EachAgentGetsTheHostedConnectionAsTheSettingsLastSavedIt) {
  FakeCli cli(R"(printf '%s\n' "${QUORVELLE_HOSTED_MCP_TOKEN-none}" > "$dir/inbox/@operator/$me.env"
)");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f;
  auto save = [&](json::object args) { return f.t.invoke("mcp_remote_save", std::move(args)).ok; };
  fs::path inbox = f.dir / "inbox" / "@operator";
  auto token_of = [&](const std::string& label) {
    f.prompt(label, "go");
    auto spawned = f.spawn({{"label", label}});
    EXPECT_TRUE(spawned.as_object().at("success").as_bool()) << json::serialize(spawned);
    EXPECT_TRUE(
        wait_for([&] { return fs::exists(inbox / (label + ".env")) && fs::file_size(inbox / (label + ".env")); }));
    return testing::read_file(inbox / (label + ".env"));
  };
  ASSERT_TRUE(save({{"url", "https://hosted.example/mcp"}, {"token", "first-token"}, {"enabled", true}}));
  EXPECT_EQ(token_of("A"), "first-token\n");
  EXPECT_EQ(token_of("B"), "first-token\n");
  ASSERT_TRUE(save({{"url", "https://hosted.example/mcp"}, {"token", "second-token"}, {"enabled", true}}));
  EXPECT_EQ(token_of("C"), "second-token\n");
  ASSERT_TRUE(save({{"url", ""}, {"token", ""}, {"enabled", false}}));
  EXPECT_EQ(token_of("D"), "none\n");
  // Written to the store by other means in this program, too.
  ASSERT_TRUE(platform::keychain_set(platform::kKeychainMcpHostedConnection,
                                     R"({"url":"https://hosted.example/mcp","token":"third-token"})")
                  .ok());
  EXPECT_EQ(token_of("E"), "third-token\n");
  platform::keychain_delete(platform::kKeychainMcpHostedConnection);
  f.stop_and_drain(live_before);
}

TEST(AgentSpawn, AnAgentThatEndsByItselfTakesItsJobsWithIt) {
  // The CLI leaves a job behind in a group of its own that ignores the
  // hangup, then ends by itself.
  FakeCli cli(R"(set -m
(trap '' HUP TERM; exec sleep 300) &
echo $! > "$dir/inbox/@operator/$me.job"
echo $$ > "$dir/inbox/@operator/$me.pid"
exit 5
)");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f;
  f.prompt("A", "a");
  ASSERT_TRUE(f.spawn({{"label", "A"}}).as_object().at("success").as_bool());
  fs::path inbox = f.dir / "inbox" / "@operator";
  ASSERT_TRUE(wait_for([&] { return f.events("swarm:agent-exit").size() == 1; }));
  EXPECT_EQ(f.events("swarm:agent-exit")[0].payload.as_object().at("exitCode"), 5);
  pid_t leader = read_pid(inbox / "A.pid");
  pid_t job = read_pid(inbox / "A.job");
  bool ended = wait_for([&] { return process_gone(job) || session_members(leader).empty(); });
  if (!ended) ::kill(job, SIGKILL);
  EXPECT_TRUE(ended) << "the agent's job outlived it";
  EXPECT_TRUE(session_members(leader).empty());
  EXPECT_TRUE(wait_for([&] { return pty::live_pty_count() == live_before; }));
}

TEST(AgentSpawn, InputLanesBelongToLiveAgentsOnly) {
  FakeCli cli(R"(echo $$ > "$dir/inbox/@operator/$me.pid"
IFS= read -r line
)");
  SwarmFixture f;
  f.prompt("A", "a");
  ASSERT_TRUE(f.spawn({{"label", "A"}}).as_object().at("success").as_bool());
  std::string agent = f.id + "--A";
  fs::path inbox = f.dir / "inbox" / "@operator";
  ASSERT_TRUE(wait_for([&] { return fs::exists(inbox / "A.pid"); }));
  auto& registry = f.t.app().state().get<SwarmRegistry>();
  auto found = registry.find_agent(f.id, agent);
  ASSERT_TRUE(std::holds_alternative<SwarmAgent>(found));
  std::weak_ptr<AgentInputLane> lane = std::get<SwarmAgent>(found).input;
  found = std::string();
  ASSERT_FALSE(lane.expired());

  // Writes for ids that name no agent are refused and leave nothing behind.
  for (int i = 0; i < 50; ++i) {
    auto reply = f.t.invoke("swarm_write_agent",
                            {{"swarmId", f.id}, {"agentId", f.id + "--ghost" + std::to_string(i)}, {"data", "x"}});
    EXPECT_EQ(reply.value.as_object().at("success"), false);
  }
  EXPECT_TRUE(std::holds_alternative<std::string>(registry.find_agent(f.id, f.id + "--ghost0")));

  // The agent's lane goes with the agent.
  auto write = f.t.invoke("swarm_write_agent", {{"swarmId", f.id}, {"agentId", agent}, {"data", "bye\r"}});
  EXPECT_EQ(json::serialize(write.value), R"({"success":true})");
  ASSERT_TRUE(wait_for([&] { return f.events("swarm:agent-exit").size() == 1; }));
  EXPECT_TRUE(wait_for([&] { return lane.expired(); }));
}

TEST(AgentSpawn, WriteResizeAndExitCode) {
  FakeCli cli(R"(echo $$ > "$dir/inbox/@operator/$me.pid"
IFS= read -r line
stty size > "$dir/inbox/@operator/$me.size"
printf '%s' "$line" > "$dir/inbox/@operator/$me.line"
exit 3
)");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f;
  f.prompt("A", "a");
  ASSERT_TRUE(f.spawn({{"label", "A"}}).as_object().at("success").as_bool());
  std::string agent = f.id + "--A";
  fs::path inbox = f.dir / "inbox" / "@operator";
  ASSERT_TRUE(wait_for([&] { return fs::exists(inbox / "A.pid"); }));

  auto resize =
      f.t.invoke("swarm_resize_agent", {{"swarmId", f.id}, {"agentId", agent}, {"cols", 100.9}, {"rows", 30}});
  EXPECT_EQ(json::serialize(resize.value), R"({"success":true})");
  auto write = f.t.invoke("swarm_write_agent", {{"swarmId", f.id}, {"agentId", agent}, {"data", "it's $HOME\r"}});
  EXPECT_EQ(json::serialize(write.value), R"({"success":true})");

  ASSERT_TRUE(wait_for([&] { return f.events("swarm:agent-exit").size() == 1; }));
  EXPECT_EQ(f.events("swarm:agent-exit")[0].payload.as_object().at("exitCode"), 3);
  EXPECT_EQ(testing::read_file(inbox / "A.size"), "30 100\n");
  EXPECT_EQ(testing::read_file(inbox / "A.line"), "it's $HOME");

  // Once the watcher removed the agent, it is unknown.
  auto late = f.t.invoke("swarm_write_agent", {{"swarmId", f.id}, {"agentId", agent}, {"data", ""}});
  EXPECT_EQ(late.value.as_object().at("error"), ("Agent " + agent + " not found in swarm " + f.id).c_str());
  EXPECT_TRUE(wait_for([&] { return pty::live_pty_count() == live_before; }));
}

// A card sends its agent's size on every refit, and a page loaded again sends
// it again: the size the terminal has already. The window's terminal ignores
// it and the agent gets no signal, so the agent does not set its scroll region
// again; the answer to where its cursor is keeps to that region.
TEST(AgentSpawn, AResizeToTheAgentsOwnSizeKeepsItsScrollRegion) {
  FakeCli cli(R"(echo $$ > "$dir/inbox/@operator/$me.pid"
stty raw -echo
printf '\033[5;20r\033[?6h\033[3;4Hregion-set'
while [ ! -e "$dir/inbox/@operator/$me.go" ]; do sleep 0.05; done
printf '\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\033[6n'
dd bs=1 count=8 of="$dir/inbox/@operator/$me.answer" 2>/dev/null
)");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f;
  f.prompt("A", "a");
  ASSERT_TRUE(f.spawn({{"label", "A"}}).as_object().at("success").as_bool());
  std::string agent = f.id + "--A";
  fs::path inbox = f.dir / "inbox" / "@operator";
  ASSERT_TRUE(wait_for([&] { return f.agent_output(agent).find("region-set") != std::string::npos; }));

  auto resize = f.t.invoke("swarm_resize_agent", {{"swarmId", f.id},
                                                  {"agentId", agent},
                                                  {"cols", static_cast<int>(kAgentCols)},
                                                  {"rows", static_cast<int>(kAgentRows)}});
  EXPECT_EQ(json::serialize(resize.value), R"({"success":true})");
  testing::write_file(inbox / "A.go", "");
  ASSERT_TRUE(wait_for([&] { return f.events("swarm:agent-exit").size() == 1; }));
  // Row 7 (the region's third), column 14, then 20 line feeds stop at the region's bottom.
  EXPECT_EQ(testing::read_file(inbox / "A.answer"), "\x1b[20;14R");
  EXPECT_TRUE(wait_for([&] { return pty::live_pty_count() == live_before; }));
}

TEST(AgentSpawn, KeysSentOneCallEachReachTheAgentInOrder) {
  FakeCli cli(R"(echo $$ > "$dir/inbox/@operator/$me.pid"
IFS= read -r line
printf '%s' "$line" > "$dir/inbox/@operator/$me.line"
)");
  SwarmFixture f;
  f.prompt("A", "a");
  ASSERT_TRUE(f.spawn({{"label", "A"}}).as_object().at("success").as_bool());
  std::string agent = f.id + "--A";
  fs::path inbox = f.dir / "inbox" / "@operator";
  ASSERT_TRUE(wait_for([&] { return fs::exists(inbox / "A.pid"); }));

  // Every key is its own call, sent without waiting for the answers, as a page sends them.
  std::string line;
  for (int i = 0; i < 300; ++i) line += static_cast<char>('a' + (i * 7) % 26);
  std::string keys = line + "\r";
  for (char c : keys)
    f.t.send("swarm_write_agent", {{"swarmId", f.id}, {"agentId", agent}, {"data", std::string(1, c)}});
  ASSERT_TRUE(wait_for([&] { return f.t.answered() == static_cast<int>(keys.size()); }));
  ASSERT_TRUE(wait_for([&] { return fs::exists(inbox / "A.line"); }));
  ASSERT_TRUE(wait_for([&] { return f.events("swarm:agent-exit").size() == 1; }));
  EXPECT_EQ(testing::read_file(inbox / "A.line"), line);
}

TEST(AgentSpawn, CloseAndReplacementAreSilent) {
  FakeCli cli(R"(echo $$ > "$dir/inbox/@operator/$me.pid.$$"
ln -sf "$dir/inbox/@operator/$me.pid.$$" "$dir/inbox/@operator/$me.pid"
while :; do sleep 1; done
)");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f(3);
  f.prompt("A", "a");
  f.prompt("B", "b");
  fs::path inbox = f.dir / "inbox" / "@operator";
  ASSERT_TRUE(f.spawn({{"label", "A"}}).as_object().at("success").as_bool());
  ASSERT_TRUE(f.spawn({{"label", "B"}}).as_object().at("success").as_bool());
  ASSERT_TRUE(wait_for([&] { return fs::exists(inbox / "A.pid") && fs::exists(inbox / "B.pid"); }));
  pid_t first_a = read_pid(inbox / "A.pid");
  pid_t b = read_pid(inbox / "B.pid");

  // The same label again replaces the running agent; its end is not reported.
  ASSERT_TRUE(f.spawn({{"label", "A"}}).as_object().at("success").as_bool());
  EXPECT_EQ(f.status().at("activeAgents"), 2);
  EXPECT_TRUE(wait_for([&] { return process_gone(first_a); }));

  // Closing is silent too, and leaves the swarm running while B is listed.
  auto closed = f.t.invoke("swarm_close_agent", {{"swarmId", f.id}, {"agentId", f.id + "--B"}});
  EXPECT_EQ(json::serialize(closed.value), R"({"success":true})");
  EXPECT_TRUE(wait_for([&] { return process_gone(b); }));
  EXPECT_EQ(f.status().at("activeAgents"), 1);
  EXPECT_EQ(f.status().at("state"), "running");

  // Only the stop of the replacement is reported.
  f.stop_and_drain(live_before);
  ASSERT_TRUE(wait_for([&] { return !f.events("swarm:agent-exit").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto exits = f.events("swarm:agent-exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].payload.as_object().at("agentId"), (f.id + "--A").c_str());
}

// MCP wiring that holds each agent's start inside its spawn while held: the
// spawn is then under way, its checks passed and its agent not listed yet.
class HeldWiring : public terminal::McpWiring {
 public:
  lib::Result<terminal::WiringResult> wire(lib::AppContext&, const std::optional<std::string>& command,
                                           const std::optional<terminal::HubRegistrationRequest>&) override {
    std::unique_lock lock(mutex_);
    ++calls_;
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !held_; });
    return lib::Result<terminal::WiringResult>::success(terminal::WiringResult{command, nullptr, {}, std::nullopt});
  }
  void release_terminal(lib::AppContext&, const std::string&) override {}
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool held_ = true;
};

// Before, a page loaded again while its launch's spawn of an agent was under
// way asked for the agent again: a second process started under the same id
// and replaced (killed) the first.
TEST(AgentSpawn, ASpawnAskedForAgainWhileUnderWayIsAnsweredByTheOneItStarts) {
  FakeCli cli(R"(echo $$ >> "$dir/inbox/@operator/$me.starts"
while :; do sleep 1; done
)");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f;
  auto wiring = std::make_shared<HeldWiring>();
  f.t.app().state().get<terminal::TerminalRegistry>().set_mcp_wiring(wiring);
  auto& registry = f.t.app().state().get<SwarmRegistry>();
  f.prompt("Lead_Dev", "lead");
  f.prompt("B", "b");
  const std::string agent = f.id + "--Lead_Dev";
  const fs::path starts = f.dir / "inbox" / "@operator" / "Lead Dev.starts";
  auto lines = [](const fs::path& p) {
    std::string text = fs::exists(p) ? testing::read_file(p) : "";
    return std::count(text.begin(), text.end(), '\n');
  };
  // Two calls for one agent, the second made while the first is held inside its spawn.
  auto twice = [&](const json::object& options) {
    int calls_before = wiring->calls();
    std::string id = f.id + "--" + std::string(options.at("label").as_string());
    std::replace(id.begin() + static_cast<std::ptrdiff_t>(f.id.size()), id.end(), ' ', '_');
    wiring->hold(true);
    auto first = std::async(std::launch::async, [&] { return f.spawn(options); });
    EXPECT_TRUE(wait_for([&] { return wiring->calls() == calls_before + 1; }));
    auto second = std::async(std::launch::async, [&] { return f.spawn(options); });
    // The second call is inside its spawn: waiting for the first (before: starting a process of its own).
    EXPECT_TRUE(wait_for([&] { return registry.spawn_waiters(id) == 1 || wiring->calls() == calls_before + 2; }));
    wiring->hold(false);
    return std::pair{json::serialize(first.get()), json::serialize(second.get())};
  };

  testing::LogCapture log;
  auto [first, second] = twice({{"label", "Lead Dev"}, {"role", "lead"}});
  std::string logged = log.text();
  const std::string started = json::serialize(json::object{{"success", true}, {"agentId", agent}});
  EXPECT_EQ(first, started);
  EXPECT_EQ(second, started);
  EXPECT_EQ(wiring->calls(), 1);
  // One process was started (before, a second one started and replaced the first).
  const std::string spawned = "[Swarm] Spawned agent Lead Dev (lead)";
  EXPECT_NE(logged.find(spawned), std::string::npos) << logged;
  EXPECT_EQ(logged.find(spawned, logged.find(spawned) + 1), std::string::npos) << logged;
  ASSERT_TRUE(wait_for([&] { return lines(starts) == 1; }));
  pid_t pid = read_pid(starts);
  EXPECT_EQ(f.status().at("activeAgents"), 1);
  EXPECT_FALSE(process_gone(pid));
  EXPECT_EQ(lines(starts), 1);

  // A start that fails answers both calls with its error, and starts nothing.
  auto [failed, failed_too] = twice({{"label", "B"}, {"role", "r"}, {"workingDirectory", "/nonexistent-qv-folder"}});
  const std::string refused =
      json::serialize(json::object{{"success", false},
                                   {"error", "Failed to spawn " + agent_shell() +
                                                 ": working folder '/nonexistent-qv-folder': No such file or "
                                                 "directory (os error 2)"}});
  EXPECT_EQ(failed, refused);
  EXPECT_EQ(failed_too, refused);
  EXPECT_EQ(wiring->calls(), 2);
  EXPECT_EQ(f.status().at("activeAgents"), 1);

  // Once the agent runs, a spawn of it starts it again and replaces the running one.
  EXPECT_EQ(json::serialize(f.spawn({{"label", "Lead Dev"}, {"role", "lead"}})), started);
  EXPECT_TRUE(wait_for([&] { return process_gone(pid); }));
  EXPECT_TRUE(wait_for([&] { return lines(starts) == 2; }));
  EXPECT_EQ(f.status().at("activeAgents"), 1);
  EXPECT_TRUE(f.events("swarm:agent-exit").empty());
  f.stop_and_drain(live_before);
}

// What a page that loads again shows on an agent's card: the output the
// agent printed, which the live chunks continue from the offsets they carry.
TEST(AgentSpawn, TheRecentOutputIsKeptWithTheOffsetTheChunksEndAt) {
  FakeCli cli(R"(i=0
while [ $i -lt 10000 ]; do printf 'line %d of the output, caf\303\251\n' $i; i=$((i+1)); done
echo done-printing
while :; do sleep 1; done
)");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f;
  f.prompt("A", "a");
  ASSERT_TRUE(f.spawn({{"label", "A"}}).as_object().at("success").as_bool());
  std::string agent = f.id + "--A";
  ASSERT_TRUE(wait_for([&] { return f.agent_output(agent).find("done-printing") != std::string::npos; }));

  std::string all;
  for (const auto& e : f.events("swarm:agent-data")) {
    const auto& p = e.payload.as_object();
    all += p.at("data").as_string();
    EXPECT_EQ(p.at("end").to_number<std::uint64_t>(), all.size());
  }
  auto args = json::object{{"swarmId", f.id}, {"agentId", agent}};
  auto kept = f.t.invoke("swarm_agent_output", args).value.as_object();
  EXPECT_EQ(kept.at("success"), true);
  EXPECT_EQ(kept.at("end").to_number<std::uint64_t>(), all.size());
  // More than is kept was printed: the copy is the last 256 KiB at most, from a line's start.
  ASSERT_GT(all.size(), kOutputTailLimit);
  std::string data(kept.at("data").as_string());
  EXPECT_LE(data.size(), kOutputTailLimit);
  EXPECT_GT(data.size(), kOutputTailLimit - 100);
  EXPECT_EQ(data.rfind("line ", 0), 0u) << data.substr(0, 80);
  EXPECT_EQ(all.substr(all.size() - data.size()), data);

  // Stopped, the swarm keeps what its agent printed for a page that loads again.
  f.stop_and_drain(live_before);
  all.clear();
  for (const auto& e : f.events("swarm:agent-data")) all += e.payload.as_object().at("data").as_string();
  auto after_stop = f.t.invoke("swarm_agent_output", args).value.as_object();
  EXPECT_EQ(after_stop.at("success"), true);
  EXPECT_EQ(after_stop.at("dropped"), false);
  EXPECT_EQ(after_stop.at("end").to_number<std::uint64_t>(), all.size());
  std::string kept_after(after_stop.at("data").as_string());
  EXPECT_GT(kept_after.size(), kOutputTailLimit - 100);
  EXPECT_EQ(all.substr(all.size() - kept_after.size()), kept_after);
}

// Before, the kept output said nothing of the agent's end: after a reload
// the card of an agent that had ended lost its "[Process exited ...]" line.
TEST(AgentSpawn, TheKeptOutputCarriesTheReportedExitOfTheLatestRun) {
  FakeCli cli(R"(echo "run-started"
IFS= read -r code
exit "$code"
)");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f;
  f.prompt("A", "a");
  const std::string agent = f.id + "--A";
  auto kept = [&] {
    return f.t.invoke("swarm_agent_output", {{"swarmId", f.id}, {"agentId", agent}}).value.as_object();
  };
  auto runs_started = [&] {
    std::string out = f.agent_output(agent);
    std::size_t n = 0;
    for (auto at = out.find("run-started\r\n"); at != std::string::npos; at = out.find("run-started\r\n", at + 1)) ++n;
    return n;
  };
  auto exits = [&] { return f.events("swarm:agent-exit"); };
  auto exit_kept = [&]() -> json::value {
    auto k = kept();
    return k.contains("exitCode") ? k.at("exitCode") : json::value("none in " + json::serialize(k));
  };

  ASSERT_TRUE(f.spawn({{"label", "A"}}).as_object().at("success").as_bool());
  ASSERT_TRUE(wait_for([&] { return runs_started() == 1; }));
  EXPECT_FALSE(kept().contains("exitCode")) << json::serialize(kept());
  f.t.invoke("swarm_write_agent", {{"swarmId", f.id}, {"agentId", agent}, {"data", "3\r"}});
  ASSERT_TRUE(wait_for([&] { return exits().size() == 1; }));
  EXPECT_EQ(exit_kept(), 3);
  EXPECT_EQ(kept().at("end").to_number<std::uint64_t>(), f.agent_output(agent).size());

  // Started again under its label, the agent runs: no exit until its new end.
  ASSERT_TRUE(f.spawn({{"label", "A"}}).as_object().at("success").as_bool());
  ASSERT_TRUE(wait_for([&] { return runs_started() == 2; }));
  EXPECT_FALSE(kept().contains("exitCode")) << json::serialize(kept());
  f.stop_and_drain(live_before);
  ASSERT_TRUE(wait_for([&] { return exits().size() == 2; }));
  EXPECT_EQ(exit_kept(), exits()[1].payload.as_object().at("exitCode"));
}

TEST(AgentSpawn, TwoSpawnsRaceForTheLastPlace) {
  FakeCli cli("while :; do sleep 1; done\n");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f(1);
  f.prompt("A", "a");
  f.prompt("B", "b");
  auto a = std::async(std::launch::async, [&] { return f.spawn({{"label", "A"}}); });
  auto b = std::async(std::launch::async, [&] { return f.spawn({{"label", "B"}}); });
  auto ra = a.get().as_object();
  auto rb = b.get().as_object();
  EXPECT_NE(ra.at("success").as_bool(), rb.at("success").as_bool());
  const auto& loser = ra.at("success").as_bool() ? rb : ra;
  EXPECT_EQ(loser.at("error"), "Swarm has reached max agents (1)");
  EXPECT_EQ(f.status().at("activeAgents"), 1);
  // A losing child started before the second check is killed and reaped.
  EXPECT_TRUE(wait_for([&] { return pty::live_pty_count() == live_before + 1; }));
  f.stop_and_drain(live_before);
}

TEST(AgentSpawn, StopAllEndsTheAgentsOfEverySwarmAndReportsThem) {
  FakeCli cli("trap '' HUP\nwhile :; do sleep 1; done\n");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f;
  f.prompt("A", "a");
  json::object options{{"name", "second"}, {"goal", "g"}, {"workingDirectory", f.project.path().string()}};
  std::string second(f.t.invoke("swarm_create", {{"options", options}}).value.as_object().at("swarmId").as_string());
  testing::write_file(f.project.path() / ".quorvelle" / "swarms" / second / "prompt-B-1.md", "b");
  ASSERT_TRUE(f.spawn({{"label", "A"}}).as_object().at("success").as_bool());
  auto b =
      f.t.invoke("swarm_spawn_agent", {{"options", json::object{{"swarmId", second}, {"label", "B"}, {"role", "r"}}}});
  ASSERT_TRUE(b.value.as_object().at("success").as_bool());
  EXPECT_EQ(f.t.app().state().get<SwarmRegistry>().running_agents(), 2u);

  stop_all(f.t.app());

  ASSERT_TRUE(wait_for([&] { return f.events("swarm:agent-exit").size() == 2; }));
  auto list = f.t.invoke("swarm_list").value;
  for (const auto& s : list.as_object().at("swarms").as_array()) {
    EXPECT_EQ(s.as_object().at("state"), "stopped");
    EXPECT_EQ(s.as_object().at("activeAgents"), 0);
  }
  EXPECT_TRUE(wait_for([&] { return pty::live_pty_count() == live_before; }));
}

// Before, every agent's resize went through one lane, and a resize waited
// while its own agent's output was being followed: an agent printing
// repeats of a million (seconds of work each) held up the resizes of the
// agents of every swarm.
TEST(AgentSpawn, NoAgentsResizeOrWriteWaitsForAnotherAgentsOutput) {
  FakeCli cli(R"(echo $$ > "$dir/inbox/@operator/$me.pid"
if [ "$me" = A ]; then printf 'a\033[1048576b\033[1048576b'; fi
IFS= read -r line
stty size > "$dir/inbox/@operator/$me.size"
printf '%s' "$line" > "$dir/inbox/@operator/$me.line"
)");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f;
  // Holds the parse of the agent printing repeats of a million (its query
  // responder locked); released before the app goes.
  testing::FeedLatch latch("\x1b[1048576b");
  f.prompt("A", "a");
  json::object options{{"name", "second"}, {"goal", "g"}, {"workingDirectory", f.project.path().string()}};
  std::string second(f.t.invoke("swarm_create", {{"options", options}}).value.as_object().at("swarmId").as_string());
  fs::path second_dir = f.project.path() / ".quorvelle" / "swarms" / second;
  testing::write_file(second_dir / "prompt-B-1.md", "b");
  ASSERT_TRUE(f.spawn({{"label", "A"}}).as_object().at("success").as_bool());
  auto spawned =
      f.t.invoke("swarm_spawn_agent", {{"options", json::object{{"swarmId", second}, {"label", "B"}, {"role", "r"}}}});
  ASSERT_TRUE(spawned.value.as_object().at("success").as_bool());
  std::string a = f.id + "--A", b = second + "--B";
  fs::path inbox_a = f.dir / "inbox" / "@operator", inbox_b = second_dir / "inbox" / "@operator";

  // A's reader is held inside its parse; B waits for a line.
  ASSERT_TRUE(latch.wait_entered());
  ASSERT_TRUE(wait_for([&] { return fs::exists(inbox_b / "B.pid"); }));

  // A's resize first, then B's resize and a line for B: all are answered while A's reader is still held.
  f.t.send("swarm_resize_agent", {{"swarmId", f.id}, {"agentId", a}, {"cols", 100}, {"rows", 30}});
  auto unstick = [&] { latch.release(); };
  auto resized = testing::answered_within(
      [&] {
        return f.t.invoke("swarm_resize_agent", {{"swarmId", second}, {"agentId", b}, {"cols", 90}, {"rows", 20}});
      },
      unstick);
  ASSERT_TRUE(resized.has_value()) << "B's resize waited for A's output";
  EXPECT_EQ(json::serialize(resized->value), R"({"success":true})");
  auto written = testing::answered_within(
      [&] {
        return f.t.invoke("swarm_write_agent", {{"swarmId", second}, {"agentId", b}, {"data", "to B\r"}});
      },
      unstick);
  ASSERT_TRUE(written.has_value()) << "B's write waited for A's output";
  EXPECT_EQ(json::serialize(written->value), R"({"success":true})");
  ASSERT_TRUE(wait_for([&] { return fs::exists(inbox_b / "B.line"); }));
  EXPECT_EQ(testing::read_file(inbox_b / "B.size"), "20 90\n");
  EXPECT_EQ(testing::read_file(inbox_b / "B.line"), "to B");
  // Nor does A's own resize wait for its output to be followed.
  EXPECT_TRUE(wait_for([&] { return f.t.answered() == 1; }, std::chrono::seconds(60))) << "A's resize waited";

  // Once A's output is followed, A goes on with its new size.
  latch.release();
  f.t.invoke("swarm_write_agent", {{"swarmId", f.id}, {"agentId", a}, {"data", "to A\r"}});
  ASSERT_TRUE(wait_for([&] { return fs::exists(inbox_a / "A.line"); }));
  EXPECT_EQ(testing::read_file(inbox_a / "A.size"), "30 100\n");
  EXPECT_EQ(f.t.answered(), 1);

  f.t.invoke("swarm_stop", {{"swarmId", second}});
  f.stop_and_drain(live_before);
}

TEST(AgentSpawn, RefusalsStartNoProcess) {
  FakeCli cli("exit 0\n");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f(1);
  f.prompt("A", "a");
  struct Row {
    json::object options;
    std::string error;
  } rows[] = {
      {{{"swarmId", ""}, {"label", "A"}, {"role", "r"}}, "swarmId is required"},
      {{{"swarmId", "swarm-0-00000000"}, {"label", "A"}, {"role", "r"}}, "Swarm swarm-0-00000000 not found"},
      {{{"label", ""}}, "Missing required fields: label, role"},
      {{{"label", "A"}, {"role", ""}}, "Missing required fields: label, role"},
      {{{"label", "A:B"}}, "Agent label contains invalid characters"},
      {{{"label", "Ghost"}}, "Prompt file not found for agent \"Ghost\""},
      {{{"label", "A"}, {"model", "-x"}},
       "Invalid model id \"-x\": use letters, digits and . _ : / @ [ ] - (not starting with -, at most 128 "
       "characters)"},
      {{{"label", "A"}, {"workingDirectory", "//server/share"}},
       "workingDirectory must be a local path, not a network share"},
      // The shell cannot start there: the spawn's own failure is the reply.
      {{{"label", "A"}, {"workingDirectory", "/nonexistent-qv-folder"}},
       "Failed to spawn " + agent_shell() +
           ": working folder '/nonexistent-qv-folder': No such file or directory (os error 2)"},
  };
  for (const auto& row : rows) {
    json::object options = row.options;
    if (!options.contains("swarmId")) options["swarmId"] = f.id;
    if (!options.contains("role")) options["role"] = "r";
    auto reply = f.t.invoke("swarm_spawn_agent", {{"options", options}});
    EXPECT_EQ(json::serialize(reply.value), json::serialize(json::object{{"success", false}, {"error", row.error}}));
  }
  EXPECT_EQ(pty::live_pty_count(), live_before);

  auto decoding = f.t.invoke("swarm_spawn_agent", {{"options", json::array{}}});
  EXPECT_FALSE(decoding.ok);
  EXPECT_EQ(decoding.text,
            "invalid args `options` for command `swarm_spawn_agent`: invalid type: sequence, expected struct "
            "SpawnAgentOptions");
  auto wrong = f.t.invoke("swarm_spawn_agent", {{"options", json::object{{"model", 5}}}});
  EXPECT_EQ(wrong.text,
            "invalid args `options` for command `swarm_spawn_agent`: invalid type: integer `5`, expected a string");
}

// Before, "exec cursor-agent ..." was typed into the agent's interactive
// shell, which printed "not found" and stayed: a live shell in the agent's
// card, counted as a running agent.
TEST(AgentSpawn, ACliThatIsNotInstalledIsRefusedAndLeavesNoShell) {
  FakeCli cli("exit 0\n");
  ScopedEnv only_fake_and_system("PATH", cli.dir().string() + ":" + testing::tools_path());
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f;
  f.prompt("A", "a");
  for (const char* type : {"cursor", "droid"}) {
    SCOPED_TRACE(type);
    auto reply = f.spawn({{"label", "A"}, {"cliType", type}});
    std::string program = type == std::string("cursor") ? "cursor-agent" : type;
    EXPECT_EQ(json::serialize(reply),
              json::serialize(json::object{{"success", false}, {"error", program + " is not installed"}}));
  }
  EXPECT_EQ(pty::live_pty_count(), live_before);
  EXPECT_EQ(f.status().at("activeAgents"), 0);
  // A CLI that is there starts; a custom command is the shell's to find.
  auto claude = f.spawn({{"label", "A"}, {"cliType", "claude"}});
  EXPECT_EQ(claude.as_object().at("success"), true) << json::serialize(claude);
  ASSERT_TRUE(wait_for([&] { return f.events("swarm:agent-exit").size() == 1; }));
  auto custom = f.spawn({{"label", "A"}, {"command", "no-such-agent-cli --go"}});
  EXPECT_EQ(custom.as_object().at("success"), true) << json::serialize(custom);
  ASSERT_TRUE(wait_for([&] { return f.events("swarm:agent-exit").size() == 2; }));
  EXPECT_EQ(f.events("swarm:agent-exit")[1].payload.as_object().at("exitCode"), 127);
  EXPECT_TRUE(wait_for([&] { return pty::live_pty_count() == live_before; }));
}

// Before, a CLI on the PATH the user's ~/.bashrc sets (as nvm does) was
// refused with "gemini is not installed" when the program itself was started
// without that PATH (from a desktop launcher), although the agent's shell
// reads ~/.bashrc and would have found it.
TEST(AgentSpawn, ACliOnThePathTheUsersShellSetsStartsAndOneThatIsNowhereIsRefused) {
  ScopedEnv system_only("PATH", testing::tools_path());
  ScopedEnv user_shell("SHELL", "/bin/bash");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f;
  const fs::path rcbin = f.t.home() / "rcbin";
  fs::create_directories(rcbin);
  testing::write_file(f.t.home() / ".bashrc", "echo rc-noise\nexport PATH=\"$HOME/rcbin:$PATH\"\n");
  testing::write_file(rcbin / "gemini", std::string(kScriptHead) + "exit 0\n");
  fs::permissions(rcbin / "gemini", fs::perms(0755), fs::perm_options::replace);
  f.prompt("A", "a");
  f.prompt("B", "b");

  auto gemini = f.spawn({{"label", "A"}, {"cliType", "gemini"}});
  EXPECT_EQ(gemini.as_object().at("success"), true) << json::serialize(gemini);
  const fs::path recorded = f.dir / "inbox" / "@operator" / "A.path";
  ASSERT_TRUE(wait_for([&] { return fs::exists(recorded) && f.events("swarm:agent-exit").size() == 1; }));
  EXPECT_NE(testing::read_file(recorded).find(rcbin.string() + ":"), std::string::npos) << testing::read_file(recorded);

  auto codex = f.spawn({{"label", "B"}, {"cliType", "codex"}});
  EXPECT_EQ(json::serialize(codex),
            json::serialize(json::object{{"success", false}, {"error", "codex is not installed"}}));
  EXPECT_TRUE(wait_for([&] { return pty::live_pty_count() == live_before; }));
}

// Before, the agent's bash wrote the line typed into it ("exec claude
// --mcp-config ... --dangerously-skip-permissions 'Read the file ...'") to
// ~/.bash_history when it ran it, so the user's own shell offered it on Up
// and Ctrl+R. Three agents are launched as a swarm launches them, under a
// home with each of these rc files; then a workspace terminal's bash, started
// as the window starts one, is asked for its history.
TEST(AgentSpawn, LaunchLinesStayOutOfEveryShellHistory) {
  FakeCli cli(R"(env | grep '^HIST' | sort > "$dir/inbox/@operator/$me.hist-env"
exit 0
)");
  ScopedEnv user_shell("SHELL", "/bin/bash");
  struct Row {
    std::string name, bashrc, history_file, cli_env;
  } rows[] = {
      {"no rc file", "", ".bash_history", ""},
      {"Debian's ignoreboth, with history -a at every prompt",
       "HISTCONTROL=ignoreboth\nshopt -s histappend\nPROMPT_COMMAND='history -a'\n", ".bash_history", ""},
      {"a read-only history file of one's own, leading spaces kept",
       "HISTFILE=~/.own_history\nreadonly HISTFILE\nHISTCONTROL=ignoredups\n", ".own_history", ""},
      {"an exported history file", "export HISTFILE=~/.exported_history\n", ".exported_history",
       "HISTFILE=<home>/.exported_history\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t live_before = pty::live_pty_count();
    SwarmFixture f;
    const fs::path home = f.t.home();
    if (!row.bashrc.empty()) testing::write_file(home / ".bashrc", row.bashrc);
    testing::write_file(home / row.history_file, "echo the-users-own-line\n");
    const char* labels[] = {"Coordinator 1", "Builder 1", "Reviewer 1"};
    for (const char* label : labels) {
      std::string slug(label);
      std::replace(slug.begin(), slug.end(), ' ', '_');
      f.prompt(slug, "go");
      auto r = f.spawn({{"label", label}});
      ASSERT_TRUE(r.as_object().at("success").as_bool()) << json::serialize(r);
    }
    ASSERT_TRUE(wait_for([&] { return f.events("swarm:agent-exit").size() == 3; }));
    ASSERT_TRUE(wait_for([&] { return pty::live_pty_count() == live_before; }));

    // No file of the home holds a launch line; the user's own history is intact.
    for (const auto& entry : fs::directory_iterator(home)) {
      if (!entry.is_regular_file() || entry.path().filename() == ".bashrc") continue;
      std::string text = testing::read_file(entry.path());
      EXPECT_EQ(text.find("dangerously-skip-permissions"), std::string::npos) << entry.path() << ":\n" << text;
      EXPECT_EQ(text.find("exec "), std::string::npos) << entry.path() << ":\n" << text;
    }
    EXPECT_EQ(testing::read_file(home / row.history_file), "echo the-users-own-line\n");
    // The CLI got the user's history settings, and nothing of ours.
    std::string expected_env = row.cli_env;
    if (auto at = expected_env.find("<home>"); at != std::string::npos) expected_env.replace(at, 6, home.string());
    for (const char* label : labels) {
      EXPECT_EQ(testing::read_file(f.dir / "inbox" / "@operator" / (std::string(label) + ".hist-env")), expected_env)
          << label;
    }

    // The user's shell offers its own line and none of the agents'.
    auto created = f.t.invoke("terminal_create", {{"id", "user-shell"}, {"cwd", home.string()}});
    ASSERT_TRUE(created.value.as_object().at("success").as_bool()) << json::serialize(created.value);
    auto shell_output = [&] {
      std::string out;
      for (const auto& e : f.events("terminal:data")) out += e.payload.as_object().at("data").as_string();
      return out;
    };
    f.t.invoke("terminal_write", {{"id", "user-shell"}, {"data", "history; echo listed-$((6*7))\n"}});
    ASSERT_TRUE(wait_for([&] { return shell_output().find("listed-42") != std::string::npos; })) << shell_output();
    std::string listed = shell_output();
    EXPECT_NE(listed.find("echo the-users-own-line"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("dangerously-skip-permissions"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("exec claude"), std::string::npos) << listed;
    f.t.invoke("terminal_kill", {{"id", "user-shell"}});
    EXPECT_TRUE(wait_for([&] { return pty::live_pty_count() == live_before; }));
  }
}

// Before, " history -c; exec <line>" was typed into the agent's bash, and
// what the user's ~/.bashrc defines decided where the line went: a DEBUG trap
// running "history -a" wrote it to ~/.bash_history before "history -c" ran; a
// `history` function that pipes cleared a copy of the list in a subshell;
// `alias history='history 20'` stopped the line at "history: too many
// arguments", so the agent never started and its shell saved the line when
// it ended; an `exec` function ran instead of the CLI; a DEBUG trap logging
// each command logged the line. One swarm starts one agent per setup at once,
// each agent's bash sourcing the setup named by its label; the swarm is then
// stopped, as closing the window stops it, so a shell left at its prompt
// ends and writes what it holds.
TEST(AgentSpawn, AgentsStartWhateverTheShellDefinesAndNoHistoryHoldsTheirLines) {
  FakeCli cli("exit 0\n");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f(16);
  const fs::path home = f.t.home();
  struct Row {
    std::string label, rc;
  } rows[] = {
      {"Debug-trap", "trap 'history -a' DEBUG\n"},
      {"Prompt-append", "unset HISTCONTROL\nPROMPT_COMMAND='history -a'\n"},
      {"Piped-function", "history() { builtin history \"$@\" | cat; }\n"},
      {"Counted-alias", "alias history='history 20'\n"},
      {"Ignoreboth", "HISTCONTROL=ignoreboth\nshopt -s histappend\nPROMPT_COMMAND='history -a'\n"},
      {"Erasedups", "HISTCONTROL=erasedups\nPROMPT_COMMAND='history -a; history -n'\ntrap 'history -a' DEBUG\n"},
      {"Elsewhere", "HISTFILE=~/.history.d/bash\nshopt -s histappend\nPROMPT_COMMAND='history -a'\n"},
      {"Command-log", "trap 'printf \"%s\\n\" \"$BASH_COMMAND\" >> ~/.command_log' DEBUG\n"},
      {"Exec-function", "exec() { echo no-exec; }\nalias builtin='echo no-builtin'\nalias trap='echo no-trap'\n"},
      {"Exec-alias", "alias exec='echo no-exec'\nshopt -s histappend\n"},
  };
  // Each agent's bash sources the setup of its own label; the user's own
  // history, older than any agent, must stay as it is.
  fs::create_directories(home / "rc");
  fs::create_directories(home / ".history.d");
  fs::create_directories(home / ".local" / "bin");
  testing::write_file(home / ".bashrc",
                      "export PATH=\"$HOME/.local/bin:$PATH\"\n"
                      "[ -n \"$SWARM_AGENT_NAME\" ] && . ~/\"rc/$SWARM_AGENT_NAME\"\n");
  testing::write_file(home / ".bash_history", "echo the-users-own-line\n");
  testing::write_file(home / ".history.d" / "bash", "echo the-users-own-line\n");
  for (const auto& row : rows) {
    testing::write_file(home / "rc" / row.label, row.rc);
    f.prompt(row.label, "go");
    auto r = f.spawn({{"label", row.label}});
    ASSERT_TRUE(r.as_object().at("success").as_bool()) << row.label << ": " << json::serialize(r);
  }

  // Every agent ran its CLI, with the PATH the user's rc file made of the agent's.
  fs::path inbox = f.dir / "inbox" / "@operator";
  wait_for([&] { return f.events("swarm:agent-exit").size() == std::size(rows); });
  for (const auto& row : rows) {
    EXPECT_TRUE(fs::exists(inbox / (row.label + ".argv"))) << row.label << " never started:\n"
                                                           << f.agent_output(f.id + "--" + row.label);
    if (!fs::exists(inbox / (row.label + ".path"))) continue;
    std::string path = testing::read_file(inbox / (row.label + ".path"));
    EXPECT_EQ(path.rfind((home / ".local" / "bin").string() + ":" + (f.dir / "bin").string() + ":", 0), 0u)
        << row.label << ": " << path;
  }
  f.stop_and_drain(live_before);

  // No file of the home (but the program's own data) holds a launch line;
  // the user's own lines are as they were.
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == f.t.data_dir()) it.disable_recursion_pending();
    if (!it->is_regular_file() || it->path().parent_path() == home / "rc" || it->path().filename() == ".bashrc") {
      continue;
    }
    const fs::directory_entry& entry = *it;
    std::string text = testing::read_file(entry.path());
    std::string leaked;
    for (const auto& row : rows) {
      if (text.find("prompt-" + row.label + "-") != std::string::npos) leaked += " " + row.label;
    }
    EXPECT_EQ(leaked, "") << entry.path() << " holds the lines of:" << leaked << "\n" << text;
    EXPECT_EQ(text.find("exec "), std::string::npos) << entry.path() << ":\n" << text;
  }
  EXPECT_EQ(testing::read_file(home / ".bash_history"), "echo the-users-own-line\n");
  EXPECT_EQ(testing::read_file(home / ".history.d" / "bash"), "echo the-users-own-line\n");
}

// A page that loads again learns from the swarm's status what became of each
// agent while it was away: which still run, which ended with what code, and
// which a stop ended. Before, the status said how many ran and nothing more.
TEST(AgentSpawn, TheSwarmsStatusSaysWhatBecameOfEachAgent) {
  FakeCli cli(R"(case "$me" in
  Done) exit 0 ;;
  Failed) exit 3 ;;
esac
while :; do sleep 1; done
)");
  std::size_t live_before = pty::live_pty_count();
  SwarmFixture f;
  for (const char* label : {"Done", "Failed", "Runner"}) {
    f.prompt(label, "work");
    auto r = f.spawn({{"label", label}});
    ASSERT_TRUE(r.as_object().at("success").as_bool()) << json::serialize(r);
  }
  ASSERT_TRUE(wait_for([&] { return f.events("swarm:agent-exit").size() == 2; }));
  auto agents = [&] {
    auto reply = f.t.invoke("swarm_status", {{"swarmId", f.id}});
    return json::serialize(reply.value.as_object().at("agents"));
  };
  auto agent = [&](const char* label, const std::string& rest) {
    return "{\"id\":\"" + f.id + "--" + label + "\"," + rest + "}";
  };
  EXPECT_EQ(agents(), "[" + agent("Done", R"("running":false,"exitCode":0)") + "," +
                          agent("Failed", R"("running":false,"exitCode":3)") + "," +
                          agent("Runner", R"("running":true)") + "]");
  EXPECT_EQ(f.status().at("activeAgents"), 1);

  // Stopped, the last agent's end is the stop's, in the status and with its kept output.
  f.stop_and_drain(live_before);
  ASSERT_TRUE(wait_for([&] { return f.events("swarm:agent-exit").size() == 3; }));
  auto exit = f.events("swarm:agent-exit").back().payload.as_object();
  std::string code = json::serialize(exit.at("exitCode"));
  EXPECT_EQ(agents(), "[" + agent("Done", R"("running":false,"exitCode":0)") + "," +
                          agent("Failed", R"("running":false,"exitCode":3)") + "," +
                          agent("Runner", "\"running\":false,\"exitCode\":" + code + ",\"stopped\":true") + "]");
  auto kept = f.t.invoke("swarm_agent_output", {{"swarmId", f.id}, {"agentId", f.id + "--Runner"}}).value.as_object();
  EXPECT_EQ(kept.at("stopped"), true);
  auto done = f.t.invoke("swarm_agent_output", {{"swarmId", f.id}, {"agentId", f.id + "--Done"}}).value.as_object();
  EXPECT_EQ(done.at("exitCode"), 0);
  EXPECT_FALSE(done.contains("stopped"));
}

TEST(AgentCommands, ErrorsOfWriteResizeCloseAndOutput) {
  SwarmFixture f;
  std::string other = "swarm-1-aaaaaaaa";
  struct Row {
    const char* command;
    json::object args;
    std::string error;
  } rows[] = {
      {"swarm_write_agent", {{"swarmId", ""}, {"agentId", "x"}, {"data", "d"}}, "swarmId and agentId are required"},
      {"swarm_write_agent", {{"swarmId", f.id}, {"agentId", ""}, {"data", "d"}}, "swarmId and agentId are required"},
      {"swarm_write_agent",
       {{"swarmId", other}, {"agentId", other + "--A"}, {"data", ""}},
       "Swarm " + other + " not found"},
      {"swarm_write_agent",
       {{"swarmId", f.id}, {"agentId", f.id + "--A"}, {"data", ""}},
       "Agent " + f.id + "--A not found in swarm " + f.id},
      {"swarm_resize_agent",
       {{"swarmId", ""}, {"agentId", "x"}, {"cols", 80}, {"rows", 24}},
       "swarmId and agentId are required"},
      {"swarm_resize_agent",
       {{"swarmId", f.id}, {"agentId", "x"}, {"cols", 0.5}, {"rows", 24}},
       "cols and rows must be positive numbers"},
      {"swarm_resize_agent",
       {{"swarmId", f.id}, {"agentId", "x"}, {"cols", 80}, {"rows", -1}},
       "cols and rows must be positive numbers"},
      {"swarm_resize_agent",
       {{"swarmId", f.id}, {"agentId", f.id + "--A"}, {"cols", 1.5}, {"rows", 100000}},
       "Agent " + f.id + "--A not found in swarm " + f.id},
      {"swarm_close_agent",
       {{"swarmId", f.id}, {"agentId", other + "--A"}},
       "A matching swarmId and agentId are required"},
      {"swarm_close_agent", {{"swarmId", ""}, {"agentId", "--A"}}, "A matching swarmId and agentId are required"},
      {"swarm_close_agent",
       {{"swarmId", f.id}, {"agentId", f.id + "-A"}},
       "A matching swarmId and agentId are required"},
      {"swarm_close_agent", {{"swarmId", other}, {"agentId", other + "--A"}}, "Swarm " + other + " not found"},
      {"swarm_agent_output", {{"swarmId", f.id}, {"agentId", ""}}, "swarmId and agentId are required"},
      {"swarm_agent_output", {{"swarmId", other}, {"agentId", other + "--A"}}, "Swarm " + other + " not found"},
      {"swarm_agent_output",
       {{"swarmId", f.id}, {"agentId", f.id + "--A"}},
       "Agent " + f.id + "--A not found in swarm " + f.id},
  };
  for (const auto& row : rows) {
    auto reply = f.t.invoke(row.command, row.args);
    ASSERT_TRUE(reply.ok) << row.command << ": " << reply.text;
    EXPECT_EQ(json::serialize(reply.value), json::serialize(json::object{{"success", false}, {"error", row.error}}))
        << row.command;
  }

  // Closing an agent that is not listed succeeds; with no agents left the swarm is stopped.
  auto ghost = f.t.invoke("swarm_close_agent", {{"swarmId", f.id}, {"agentId", f.id + "--Ghost"}});
  EXPECT_EQ(json::serialize(ghost.value), R"({"success":true})");
  EXPECT_EQ(f.status().at("state"), "stopped");

  auto bad = f.t.invoke("swarm_resize_agent", {{"swarmId", f.id}, {"agentId", "x"}, {"cols", "80"}, {"rows", 24}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text.rfind("invalid args `cols` for command `swarm_resize_agent`: ", 0), 0u) << bad.text;
}

TEST(AgentShell, BashWithoutLineEditingElsePlainSh) {
  EXPECT_EQ(agent_shell_args("/bin/bash"), std::vector<std::string>{"--noediting"});
  EXPECT_TRUE(agent_shell_args("/bin/sh").empty());
  EXPECT_EQ(agent_shell_args("/bin/bash", "s"), (std::vector<std::string>{"--noediting", "-i", "-c", "s"}));
  EXPECT_EQ(agent_shell_args("/bin/sh", "s"), (std::vector<std::string>{"-i", "-c", "s"}));
  EXPECT_TRUE(agent_shell() == "/bin/bash" || agent_shell() == "/bin/sh");
}

}  // namespace
}  // namespace quorvelle::swarm
