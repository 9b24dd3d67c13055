// The project folder tools through the command table, against real git
// repositories in a granted temporary folder; a stand-in git on PATH for the
// runs that must not finish or cannot start.
#include "project/folder_tools.hpp"
#include "project/git.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorvelle::project {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestApp;
using testing::write_file;

// Runs a set-up command of the test itself (paths come from TempDir: no quoting needed).
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A repository with one commit at <home>/proj, granted to the page.
struct Project {
  // Declared before home and repo because members initialise in declaration order and both paths
  // are derived from it.
  TestApp t;
  // Canonical, so that paths compared as strings below still match when the temporary folder is
  // reached through a symbolic link.
  fs::path home = fs::canonical(t.home());
  fs::path repo = home / "proj";

  Project() {
    fs::create_directories(repo);
    // The identity is given on the command line so the commit does not depend on the machine's git
    // configuration. A failed ASSERT inside sh returns from sh alone, so the constructor carries
    // on after it.
    sh("git -C " + repo.native() + " init -q . && git -C " + repo.native() +
       " -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m init");
    auto granted = t.invoke("dialog_register_directory", {{"dirPath", repo.native()}});
    EXPECT_EQ(granted.value, (lib::json::value{{"success", true}}));
  }

  testing::Reply worktrees(const std::string& path, std::optional<std::string> branch = std::nullopt) {
    lib::json::object args{{"path", path}};
    // An engaged but empty branch is still sent, which is how the "empty" row below differs from a
    // plain listing.
    if (branch) args["branch"] = *branch;
    return t.invoke("project_worktrees", std::move(args));
  }
};

// The paths of the porcelain records ("worktree " fields), as the page reads them.
std::vector<std::string> worktree_paths(const std::string& porcelain) {
  std::vector<std::string> out;
  std::stringstream in(porcelain);
  std::string field;
  // Fields end in NUL, so a path containing a newline stays whole. "worktree /a", "HEAD 12ab" and
  // the empty field between records yield just "/a", the prefix being 9 bytes long.
  while (std::getline(in, field, '\0'))
    if (field.rfind("worktree ", 0) == 0) out.push_back(field.substr(9));
  return out;
}

TEST(ProjectWorktrees, ListsAddsAndRefusesWithTheirTexts) {
  Project p;
  auto listed = p.worktrees(p.repo.native());
  ASSERT_TRUE(listed.ok) << listed.text;
  std::string text(listed.value.as_string());
  EXPECT_NE(text.find('\0'), std::string::npos) << "NUL-separated porcelain";
  EXPECT_EQ(worktree_paths(text), std::vector<std::string>{p.repo.native()});

  // A hook of the repository must not run for the add.
  write_file(p.repo / ".git/hooks/post-checkout", "#!/bin/sh\ntouch \"$(git rev-parse --git-common-dir)/../HOOK_RAN\"\n");
  // Git skips a hook that is not executable, so without this bit the HOOK_RAN check would pass
  // whether or not hooks were disabled.
  fs::permissions(p.repo / ".git/hooks/post-checkout", fs::perms::owner_all);

  auto added = p.worktrees(p.repo.native(), "feature_1-a");
  ASSERT_TRUE(added.ok) << added.text;
  fs::path dest = p.repo / ".worktrees/feature_1-a";
  EXPECT_TRUE(fs::is_directory(dest));
  // A successful add answers with the new listing, the main worktree first, in the same format as
  // a call without a branch.
  EXPECT_EQ(worktree_paths(std::string(added.value.as_string())),
            (std::vector<std::string>{p.repo.native(), dest.native()}));
  // The hook would put its file here: the common git directory is the main repository's .git even
  // when asked from the new worktree, and its parent is the repository root.
  EXPECT_FALSE(fs::exists(p.repo / "HOOK_RAN"));

  struct Row {
    std::string name;
    std::string path;
    std::optional<std::string> branch;
    std::string_view text;
  };
  // A sibling of the repository: it exists, so the rows using it are refused for the missing grant
  // and not for a missing folder.
  fs::create_directories(p.home / "elsewhere");
  write_file(p.repo / "notes.txt", "x");
  // The first row relies on the add above having created its folder. The 65-byte name is one over
  // the limit, and the 64-byte name after the loop sits exactly on it.
  const std::vector<Row> rows = {
      {"same branch again", p.repo.native(), "feature_1-a", kDestinationExistsText},
      {"leading hyphen", p.repo.native(), "-x", kBranchNameText},
      {"slash", p.repo.native(), "a/b", kBranchNameText},
      {"dot", p.repo.native(), "a.b", kBranchNameText},
      {"empty", p.repo.native(), "", kBranchNameText},
      {"65 bytes", p.repo.native(), std::string(65, 'b'), kBranchNameText},
      {"outside the grants", (p.home / "elsewhere").native(), std::nullopt, kChooseFolderText},
      {"outside the grants, with a branch", (p.home / "elsewhere").native(), "ok", kChooseFolderText},
      {"a granted file", (p.repo / "notes.txt").native(), std::nullopt, kChooseFolderText},
      {"missing folder", (p.repo / "gone").native(), std::nullopt, kChooseFolderText},
      {"relative", "proj", std::nullopt, kChooseFolderText},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto reply = p.worktrees(r.path, r.branch);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, r.text);
  }
  // Nothing was added by the refused calls.
  EXPECT_EQ(worktree_paths(std::string(p.worktrees(p.repo.native()).value.as_string())).size(), 2u);

  // 64 bytes are accepted.
  auto long_name = p.worktrees(p.repo.native(), std::string(64, 'c'));
  EXPECT_TRUE(long_name.ok) << long_name.text;
}

TEST(ProjectWorktrees, DestinationThroughALinkOutsideTheGrantsIsRefused) {
  Project p;
  fs::create_directories(p.home / "outside");
  // The destination is spelled inside the granted repository, as .worktrees/escape, but resolves
  // to outside/escape, so a check of the spelling alone would let it through.
  fs::create_directory_symlink(p.home / "outside", p.repo / ".worktrees");
  auto reply = p.worktrees(p.repo.native(), "escape");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, kDestinationOutsideText);
  // The refusal has to come before git runs; a folder here would mean the worktree was created
  // through the link first.
  EXPECT_FALSE(fs::exists(p.home / "outside/escape"));
}

TEST(ProjectWorktrees, GitFailuresGiveTheirTexts) {
  Project p;
  fs::create_directories(p.home / "plain");
  // The folder is granted so that the call gets past the grant check and the failure comes from
  // git itself.
  ASSERT_TRUE(p.t.invoke("dialog_register_directory", {{"dirPath", (p.home / "plain").native()}}).ok);
  auto not_repo = p.worktrees((p.home / "plain").native());
  EXPECT_FALSE(not_repo.ok);
  EXPECT_EQ(not_repo.text, kGitFailedText);

  // An add that git refuses (the branch exists already, in another folder).
  sh("git -C " + p.repo.native() + " branch taken");
  auto taken = p.worktrees(p.repo.native(), "taken");
  EXPECT_FALSE(taken.ok);
  EXPECT_EQ(taken.text, kGitFailedText);

  TempDir empty_bin;
  // Kept to the end of the test, since the set-up commands and the earlier calls need to find the
  // real git on PATH.
  ScopedEnv path("PATH", empty_bin.path().native());
  auto missing = p.worktrees(p.repo.native());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, kGitUnavailableText);
}

bool process_gone_now(pid_t pid) {
  auto text = testing::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return true;  // also when it ended mid-read
  // The stat line reads "pid (name) state ...", and the name may itself hold a parenthesis. For
  // "12 (a) b) Z 1" the last one is the true end, and the state letter stands two characters after
  // it. A zombie counts as gone: it has ended and only waits to be reaped.
  auto close = text->rfind(')');
  return close != std::string::npos && close + 2 < text->size() && (*text)[close + 2] == 'Z';
}

// A killed process leaves /proc a moment after the signal: on a loaded machine
// that moment can be long, so give it a while.
bool process_gone(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!process_gone_now(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(RunGit, AGitThatNeverAnswersEndsAtTheDeadlineWithNothingLeftRunning) {
  TempDir bin;
  TempDir work;
  fs::path pids = work / "pids";
  // Writes its own pid and a child's, then waits for ever with both outputs open.
  write_file(bin / "git",
             "#!/bin/sh\necho $$ > \"$QV_FAKE_GIT_PIDS\"\nsleep 300 &\necho $! >> \"$QV_FAKE_GIT_PIDS\"\n"
             "echo partial\nwait\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  ScopedEnv path("PATH", bin.path().native() + ":/usr/bin:/bin");
  ScopedEnv marker("QV_FAKE_GIT_PIDS", pids.native());

  // The fake git has started both before the deadline cuts in: on a loaded
  // machine that can take longer than the first deadline, which then doubles.
  std::vector<pid_t> started;
  // Tries 3, 6, 12, 24, 48 and 96 seconds; the next doubling, 192, is past the two-minute limit.
  // The loop stops once both pids were recorded.
  for (std::chrono::milliseconds deadline(3000); started.size() < 2 && deadline <= std::chrono::minutes(2);
       deadline *= 2) {
    SCOPED_TRACE("a deadline of " + std::to_string(deadline.count()) + " ms");
    // Pids left by an earlier round would otherwise be counted as started in this one.
    std::filesystem::remove(pids);
    auto run = run_git(work.path(), {"worktree", "list", "--porcelain", "-z"}, deadline);
    EXPECT_EQ(run.status, GitRun::Status::TimedOut);
    // The script printed "partial" before it hung: output read before a timeout is dropped, not
    // returned.
    EXPECT_EQ(run.output, "");
    std::istringstream in(read_file(pids));
    started.clear();
    for (pid_t pid; in >> pid;) started.push_back(pid);
    // The child sleeps for 300 seconds, longer than the last deadline and the 30-second waits
    // together, so it cannot pass by ending on its own.
    for (pid_t pid : started) EXPECT_TRUE(process_gone(pid)) << pid;
  }
  ASSERT_EQ(started.size(), 2u) << "the fake git never started its child before the deadline";

  // The command's text for it.
  WorktreeRequest request{work.path(), std::nullopt, {}};
  auto listed = git_worktrees(request, std::chrono::milliseconds(1000));
  EXPECT_FALSE(listed);
  EXPECT_EQ(listed.error, kWorktreeFailedText);
}

TEST(RunGit, PassesTheFixedArgumentsNoTerminalPromptNoSecretAndNoInput) {
  TempDir bin;
  TempDir work;
  write_file(bin / "git",
             "#!/bin/sh\nprintf '%s|' \"$@\"\nprintf 'prompt=%s|' \"$GIT_TERMINAL_PROMPT\"\n"
             "printf 'key=%s|' \"$BRISQUEL_API_KEY\"\nprintf 'cwd=%s|' \"$(pwd -P)\"\n"
             "printf 'in=%s|' \"$(cat)\"\necho noise >&2\nprintf '\\377'\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  ScopedEnv path("PATH", bin.path().native() + ":/usr/bin:/bin");
  // Set to the opposite of the expected 0, so the result shows that run_git overrides an inherited
  // value.
  ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
  ScopedEnv key("BRISQUEL_API_KEY", "sk-not-for-git");
  // The argument with a space must arrive as one; split by a shell it would print as "a|b|".
  auto run = run_git(work.path(), {"status", "a b"});
  ASSERT_EQ(run.status, GitRun::Status::Ok);
  // The fixed options come before the subcommand. An empty "in=" means cat met end of input at
  // once, the noise on stderr is absent, and the lone byte 0xFF, invalid as UTF-8, comes back as
  // the three-byte replacement character. The folder is canonical to match pwd -P.
  EXPECT_EQ(run.output, "-c|core.hooksPath=|-c|core.fsmonitor=false|status|a b|prompt=0|key=|cwd=" +
                            fs::canonical(work.path()).native() + "|in=|\xEF\xBF\xBD");
}

TEST(IsValidBranchName, FollowsTheRule) {
  struct Row {
    std::string name;
    bool ok;
  };
  // Both length limits are covered, 64 accepted and 65 refused. A hyphen is refused just at the
  // front, where git could read the name as an option, and "é" shows that letters beyond ASCII are
  // out.
  const std::vector<Row> rows = {
      {"feature_1-a", true}, {"_x", true}, {"9", true}, {std::string(64, 'a'), true},
      {"", false}, {"-x", false}, {"a/b", false}, {"a.b", false}, {"a b", false},
      {"é", false}, {std::string(65, 'a'), false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_valid_branch_name(r.name), r.ok) << r.name;
}

TEST(ProjectReveal, OpensTheResolvedFolderWithTheDefaultHandler) {
  Project p;
  std::vector<std::string> opened;
  std::optional<std::string> answer;
  // The opener captures both locals by reference, so assigning answer later changes its result
  // without installing it again. No value means the folder opened; a string is the reason it did
  // not.
  set_folder_opener([&](const std::string& uri) {
    opened.push_back(uri);
    return answer;
  });
  // The folder "sub" does not exist, yet the path still resolves to the repository, and the opener
  // receives that resolved form.
  auto ok = p.t.invoke("project_reveal", {{"path", (p.repo / "sub/..").native()}});
  EXPECT_TRUE(ok.ok) << ok.text;
  EXPECT_TRUE(ok.value.is_null());
  EXPECT_EQ(opened, std::vector<std::string>{"file://" + p.repo.native()});

  fs::create_directories(p.home / "elsewhere");
  auto outside = p.t.invoke("project_reveal", {{"path", (p.home / "elsewhere").native()}});
  EXPECT_FALSE(outside.ok);
  EXPECT_EQ(outside.text, kChooseFolderText);
  // Still one entry: the refused path did not reach the opener.
  EXPECT_EQ(opened.size(), 1u);

  answer = "no application";
  auto failed = p.t.invoke("project_reveal", {{"path", p.repo.native()}});
  EXPECT_FALSE(failed.ok);
  // The opener's own reason is replaced by the fixed text.
  EXPECT_EQ(failed.text, kFileManagerText);
  // The installed opener refers to locals of this test, so it must be removed before they go out
  // of scope.
  set_folder_opener(nullptr);
}

}  // namespace
}  // namespace quorvelle::project
