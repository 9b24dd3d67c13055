// The close request and the stop-all routine without a window.
#include "app/lifecycle.hpp"
#include "support/test_support.hpp"

#include "pty/pty.hpp"
#include "pty/session_kill.hpp"
#include "terminal/terminal_registry.hpp"
#include "terminal/terminal_sessions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quorvelle::app {
namespace {

using namespace quorvelle::lib;

TEST(WindowLifecycle, WindowCloseSendsTheCloseRequestEvenWithNothingRunning) {
  testing::TestApp t;
  EXPECT_EQ(count_running(t.app()), 0u);
  auto r = t.invoke("window_close");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.value.is_null());
  auto events = t.events().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].window, "");  // every window
  EXPECT_EQ(events[0].name, "app:close-request");
  EXPECT_EQ(events[0].payload, (json::value{{"runningCount", 0}}));
}

TEST(WindowLifecycle, StopAllWithNothingRunningSendsNothing) {
  testing::TestApp t;
  stop_all_agents(t.app());
  EXPECT_TRUE(t.events().events().empty());
  EXPECT_EQ(count_running(t.app()), 0u);
  // Without a window the confirmation still answers null.
  auto r = t.invoke("window_confirm_close");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.value.is_null());
}

template <typename Pred>
bool wait_until(Pred p) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(WindowLifecycle, RunningTerminalsAreCountedAndStopAllEndsThem) {
  testing::ScopedEnv shell("SHELL", "/bin/sh");
  testing::TestApp t;
  t.app().state().get<terminal::TerminalRegistry>().set_notifier([](const std::string&, const std::string&) {});
  for (const char* id : {"slot-1", "slot-2"}) {
    auto r = t.invoke("terminal_create", {{"id", id}, {"command", "sleep 600"}});
    ASSERT_TRUE(r.ok && r.value.at("success").as_bool()) << r.text << " " << json::serialize(r.value);
  }
  EXPECT_EQ(count_running(t.app()), 2u);
  ASSERT_TRUE(t.invoke("window_close").ok);
  auto close_requests = [&] {
    std::vector<json::value> out;
    for (const auto& e : t.events().events()) {
      if (e.name == "app:close-request") out.push_back(e.payload);
    }
    return out;
  };
  ASSERT_EQ(close_requests().size(), 1u);
  EXPECT_EQ(close_requests()[0], (json::value{{"runningCount", 2}}));
  // A terminal an MCP client created is counted, and said to be one: no view shows it.
  terminal::TerminalCreateRequest by_agent{"mcp-1", std::nullopt, std::nullopt, std::string("agent-1")};
  ASSERT_TRUE(terminal::terminal_create_impl(t.app(), by_agent, std::nullopt, std::string("sleep 600")).ok());
  ASSERT_TRUE(t.invoke("window_close").ok);
  ASSERT_EQ(close_requests().size(), 2u);
  EXPECT_EQ(close_requests()[1], (json::value{{"runningCount", 3}, {"mcpTerminalCount", 1}}));

  stop_all_agents(t.app());
  EXPECT_EQ(count_running(t.app()), 0u);
  // The exits are still reported to the page.
  EXPECT_TRUE(wait_until([&] {
    std::size_t exits = 0;
    for (const auto& e : t.events().events()) exits += e.name == "terminal:exit";
    return exits == 3;
  }));
  EXPECT_TRUE(wait_until([] { return pty::live_pty_count() == 0; }));
}

// The processes of the sessions led by `leaders` that have not ended (zombies aside).
std::vector<pid_t> still_running(const std::vector<pid_t>& leaders) {
  std::vector<pid_t> out;
  for (const auto& p : pty::read_all_proc_stats()) {
    if (p.state == 'Z' || p.state == 'X') continue;
    for (pid_t leader : leaders) {
      if (p.pid == leader || p.session == leader || p.pgrp == leader) out.push_back(p.pid);
    }
  }
  return out;
}

TEST(WindowLifecycle, ConfirmCloseAnswersAtOnceAndStopsDeafShellsOffTheCallingThread) {
  testing::ScopedEnv shell("SHELL", "/bin/sh");
  testing::TestApp t;
  t.app().state().get<terminal::TerminalRegistry>().set_notifier([](const std::string&, const std::string&) {});
  std::vector<pid_t> leaders;
  for (int i = 0; i < 6; ++i) {
    auto r = t.invoke("terminal_create", {{"id", "deaf-" + std::to_string(i)}, {"command", "trap '' HUP TERM; sleep 600 &"}});
    ASSERT_TRUE(r.ok && r.value.at("success").as_bool()) << r.text << " " << json::serialize(r.value);
    leaders.push_back(static_cast<pid_t>(r.value.at("pid").to_number<std::int64_t>()));
  }
  // Each shell has started its job and turned interactive.
  ASSERT_TRUE(wait_until([&] { return still_running(leaders).size() >= 2 * leaders.size(); }));

  auto r = t.invoke("window_confirm_close");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.value.is_null());
  // Answered while the shells, which ignore the hangup, still wait out their
  // grace: the stopping did not run on the calling thread. They no longer
  // count as running.
  EXPECT_GE(still_running(leaders).size(), leaders.size());
  EXPECT_EQ(count_running(t.app()), 0u);
  // Afterwards nothing of any session is left.
  EXPECT_TRUE(wait_until([&] { return still_running(leaders).empty(); })) << still_running(leaders).size();
  EXPECT_TRUE(wait_until([&] {
    std::size_t exits = 0;
    for (const auto& e : t.events().events()) exits += e.name == "terminal:exit";
    return exits == leaders.size();
  }));
  wait_for_stop_all();
  EXPECT_TRUE(wait_until([] { return pty::live_pty_count() == 0; }));
}

}  // namespace
}  // namespace quorvelle::app
