// Status of the seven CLIs, npm's latest versions and the model lists, run
// against small stand-in programs on PATH that answer as the real ones do.
#include "agents/cli_status.hpp"
#include "pty/shell_path.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

namespace quorvelle::agents {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class CliStatus : public ::testing::Test {
 protected:
  CliStatus()
      : home_("HOME", (dir_ / "home").string()),
        data_("XDG_DATA_HOME", (dir_ / "data").string()),
        prefix_("NPM_CONFIG_PREFIX", std::nullopt),
        lower_prefix_("npm_config_prefix", std::nullopt),
        path_("PATH", (dir_ / "bin").string()),
        // A registry of its own: the version checks ask the fake npm whatever
        // network this machine has.
        registry_("npm_config_registry", "http://127.0.0.1:9/") {
    fs::create_directories(dir_ / "bin");
  }

  void script(const std::string& name, const std::string& body) {
    testing::write_file(dir_ / "bin" / name, "#!/bin/sh\n" + body);
    ::chmod((dir_ / "bin" / name).c_str(), 0755);
  }

  TempDir dir_;
  ScopedEnv home_, data_, prefix_, lower_prefix_, path_, registry_;
  // A shell that answers is given the time it needs (a case about one that
  // does not answer sets the program's own limit).
  testing::ShellPathLimit shell_limit_{std::chrono::minutes(5)};
};

TEST_F(CliStatus, AllSevenInCatalogueOrderWithVersionsWhereTheyAnswer) {
  script("claude", "echo '1.0.30 (Claude Code)'\n");
  script("codex", "echo 'codex-cli 0.20.0'\n");
  script("cursor-agent", "echo 'oops' >&2\nexit 1\n");  // installed, no version
  script("gemini", "echo 'no version here'\n");
  // /bin/sh is not on PATH: the stand-ins run by their "#!" line only.
  auto all = status_all_agent_clis();
  ASSERT_EQ(all.size(), 7u);
  // Joining the lines into one text checks order, field order and absent fields together.
  std::string got;
  for (const auto& s : all) got += lib::write_json(agent_cli_descriptor_json(s)) + "\n";
  // The version is picked out of the surrounding words: "codex-cli 0.20.0" gives "0.20.0". A
  // program that fails (cursor-agent) and one that answers without a version (gemini) both stay
  // installed, and the "version" key is left out rather than being empty.
  EXPECT_EQ(
      got,
      R"({"key":"claude","program":"claude","installed":true,"version":"1.0.30","canListModels":false,"install":{"kind":"npm","target":"@anthropic-ai/claude-code"}}
{"key":"codex","program":"codex","installed":true,"version":"0.20.0","canListModels":true,"install":{"kind":"npm","target":"@openai/codex"}}
{"key":"gemini","program":"gemini","installed":true,"canListModels":false,"install":{"kind":"npm","target":"@google/gemini-cli"}}
{"key":"opencode","program":"opencode","installed":false,"canListModels":true,"install":{"kind":"npm","target":"opencode-ai"}}
{"key":"cursor","program":"cursor-agent","installed":true,"canListModels":true,"install":{"kind":"guide","target":"https://cursor.com/docs/cli/installation"}}
{"key":"droid","program":"droid","installed":false,"canListModels":false,"install":{"kind":"guide","target":"https://docs.factory.ai/cli/getting-started/quickstart"}}
{"key":"copilot","program":"copilot","installed":false,"canListModels":false,"install":{"kind":"npm","target":"@github/copilot"}}
)");
}

// Before, a CLI on the PATH the user's ~/.bashrc sets (a version manager's
// folder) showed as not installed to a program started without that PATH,
// although the agents' shell, which reads ~/.bashrc, finds it.
TEST_F(CliStatus, ACliOnThePathTheUsersShellSetsIsInstalledAndRunsWithThatPath) {
  ScopedEnv shell("SHELL", "/bin/bash");
  fs::path home = dir_ / "home", rcbin = home / "rcbin";
  fs::create_directories(rcbin);
  // The start-up file also prints a line, as real ones may; that text must not end up in the PATH
  // that is read from the shell.
  testing::write_file(home / ".bashrc", "echo 'rc says hello'\nexport PATH=\"$HOME/rcbin:$PATH\"\n");
  // The CLI needs a helper from its own folder, as a node CLI needs node.
  testing::write_file(rcbin / "gemini", "#!/bin/sh\nexec gemini-runtime \"$@\"\n");
  // gemini execs this helper by bare name, and rcbin is not on this program's own PATH. The
  // version 0.9.1 can appear only if the CLI is started with the PATH from the user's shell, not
  // merely found there.
  testing::write_file(rcbin / "gemini-runtime", "#!/bin/sh\necho '0.9.1'\n");
  ::chmod((rcbin / "gemini").c_str(), 0755);
  ::chmod((rcbin / "gemini-runtime").c_str(), 0755);

  auto all = status_all_agent_clis();
  ASSERT_EQ(all.size(), 7u);
  // Index 2 is gemini and index 1 is codex by the catalogue order that the first test fixes.
  EXPECT_EQ(all[2].key, "gemini");
  EXPECT_TRUE(all[2].installed);
  EXPECT_EQ(all[2].version, "0.9.1");
  EXPECT_EQ(resolve_cli_executable("gemini"), rcbin / "gemini");
  // A CLI that is nowhere stays not installed.
  EXPECT_EQ(all[1].key, "codex");
  EXPECT_FALSE(all[1].installed);
}

// Before, a shell whose start-up files hang gave no PATH and every CLI not on
// this program's own PATH read as "not found", the cause only in the log; and
// what the start-up files had started in a session of its own kept running.
TEST_F(CliStatus, AShellThatDoesNotAnswerIsSaidInEveryStatusAndLeavesNothingRunning) {
  ScopedEnv shell("SHELL", "/bin/bash");
  fs::path home = dir_ / "home";
  fs::create_directories(home);
  // The three sleeps have different lengths so that each can be recognised by its argument later:
  // 667 runs in a session of its own, 677 ignores the hangup signal, and 673 keeps the shell from
  // answering. PATH is set first because the fixture's PATH has neither sleep nor setsid.
  testing::write_file(home / ".bashrc",
                      "PATH=/usr/bin:/bin\n( setsid sleep 667 & )\nnohup sleep 677 >/dev/null 2>&1 &\nsleep 673\n");
  script("claude", "echo '1.0.30 (Claude Code)'\n");
  // Puts the program's own limit back in place of the fixture's five minutes, which this test
  // would otherwise wait out.
  pty::set_shell_path_limit(pty::kShellPathLimit);

  auto all = status_all_agent_clis();
  ASSERT_EQ(all.size(), 7u);
  // The flag is set on each status, also on claude, which was found on this program's own PATH and
  // still reports its version.
  for (const auto& s : all) EXPECT_TRUE(s.shell_did_not_answer) << s.key;
  EXPECT_EQ(
      lib::write_json(agent_cli_descriptor_json(all[0])),
      R"({"key":"claude","program":"claude","installed":true,"version":"1.0.30","canListModels":false,"install":{"kind":"npm","target":"@anthropic-ai/claude-code"},"shellDidNotAnswer":true})");
  EXPECT_FALSE(all[1].installed);
  // The shell's own child, the one that ignores hangup and the one in another session must all be
  // gone, so ending the shell process alone would not be enough.
  for (const char* left : {"667", "673", "677"}) EXPECT_TRUE(testing::none_left({"sleep", left})) << left;

  // The shell answers again: the next check says nothing of it.
  pty::set_shell_path_limit(std::chrono::minutes(5));
  // The new start-up file returns at once. The next check must ask the shell again instead of
  // repeating the earlier timeout.
  testing::write_file(home / ".bashrc", "export PATH=\"$HOME/rcbin:$PATH\"\n");
  for (const auto& s : status_all_agent_clis()) EXPECT_FALSE(s.shell_did_not_answer) << s.key;
}

TEST_F(CliStatus, UnsetPathFindsNothingAndStartsNothing) {
  ScopedEnv no_path("PATH", std::nullopt);
  // Removing PATH from the environment is not enough, because the lookup also asks the user's
  // shell; this keeps that second source from supplying one.
  testing::ShellWithoutPath no_shell_path(dir_ / "home");
  for (const auto& s : status_all_agent_clis()) {
    EXPECT_FALSE(s.installed) << s.key;
    EXPECT_FALSE(s.version) << s.key;
  }
  EXPECT_FALSE(fs::exists(dir_ / "data" / "Quorvelle"));  // no run made its folder
}

TEST_F(CliStatus, LatestVersionsOfTheNpmInstalledClisOnly) {
  script("npm",
         "case \"$2\" in\n"
         "  @anthropic-ai/claude-code) echo '2.0.1' ;;\n"
         "  @openai/codex) echo 'v0.31.0' ;;\n"
         "  @google/gemini-cli) echo 'latest' ;;\n"
         "  opencode-ai) echo 'npm ERR! 404 Not Found' >&2; exit 1 ;;\n"
         "  *) echo '1.2.3' ;;\n"
         "esac\n");
  std::string got;
  for (const auto& c : latest_cli_versions()) got += lib::write_json(agent_cli_version_check_json(c)) + "\n";
  // Five lines for seven CLIs: cursor and droid are installed by following a guide, not through
  // npm, so there is no package to ask about.
  EXPECT_EQ(got, R"({"key":"claude","latest":"2.0.1"}
{"key":"codex","latest":"0.31.0"}
{"key":"gemini","error":"npm reported no version"}
{"key":"opencode","error":"npm exited with exit code: 1: npm ERR! 404 Not Found"}
{"key":"copilot","latest":"1.2.3"}
)");
}

// The fake npm notes each query and whether another was running meanwhile.
constexpr const char* kNpmLog =
    "PATH=/usr/bin:/bin\n"
    "mkdir \"$QV_NPM_LOG/running\" 2>/dev/null || echo \"$2\" >> \"$QV_NPM_LOG/overlapped\"\n"
    "echo \"$2\" >> \"$QV_NPM_LOG/asked\"\n";

// One entry per line; the newline at the end of the file adds no empty entry.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(testing::read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(CliStatus, VersionQueriesRunOneAtATimeEvenFromTwoCallers) {
  ScopedEnv log("QV_NPM_LOG", dir_.path().string());
  // mkdir creates the "running" folder or fails in a single step, so it serves as the overlap
  // detector: a second npm that starts before the first has removed the folder fails there and
  // writes its package to "overlapped". The short sleep widens the window in which an overlap
  // would show.
  script("npm", std::string(kNpmLog) + "sleep 0.1\nrmdir \"$QV_NPM_LOG/running\"\necho 1.2.3\n");
  auto other = std::async(std::launch::async, [] { return latest_cli_versions(); });
  auto mine = latest_cli_versions();
  auto theirs = other.get();
  for (const auto* list : {&mine, &theirs}) {
    ASSERT_EQ(list->size(), 5u);
    // The fallback to the error text makes a failed check print npm's message instead of an empty
    // value.
    for (const auto& c : *list) EXPECT_EQ(c.latest.value_or(c.error.value_or("")), "1.2.3") << c.key;
  }
  // Two callers times five packages: the calls take turns but do not share answers.
  EXPECT_EQ(lines_of(dir_ / "asked").size(), 10u);
  EXPECT_FALSE(fs::exists(dir_ / "overlapped")) << testing::read_file(dir_ / "overlapped");
}

TEST_F(CliStatus, FirstAnswerThatTheRegistryIsOutOfReachStopsEveryLaterQuery) {
  ScopedEnv log("QV_NPM_LOG", dir_.path().string());
  // Gemini, the third package, is the one that fails with a network code. The opencode branch
  // would answer 404, so its expected text below can come only from a query that was skipped.
  script("npm", std::string(kNpmLog) +
                    "rmdir \"$QV_NPM_LOG/running\"\n"
                    "case \"$2\" in\n"
                    "  opencode-ai) echo 'npm ERR! 404 Not Found' >&2; exit 1 ;;\n"
                    "  @google/gemini-cli) echo 'npm error code ENOTFOUND' >&2;"
                    " echo 'npm error A complete log of this run can be found in: /x.log' >&2; exit 1 ;;\n"
                    "  *) echo 1.2.3 ;;\n"
                    "esac\n");
  RegistryReach reach;
  std::string got;
  for (const auto& c : latest_cli_versions(reach)) got += lib::write_json(agent_cli_version_check_json(c)) + "\n";
  // Gemini's error shows the line with the code although npm printed the pointer to its log file
  // after it; that closing line is passed over.
  EXPECT_EQ(got, R"({"key":"claude","latest":"1.2.3"}
{"key":"codex","latest":"1.2.3"}
{"key":"gemini","error":"npm exited with exit code: 1: npm error code ENOTFOUND"}
{"key":"opencode","error":"The package registry cannot be reached"}
{"key":"copilot","error":"The package registry cannot be reached"}
)");
  EXPECT_TRUE(reach.unreachable());
  // Within the pause nothing more is asked.
  for (const auto& c : latest_cli_versions(reach)) EXPECT_EQ(c.error.value_or(""), kRegistryUnreachableText) << c.key;
  // Three queries over both calls: the first call stops after gemini and the second asks nothing.
  EXPECT_EQ(lines_of(dir_ / "asked"),
            (std::vector<std::string>{"@anthropic-ai/claude-code", "@openai/codex", "@google/gemini-cli"}));
}

TEST_F(CliStatus, TheRegistryIsAskedAgainAfterThePauseOrWhenForgotten) {
  ScopedEnv log("QV_NPM_LOG", dir_.path().string());
  // Out of reach until the flag file appears (the network came up).
  script("npm", std::string(kNpmLog) +
                    "rmdir \"$QV_NPM_LOG/running\"\n"
                    "[ -e \"$QV_NPM_LOG/up\" ] && { echo 1.2.3; exit 0; }\n"
                    "echo 'npm error code EAI_AGAIN' >&2; exit 1\n");
  auto errors_only = [](const std::vector<AgentCliVersionCheck>& list) {
    return std::all_of(list.begin(), list.end(), [](const auto& c) { return !c.latest && c.error; });
  };
  auto all_latest = [](const std::vector<AgentCliVersionCheck>& list) {
    return std::all_of(list.begin(), list.end(), [](const auto& c) { return c.latest == "1.2.3"; });
  };

  {  // The user's refresh forgets the answer.
    // The count in "asked" tells the steps apart. The first call asks once, fails and skips the
    // other four; the second adds nothing, although the registry is back; after forget() all five
    // are asked, which makes 1 + 5 = 6.
    RegistryReach reach;
    EXPECT_TRUE(errors_only(latest_cli_versions(reach)));
    testing::write_file(dir_ / "up", "");
    EXPECT_TRUE(errors_only(latest_cli_versions(reach)));  // still within the pause: not asked
    EXPECT_EQ(lines_of(dir_ / "asked").size(), 1u);
    reach.forget();
    EXPECT_TRUE(all_latest(latest_cli_versions(reach)));
    EXPECT_EQ(lines_of(dir_ / "asked").size(), 6u);
  }
  // Takes the registry down again and empties the count, so that the second half starts like the
  // first.
  fs::remove(dir_ / "up");
  fs::remove(dir_ / "asked");
  {  // So does the end of the pause.
    RegistryReach reach(std::chrono::seconds(1));
    EXPECT_TRUE(errors_only(latest_cli_versions(reach)));
    EXPECT_TRUE(reach.unreachable());
    testing::write_file(dir_ / "up", "");
    // 1200 ms is past the one-second pause, so the answer runs out without forget() being called.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_FALSE(reach.unreachable());
    EXPECT_TRUE(all_latest(latest_cli_versions(reach)));
    EXPECT_EQ(lines_of(dir_ / "asked").size(), 6u);
  }
}

TEST(RegistryReach, WhichFailuresSayTheRegistryIsOutOfReach) {
  struct Case {
    CliRunOutcome run;
    bool unreachable;
  };
  // A timeout and the network codes mean that the registry gave no answer. A 404 or E401 is an
  // answer, so the registry was reached. A missing npm says nothing about the network, and a
  // successful run is not judged by words in its output.
  const Case cases[] = {
      {CliRunOutcome::failure("npm did not answer within 20 s"), true},
      {CliRunOutcome::failure("npm exited with exit code: 1: npm error code ENOTFOUND"), true},
      {CliRunOutcome::failure("npm exited with exit code: 1: npm ERR! code EAI_AGAIN"), true},
      {CliRunOutcome::failure("npm exited with exit code: 1: npm error code ECONNREFUSED"), true},
      {CliRunOutcome::failure("npm exited with exit code: 1: npm error code ENETUNREACH"), true},
      {CliRunOutcome::failure("npm exited with exit code: 1: npm ERR! 404 Not Found"), false},
      {CliRunOutcome::failure("npm exited with exit code: 1: npm error code E401"), false},
      {CliRunOutcome::failure("npm is not installed or not on PATH"), false},
      {CliRunOutcome::success("ENOTFOUND\n"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(npm_says_registry_unreachable(c.run), c.unreachable) << c.run.error;
}

TEST(ModelList, ParsesTheThreeFormats) {
  // Format 0 is JSON, either an array or an object with a "models" array; format 1 takes lines
  // with a slash; format 2 takes "name - description" lines. In the first row "-rm" starts with a
  // hyphen, 7 is not a string and "loose" is not an object, so they are dropped, while o3 stays
  // because its visibility is not "hide". In the last row "sonnet-4 - Claude - fast" is cut at the
  // first separator, and "auto -" has no description.
  struct Row {
    const char* name;
    int format;
    std::string output;
    std::vector<std::string> models;
  } rows[] = {
      {"json array, hidden and bad slugs dropped, repeats once",
       0,
       R"([{"slug":"gpt-5","visibility":"list"},{"slug":"gpt-5-mini"},{"slug":"secret","visibility":"hide"},
           {"slug":"-rm"},{"slug":"gpt-5"},{"slug":7},{"visibility":3,"slug":"o3"},"loose"])",
       {"gpt-5", "gpt-5-mini", "o3"}},
      {"json object with models", 0, R"({"models":[{"slug":"a.b"}]})", {"a.b"}},
      {"json object without a models array", 0, R"({"models":{"slug":"a"}})", {}},
      {"not json", 0, "gpt-5\n", {}},
      {"lines with a slash",
       1,
       "  anthropic/claude-sonnet-4  \nno slash here\nopenai/gpt-5\r\nbad id/with space\n",
       {"anthropic/claude-sonnet-4", "openai/gpt-5"}},
      {"lines with descriptions",
       2,
       "Available models\n\ngpt-5 - OpenAI GPT-5\n sonnet-4 - Claude - fast\nauto -\n",
       {"gpt-5", "sonnet-4"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_model_list(row.format, row.output), row.models);
  }
}

TEST_F(CliStatus, ListModelsRunsTheCliOrRefusesWithoutStartingIt) {
  script("opencode", "printf 'openai/gpt-5\\nanthropic/claude-sonnet-4\\n'\n");
  script("cursor-agent", "echo 'nothing to see'\n");
  fs::path marker = dir_ / "claude-ran";
  script("claude", "touch '" + marker.string() + "'\n");

  auto ok = list_cli_models("opencode");
  ASSERT_TRUE(ok.ok()) << ok.error;
  // The models keep the order in which the CLI printed them; they are not sorted.
  EXPECT_EQ(*ok.models, (std::vector<std::string>{"openai/gpt-5", "anthropic/claude-sonnet-4"}));

  // Each row fails at a different point: claude has no listing command, "Codex" is unknown because
  // keys are case-sensitive, cursor runs but prints no usable line, and codex could list but has
  // no program here. The cursor text names the key, not the program cursor-agent.
  struct Row {
    const char* key;
    const char* error;
  } rows[] = {
      {"claude", "claude cannot list its models; enter them by hand"},
      {"Codex", "Unknown agent CLI Codex"},
      {"cursor", "cursor listed no models"},
      {"codex", "codex is not installed or not on PATH"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    auto r = list_cli_models(row.key);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, row.error);
  }
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace quorvelle::agents
