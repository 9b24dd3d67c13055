// Asking the user's interactive shell for its PATH: real shells reading real
// start-up files in a home folder of the test's own, and the search path made
// of its answer and this process's PATH.
#include "pty/shell_path.hpp"
#include "platform/process_tree.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <thread>

namespace quorvelle::pty {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::none_left;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kOwnPath = "/usr/bin:/bin";

struct Home {
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv path{"PATH", kOwnPath};
  void rc(const std::string& file, const std::string& text) { testing::write_file(dir / file, text); }
  std::string rcbin() const { return (dir / "rcbin").string(); }
};

// The limit of an asking whose shell answers: far beyond what a loaded
// machine takes, so that only a shell that hangs meets it.
constexpr std::chrono::seconds kAnswers{300};

// A shell that answers, or one whose start-up files end with `tail` and hang:
// the asking ends within `limit` either way. Start-up files that hang touch
// "started" first, once they have started everything: when the limit cut in
// before that (a loaded machine), the case runs again with twice the limit.
struct AskingCase {
  const char* name;
  const char* tail;
  std::chrono::seconds limit;
  bool answers;
};

// Asks the shell of a fresh home whose ~/.bashrc is `rc`, the line that
// touches "started" and the row's tail, with the row's limit and, while the
// start-up files had not got to that line, with twice the limit before, up to
// about four minutes. `check` looks at each asking's home and answer, and
// whether its start-up files got to start everything. False when they never did.
bool asked_once_all_started(const AskingCase& row, const std::string& rc,
                            const std::function<void(const Home&, const ShellPathAnswer&, bool started)>& check) {
  const std::chrono::seconds longest = std::max(row.limit, std::chrono::seconds(256));
  for (auto limit = row.limit; limit <= longest; limit *= 2) {
    SCOPED_TRACE("a limit of " + std::to_string(limit.count()) + " s");
    Home home;
    home.rc(".bashrc", rc + "touch \"$HOME/started\"\n" + row.tail);
    auto answer = ask_shell_path("/bin/bash", limit);
    const bool started = fs::exists(home.dir / "started");
    EXPECT_EQ(answer.path.has_value(), row.answers) << answer.failure;
    check(home, answer, started);
    if (started) return true;
  }
  return false;
}

TEST(ShellPath, ReadsThePathTheStartUpFilesSetWhateverElseTheyPrint) {
  struct Row {
    const char* name;
    std::string shell, file, rc;
  } rows[] = {
      {"bash, quiet", "/bin/bash", ".bashrc", "export PATH=\"$HOME/rcbin:$PATH\"\n"},
      {"bash, printing around the answer, tracing and trapping", "/bin/bash", ".bashrc",
       "echo 'Welcome back!'; echo 'PATH=/not/this' >&2\n"
       "printf 'QV-PATH<deadbeef>/fake</deadbeef>\\n'\n"
       "export PATH=\"$HOME/rcbin:$PATH\"\n"
       "exec 2>&1; set -x\n"
       "trap 'echo \"about to run: $BASH_COMMAND\"' DEBUG\n"
       "trap 'echo goodbye' EXIT\n"},
      {"bash, asking a question that nobody answers", "/bin/bash", ".bashrc",
       "printf 'Update now? [Y/n] '; read -r answer\nexport PATH=\"$HOME/rcbin:$PATH\"\n"},
      {"bash, starting a job that keeps the output open", "/bin/bash", ".bashrc",
       "export PATH=\"$HOME/rcbin:$PATH\"\nsleep 613 &\n"},
      {"sh, reading $ENV", "/bin/sh", ".shrc", "echo hello\nPATH=\"$HOME/rcbin:$PATH\"; export PATH\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Home home;
    home.rc(row.file, row.rc);
    ScopedEnv env("ENV", (home.dir / ".shrc").string());
    auto answer = ask_shell_path(row.shell, kAnswers);
    ASSERT_TRUE(answer.path) << answer.failure;
    EXPECT_EQ(*answer.path, home.rcbin() + ":" + kOwnPath);
  }
  // The job the start-up file left running went with the shell.
  EXPECT_TRUE(none_left({"sleep", "613"}));
}

TEST(ShellPath, AShellThatGivesNoPathIsBoundAndLeavesNothingRunning) {
  struct Row {
    const char* name;
    std::string rc, failure;
    std::chrono::seconds limit;
  } rows[] = {
      {"hangs", "sleep 617\n", "it did not answer within 1 s", 1s},
      {"ends first", "exit 3\n", "it ended without printing its PATH", kAnswers},
      {"a PATH of two lines", "PATH=\"/usr/bin\n/bin\"\n", "it printed no usable PATH", kAnswers},
      {"no folder", "PATH=relative\n", "it printed no usable PATH", kAnswers},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Home home;
    home.rc(".bashrc", row.rc);
    auto answer = ask_shell_path("/bin/bash", row.limit);
    EXPECT_EQ(answer.path, std::nullopt);
    EXPECT_EQ(answer.failure, row.failure);
  }
  EXPECT_TRUE(none_left({"sleep", "617"}));

  auto missing = ask_shell_path("/nonexistent/qv-shell", 1s);
  EXPECT_EQ(missing.path, std::nullopt);
  EXPECT_EQ(missing.failure, "could not start it: No such file or directory");
}

// Before, each asking left running for good what the start-up files started
// outside the shell's session: an ssh-agent (it leaves the session and forks
// twice), a job started with setsid from a subshell that ends. Nothing of it
// outlives the asking now, whether the shell answers or hangs; and what is
// asked to end first takes its own files with it (the agents' sockets, and
// the folder the one started as most rc files do made under /tmp).
TEST(ShellPath, NothingTheStartUpFilesStartOutlivesTheAsking) {
  const AskingCase rows[] = {
      {"the shell answers", "", kAnswers, true},
      {"the shell hangs", "sleep 659\n", 1s, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string rc =
        "eval \"$(ssh-agent -s)\" >/dev/null\n"
        "echo \"$SSH_AGENT_PID $SSH_AUTH_SOCK\" > \"$HOME/default-agent\"\n"
        "eval \"$(ssh-agent -s -a \"$HOME/agent.sock\")\" >/dev/null\n"
        "( setsid sleep 643 & )\n"
        "( setsid sh -c 'sleep 647 & sleep 653' >/dev/null 2>&1 & )\n"
        "nohup sleep 661 >/dev/null 2>&1 &\n"
        "export PATH=\"$HOME/rcbin:$PATH\"\n";
    const bool started =
        asked_once_all_started(row, rc, [&row](const Home& home, const ShellPathAnswer& answer, bool all_started) {
          EXPECT_EQ(answer.no_answer, !row.answers);
          // Whether or not they got to start everything, nothing is left.
          const std::string sock = (home.dir / "agent.sock").string();
          for (const auto& argv : std::vector<std::vector<std::string>>{{"ssh-agent", "-s", "-a", sock},
                                                                        {"sleep", "643"},
                                                                        {"sleep", "647"},
                                                                        {"sleep", "653"},
                                                                        {"sleep", "659"},
                                                                        {"sleep", "661"}}) {
            EXPECT_TRUE(none_left(argv)) << argv[0] << " " << argv[1];
          }
          EXPECT_FALSE(fs::exists(sock));
          if (!all_started) return;
          std::ifstream written(home.dir / "default-agent");
          pid_t agent = 0;
          std::string default_sock;
          ASSERT_TRUE(written >> agent >> default_sock);
          EXPECT_FALSE(platform::process_alive(agent));
          EXPECT_FALSE(fs::exists(fs::path(default_sock).parent_path())) << default_sock;
        });
    EXPECT_TRUE(started) << "the start-up files never started everything within the limit";
  }
}

// A process whose main thread ended while another works on reads "Z" in
// /proc, as if it had ended; a chain that forks every 2 ms, each parent
// ending, changes its id faster than /proc can be listed. Before, each asking
// left both running for good, whether they stayed in the shell's session or
// left it. A process of the same shape that the user started is left alone.
TEST(ShellPath, ProcessesHardToSeeOrToCatchEndWithTheAsking) {
  const std::string tool = std::string(QV_BINARY_DIR) + "/tests/qv-process-shapes";
  TempDir own;
  ASSERT_EQ(std::system(("'" + tool + "' lone-thread '" + (own / "lone").string() + "' &").c_str()), 0);
  ASSERT_TRUE(testing::eventually([&] { return testing::written_process(own / "lone").pid != 0; }, 30s));

  const AskingCase rows[] = {
      {"the shell answers", "", kAnswers, true},
      {"the shell hangs", "sleep 673\n", 8s, false},
  };
  const char* shapes[] = {"lone-job", "lone-left", "chain-job", "chain-left"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string rc = "T='" + tool +
                           "'\n"
                           "\"$T\" lone-thread \"$HOME/lone-job\" &\n"
                           "( setsid \"$T\" lone-thread \"$HOME/lone-left\" & )\n"
                           "\"$T\" fork-chain \"$HOME/chain-job\" &\n"
                           "( setsid \"$T\" fork-chain \"$HOME/chain-left\" & )\n"
                           "for f in lone-job lone-left chain-job chain-left; do\n"
                           "  while [ ! -s \"$HOME/$f\" ]; do sleep 0.01; done\n"
                           "done\n"
                           "export PATH=\"$HOME/rcbin:$PATH\"\n";
    const bool started = asked_once_all_started(row, rc, [&shapes](const Home& home, const ShellPathAnswer&, bool) {
      // Whether or not they got to start everything, what they started ends
      // (a shape not written down was never started).
      for (const char* shape : shapes) {
        if (testing::written_process(home.dir / shape).pid == 0) continue;
        const bool chain = std::string_view(shape).starts_with("chain");
        EXPECT_TRUE(chain ? testing::chain_ends(home.dir / shape) : testing::written_process_ends(home.dir / shape))
            << shape;
      }
      for (const char* shape : shapes) testing::kill_left_over(home.dir / shape);
    });
    EXPECT_TRUE(started) << "the start-up files never started everything within the limit";
  }
  EXPECT_TRUE(testing::written_process_runs(own / "lone"));
  testing::kill_left_over(own / "lone");
}

TEST(ShellPath, TheScriptNeverHoldsAMarkerWhole) {
  for (const char* shell : {"/bin/bash", "/usr/bin/zsh", "/bin/sh", "/usr/bin/fish"}) {
    SCOPED_TRACE(shell);
    auto script = shell_path_script(shell, "QV-PATH<0123abcd>", "</0123abcd>");
    EXPECT_EQ(script.find("QV-PATH<0123abcd>"), std::string::npos) << script;
    EXPECT_EQ(script.find("</0123abcd>"), std::string::npos) << script;
    EXPECT_NE(script.find("\"$PATH\""), std::string::npos) << script;
  }
  struct Row {
    const char* output;
    std::optional<std::string_view> text;
  } rows[] = {
      {"noise B/a:/bE noise", "/a:/b"}, {"B E", " "},          {"B/a:/b", std::nullopt},
      {"/a:/b E", std::nullopt},        {"E B/aE B/cE", "/a"}, {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.output);
    EXPECT_EQ(marked_text(row.output, "B", "E"), row.text);
  }
}

TEST(ShellPath, TheSearchPathPutsTheShellsFoldersFirstAndKeepsOurOwn) {
  struct Row {
    const char* name;
    std::optional<std::string> learned, own;
    std::vector<fs::path> extra;
    std::optional<std::string> merged;
  } rows[] = {
      {"the shell's additions lead",
       "/home/u/rcbin:/usr/bin:/bin",
       "/usr/bin:/bin",
       {"/home/u/.local/bin"},
       "/home/u/rcbin:/usr/bin:/bin:/home/u/.local/bin"},
      {"our folders the shell dropped follow", "/opt/x", "/usr/bin::/bin", {}, "/opt/x:/usr/bin:/bin"},
      {"no answer: our own", std::nullopt, "/usr/bin:/bin", {"/usr/bin"}, "/usr/bin:/bin"},
      {"nothing at all", std::nullopt, std::nullopt, {}, std::nullopt},
      {"only empty elements", "::", ":", {}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(merge_search_paths(row.learned, row.own, row.extra), row.merged);
  }
}

// The process-wide answer: the shell is asked once for a home and PATH, and
// again when they change or a check asks again; a check whose asking fails
// keeps what the shell said before.
TEST(ShellPath, TheShellIsAskedOnceUntilAskedAgain) {
  Home home;
  ScopedEnv shell("SHELL", "/bin/bash");
  std::optional<testing::ShellPathLimit> answers(kAnswers);
  fs::path count = home.dir / "asked";
  home.rc(".bashrc", "echo x >> \"$HOME/asked\"\nexport PATH=\"$HOME/rcbin:$PATH\"\n");
  auto times_asked = [&] {
    std::ifstream in(count);
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  };
  const std::string expected = home.rcbin() + ":" + kOwnPath;
  EXPECT_EQ(learned_shell_path(), expected);
  EXPECT_EQ(learned_shell_path(), expected);
  EXPECT_EQ(times_asked(), 1);
  EXPECT_EQ(cli_search_path(),
            expected + ":" + (home.dir / ".local/bin").string() + ":" + (home.dir / ".npm-global/bin").string());
  EXPECT_EQ(times_asked(), 1);

  EXPECT_EQ(relearn_shell_path().path, expected);
  EXPECT_EQ(times_asked(), 2);
  {
    ScopedEnv other_path("PATH", "/bin");
    EXPECT_EQ(learned_shell_path(), home.rcbin() + ":/bin");
    EXPECT_EQ(times_asked(), 3);
  }
  EXPECT_EQ(learned_shell_path(), expected);
  EXPECT_EQ(times_asked(), 4);

  // Start-up files that hang now (the program's own limit): the answer given before stays.
  answers.reset();
  home.rc(".bashrc", "sleep 619\n");
  auto kept = relearn_shell_path();
  EXPECT_EQ(kept.path, expected);
  EXPECT_FALSE(kept.shell_did_not_answer);
  EXPECT_TRUE(none_left({"sleep", "619"}));
  // Another home whose shell never answers: this program's own PATH only.
  Home other;
  other.rc(".bashrc", "sleep 619\n");
  EXPECT_EQ(learned_shell_path(), std::nullopt);
  EXPECT_EQ(cli_search_path(), std::string(kOwnPath) + ":" + (other.dir / ".local/bin").string() + ":" +
                                   (other.dir / ".npm-global/bin").string());
}

}  // namespace
}  // namespace quorvelle::pty
