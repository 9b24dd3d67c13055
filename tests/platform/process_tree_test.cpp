#include "platform/process_tree.hpp"
#include "platform/engine_env.hpp"
#include "platform/port_holder.hpp"
#include "platform/proc_stat.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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
  // (The group's id is that of a child of this process, not reaped yet.)
  platform::hold_processes(
      held, members, [job](const platform::ProcStat& now) { return now.pgrp == job; },
      [job](const platform::ProcStat& member) {
        if (member.pgrp != job) return false;
        ::kill(-job, SIGSTOP);
        return true;
      },
      std::chrono::milliseconds(0));
  const auto group = members(platform::read_all_proc_stats());
  EXPECT_GE(group.size(), 3u);
  for (pid_t pid : group) EXPECT_EQ(held.count(pid), 1u) << pid << " is stopped and not held";
  platform::signal_held(held, SIGKILL);
  EXPECT_TRUE(quorvelle::testing::eventually([&] { return members(platform::read_all_proc_stats()).empty(); }));
}

namespace {

// Enters, in this (forked, single-threaded) process, a pid namespace of its
// own for its next child, and a mount namespace where that child can mount
// its /proc; as root without a user namespace, else within one where this
// user is root. Answers 0, or the error that refused it.
int enter_own_pid_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  int flags = CLONE_NEWPID | CLONE_NEWNS;
  if (uid != 0) flags |= CLONE_NEWUSER;
  if (::unshare(flags) != 0) return errno;
  if (uid != 0) {
    auto put = [](const char* file, const std::string& text) {
      int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return errno != 0 ? errno : EPERM;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  return 0;
}

// In the namespace's first process: its own /proc, where the next id can be set.
int mount_own_proc() {
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return errno;
  if (::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) return errno;
  return 0;
}

// Runs `body` as the first process (id 1) of a pid namespace of its own with
// its own /proc, and answers its exit code; -errno when the system refused.
// Call from a single-threaded process.
int run_in_own_pid_namespace(const std::function<int()>& body) {
  int link[2];
  if (::pipe(link) != 0) return -errno;
  pid_t outer = ::fork();
  if (outer < 0) return -errno;
  if (outer == 0) {
    ::close(link[0]);
    int refused = enter_own_pid_namespace();
    if (refused == 0) {
      pid_t first = ::fork();
      if (first == 0) {
        refused = mount_own_proc();
        if (refused == 0) {
          ::close(link[1]);
          ::_exit(body());
        }
      } else if (first > 0) {
        ::close(link[1]);
        int status = 0;
        while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      } else {
        refused = errno;
      }
    }
    [[maybe_unused]] auto n = ::write(link[1], &refused, sizeof refused);
    ::_exit(0);
  }
  ::close(link[1]);
  int refused = 0;
  ssize_t got = ::read(link[0], &refused, sizeof refused);
  ::close(link[0]);
  int status = 0;
  while (::waitpid(outer, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == sizeof refused && refused != 0) return -refused;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

pid_t pid_in(const fs::path& file) { return static_cast<pid_t>(std::atol(first_line(file).c_str())); }

// How one round ended.
constexpr int kUntouched = 0;  // the id passed on while the run was ending; nothing else was touched
constexpr int kTouched = 1;    // a process that is not the run's was stopped or killed
constexpr int kNotInTime = 2;  // the id passed on too late to meet the run's end; nothing was touched
constexpr int kNotReused = 3;  // the freed id was not given to the next process

// Inside the namespace: a run whose program ends only once the id has passed
// on; beside it the user's session manager, which starts a service from the
// run's environment (it carries the run's mark, so the run's end ends it),
// reaps it once it has ended, and at once starts a job of the user's (a shell
// and its child) that takes over the service's id; and a job of the user's
// that no id passes to.
int pid_reuse_round(const fs::path& dir) {
  const std::string tool = std::string(QV_BINARY_DIR) + "/tests/qv-process-shapes";
  const fs::path reused = dir / "reused";
  platform::SpawnOptions options;
  options.program = tool;
  options.args = {"ends-on-term-once", reused.string()};
  std::error_code ec;
  auto run = platform::ContainedRun::spawn(options, ec);
  if (!run) {
    std::fprintf(stderr, "the run did not start: %s\n", ec.message().c_str());
    return kTouched;
  }
  const pid_t control = start_shell(dir, "sleep 1001 & echo $! > control-child; wait", {}, true);
  const pid_t manager =
      start_shell(dir,
                  std::string(platform::kContainedRunMark) + "=" + run->mark() +
                      " setsid sleep 1002 & s=$!; echo $s > service; wait $s; "
                      "echo $((s - 1)) > /proc/sys/kernel/ns_last_pid; "
                      "setsid sh -c 'sleep 1003 & echo $! > user-child; echo $$ > user; : > reused; wait' & wait",
                  {}, true);
  using quorvelle::testing::eventually;
  if (control <= 0 || manager <= 0 ||
      !eventually([&] { return pid_in(dir / "service") > 0 && pid_in(dir / "control-child") > 0; },
                  std::chrono::seconds(60)) ||
      !eventually([&] { return fs::exists(reused.string() + ".waiting"); }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "the processes of the round did not start\n");
    return kTouched;
  }
  const pid_t service = pid_in(dir / "service");
  run->end();
  if (!eventually([&] { return pid_in(dir / "user") > 0 && pid_in(dir / "user-child") > 0; },
                  std::chrono::seconds(60))) {
    std::fprintf(stderr, "the user's job never started after the service ended\n");
    return kTouched;
  }
  const pid_t user = pid_in(dir / "user");
  if (user != service) {
    std::fprintf(stderr, "the service's id %d went to %d, not to the user's job\n", static_cast<int>(service),
                 static_cast<int>(user));
    return kNotReused;
  }
  const bool in_time = fs::exists(reused.string() + ".ended");
  // Each of the user's processes runs on, none of them stopped.
  int verdict = in_time ? kUntouched : kNotInTime;
  const std::pair<const char*, pid_t> users[] = {{"the job that took over the service's id", user},
                                                 {"that job's child", pid_in(dir / "user-child")},
                                                 {"the session manager", manager},
                                                 {"the other job", control},
                                                 {"the other job's child", pid_in(dir / "control-child")}};
  for (const auto& [name, pid] : users) {
    auto now = platform::read_proc_stat(pid);
    const char* wrong = !now || !now->runs() ? "ended" : (now->state == 'T' || now->state == 't') ? "stopped" : nullptr;
    if (wrong != nullptr) {
      std::fprintf(stderr, "%s (%d) was %s by the run's end%s\n", name, static_cast<int>(pid), wrong,
                   in_time ? "" : " (the id passed on after the run's end had looked)");
      verdict = kTouched;
    }
  }
  return verdict;
}

}  // namespace

// A process of the run (here a service started from the run's environment)
// ends while the run ends, is reaped by its parent, and its id passes to a
// job of the user's. Before, the end went on counting that id as the run's:
// the job's child was taken for a child of the run and killed, and the job,
// its group stopped on the child's account, was left stopped for good. The
// id's passing is forced in a pid namespace of the test's own, where the
// next id is set through ns_last_pid; a job no id passes to is a control.
TEST(ContainedRunDeathTest, AnIdThatPassesOnWhileTheRunEndsIsNoLongerTheRuns) {
  const int probe = run_in_own_pid_namespace([] { return 0; });
  if (probe < 0) GTEST_SKIP() << "this system refuses a pid namespace of the test's own: " << std::strerror(-probe);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The id must pass on while the run's end gives its processes time
        // to end (its program ends then, once it has): a round where it came
        // later is run again.
        for (int attempt = 0; attempt < 20; ++attempt) {
          quorvelle::testing::TempDir dir;
          const int verdict = run_in_own_pid_namespace([&] { return pid_reuse_round(dir.path()); });
          if (verdict == kUntouched) std::exit(0);
          if (verdict != kNotInTime) {
            std::fprintf(stderr, "round %d ended with %d\n", attempt + 1, verdict);
            std::exit(1);
          }
        }
        std::fprintf(stderr, "in 20 rounds the id never passed on while the run was ending\n");
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

namespace {

// Makes `last` the last id handed out in this process's pid namespace: the
// next process started gets the next free one after it.
bool set_last_pid(pid_t last) {
  int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = std::to_string(last);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Inside the namespace: the program that started a run is killed, and the
// reaper ends the run on its own. The run's program ignores SIGTERM and holds
// much memory (killed, it takes a while to end); its child left the session,
// ignores SIGTERM too, and has a lower id than its parent, as after ids have
// wrapped round, with many processes between the two ids. Once the reaper has
// ended, none of the run's processes may be left.
int reaper_ends_run_round(const fs::path& dir) {
  const std::string tool = std::string(QV_BINARY_DIR) + "/tests/qv-process-shapes";
  const fs::path go = dir / "go";
  // Processes between the two ids, which the reaper's every listing reads.
  if (!set_last_pid(99)) return kNotReused;
  for (int i = 0; i < 500; ++i) {
    if (start_shell(dir, "exec sleep 1005", {}, false) <= 0) return kTouched;
  }
  if (!set_last_pid(29999)) return kNotReused;
  int ready[2];
  if (::pipe(ready) != 0) return kTouched;
  const pid_t owner = ::fork();
  if (owner == 0) {
    platform::SpawnOptions options;
    options.program = tool;
    options.args = {"slow-parent", go.string(), "512"};
    std::error_code ec;
    auto run = platform::ContainedRun::spawn(options, ec);
    const pid_t reaper = run ? run->reaper_pid() : 0;
    [[maybe_unused]] auto n = ::write(ready[1], &reaper, sizeof reaper);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  pid_t reaper = 0;
  [[maybe_unused]] auto got = ::read(ready[0], &reaper, sizeof reaper);
  ::close(ready[0]);
  using quorvelle::testing::eventually;
  if (reaper <= 0 || !eventually([&] { return fs::exists(go.string() + ".ready"); }, std::chrono::seconds(120))) {
    std::fprintf(stderr, "the run did not start\n");
    return kTouched;
  }
  // The child's id comes below the parent's.
  if (!set_last_pid(9)) return kNotReused;
  quorvelle::testing::write_file(go, "");
  if (!eventually([&] { return pid_in(go.string() + ".child") > 0; }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "the run's program started no child\n");
    return kTouched;
  }
  const pid_t child = pid_in(go.string() + ".child");
  if (child >= 100) {
    std::fprintf(stderr, "the child's id is %d, not below the others\n", static_cast<int>(child));
    return kNotReused;
  }
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  // The reaper, its parent gone, is this process's child now (the
  // namespace's first process takes in orphans): its end is waited for.
  int status = 0;
  while (::waitpid(reaper, &status, 0) < 0 && errno == EINTR) {
  }
  if (platform::process_alive(child)) {
    std::fprintf(stderr, "the run's child (%d) runs on after the reaper ended the run\n", static_cast<int>(child));
    return kTouched;
  }
  return kUntouched;
}

}  // namespace

// The program that started a run is killed and the reaper ends the run:
// asked to end, then killed, round after round until none of the run runs.
// A process of the run that is no child of the reaper yet (its parent is
// still ending) becomes one once its parent has ended. Before, a round
// counted only the reaper's children: one that listed the child before its
// parent (a lower id, as after ids wrap round on a busy machine) and then saw
// the parent ended counted nothing running, and the reaper ended with the
// child left behind (SIGTERM-ignoring processes a killed status check left).
TEST(ContainedRunDeathTest, TheReaperEndsNoRoundWhileADescendantRuns) {
  const int probe = run_in_own_pid_namespace([] { return 0; });
  if (probe < 0) GTEST_SKIP() << "this system refuses a pid namespace of the test's own: " << std::strerror(-probe);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Whether the parent's end falls between the two in a listing
        // depends on when it comes: three rounds.
        for (int round = 0; round < 3; ++round) {
          quorvelle::testing::TempDir dir;
          const int verdict = run_in_own_pid_namespace([&] { return reaper_ends_run_round(dir.path()); });
          if (verdict != kUntouched) {
            std::fprintf(stderr, "round %d ended with %d\n", round + 1, verdict);
            std::exit(1);
          }
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
