// The one-shot runner against real child processes: its texts, its output
// caps, and that nothing it started outlives a deadline.
#include "agents/cli_runner.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace quorvelle::agents {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class CliRunner : public ::testing::Test {
 protected:
  CliRunner()
      : home_("HOME", (dir_ / "home").string()),
        data_("XDG_DATA_HOME", (dir_ / "data").string()),
        path_("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin") {}

  void script(const std::string& name, const std::string& body) {
    fs::create_directories(dir_ / "bin");
    testing::write_file(dir_ / "bin" / name, "#!/bin/sh\n" + body);
    ::chmod((dir_ / "bin" / name).c_str(), 0755);
  }

  // A missing file gives an empty list rather than an error; the polling loops below rely on that
  // while a script has not yet written its pid.
  std::vector<pid_t> pids_in(const fs::path& file) {
    std::vector<pid_t> out;
    std::ifstream in(file);
    pid_t p;
    while (in >> p) out.push_back(p);
    return out;
  }

  TempDir dir_;
  ScopedEnv home_, data_, path_;
};

TEST_F(CliRunner, AnswersTheOutputOfAZeroExitAndTheTextsOfFailures) {
  script("hello", "printf 'hello\\n'\necho 'noise' >&2\n");
  script("fail2", "printf 'msg\\n\\n' >&2\nexit 2\n");
  script("fail1", "exit 1\n");
  // The first line is 10000 x's, followed by an indented line and blank ones. The expected text is
  // "last line": trailing blank lines are skipped, and spaces and the carriage return are trimmed.
  script("longerr", "head -c 10000 /dev/zero | tr '\\0' x >&2\nprintf '\\n  last line  \\r\\n\\n' >&2\nexit 3\n");
  script("bytes", "printf 'a\\377b'\n");
  script("reads", "cat\necho done\n");

  // The byte 0xFF (\377) is not valid UTF-8 and comes back as U+FFFD. Its expected literal is
  // split before "b" because b is a hex digit and would otherwise join the escape.
  struct Row {
    const char* program;
    bool ok;
    std::string text;
  } rows[] = {
      {"hello", true, "hello\n"},  // standard error does not matter on success
      {"fail2", false, "fail2 exited with exit code: 2: msg"},
      {"fail1", false, "fail1 exited with exit code: 1"},
      {"longerr", false, "longerr exited with exit code: 3: last line"},
      {"bytes", true, "a\xEF\xBF\xBD" "b"},
      {"reads", true, "done\n"},  // standard input is /dev/null
      {"ghost", false, "ghost is not installed or not on PATH"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    auto r = run_cli_once_plain(row.program, {}, 10);
    EXPECT_EQ(r.ok(), row.ok);
    EXPECT_EQ(r.ok() ? *r.output : r.error, row.text);
  }
}

TEST_F(CliRunner, PassesArgumentsAndVariablesWithoutAShellInThePrivateFolder) {
  script("show", "printf '%s|' \"$@\"\nprintf '%s|%s' \"$QV_EXTRA\" \"$(pwd)\"\n");
  // A shell in between would split "a b", expand $HOME, drop the quotes and run the echo. The bar
  // printed after each argument shows where it ended.
  CliRunRequest req{"show", {"a b", "$HOME", "'q'", ";echo no"}, 10, {{"QV_EXTRA", "x y"}}};
  auto r = run_cli_once(req);
  ASSERT_TRUE(r.ok()) << r.error;
  fs::path private_dir = dir_ / "data" / "Quorvelle" / "cli-listing";
  EXPECT_EQ(*r.output, "a b|$HOME|'q'|;echo no|x y|" + private_dir.string());
  EXPECT_TRUE(fs::is_directory(private_dir));
}

TEST_F(CliRunner, ReadsAtMostFourMebibytesOfOutput) {
  // 5 MiB written; the writer ignores the closed pipe and the script exits 0.
  script("flood", "trap '' PIPE\nhead -c 5242880 /dev/zero | tr '\\0' a\nexit 0\n");
  auto r = run_cli_once_plain("flood", {}, 60);
  ASSERT_TRUE(r.ok()) << r.error;
  // Reaching the cap is not a failure: the surplus is dropped and the exit code still decides.
  EXPECT_EQ(r.output->size(), kCliStdoutCap);
  EXPECT_EQ(r.output->find_first_not_of('a'), std::string::npos);
}

TEST_F(CliRunner, KillsTheWholeTreeAtTheDeadline) {
  fs::path pids = dir_ / "pids";
  // A grandchild in the same process group, and one that job control moved
  // into a process group of its own (only the session still holds it).
  script("sleeper", "echo $$ >> '" + pids.string() + "'\nsleep 300 &\necho $! >> '" + pids.string() +
                        "'\nset -m\nsleep 300 &\necho $! >> '" + pids.string() + "'\nsleep 300\n");
  auto r = run_cli_once_plain("sleeper", {}, 1);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error, "sleeper did not answer within 1 s");
  auto started = pids_in(pids);
  // This must stop the test, since started.front() below is undefined on an empty list.
  ASSERT_EQ(started.size(), 3u);
  for (pid_t p : started) EXPECT_FALSE(platform::process_alive(p)) << p;
  // The script's last sleep writes no pid, so the loop above cannot see it; the leader's member
  // list covers it.
  EXPECT_TRUE(platform::process_tree_members(started.front()).empty());
}

TEST_F(CliRunner, ReportsAProgramWhoseLeftoverHoldsTheOutputOpen) {
  // The background sleep inherits standard output. Waiting for end of file would succeed after
  // about 4 s, inside the 10 s deadline, so the expected error shows that the runner gives up
  // sooner.
  script("leaver", "sleep 4 &\necho started\nexit 0\n");
  auto r = run_cli_once_plain("leaver", {}, 10);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error, "leaver exited but kept its output open");
}

TEST_F(CliRunner, ReportsAFolderThatCannotBeCreated) {
  // XDG_DATA_HOME/Quorvelle is a file, so the folder cannot be made.
  fs::create_directories(dir_ / "data");
  testing::write_file(dir_ / "data" / "Quorvelle", "");
  script("hello", "echo hi\n");
  auto r = run_cli_once_plain("hello", {}, 10);
  EXPECT_FALSE(r.ok());
  // The message must end with the path in parentheses. With a path of 10 characters and a message
  // of 40, the opening one must stand at 40 - 10 - 2 = 28.
  EXPECT_EQ(r.error.find("(" + (dir_ / "data" / "Quorvelle" / "cli-listing").string() + ")"),
            r.error.size() - (dir_ / "data" / "Quorvelle" / "cli-listing").string().size() - 2);
}

TEST(CliRunnerText, StatusTexts) {
  using platform::ExitStatus;
  EXPECT_EQ(exit_status_text({ExitStatus::Kind::Code, 2}), "exit code: 2");
  // 3221225786 does not fit a signed 32-bit int and becomes -1073741510; the text shows the same
  // bits in hexadecimal.
  EXPECT_EQ(exit_status_text({ExitStatus::Kind::Code, static_cast<int>(3221225786u)}), "exit code: 0xc000013a");
  EXPECT_EQ(exit_status_text({ExitStatus::Kind::Signal, 9}), "signal: 9");
  EXPECT_EQ(cli_run_error_text("p", {ExitStatus::Kind::Code, 1}, "\n \r\n\n"), "p exited with exit code: 1");
  EXPECT_EQ(cli_run_error_text("p", {ExitStatus::Kind::Code, 1}, "first\nsecond\r\n  \n"),
            "p exited with exit code: 1: second");
  EXPECT_EQ(cli_run_error_text("p", {ExitStatus::Kind::Code, 1}, "bad \xff byte"),
            "p exited with exit code: 1: bad \xEF\xBF\xBD byte");
}

TEST_F(CliRunner, StartedChildIsKilledWithItsTreeOnRequest) {
  // The chat runner's path: start, then cancel from the caller.
  fs::path pids = dir_ / "pids2";
  script("waiter", "sleep 300 &\necho $! > '" + pids.string() + "'\ncat\n");
  auto started = start_cli({"waiter", {}, {}, {}, true});
  ASSERT_TRUE(started.child) << started.error;
  auto stdin_fd = started.child->take_stdin();
  ASSERT_TRUE(stdin_fd);
  // Waits up to 500 x 10 ms = 5 s for the pid. Killing earlier could come before the grandchild
  // exists and prove nothing.
  for (int i = 0; i < 500 && pids_in(pids).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto grandchild = pids_in(pids);
  ASSERT_EQ(grandchild.size(), 1u);
  pid_t leader = started.child->pid();
  kill_process_tree(*started.child);
  // The test never calls reap() itself, so kill_process_tree must also have collected the leader.
  EXPECT_TRUE(started.child->reaped());
  EXPECT_FALSE(platform::process_alive(grandchild[0]));
  EXPECT_TRUE(platform::process_tree_members(leader).empty());
}

TEST_F(CliRunner, TheExitSweepKillsRunningHelpersAndTouchesNoReapedOne) {
  // A helper still running when the program ends (a package check) ends with it.
  fs::path pids = dir_ / "pids3";
  script("lingerer", "sleep 300 &\necho $! > '" + pids.string() + "'\nwait\n");
  auto done = start_cli({"true", {}, {}, {}, false});
  ASSERT_TRUE(done.child) << done.error;
  // After this the system may give the pid to an unrelated process, so the sweep must no longer
  // signal it.
  done.child->reap();
  auto started = start_cli({"lingerer", {}, {}, {}, false});
  ASSERT_TRUE(started.child) << started.error;
  for (int i = 0; i < 500 && pids_in(pids).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto grandchild = pids_in(pids);
  ASSERT_EQ(grandchild.size(), 1u);

  platform::kill_remaining_children();
  auto status = started.child->reap();
  EXPECT_EQ(status.kind, platform::ExitStatus::Kind::Signal);
  EXPECT_EQ(status.value, SIGKILL);
  // The grandchild is not this process's child, so it cannot be reaped here; it may stay visible
  // until its new parent collects it.
  for (int i = 0; i < 500 && platform::process_alive(grandchild[0]); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(platform::process_alive(grandchild[0]));
  // Once reaped, neither is swept again.
  platform::kill_remaining_children();
}

}  // namespace
}  // namespace quorvelle::agents
