// The program ended (SIGTERM, SIGKILL) at many points of a CLI status check,
// whose asking of the user's shell runs start-up files that start processes
// hard to end: nothing they started is left, running or stopped, and neither
// is the reaper the asking ran under. The program is the headless tool
// (qv-invoke), which runs the status check as the window's command does.
#include "platform/process_tree.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvelle::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

const std::string kTools = std::string(QV_BINARY_DIR) + "/tests/";

// What the start-up files start: processes whose main thread ended while
// another works on, chains that keep forking (each parent ending), each in
// the shell's session and after setsid, and three sleeps (plain, after
// setsid, one that ignores SIGTERM). A process of the session's services,
// started by the test from the environment the start-up files hand on (the
// run's mark), carries on beside them.
constexpr const char* kShapes[] = {"lone-job", "lone-left", "chain-job", "chain-left"};
const std::vector<std::vector<std::string>> kSleeps = {
    {"sleep", "7011"}, {"sleep", "7012"}, {"sleep", "7013"}, {"sleep", "7014"}, {"sleep", "7015"}};

std::string bashrc() {
  return "T='" + kTools +
         "qv-process-shapes'\n"
         // The shell's parent is the reaper of the asking.
         "echo \"$PPID\" > \"$HOME/reaper\"\n"
         "echo \"$QUORVELLE_RUN_MARK\" > \"$HOME/mark.tmp\" && mv \"$HOME/mark.tmp\" \"$HOME/mark\"\n"
         "\"$T\" lone-thread \"$HOME/lone-job\" &\n"
         "( setsid \"$T\" lone-thread \"$HOME/lone-left\" & )\n"
         "\"$T\" fork-chain \"$HOME/chain-job\" &\n"
         "( setsid \"$T\" fork-chain \"$HOME/chain-left\" & )\n"
         "sleep 7011 &\n"
         "( setsid sleep 7012 & )\n"
         "sh -c \"trap '' TERM; exec sleep 7013\" &\n"
         "for f in lone-job lone-left chain-job chain-left service; do\n"
         "  while [ ! -s \"$HOME/$f\" ]; do sleep 0.01; done\n"
         "done\n"
         "touch \"$HOME/started\"\n"
         "[ -e \"$HOME/hang\" ] && sleep 7014\n"
         // Done once the test has seen them start everything: the asking then ends it all.
         "while [ ! -e \"$HOME/go\" ]; do sleep 0.01; done\n";
}

// Starts `args` with `env` (on top of this process's environment), in a
// session of its own when `own_session`; its output goes to `log`.
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env, bool own_session,
            const fs::path& log = "/dev/null") {
  // An entry of `env` replaces the inherited one of the same name (the first of two is the one read).
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> all_env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (std::none_of(env.begin(), env.end(), [&](const std::string& own) { return name_of(own) == name_of(entry); }))
      all_env.push_back(entry);
  }
  all_env.insert(all_env.end(), env.begin(), env.end());
  std::vector<char*> envp, argv;
  for (auto& e : all_env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

std::string read_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

struct KillPoint {
  bool hangs;  // the start-up files hang after starting everything: killed while they run
  std::chrono::milliseconds after_start;
};

TEST(StatusCheckKilled, NothingTheShellsStartUpFilesStartedOutlivesTheProgram) {
  // After the start-up files have started everything: while they run on,
  // or while the asking ends what they started (about 0.5 to 2 s).
  const KillPoint points[] = {{true, 0ms},    {true, 250ms},   {false, 0ms},   {false, 50ms},
                              {false, 120ms}, {false, 250ms},  {false, 400ms}, {false, 600ms},
                              {false, 850ms}, {false, 1200ms}, {false, 1700ms}};
  for (int sig : {SIGTERM, SIGKILL}) {
    for (const auto& point : points) {
      SCOPED_TRACE(std::string(sig == SIGTERM ? "SIGTERM " : "SIGKILL ") +
                   (point.hangs ? "while the start-up files run, " : "once they are done, ") +
                   std::to_string(point.after_start.count()) + " ms after they started everything");
      testing::TempDir home;
      testing::write_file(home / ".bashrc", bashrc());
      if (point.hangs) testing::write_file(home / "hang", "");
      // The asking's limit is the test's own, far beyond what the start-up
      // files take on a loaded machine: the program's (a few seconds) ended
      // them before they had started everything on two busy cores.
      const pid_t program =
          start({kTools + "qv-invoke", "agent_cli_status_all"},
                {"HOME=" + home.path().string(), "SHELL=/bin/bash", "PATH=" + testing::tools_path(),
                 "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                 "XDG_CACHE_HOME=" + (home / "cache").string(), "ASAN_OPTIONS=detect_leaks=0",
                 "QV_INVOKE_SHELL_PATH_LIMIT=600"},
                false, home / "program.log");
      ASSERT_GT(program, 0);
      int status = 0;
      bool ended = false;
      const auto program_ended = [&] {
        if (!ended && ::waitpid(program, &status, WNOHANG) == program) ended = true;
        return ended;
      };
      ASSERT_TRUE(eventually([&] { return !read_line(home / "mark").empty() || program_ended(); }, 120s));
      ASSERT_FALSE(program_ended()) << "the program ended before its asking began: "
                                    << testing::read_file(home / "program.log");
      const pid_t service = start({"/bin/sleep", "7015"},
                                  {std::string(platform::kContainedRunMark) + "=" + read_line(home / "mark")}, true);
      ASSERT_GT(service, 0);
      testing::write_file(home / "service", "started\n");
      // The start-up files wait for the test once they have started everything.
      const bool started = eventually([&] { return fs::exists(home / "started") || program_ended(); }, 120s);
      EXPECT_TRUE(started && !program_ended())
          << "the start-up files did not start everything: " << testing::read_file(home / "program.log");
      testing::write_file(home / "go", "");
      std::this_thread::sleep_for(point.after_start);
      if (!program_ended()) {
        ::kill(program, sig);
        ::waitpid(program, &status, 0);
        ended = true;
      }
      // Start-up files that hang hold the asking until its limit: the program was killed in it.
      if (point.hangs) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      }

      // Whether the program was killed or the asking ended the start-up files, nothing is left.
      const pid_t reaper = std::atoi(read_line(home / "reaper").c_str());
      ASSERT_GT(reaper, 1);
      EXPECT_TRUE(eventually([&] { return !testing::process_runs(reaper); }, 30s)) << "the reaper is left";
      EXPECT_TRUE(testing::written_process_ends(home / "lone-job"));
      EXPECT_TRUE(testing::written_process_ends(home / "lone-left"));
      EXPECT_TRUE(testing::chain_ends(home / "chain-job"));
      EXPECT_TRUE(testing::chain_ends(home / "chain-left"));
      for (const auto& argv : kSleeps) EXPECT_TRUE(testing::none_left(argv)) << argv[1];

      // What a failing round left is killed before the next starts.
      for (const char* shape : kShapes) testing::kill_left_over(home / shape);
      for (const auto& argv : kSleeps) {
        for (int pid : testing::processes_running(argv)) ::kill(pid, SIGKILL);
      }
      if (testing::process_runs(reaper)) ::kill(reaper, SIGKILL);
      ::kill(service, SIGKILL);
      ::waitpid(service, nullptr, 0);
    }
  }
}

}  // namespace
}  // namespace quorvelle::agents
