// The close request and the stop-all routine without a window.
#include "app/lifecycle.hpp"
#include "support/test_support.hpp"

#include "pty/pty.hpp"
#include "terminal/terminal_registry.hpp"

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

  stop_all_agents(t.app());
  EXPECT_EQ(count_running(t.app()), 0u);
  // The exits are still reported to the page.
  EXPECT_TRUE(wait_until([&] {
    std::size_t exits = 0;
    for (const auto& e : t.events().events()) exits += e.name == "terminal:exit";
    return exits == 2;
  }));
  EXPECT_TRUE(wait_until([] { return pty::live_pty_count() == 0; }));
}

}  // namespace
}  // namespace quorvelle::app
