// The pure rules beside the pseudo-terminal syscalls: which inherited
// variables are dropped, how PATH is handled, shell quoting, the login shell,
// the prompt-marker count and which processes a kill targets.
#include "platform/engine_env.hpp"
#include "pty/child_env.hpp"
#include "pty/prompt_marker.hpp"
#include "pty/session_kill.hpp"
#include "pty/shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace quorvelle::pty {
namespace {

TEST(ChildEnv, ScrubsTheClaudeSessionVariablesOnly) {
  struct Row {
    const char* name;
    bool removed;
  };
  const Row rows[] = {
      {"CLAUDECODE", true},
      {"claude_code_session_id", true},
      {"CLAUDE_CODE_SESSION", true},
      {"Claude_Pid", true},
      {"CLAUDE_CODE_SSE_PORT", true},
      {"CLAUDE_CODE_ENTRYPOINT", true},
      {"CLAUDE_CODE_CHILD_SESSION", true},
      {"CLAUDE_CODE_MESSAGING_", true},
      {"CLAUDE_CODE_MESSAGING_X", true},
      {"CLAUDE_CODE_MESSAGING", false},
      {"CLAUDE_CODE_SSE_PORTS", false},
      {"CLAUDECODE_X", false},
      {"CLAUDE_CONFIG_DIR", false},
      {"PATH", false},
  };
  for (const auto& r : rows) EXPECT_EQ(scrub_claude_env(r.name), r.removed) << r.name;
}

TEST(ChildEnv, BuildsFromBaseWithoutScrubbedNamesAndWithOverrides) {
  std::vector<std::string> base = {"PATH=/usr/bin", "CLAUDECODE=1", "claude_pid=7", "HOME=/h", "BROKEN", "X=a=b"};
  auto env = build_child_env(base, {{"HOME", "/other"}, {"CLAUDECODE", "kept"}, {"NEW", ""}});
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"CLAUDECODE=kept", "HOME=/other", "NEW=", "PATH=/usr/bin", "X=a=b"}));
}

TEST(ChildEnv, VariablesSetForTheWebEngineAreNotInherited) {
  ::unsetenv("QV_TEST_ENGINE_FOR_PTY");
  platform::set_engine_variable("QV_TEST_ENGINE_FOR_PTY", "1");
  auto env = build_child_env(current_environment(), {});
  EXPECT_EQ(std::count(env.begin(), env.end(), "QV_TEST_ENGINE_FOR_PTY=1"), 0);
  // A terminal asked to set it gets it.
  env = build_child_env(current_environment(), {{"QV_TEST_ENGINE_FOR_PTY", "2"}});
  EXPECT_EQ(std::count(env.begin(), env.end(), "QV_TEST_ENGINE_FOR_PTY=2"), 1);
}

TEST(ChildEnv, SearchPathNeverHasEmptyElements) {
  EXPECT_EQ(join_search_path({"/a", "", "/b", ""}), "/a:/b");
  EXPECT_EQ(join_search_path({}), "");
  EXPECT_EQ(split_search_path("::/a::/b:"), (std::vector<std::string>{"/a", "/b"}));
  // An empty element would mean the current folder: it is never searched.
  EXPECT_EQ(program_candidates("ls", ":/bin:"), (std::vector<std::string>{"/bin/ls"}));
  EXPECT_EQ(program_candidates("./x", "/bin"), (std::vector<std::string>{"./x"}));
  EXPECT_EQ(program_candidates("sh", ""), (std::vector<std::string>{"/usr/local/bin/sh", "/usr/bin/sh", "/bin/sh"}));
  EXPECT_TRUE(program_candidates("", "/bin").empty());

  std::vector<std::string> env = {"A=1", "PATH=:/usr/bin::/bin:", "B=2"};
  normalize_search_path(env);
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "PATH=/usr/bin:/bin", "B=2"}));
  env = {"PATH=::", "A=1"};
  normalize_search_path(env);
  EXPECT_EQ(env, std::vector<std::string>{"A=1"});
}

TEST(Shell, QuotesAnyTextAsOneWord) {
  EXPECT_EQ(posix_quote(""), "''");
  EXPECT_EQ(posix_quote("/home/a b"), "'/home/a b'");
  EXPECT_EQ(posix_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(posix_quote("$(rm -rf ~) `x` \"y\" \\"), "'$(rm -rf ~) `x` \"y\" \\'");
}

TEST(Shell, LoginShellFallsBackInOrder) {
  auto exec_ok = [](const std::string& p) { return p != "/missing/zsh"; };
  EXPECT_EQ(choose_login_shell("/usr/bin/fish", "/bin/bash", exec_ok), "/usr/bin/fish");
  EXPECT_EQ(choose_login_shell("/missing/zsh", "/bin/bash", exec_ok), "/bin/bash");
  EXPECT_EQ(choose_login_shell("fish", std::nullopt, exec_ok), "/bin/sh");  // not absolute
  EXPECT_EQ(choose_login_shell(std::string(), std::string(), exec_ok), "/bin/sh");
}

TEST(Shell, CommandRunsThenTheShellStaysInteractive) {
  auto plain = shell_launch("/bin/bash", std::nullopt);
  EXPECT_EQ(plain.program, "/bin/bash");
  EXPECT_TRUE(plain.args.empty());
  auto cmd = shell_launch("/opt/my shell", std::string("sleep 1 &"));
  EXPECT_EQ(cmd.program, "/opt/my shell");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-i", "-c", "eval \"$1\"\nexec '/opt/my shell'", "/opt/my shell",
                                                "sleep 1 &"}));
  // fish runs the command as part of its script.
  auto fish = shell_launch("/usr/bin/fish", std::string("ls"));
  EXPECT_EQ(fish.args, (std::vector<std::string>{"-i", "-c", "ls\nexec '/usr/bin/fish'"}));
}

TEST(Shell, NamesAShellOnlyForOneWordThatIsAShell) {
  struct Row {
    const char* command;
    bool shell;
  };
  const Row rows[] = {
      {"bash", true},        {"/bin/bash", true}, {"/usr/local/bin/zsh", true},  {"fish", true},    {"sh", true},
      {"/bin/dash", true},   {"bash -l", false},  {"bash;rm x", false},          {"$SHELL", false}, {"bashful", false},
      {"/bin/bash/", false}, {"", false},         {"/opt/bash dir/bash", false}, {"claude", false}, {"./bash", true},
  };
  for (const auto& row : rows) EXPECT_EQ(names_a_shell(row.command), row.shell) << row.command;
}

TEST(PromptMarker, CountsMarkersAcrossChunks) {
  PromptMarkerCount m;
  m.feed("plain text");
  EXPECT_EQ(m.count(), 0u);
  m.feed("x\x1b[?2");
  m.feed("004ly");
  EXPECT_EQ(m.count(), 1u);
  m.feed("\x1b[?2004l\x1b[?2004l");
  EXPECT_EQ(m.count(), 3u);
  // A complete marker at the end of a chunk is not kept and counted again.
  m.feed("z");
  EXPECT_EQ(m.count(), 3u);
}

TEST(SessionKill, ParsesStatWithAwkwardNamesAndPicksSessionMembers) {
  auto s = parse_proc_stat("4242 (my (odd) name) S 1 4200 4100 34816 4200 4194560 0");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pid, 4242);
  EXPECT_EQ(s->state, 'S');
  EXPECT_EQ(s->ppid, 1);
  EXPECT_EQ(s->pgrp, 4200);
  EXPECT_EQ(s->session, 4100);
  EXPECT_EQ(s->start_time, 0u);  // the line ends before field 22
  // The start time, field 22, after negative fields (no terminal group, a nice value).
  auto full = parse_proc_stat("7 (x) y) R 1 7 7 0 -1 4194304 120 0 3 0 5 2 0 0 20 -5 1 0 987654 2478080 192");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->start_time, 987654u);
  EXPECT_FALSE(parse_proc_stat("garbage"));

  std::vector<ProcStat> procs = {
      {.pid = 100, .state = 'S', .pgrp = 100, .session = 100},  // the leader itself
      {.pid = 101, .state = 'S', .pgrp = 100, .session = 100},  // foreground job
      {.pid = 102, .state = 'S', .pgrp = 102, .session = 100},  // background job in its own group
      {.pid = 103, .state = 'Z', .pgrp = 103, .session = 100},  // already dead
      {.pid = 106, .state = 'Z', .pgrp = 106, .session = 100, .other_threads_run = true},  // main thread ended
      {.pid = 104, .state = 'S', .pgrp = 104, .session = 104},  // escaped into its own session
      {.pid = 105, .state = 'S', .pgrp = 100, .session = 999},  // in the leader's group, other session
      {.pid = 200, .state = 'R', .pgrp = 200, .session = 200},  // unrelated
  };
  EXPECT_EQ(session_kill_targets(100, procs), (std::vector<pid_t>{101, 102, 106, 105}));
}

}  // namespace
}  // namespace quorvelle::pty
