#include "platform/process_tree.hpp"
#include "platform/engine_env.hpp"
#include "platform/port_holder.hpp"
#include "platform/proc_stat.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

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

namespace {

namespace fs = std::filesystem;

// Starts `/bin/sh -c script` in `dir` with `extra` added to its environment,
// leading a process group of its own in this session (a job) or, with
// `own_session`, a session of its own (a service the session manager
// started).
pid_t start_shell(const fs::path& dir, const std::string& script, const std::vector<std::string>& extra,
                  bool own_session) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string line = "cd '" + dir.string() + "' || exit 1; " + script;
  std::vector<std::string> args{"sh", "-c", line};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : 0;
}

// A loop that appends a line to `file` every 50 ms while it runs.
std::string beat(const std::string& file) { return "while :; do echo x >> " + file + "; sleep 0.05; done"; }

// Kills, at a test's end, the process groups it started, stopped or not.
struct GroupsKilled {
  std::vector<pid_t> leaders;
  ~GroupsKilled() {
    for (pid_t leader : leaders) {
      ::kill(-leader, SIGKILL);
      ::waitpid(leader, nullptr, 0);
    }
  }
};

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// Whether the loop writing `file` runs: the file grows.
bool beats(const fs::path& file) {
  const auto before = size_of(file);
  return quorvelle::testing::eventually([&] { return size_of(file) > before; }, std::chrono::seconds(10));
}

}  // namespace

// A job the user started before the run (one process group: a shell, a
// member that never sees the run, and one started with the run's mark, as
// every service is once start-up files hand their environment to the
// session) runs on when the run ends; a process carrying the mark that is no
// member of a user's job (a service of its own) ends with the run, and so
// does the run's own program with what it started. The same holds when the
// reaper ends the run on its own, as when the program has gone. Before,
// `end` stopped the whole group of the member carrying the mark, and the
// shell and the other member stayed stopped for good; a reaper asked to end
// left the whole run running.
TEST(ContainedRun, AUsersJobRunsOnWhateverOneOfItsMembersCarries) {
  struct Way {
    const char* name;
    bool by_the_reaper;
  } ways[] = {{"ended by end()", false}, {"ended by the reaper, asked to end", true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    quorvelle::testing::TempDir dir;
    const pid_t job = start_shell(dir.path(),
                                  "sh -c '" + beat("member") +
                                      "' & "
                                      "while [ ! -s mark ]; do sleep 0.01; done; "
                                      "QUORVELLE_RUN_MARK=\"$(cat mark)\" sh -c '" +
                                      beat("marked-member") + "' & " + beat("leader"),
                                  {}, false);
    ASSERT_GT(job, 0);
    GroupsKilled started{{job}};
    ASSERT_TRUE(beats(dir / "member"));

    platform::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "sleep 617 & ( setsid sleep 618 & ) ; sleep 619"};
    std::error_code ec;
    auto run = platform::ContainedRun::spawn(options, ec);
    ASSERT_TRUE(run) << ec.message();
    quorvelle::testing::write_file(dir / "mark.tmp", run->mark());
    fs::rename(dir / "mark.tmp", dir / "mark");
    const pid_t service =
        start_shell(dir.path(), beat("service"), {std::string(platform::kContainedRunMark) + "=" + run->mark()}, true);
    ASSERT_GT(service, 0);
    started.leaders.push_back(service);
    ASSERT_TRUE(beats(dir / "marked-member"));
    ASSERT_TRUE(beats(dir / "service"));
    ASSERT_TRUE(quorvelle::testing::eventually([] {
      return !quorvelle::testing::processes_running({"sleep", "618"}).empty() &&
             !quorvelle::testing::processes_running({"sleep", "619"}).empty();
    }));

    if (way.by_the_reaper) {
      const pid_t reaper = run->reaper_pid();
      ::kill(reaper, SIGTERM);
      // It ends once the run has ended (it is this process's child: not reaped here).
      EXPECT_TRUE(quorvelle::testing::eventually([&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(reaper), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == reaper;
      }));
    } else {
      run->end();
    }
    for (const char* member : {"leader", "member", "marked-member"}) EXPECT_TRUE(beats(dir / member)) << member;
    EXPECT_TRUE(quorvelle::testing::eventually([&] { return !quorvelle::testing::process_runs(service); }));
    for (const char* sleep : {"617", "618", "619"}) EXPECT_TRUE(quorvelle::testing::none_left({"sleep", sleep}));
    run->end();
    for (const char* sleep : {"617", "618", "619"}) {
      for (int pid : quorvelle::testing::processes_running({"sleep", sleep})) ::kill(pid, SIGKILL);
    }
  }
}

// A hold that runs out of time just after it stopped a group (one signal to
// the group, its members not held one by one yet: on a loaded machine, the
// asking for a shell's PATH left a chain it had stopped that way stopped for
// good, never killed) holds every running member of that group before it
// returns, so the caller's kill reaches them.
TEST(HoldProcesses, OutOfTimeItHoldsEveryMemberOfAGroupItStopped) {
  quorvelle::testing::TempDir dir;
  const pid_t job = start_shell(dir.path(), "sleep 631 & sleep 632 & " + beat("leader"), {}, false);
  ASSERT_GT(job, 0);
  GroupsKilled started{{job}};
  ASSERT_TRUE(beats(dir / "leader"));
  ASSERT_TRUE(quorvelle::testing::eventually([] {
    return !quorvelle::testing::processes_running({"sleep", "631"}).empty() &&
           !quorvelle::testing::processes_running({"sleep", "632"}).empty();
  }));
  auto members = [job](const std::vector<platform::ProcStat>& all) {
    std::vector<pid_t> out;
    for (const auto& s : all) {
      if (s.pgrp == job && s.runs()) out.push_back(s.pid);
    }
    return out;
  };
  platform::HeldProcesses held;
  // No time at all: the first listing stops the group, then the time is out.
  platform::hold_processes(
      held, members, [job](const platform::ProcStat& now) { return now.pgrp == job; },
      [job](const platform::ProcStat& member) { return member.pgrp == job; }, std::chrono::milliseconds(0));
  const auto group = members(platform::read_all_proc_stats());
  EXPECT_GE(group.size(), 3u);
  for (pid_t pid : group) EXPECT_EQ(held.count(pid), 1u) << pid << " is stopped and not held";
  platform::signal_held(held, SIGKILL);
  EXPECT_TRUE(quorvelle::testing::eventually([&] { return members(platform::read_all_proc_stats()).empty(); }));
}
