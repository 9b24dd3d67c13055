// Real children in real pseudo-terminals: output order and completeness, the
// exit report after the last output, spawn errors, resize, the live-children
// limit, killing whole sessions, and back-pressure.
#include "pty/pty.hpp"
#include "pty/session_kill.hpp"
#include "pty/stream.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace quorvelle::pty {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 30s;

// A shell command that waits until `file` exists.
std::string sh_wait_for_file(const std::string& file) { return "while [ ! -e '" + file + "' ]; do sleep 0.02; done; "; }

// Collects one child's output and exit.
struct ChildRun {
  std::mutex mutex;
  std::condition_variable cv;
  std::string out;
  std::size_t chunks = 0;
  std::optional<std::uint32_t> code;
  std::size_t out_at_exit = 0;
  std::atomic<bool> paused{false};

  bool wait(const std::function<bool()>& pred, std::chrono::seconds limit = kDeadline) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, pred);
  }
  bool wait_output(const std::string& needle) {
    return wait([&] { return out.find(needle) != std::string::npos; });
  }
  bool wait_exit() {
    return wait([&] { return code.has_value(); });
  }
  std::string text() {
    std::lock_guard lock(mutex);
    return out;
  }
};

std::shared_ptr<PtySession> start(PtySpawnRequest req, ChildRun& run) {
  auto r = pty_spawn(req);
  if (!r.ok()) {
    ADD_FAILURE() << r.error.with_causes();
    return nullptr;
  }
  auto session = r.spawned->session;
  OutputHandler out;
  out.on_text = [&run](std::string&& t) {
    std::lock_guard lock(run.mutex);
    run.out += t;
    ++run.chunks;
    run.cv.notify_all();
  };
  out.paused = [&run] { return run.paused.load(); };
  start_pty_threads(std::move(*r.spawned), std::move(out), [&run](std::uint32_t code) {
    std::lock_guard lock(run.mutex);
    run.code = code;
    run.out_at_exit = run.out.size();
    run.cv.notify_all();
  });
  return session;
}

PtySpawnRequest sh(const std::string& script) {
  PtySpawnRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", script};
  req.cwd = "/";
  return req;
}

bool wait_until(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

bool gone_or_zombie(pid_t pid) {
  auto st = read_proc_stat(pid);
  return !st || st->state == 'Z' || st->state == 'X';
}

TEST(PtySession, ShortProgramGivesOutputThenExitCode) {
  ChildRun run;
  auto s = start(sh("printf 'hello\\n'; exit 3"), run);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->pid().has_value());
  ASSERT_TRUE(run.wait_exit());
  EXPECT_EQ(*run.code, 3u);
  EXPECT_EQ(run.text(), "hello\r\n");
  EXPECT_EQ(run.out_at_exit, run.text().size());  // nothing arrived after the exit report
}

TEST(PtySession, FloodThenImmediateExitLosesNothing) {
  // The child writes ~2 MB and exits at once: the bytes still in the
  // terminal buffer must all arrive, in order, before the exit report.
  ChildRun run;
  auto s = start(sh("seq 1 300000"), run);
  ASSERT_TRUE(s);
  ASSERT_TRUE(run.wait_exit());
  std::string expected;
  for (int i = 1; i <= 300000; ++i) expected += std::to_string(i) + "\r\n";
  std::string got = run.text();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "output differs";
  EXPECT_EQ(run.out_at_exit, got.size());
  EXPECT_EQ(*run.code, 0u);
  // Coalesced: far fewer deliveries than the 4 KiB the terminal hands out per read.
  EXPECT_LT(run.chunks, expected.size() / 4096);
}

TEST(PtySession, CharacterSplitAcrossReadsComesOutWhole) {
  ChildRun run;
  auto s = start(sh("printf '\\342\\202'; sleep 0.3; printf '\\254 \\303'; sleep 0.3; printf '\\251\\n'"), run);
  ASSERT_TRUE(s);
  ASSERT_TRUE(run.wait_exit());
  EXPECT_EQ(run.text(), "\xE2\x82\xAC \xC3\xA9\r\n");
}

TEST(PtySession, BadProgramOrFolderFailsToSpawnAndKeepsTheCount) {
  auto before = live_pty_count();
  PtySpawnRequest bad_program;
  bad_program.program = "/nonexistent/program";
  bad_program.cwd = "/";
  auto r = pty_spawn(bad_program);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.with_causes(), "Failed to spawn /nonexistent/program: No such file or directory (os error 2)");

  PtySpawnRequest not_in_path = bad_program;
  not_in_path.program = "quorvelle-no-such-tool";
  r = pty_spawn(not_in_path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.message, "Failed to spawn quorvelle-no-such-tool");

  testing::TempDir dir;
  testing::write_file(dir / "not-exec", "#!/bin/sh\n");
  bad_program.program = (dir / "not-exec").string();
  r = pty_spawn(bad_program);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.causes, std::vector<std::string>{"Permission denied (os error 13)"});

  auto bad_folder = sh("true");
  bad_folder.cwd = (dir / "missing").string();
  r = pty_spawn(bad_folder);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.with_causes(),
            "Failed to spawn /bin/sh: working folder '" + bad_folder.cwd + "': No such file or directory (os error 2)");
  EXPECT_EQ(live_pty_count(), before);
}

TEST(PtySession, ResizeIsSeenByTheChild) {
  ChildRun run;
  auto req = sh("stty size; read x; stty size; read y; stty size");
  req.cols = 80;
  req.rows = 24;
  auto s = start(req, run);
  ASSERT_TRUE(s);
  ASSERT_TRUE(run.wait_output("24 80\r\n"));
  EXPECT_FALSE(pty_resize(*s, 132, 43));
  EXPECT_FALSE(pty_write(*s, "\n"));
  ASSERT_TRUE(run.wait_output("43 132\r\n"));
  EXPECT_FALSE(pty_resize(*s, 0, 0));  // the kernel takes a zero size
  EXPECT_FALSE(pty_write(*s, "\n"));
  ASSERT_TRUE(run.wait_output("0 0\r\n"));
  ASSERT_TRUE(run.wait_exit());
}

TEST(PtySession, EnvironmentIsScrubbedAndRequestVariablesWin) {
  testing::ScopedEnv a("CLAUDECODE", "1");
  testing::ScopedEnv b("claude_code_session_id", "abc");
  testing::ScopedEnv c("CLAUDE_CODE_MESSAGING", "stays");
  testing::ScopedEnv d("QV_INHERITED", "yes");
  testing::ScopedEnv path("PATH", std::string(":") + std::getenv("PATH") + "::");
  ChildRun run;
  auto req = sh("env; echo END");
  req.env = {{"CLAUDE_PID", "mine"}, {"QV_INHERITED", "replaced"}};
  auto s = start(req, run);
  ASSERT_TRUE(s);
  ASSERT_TRUE(run.wait_exit());
  std::string out = "\n" + run.text();
  EXPECT_EQ(out.find("\nCLAUDECODE="), std::string::npos);
  EXPECT_EQ(out.find("\nclaude_code_session_id="), std::string::npos);
  EXPECT_NE(out.find("\nCLAUDE_CODE_MESSAGING=stays\r"), std::string::npos);
  EXPECT_NE(out.find("\nCLAUDE_PID=mine\r"), std::string::npos);
  EXPECT_NE(out.find("\nQV_INHERITED=replaced\r"), std::string::npos);
  EXPECT_EQ(out.find("QV_INHERITED=yes"), std::string::npos);
  EXPECT_NE(out.find("\nTERM="), std::string::npos);
  auto at = out.find("\nPATH=");
  ASSERT_NE(at, std::string::npos);
  std::string child_path = out.substr(at + 6, out.find('\r', at) - at - 6);
  EXPECT_FALSE(child_path.starts_with(":") || child_path.ends_with(":") || child_path.find("::") != std::string::npos)
      << child_path;
}

TEST(PtySession, ChildrenGetTheEmulatorsTerminalTypeWhateverStartedTheProgram) {
  // Started from a plain xterm, or from no terminal at all: the children
  // still talk to the page's emulator.
  for (const std::optional<std::string>& parent : {std::optional<std::string>("xterm"), std::optional<std::string>()}) {
    testing::ScopedEnv term("TERM", parent);
    testing::ScopedEnv colorterm("COLORTERM", std::nullopt);
    ChildRun run;
    auto s = start(sh("echo \"types=$TERM/$COLORTERM\"; env | grep -c '^TERM='"), run);
    ASSERT_TRUE(s);
    ASSERT_TRUE(run.wait_exit());
    EXPECT_NE(run.text().find("types=xterm-256color/truecolor\r\n1\r\n"), std::string::npos)
        << parent.value_or("(unset)") << ": " << run.text();
  }
  // A value the caller sets itself is kept.
  ChildRun run;
  auto req = sh("echo \"types=$TERM/$COLORTERM\"");
  req.env = {{"TERM", "dumb"}};
  auto s = start(req, run);
  ASSERT_TRUE(s);
  ASSERT_TRUE(run.wait_exit());
  EXPECT_NE(run.text().find("types=dumb/truecolor"), std::string::npos) << run.text();
}

TEST(PtySession, JudgementKeyNeverReachesAChild) {
  // The judgement service's key is this program's secret: a terminal, an
  // agent or any other child started here must not inherit it.
  testing::ScopedEnv key("BRISQUEL_API_KEY", "sk-never-in-a-child-0451");
  ChildRun run;
  auto req = sh("env; echo END");
  req.env = {{"BRISQUEL_API_KEY", "sk-never-in-a-child-0451"}};
  auto s = start(req, run);
  ASSERT_TRUE(s);
  ASSERT_TRUE(run.wait_exit());
  EXPECT_NE(run.text().find("END"), std::string::npos);
  EXPECT_EQ(run.text().find("BRISQUEL_API_KEY"), std::string::npos);
  EXPECT_EQ(run.text().find("sk-never-in-a-child-0451"), std::string::npos);
}

TEST(PtySession, MasterDoesNotLeakIntoOtherChildren) {
  ChildRun first;
  auto a = start(sh("read x"), first);
  ASSERT_TRUE(a);
  ChildRun second;
  // Lists the descriptors of the shell itself: only the terminal's 0, 1, 2,
  // whatever the test process has open. A simple command, not a pipeline: a
  // shell running a pipeline holds the pipe's ends itself while it starts the
  // next stage, which the listing may catch.
  auto b = start(sh("ls -1 /proc/$$/fd"), second);
  ASSERT_TRUE(b);
  ASSERT_TRUE(second.wait_exit());
  std::string listed = second.text();
  std::erase(listed, '\r');
  EXPECT_EQ(listed, "0\n1\n2\n");
  pty_kill(*a);
  ASSERT_TRUE(first.wait_exit());
}

// What a child starts with, whatever this process has set up for itself: its
// own session with the terminal as its controlling terminal, every signal at
// its default disposition and none blocked, even while the spawning thread
// blocks some and this process ignores or catches others.
TEST(PtySession, ChildStartsAsSessionLeaderWithDefaultSignals) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction caught {};
  caught.sa_handler = [](int) {};
  struct sigaction old_pipe {
  }, old_usr1{};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &caught, &old_usr1), 0);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

  // The exec'd program reports on itself: stat fields 6 and 7 are the
  // session and the controlling terminal; the tty check reads the terminal.
  // Its signal lines are read by the shell's own builtins: a child reading
  // them could catch the shell inside its wait, where it blocks every signal
  // for a moment on its own.
  ChildRun run;
  auto s = start(sh("exec sh -c 'cut -d\" \" -f1,6,7 /proc/$$/stat; while read -r k v; do case $k in "
                    "SigBlk:|SigIgn:|SigCgt:) printf \"%s\\t%s\\n\" \"$k\" \"$v\";; esac; done < /proc/$$/status; "
                    "tty -s && echo has-tty; echo END'"),
                 run);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ASSERT_TRUE(s);
  ASSERT_TRUE(run.wait_exit());
  std::string out = run.text();
  std::erase(out, '\r');
  ASSERT_NE(out.find("END"), std::string::npos) << out;
  std::istringstream stat_line(out.substr(0, out.find('\n')));
  long pid = 0, session = 0, tty = 0;
  stat_line >> pid >> session >> tty;
  EXPECT_EQ(session, pid) << out;
  EXPECT_NE(tty, 0) << out;
  EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("has-tty\n"), std::string::npos) << out;
}

TEST(PtySession, AfterExitWritesAndResizesFailAndKillIsQuiet) {
  ChildRun run;
  auto s = start(sh("exit 0"), run);
  ASSERT_TRUE(s);
  ASSERT_TRUE(run.wait_exit());
  auto w = pty_write(*s, "x");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->with_causes(), "Process has exited");
  auto r = pty_resize(*s, 10, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->with_causes(), "Process has exited");
  pty_kill(*s);
  pty_kill(*s);
}

TEST(PtySession, KillEndsBackgroundJobsInTheirOwnProcessGroups) {
  testing::OwnHome home;  // the hung-up shell saves its history there
  ChildRun run;
  PtySpawnRequest req;
  req.program = "/bin/bash";
  req.args = {"--norc", "--noprofile", "-i"};
  req.cwd = "/";
  req.env = {{"PS1", "$ "}};
  auto s = start(req, run);
  ASSERT_TRUE(s);
  // One job in a group of its own, one that also ignores the hangup and a
  // stopped one.
  ASSERT_TRUE(pty_write(*s, "sleep 1000 & echo job=$!=\n") == std::nullopt);
  ASSERT_TRUE(run.wait_output("\r\njob="));
  ASSERT_TRUE(pty_write(*s, "(trap '' HUP; exec sleep 1001) & echo deaf=$!=\n") == std::nullopt);
  ASSERT_TRUE(run.wait_output("\r\ndeaf="));
  ASSERT_TRUE(pty_write(*s, "sleep 1002 & kill -STOP $!; echo stopped=$!=\n") == std::nullopt);
  ASSERT_TRUE(run.wait_output("\r\nstopped="));
  std::string out = run.text();
  auto pid_after = [&](const std::string& tag) {
    auto at = out.find("\r\n" + tag + "=") + tag.size() + 3;
    return static_cast<pid_t>(std::stoi(out.substr(at, out.find('=', at) - at)));
  };
  std::vector<pid_t> jobs = {pid_after("job"), pid_after("deaf"), pid_after("stopped")};
  pid_t shell = static_cast<pid_t>(*s->pid());
  for (pid_t job : jobs) {
    auto st = read_proc_stat(job);
    ASSERT_TRUE(st);
    EXPECT_NE(st->pgrp, shell);  // job control gave it a group of its own
    EXPECT_EQ(st->session, shell);
  }

  pty_kill(*s);
  ASSERT_TRUE(run.wait_exit());
  // The shell ends on the hangup, or, on a machine too busy to run it within
  // the grace, on the kill that follows it.
  EXPECT_TRUE(*run.code == 128u + SIGHUP || *run.code == 128u + SIGKILL) << *run.code;
  for (pid_t job : jobs) EXPECT_TRUE(wait_until([&] { return gone_or_zombie(job); })) << job;
}

TEST(PtySession, KillSessionsEndsManyDeafSessionsAndTheirJobs) {
  // Shells that ignore the hangup, each with a job that ignores it too: the
  // batch gives them one shared grace and then kills what is left.
  constexpr int kSessions = 12;
  std::vector<std::unique_ptr<ChildRun>> runs;
  std::vector<std::shared_ptr<PtySession>> sessions;
  std::vector<pid_t> jobs;
  for (int i = 0; i < kSessions; ++i) {
    runs.push_back(std::make_unique<ChildRun>());
    auto s =
        start(sh("trap '' HUP TERM; (trap '' HUP TERM; exec sleep 1000) & echo job=$!=; while :; do sleep 1; done"),
              *runs.back());
    ASSERT_TRUE(s);
    sessions.push_back(s);
  }
  for (auto& run : runs) {
    ASSERT_TRUE(run->wait_output("="));
    std::string out = run->text();
    auto at = out.find("job=") + 4;
    jobs.push_back(static_cast<pid_t>(std::stoi(out.substr(at, out.find('=', at) - at))));
  }
  // A repeated session and an empty entry are harmless.
  std::vector<PtySession*> batch;
  for (auto& s : sessions) batch.push_back(s.get());
  batch.push_back(sessions[0].get());
  batch.push_back(nullptr);
  pty_kill_sessions(batch);
  for (auto& run : runs) {
    ASSERT_TRUE(run->wait_exit());
    EXPECT_EQ(*run->code, 128u + SIGKILL);
  }
  for (pid_t job : jobs) EXPECT_TRUE(wait_until([&] { return gone_or_zombie(job); })) << job;
  for (auto& s : sessions) EXPECT_EQ(pty_write(*s, "x")->with_causes(), "Process has exited");
  // Killing them again finds nothing to do.
  pty_kill_sessions(sessions);
}

TEST(PtySession, ManyExitsAreEachReportedAndAStalledReportHoldsUpNoOther) {
  // One watch sees every child's exit and hands each exit to a thread of its
  // own: children ending together all get their own code, and a report whose
  // consumer does not return stalls only itself.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::uint32_t> stalled_code;
  {
    auto r = pty_spawn(sh("read line; exit 9"));
    ASSERT_TRUE(r.ok()) << r.error.with_causes();
    auto stalled = r.spawned->session;
    start_pty_threads(std::move(*r.spawned), OutputHandler{[](std::string&&) {}, {}},
                      [&stalled_code, released](std::uint32_t code) {
                        stalled_code.set_value(code);
                        released.wait();
                      });
    ASSERT_TRUE(pty_write(*stalled, "go\n") == std::nullopt);
  }
  auto stalled_report = stalled_code.get_future();
  ASSERT_EQ(stalled_report.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(stalled_report.get(), 9u);

  constexpr int kChildren = 16;
  std::vector<std::unique_ptr<ChildRun>> runs;
  std::vector<std::shared_ptr<PtySession>> sessions;
  for (int i = 0; i < kChildren; ++i) {
    runs.push_back(std::make_unique<ChildRun>());
    sessions.push_back(
        start(sh("read line; echo out" + std::to_string(i) + "; exit " + std::to_string(i)), *runs.back()));
    ASSERT_TRUE(sessions.back());
  }
  for (auto& s : sessions) ASSERT_TRUE(pty_write(*s, "go\n") == std::nullopt);
  for (int i = 0; i < kChildren; ++i) {
    ASSERT_TRUE(runs[i]->wait_exit()) << i;
    EXPECT_EQ(*runs[i]->code, static_cast<std::uint32_t>(i));
    EXPECT_NE(runs[i]->text().find("out" + std::to_string(i)), std::string::npos) << i;
    EXPECT_EQ(runs[i]->out_at_exit, runs[i]->text().size());
  }
  release.set_value();
}

TEST(PtySession, ThreadsOfEndedSessionsServeTheNextAndAStalledReaderHoldsUpNoOther) {
  // A reader whose consumer does not return keeps its thread: a session
  // started after it still gets its output and its exit report.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> stalling;
  ChildRun stalled;
  auto first = pty_spawn(sh("echo stalled-line; read line; echo after-release; exit 3"));
  ASSERT_TRUE(first.ok()) << first.error.with_causes();
  auto stalled_session = first.spawned->session;
  OutputHandler held;
  held.on_text = [&stalled, &stalling, released, once = std::make_shared<bool>(false)](std::string&& t) {
    {
      std::lock_guard lock(stalled.mutex);
      stalled.out += t;
      stalled.cv.notify_all();
    }
    if (!std::exchange(*once, true)) {
      stalling.set_value();
      released.wait();
    }
  };
  start_pty_threads(std::move(*first.spawned), std::move(held), [&stalled](std::uint32_t code) {
    std::lock_guard lock(stalled.mutex);
    stalled.code = code;
    stalled.cv.notify_all();
  });
  ASSERT_EQ(stalling.get_future().wait_for(kDeadline), std::future_status::ready);

  // Two waves of children, each with its own output and code. Between them
  // every thread of the first wave is back waiting, so the second wave is
  // served by them: at most the few kept ready ahead are started anew.
  constexpr int kChildren = 8;
  auto wave = [&](int base) {
    std::vector<std::unique_ptr<ChildRun>> runs;
    std::vector<std::shared_ptr<PtySession>> sessions;
    for (int i = 0; i < kChildren; ++i) {
      runs.push_back(std::make_unique<ChildRun>());
      int n = base + i;
      sessions.push_back(
          start(sh("read line; echo out" + std::to_string(n) + "; exit " + std::to_string(n)), *runs.back()));
      ASSERT_TRUE(sessions.back());
    }
    for (auto& s : sessions) ASSERT_TRUE(pty_write(*s, "go\n") == std::nullopt);
    for (int i = 0; i < kChildren; ++i) {
      ASSERT_TRUE(runs[i]->wait_exit()) << base + i;
      EXPECT_EQ(*runs[i]->code, static_cast<std::uint32_t>(base + i));
      EXPECT_NE(runs[i]->text().find("out" + std::to_string(base + i)), std::string::npos) << base + i;
      EXPECT_EQ(runs[i]->out_at_exit, runs[i]->text().size());
    }
  };
  wave(10);
  // Each child of the wave had a reader and an exit report, each on a thread.
  ASSERT_TRUE(wait_until([] { return pty_threads_waiting() >= 2 * kChildren; }));
  std::size_t started = pty_threads_started();
  wave(20);
  EXPECT_LT(pty_threads_started() - started, static_cast<std::size_t>(kChildren));

  // The stalled consumer still holds its reader; once it returns, the rest of
  // its session's output arrives before its exit report.
  EXPECT_FALSE(stalled.code.has_value());
  ASSERT_TRUE(pty_write(*stalled_session, "go\n") == std::nullopt);
  release.set_value();
  ASSERT_TRUE(stalled.wait_exit());
  EXPECT_EQ(*stalled.code, 3u);
  EXPECT_NE(stalled.text().find("after-release"), std::string::npos);
}

TEST(PtySession, WriterThatEscapedTheSessionDoesNotHoldTheReader) {
  // A process in a session of its own keeps the terminal open and writes
  // without pause after the child exited: the reader stops after a bounded
  // drain and lets go of the terminal, so the writer sees its end too.
  ChildRun run;
  auto s = start(sh("setsid sh -c 'while echo spam; do :; done' & echo bg=$!=; sleep 0.3; exit 7"), run);
  ASSERT_TRUE(s);
  ASSERT_TRUE(run.wait_output("bg="));
  std::string out = run.text();
  auto at = out.find("bg=") + 3;
  pid_t writer = std::stoi(out.substr(at, out.find('=', at) - at));
  ASSERT_TRUE(run.wait_exit());
  EXPECT_EQ(*run.code, 7u);
  bool ended = wait_until([&] { return gone_or_zombie(writer); });
  if (!ended) ::kill(writer, SIGKILL);
  EXPECT_TRUE(ended);
}

TEST(PtySession, DelayedWriterTypesIntoALiveSessionOnly) {
  ChildRun run;
  auto s = start(sh("read x; echo got=$x"), run);
  ASSERT_TRUE(s);
  std::thread(delayed_pty_writer, std::weak_ptr<PtySession>(s), std::string("hello\r"), 100ms).join();
  ASSERT_TRUE(run.wait_output("got=hello\r\n"));
  ASSERT_TRUE(run.wait_exit());

  // A session dropped while the writer waits gets nothing: the child, still
  // reading its terminal, neither echoes nor answers.
  auto r = pty_spawn(sh("read -r x; echo got=$x"));
  ASSERT_TRUE(r.ok());
  SpawnedPty parts = std::move(*r.spawned);
  std::weak_ptr<PtySession> weak = parts.session;
  std::thread writer(delayed_pty_writer, weak, std::string("never\r"), 200ms);
  parts.session.reset();
  writer.join();
  char buf[256];
  auto got = parts.reader.read_some(buf, sizeof buf, 500ms);
  EXPECT_EQ(got.status, PtyReader::Status::Timeout) << std::string(buf, got.size);
  // Closing the terminal hangs the child up; it is reaped here.
  parts.reader = PtyReader();
  std::string error;
  EXPECT_TRUE(parts.child.wait(error)) << error;
}

TEST(PtySession, KillUnblocksAWriteTheChildNeverReads) {
  ChildRun run;
  auto s = start(sh("sleep 1000"), run);
  ASSERT_TRUE(s);
  auto writer = std::async(std::launch::async, [s] { return pty_write(*s, std::string(4 << 20, 'x')); });
  EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);  // blocked on the full input
  pty_kill(*s);
  // The write ends (how depends on whether the kernel took the rest once the child was gone).
  ASSERT_EQ(writer.wait_for(kDeadline), std::future_status::ready);
  ASSERT_TRUE(run.wait_exit());
}

// The emulator's answer to a program's query comes back a round trip later.
// A program still in front that has given up waiting (terminal libraries wait
// about 2 s) would read a later answer as typed keys: it is not written. An
// answer that comes in time goes in, the late one's query notwithstanding.
TEST(PtySession, AnAnswerLaterThanProgramsWaitIsNotWrittenAPromptOneIs) {
  testing::TempDir dir;
  const std::string go = (dir / "go").string();
  ChildRun run;
  // Raw input; after the go, whatever input is there is read (a read ends 0.3 s after the last byte).
  auto s = start(sh("stty raw -echo; printf 'asked\033[6n'; while [ ! -e '" + go +
                    "' ]; do sleep 0.02; done; stty min 0 time 3; "
                    "printf 'late['; dd bs=64 count=1 2>/dev/null | od -An -tx1 | tr -d ' \n'; printf ']'; "
                    "stty min 1 time 0; printf 'again\033[6n'; "
                    "printf 'prompt['; head -c 6 | od -An -tx1 | tr -d ' \n'; printf ']'"),
                 run);
  ASSERT_TRUE(s);
  ASSERT_TRUE(run.wait_output("asked\x1b[6n")) << run.text();
  std::this_thread::sleep_for(AnswerGate::kAnswerWait + 300ms);
  EXPECT_FALSE(pty_write_answers(*s, "\x1b[5;1R").has_value());
  // Whatever was written is in the terminal's input before the program reads it.
  { std::ofstream(go).put('x'); }
  ASSERT_TRUE(run.wait_output("again\x1b[6n")) << run.text();
  EXPECT_NE(run.text().find("late[]"), std::string::npos) << run.text();
  EXPECT_FALSE(pty_write_answers(*s, "\x1b[7;1R").has_value());
  ASSERT_TRUE(run.wait_output("prompt[")) << run.text();
  EXPECT_TRUE(run.wait_output("prompt[1b5b373b3152]")) << run.text();
  ASSERT_TRUE(run.wait_exit());
}

// A program that asks without reading its input has no room for the window's
// answers once its input is full: they wait as long as a program waits for
// an answer, then are dropped, and the next calls' answers do not wait, so
// the terminal's keys and output do not wait behind them for good. Once the
// program reads again, answers go in as before.
TEST(PtySession, AnswersAProgramDoesNotReadWaitNoLongerThanProgramsWaitForThem) {
  testing::TempDir dir;
  const std::string go = (dir / "go").string();
  ChildRun run;
  // Asks 30,000 times without reading; after the go, reads what came in, asks once more and reads the answer.
  auto s = start(sh("stty raw -echo; i=0; while [ $i -lt 30000 ]; do printf '\\033[c'; i=$((i+1)); done; "
                    "printf 'asked'; while [ ! -e '" +
                    go +
                    "' ]; do sleep 0.02; done; "
                    "stty min 0 time 3; cat >/dev/null; stty min 1 time 0; printf 'again\\033[6n'; "
                    "printf 'prompt['; head -c 6 | od -An -tx1 | tr -d ' \\n'; printf ']'"),
                 run);
  ASSERT_TRUE(s);
  ASSERT_TRUE(run.wait_output("asked")) << run.text().size();
  // The window's answers, one call each (270 KB in all, far more than a terminal's input holds).
  auto writer = std::async(std::launch::async, [&]() -> std::optional<PtyError> {
    for (int i = 0; i < 30000; ++i)
      if (auto e = pty_write_answers(*s, "\x1b[?1;2c")) return e;
    return std::nullopt;
  });
  auto status = writer.wait_for(AnswerGate::kAnswerWait + kDeadline);
  if (status != std::future_status::ready) pty_kill(*s);  // ends the write, which waited
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_FALSE(writer.get().has_value());
  // The program reads again: an answer goes in as before.
  { std::ofstream(go).put('x'); }
  ASSERT_TRUE(run.wait_output("again\x1b[6n")) << run.text().substr(run.text().size() - 40);
  EXPECT_FALSE(pty_write_answers(*s, "\x1b[7;1R").has_value());
  EXPECT_TRUE(run.wait_output("prompt[1b5b373b3152]")) << run.text().substr(run.text().size() - 40);
  ASSERT_TRUE(run.wait_exit());
}

// Ctrl+C on a program that asks without pause and is held writing (the
// window behind its output), its input full of answers it has not read: the
// key goes in at once and ends it, and neither the answers that waited in its
// input nor those the window still gives afterwards (some once what it left
// unread was read with the shell in front) reach the shell that reads the
// terminal next.
TEST(PtySession, CtrlCEndsAProgramWhoseInputIsFullOfAnswersAndItsAnswersGoNoFurther) {
  testing::TempDir dir;
  const std::string asker = (dir / "asker").string();
  const std::string go = (dir / "go").string();
  { std::ofstream(asker) << "stty -icanon -echo\nwhile :; do printf '\\033P$qm\\033\\\\'; done\n"; }
  ChildRun run;
  // An interactive shell (which goes on after its job is interrupted): its line editor hands the line
  // over (bracketed paste off), the asker runs as a job of its own in front; once it ended, and the
  // go is given, the line editor reads (bracketed paste on) what is in the input.
  auto req = sh("");
  req.program = "/bin/bash";
  req.args = {"--norc", "--noprofile", "-ic",
              "trap true INT; printf '\\033[?2004l'; sh '" + asker + "'; printf 'ended'; while [ ! -e '" + go +
                  "' ]; do sleep 0.02; done; printf '\\033[?2004hnext['; stty -icanon min 0 time 5; "
                  "dd bs=4096 count=1 2>/dev/null | od -An -tx1 | tr -d ' \\n'; printf ']'"};
  auto s = start(req, run);
  ASSERT_TRUE(s);
  // The window has read 20,000 queries and answers them while it is behind: the asker is held.
  const std::string query = "\x1bP$qm\x1b\\";
  ASSERT_TRUE(run.wait([&] { return run.out.size() > 20000 * query.size(); }));
  run.paused = true;
  std::size_t asked = 0;
  const auto read = run.text();
  for (auto at = read.find(query); at != std::string::npos; at = read.find(query, at + query.size())) ++asked;
  // One answer to each query read, in the window's batches.
  auto answer = [&](std::size_t from, std::size_t to) -> std::optional<PtyError> {
    for (std::size_t n = from; n < to; n += 10) {
      std::string batch;
      for (std::size_t i = n; i < std::min(n + 10, to); ++i) batch += "\x1bP1$r0m\x1b\\";
      if (auto e = pty_write_answers(*s, batch)) return e;
    }
    return std::nullopt;
  };
  // A third of the answers before the key (more than the terminal's input holds), a third after it,
  // and a third once what the asker left unread was read.
  auto before = std::async(std::launch::async, answer, 0, asked / 3);
  ASSERT_EQ(before.wait_for(AnswerGate::kAnswerWait + kDeadline), std::future_status::ready);
  EXPECT_FALSE(before.get().has_value());
  auto key = std::async(std::launch::async, [&] { return pty_write(*s, "\x03"); });
  const bool written = key.wait_for(kDeadline) == std::future_status::ready;
  if (!written) pty_kill(*s);  // ends the write, which waited for room
  ASSERT_TRUE(written);
  EXPECT_FALSE(key.get().has_value());
  EXPECT_FALSE(answer(asked / 3, 2 * asked / 3).has_value());
  run.paused = false;
  ASSERT_TRUE(run.wait_output("ended"));
  EXPECT_FALSE(answer(2 * asked / 3, asked).has_value());
  { std::ofstream(go).put('x'); }
  ASSERT_TRUE(run.wait_exit());
  const auto out = run.text();
  const auto next = out.find("next[");
  ASSERT_NE(next, std::string::npos) << out.substr(out.size() - std::min<std::size_t>(out.size(), 80));
  EXPECT_EQ(out.substr(next), "next[]");
}

// Keys queued behind answers a program has no room for do not wait as long
// as the answers would wait for room: once keys are coming, the answers stop
// waiting (what does not fit is dropped) and the keys go in. (The key is
// written before the answers' wait, counted from the answers call's start,
// could have ended: behind a wait it could not be.)
TEST(PtySession, KeysComingBehindAnswersAProgramDoesNotReadDoNotWaitForThem) {
  testing::TempDir dir;
  const std::string drain = (dir / "drain").string();
  const std::string go = (dir / "go").string();
  ChildRun run;
  // Deaf; once told, reads what came in (until nothing more comes for 0.1 s); deaf again; then reads
  // what came in since (the same way).
  auto s = start(sh("stty raw -echo; printf 'deaf'; " + sh_wait_for_file(drain) +
                    "stty min 0 time 1; cat >/dev/null; printf 'drained'; " + sh_wait_for_file(go) +
                    "printf 'got['; cat | od -An -tx1 | tr -d ' \\n'; printf ']'"),
                 run);
  ASSERT_TRUE(s);
  ASSERT_TRUE(run.wait_output("deaf"));
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "\x1b[0n";
  // Its input full of answers, then read: answers that fit go in, and the next ones wait for room.
  ASSERT_FALSE(pty_write_answers(*s, many).has_value());
  { std::ofstream(drain).put('x'); }
  ASSERT_TRUE(run.wait_output("drained"));
  ASSERT_FALSE(pty_write_answers(*s, "\x1b[0n").has_value());
  const auto asked = std::chrono::steady_clock::now();
  auto answers = std::async(std::launch::async, [&] { return pty_write_answers(*s, many); });
  // A key comes while those wait (the answers call holds the input first, as in a terminal's lane).
  std::this_thread::sleep_for(100ms);
  std::chrono::steady_clock::time_point written;
  auto key = std::async(std::launch::async, [&] {
    KeysComing coming(s);
    auto e = pty_write(*s, "k");
    written = std::chrono::steady_clock::now();
    return e;
  });
  ASSERT_EQ(key.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(key.get().has_value());
  EXPECT_LT(written - asked, AnswerGate::kAnswerWait);
  EXPECT_FALSE(answers.get().has_value());
  { std::ofstream(go).put('x'); }
  ASSERT_TRUE(run.wait_output("]"));
  // What it read ends with the key, after the answers that fitted.
  EXPECT_NE(run.text().find("6b]"), std::string::npos) << run.text().substr(run.text().size() - 40);
}

TEST(PtySession, ATerminalThatAnswersItselfAnswersAtOnceAndDropsTheWindowsAnswers) {
  testing::TempDir dir;
  const std::string resized = (dir / "resized").string();
  const std::string written = (dir / "written").string();
  ChildRun run;
  // Asks where the cursor is and what the terminal is, after some output and a resize, with no window
  // to answer; then reads what came in after the window's answers to the same queries and a key.
  auto req =
      sh("stty raw -echo; printf 'ab\\r\\n'; " + sh_wait_for_file(resized) +
         "printf 'xyz\\033[6n\\033[c'; printf 'got['; dd bs=1 count=13 2>/dev/null | od -An -tx1 | tr -d ' \\n'; "
         "printf ']'; " +
         sh_wait_for_file(written) +
         "stty min 0 time 3; printf 'more['; dd bs=64 count=1 2>/dev/null | od -An -tx1 | tr -d ' \\n'; "
         "printf ']'");
  req.answer_queries = true;
  req.cols = 120;
  req.rows = 40;
  auto s = start(req, run);
  ASSERT_TRUE(s);
  ASSERT_TRUE(run.wait_output("ab\r\n")) << run.text();
  EXPECT_FALSE(pty_resize(*s, 2, 40).has_value());
  { std::ofstream(resized).put('x'); }
  ASSERT_TRUE(run.wait_output("got[")) << run.text();
  // The window's answers, and a key, come after: only the key goes in.
  EXPECT_FALSE(pty_write_answers(*s, "\x1b[2;4R\x1b[?1;2c").has_value());
  EXPECT_FALSE(pty_write(*s, "k").has_value());
  { std::ofstream(written).put('x'); }
  ASSERT_TRUE(run.wait_exit());
  // "xyz" on a terminal two columns wide: the cursor is on the third row (the z wrapped), past the z.
  const std::string cursor = "1b5b333b3252";        // ESC [ 3 ; 2 R
  const std::string attributes = "1b5b3f313b3263";  // ESC [ ? 1 ; 2 c
  EXPECT_NE(run.text().find("got[" + cursor + attributes + "]"), std::string::npos) << run.text();
  EXPECT_NE(run.text().find("more[6b]"), std::string::npos) << run.text();
}

TEST(PtySession, PausedReaderBlocksTheChildAndResumesWithoutLoss) {
  ChildRun run;
  run.paused = true;
  auto s = start(sh("head -c 3000000 /dev/zero | tr '\\000' b; echo; echo done"), run);
  ASSERT_TRUE(s);
  std::this_thread::sleep_for(500ms);
  // Nothing was taken from the terminal while paused, so the child is stuck
  // writing: memory is bounded by the kernel's buffer.
  EXPECT_EQ(run.text().size(), 0u);
  EXPECT_FALSE(run.code.has_value());
  run.paused = false;
  ASSERT_TRUE(run.wait_exit());
  EXPECT_EQ(run.text(), std::string(3000000, 'b') + "\r\ndone\r\n");
}

TEST(PtySession, LiveChildrenAreLimitedTo128) {
  ASSERT_EQ(live_pty_count(), 0u);
  std::vector<std::unique_ptr<ChildRun>> runs;
  std::vector<std::shared_ptr<PtySession>> sessions;
  for (std::size_t i = 0; i < kLivePtyLimit; ++i) {
    runs.push_back(std::make_unique<ChildRun>());
    auto s = start(sh("read x"), *runs.back());
    ASSERT_TRUE(s) << i;
    sessions.push_back(s);
  }
  auto over = pty_spawn(sh("true"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error.with_causes(), "Too many terminals and agents are running (limit 128); close some first");

  ASSERT_FALSE(pty_write(*sessions[0], "\n"));
  ASSERT_TRUE(runs[0]->wait_exit());
  EXPECT_TRUE(wait_until([] { return live_pty_count() < kLivePtyLimit; }));
  auto again = pty_spawn(sh("true"));
  EXPECT_TRUE(again.ok());
  again.spawned.reset();  // dropping the parts gives the unit back

  for (std::size_t i = 1; i < sessions.size(); ++i) pty_kill(*sessions[i]);
  for (std::size_t i = 1; i < runs.size(); ++i) ASSERT_TRUE(runs[i]->wait_exit());
  EXPECT_TRUE(wait_until([] { return live_pty_count() == 0; }));
}

}  // namespace
}  // namespace quorvelle::pty
