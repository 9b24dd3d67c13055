// The close request and the stop-all routine without a window.
#include "app/lifecycle.hpp"
#include "localdata/keyring_report.hpp"
#include "platform/keychain.hpp"
#include "platform/keyring_changes.hpp"
#include "support/keychain_support.hpp"
#include "support/test_support.hpp"

#include "pty/pty.hpp"
#include "pty/session_kill.hpp"
#include "terminal/terminal_registry.hpp"
#include "terminal/terminal_sessions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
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
    auto r = t.invoke("terminal_create",
                      {{"id", "deaf-" + std::to_string(i)}, {"command", "trap '' HUP TERM; sleep 600 &"}});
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

// Changes still waiting for the keyring when the window is closed: the close
// question names them and says how long the close waits; a confirmed close
// waits for them (and says so), and ends as soon as the keyring answers; what
// is still unanswered when the program ends is reported by the next start, by
// the names the user gave the keys.
TEST(SecretsDaemon, ACloseWaitsForKeyringChangesAndTheNextStartReportsThoseLeft) {
  if (std::getenv("QV_KEYRING_DAEMON") == nullptr) GTEST_SKIP() << "needs the keyring-daemon test layer";
  platform::keychain_set_wait_limits(std::chrono::milliseconds(800), platform::kKeychainPromptLimit);
  testing::TestApp t;
  auto record = [](const std::string& name) {
    return json::serialize(
        json::object{{"name", name}, {"provider", "openai"}, {"key", "sk-" + name}, {"createdAt", 1}});
  };
  ASSERT_EQ(t.invoke("secrets_save", {{"key", "apikey-c"}, {"value", record("Key C v0")}}).value.at("success"), true);
  const std::vector<std::string> labels = {"API key \u201cKey H\u201d", "API key \u201cKey C\u201d"};
  {
    testing::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    EXPECT_EQ(t.invoke("secrets_save", {{"key", "apikey-h"}, {"value", record("Key H")}}).value.at("pending"), true);
    EXPECT_EQ(t.invoke("secrets_save", {{"key", "apikey-c"}, {"value", record("Key C")}}).value.at("pending"), true);
    // The close question: no terminal runs, two changes wait.
    ASSERT_TRUE(t.invoke("window_close").ok);
    auto events = t.events().events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "app:close-request");
    EXPECT_EQ(events.back().payload, (json::value{{"runningCount", 0},
                                                  {"keyringChanges", json::array{labels[0], labels[1]}},
                                                  {"keyringWaitSeconds", kCloseKeyringWait.count()}}));
    // A confirmed close waits, and says so; the keyring answers a few seconds in.
    auto waited = std::async(std::launch::async, [&t] { wait_for_keyring_changes(t.app()); });
    ASSERT_TRUE(wait_until([&t] {
      for (const auto& e : t.events().events())
        if (e.name == "app:close-waiting") return true;
      return false;
    }));
    EXPECT_NE(waited.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  }
  const auto resumed = std::chrono::steady_clock::now();
  // Ends once the keyring has answered, long before the close's own limit.
  testing::eventually([] { return platform::keyring_changes_waiting().empty(); }, std::chrono::seconds(60));
  EXPECT_LT(std::chrono::steady_clock::now() - resumed, kCloseKeyringWait);
  EXPECT_TRUE(platform::keyring_changes_waiting().empty());
  {
    testing::StoppedKeyring stopped;
    ASSERT_TRUE(stopped.stopped());
    EXPECT_EQ(t.invoke("secrets_save", {{"key", "apikey-d"}, {"value", record("Key D")}}).value.at("pending"), true);
    // The program ends with the change unanswered.
    record_keyring_changes_left(t.app());
  }
  testing::eventually([] { return platform::keyring_changes_waiting().empty(); }, std::chrono::seconds(60));
  // The next start reports it, once.
  testing::TestApp next(t.home());
  localdata::adopt_unfinished_keyring_changes(next.data_dir());
  auto unfinished = next.invoke("secrets_status").value.at("unfinished").as_array();
  ASSERT_EQ(unfinished.size(), 1u) << json::serialize(unfinished);
  EXPECT_EQ(unfinished[0].at("label"), "API key \u201cKey D\u201d");
  EXPECT_EQ(unfinished[0].at("action"), "save");
  EXPECT_EQ(unfinished[0].at("key"), "apikey-d");
  EXPECT_FALSE(std::filesystem::exists(next.data_dir() / localdata::kKeyringUnfinishedFile));
  // Saving the key again takes it out of the report.
  ASSERT_EQ(next.invoke("secrets_save", {{"key", "apikey-d"}, {"value", record("Key D")}}).value.at("success"), true);
  EXPECT_TRUE(next.invoke("secrets_status").value.at("unfinished").as_array().empty());
  platform::keychain_set_wait_limits(platform::kKeychainWaitLimit, platform::kKeychainPromptLimit);
  for (const char* k : {"apikey-c", "apikey-h", "apikey-d"}) next.invoke("secrets_delete", {{"key", k}});
}

}  // namespace
}  // namespace quorvelle::app
