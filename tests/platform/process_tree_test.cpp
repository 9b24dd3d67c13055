#include "platform/process_tree.hpp"
#include "platform/engine_env.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <system_error>
#include <thread>

using namespace quorvelle;

namespace {

std::atomic<int> g_reaped{0};

// Armed, it holds the exit back until the threads below have started and
// reaped 64 more children, then sweeps the children left. This file's objects
// are made before the libraries' and so destroyed after theirs: the children
// are reaped after every global of the libraries has gone, as a late reap can
// be in the program.
struct LateReaps {
  std::atomic<bool> armed{false};
  ~LateReaps() {
    if (!armed.load()) return;
    int start = g_reaped.load();
    while (g_reaped.load() < start + 64) std::this_thread::yield();
    platform::kill_remaining_children();  // the sweep reads the record too
  }
} g_late_reaps;

// Starts and reaps short children until the process ends, as a version check
// on the blocking pool still does while the program exits.
[[noreturn]] void start_and_reap_forever(std::atomic<int>& reaped) {
  platform::SpawnOptions options;
  options.program = "/bin/true";
  for (;;) {
    std::error_code ec;
    auto child = platform::ChildProcess::spawn(options, ec);
    if (child) child->reap();
    reaped.fetch_add(1);
  }
}

}  // namespace

// Exit handlers run while other threads still start and reap children: the
// record of live children and the names of the program's own variables must
// outlive them (before, both were globals the exit handlers destroyed under
// those threads, a use after free at every exit that raced a start or reap).
TEST(ProcessTreeDeathTest, ExitingWhileOtherThreadsStartAndReapChildrenIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(60);  // a child that hangs in its exit fails instead of holding the run up
        // Every start reads the names of the program's own variables (a name
        // too long to be stored in place).
        platform::set_engine_variable("QV_TEST_VARIABLE_OF_THE_PROGRAM_ITSELF", "1");
        // A child still running when the exit handlers start keeps the record non-empty.
        platform::SpawnOptions sleeper;
        sleeper.program = "/bin/sleep";
        sleeper.args = {"5"};
        std::error_code ec;
        auto running = platform::ChildProcess::spawn(sleeper, ec);
        ASSERT_TRUE(running) << ec.message();
        for (int i = 0; i < 8; ++i) std::thread([] { start_and_reap_forever(g_reaped); }).detach();
        while (g_reaped.load() < 64) std::this_thread::yield();
        g_late_reaps.armed = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
