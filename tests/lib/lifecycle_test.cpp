// The close request and the stop-all routine without a window.
#include "lib/lifecycle.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace quorvelle::lib {
namespace {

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

}  // namespace
}  // namespace quorvelle::lib
