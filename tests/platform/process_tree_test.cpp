#include "platform/process_tree.hpp"
#include "platform/engine_env.hpp"
#include "platform/port_holder.hpp"
#include "platform/proc_stat.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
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

// The readers of other processes' /proc entries, while processes end between
// a reader's open and its read (the read then fails with "No such process"):
// such a process counts as gone. Before, the tests' process listing threw
// ("basic_filebuf::underflow error reading the file") and failed the test it
// served on a busy machine.
TEST(ProcReaders, AProcessThatEndsMidReadCountsAsGone) {
  std::atomic<bool> stop{false};
  std::atomic<pid_t> latest{0};
  // Sixteen children at a time, each with long arguments (a listing reads
  // them in many pieces) and reaped as soon as it ends: listings meet
  // processes that go between the reader's open and its last read.
  const std::string piece(100000, 'x');
  std::vector<std::string> args{"sh", "-c", "sleep 0.2; :", piece, piece};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto churn = [&] {
    while (!stop.load()) {
      pid_t child = 0;
      if (::posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) continue;
      latest.store(child);
      ::waitpid(child, nullptr, 0);
    }
  };
  std::vector<std::thread> churning;
  for (int i = 0; i < 16; ++i) churning.emplace_back(churn);
  std::vector<std::string> failures;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < until) {
    try {
      EXPECT_TRUE(quorvelle::testing::processes_running({"qv-no-such-program"}).empty());
      for (const auto& s : platform::read_all_proc_stats()) EXPECT_GT(s.pid, 0);
      pid_t child = latest.load();
      (void)quorvelle::testing::process_runs(child);
      (void)platform::process_app_data_dir(child);
      (void)platform::process_alive(child);
    } catch (const std::exception& e) {
      failures.push_back(e.what());
      if (failures.size() >= 3) break;
    }
  }
  stop.store(true);
  for (auto& t : churning) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " threw, the first: " << failures.front();
}
