// Installing agent CLIs with a stand-in npm on PATH that records its
// arguments and environment as the real one would receive them.
#include "agents/cli_install.hpp"
#include "platform/process_tree.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace quorvelle::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// The fixture gives each test its own temporary folder and points HOME, XDG_DATA_HOME and PATH
// into it. A test writes a fake npm with script(), calls install_agent_cli, and checks which
// alternative the result holds: an AgentCliStatus when npm succeeded, or a string with the error
// text. PATH has the bin folder as its single entry, so the scripts must call tools such as
// /bin/cat and /usr/bin/env by absolute path; echo, printf and exit work because the shell has
// them built in.
class CliInstall : public ::testing::Test {
 protected:
  CliInstall()
      : home_("HOME", (dir_ / "home").string()),
        data_("XDG_DATA_HOME", (dir_ / "data").string()),
        marker_("QV_INSTALL_MARKER", "from-parent"),
        path_("PATH", (dir_ / "bin").string()) {
    // The folder stays empty until script() is called, and NoNpmOnPath relies on that.
    fs::create_directories(dir_ / "bin");
  }

  // The file needs mode 0755 because the lookup skips files without an execute bit. Calling it
  // again with the same name replaces the program, which the table of npm failures does for each
  // row.
  void script(const std::string& name, const std::string& body) {
    testing::write_file(dir_ / "bin" / name, "#!/bin/sh\n" + body);
    ::chmod((dir_ / "bin" / name).c_str(), 0755);
  }

  std::string read(const fs::path& p) { return testing::read_file(p); }

  // Must stay declared before the ScopedEnv members: their initialisers build paths from dir_, and
  // members are initialised in declaration order.
  TempDir dir_;
  ScopedEnv home_, data_, marker_, path_;
};

// The fake npm itself creates the claude program, so version 2.1.0 can be reported only if the
// lookup and the version query run after npm has finished.
TEST_F(CliInstall, NpmInstallsGloballyWithArgumentsOnlyThenTheStatusIsFresh) {
  auto log = dir_ / "npm.log";
  // npm records argv and environment, then "installs" claude.
  script("npm", "printf '%s\\n' \"$@\" > '" + log.string() + "'\n" + "/usr/bin/env > '" + (dir_ / "npm.env").string() +
                    "'\n" + "printf '#!/bin/sh\\necho 2.1.0\\n' > '" + (dir_ / "bin/claude").string() + "'\n" +
                    "/bin/chmod 755 '" + (dir_ / "bin/claude").string() + "'\necho 'added 1 package'\n");
  auto out = install_agent_cli("claude");
  // The streamed std::get is evaluated only when the assertion fails, when the variant does hold
  // the string.
  ASSERT_TRUE(std::holds_alternative<AgentCliStatus>(out)) << std::get<std::string>(out);
  // printf repeats its format for each argument, so every line is one argument. A command passed
  // as one joined string would show up as a single line here.
  EXPECT_EQ(read(log), "install\n-g\n@anthropic-ai/claude-code@latest\n");
  EXPECT_NE(read(dir_ / "npm.env").find("QV_INSTALL_MARKER=from-parent"), std::string::npos);
  EXPECT_EQ(lib::write_json(agent_cli_descriptor_json(std::get<AgentCliStatus>(out))),
            R"({"key":"claude","program":"claude","installed":true,"version":"2.1.0","canListModels":false,)"
            R"("install":{"kind":"npm","target":"@anthropic-ai/claude-code"}})");
}

// Exit code 0 alone does not prove an install: this npm creates no copilot program, so the result
// is still a status, but with installed set to false.
TEST_F(CliInstall, SuccessWhileTheProgramIsStillNotFoundReportsNotInstalled) {
  script("npm", "exit 0\n");
  auto out = install_agent_cli("copilot");
  ASSERT_TRUE(std::holds_alternative<AgentCliStatus>(out));
  EXPECT_FALSE(std::get<AgentCliStatus>(out).installed);
}

TEST_F(CliInstall, RefusalsAndFailuresAreTexts) {
  // The last line on stderr is blank and the first is a warning, so the expected codex text shows
  // that both are passed over in favour of the "npm ERR!" line.
  script("npm", "echo 'npm WARN something' >&2\necho 'npm ERR! code EACCES' >&2\necho >&2\nexit 243\n");
  // Keys match case-sensitively, so "Claude" is unknown. The unknown key is quoted with its quote,
  // backslash and newline escaped, which keeps the message on one line. The guide rows name the
  // program, cursor-agent, and not the key, cursor.
  struct Row {
    std::string cli, error;
  } rows[] = {
      {"Claude", R"(Unknown agent CLI "Claude")"},
      {"a\"b\\c\n", R"(Unknown agent CLI "a\"b\\c\n")"},
      {"cursor", "cursor-agent has no scripted install; follow the guide at https://cursor.com/docs/cli/installation"},
      {"droid",
       "droid has no scripted install; follow the guide at https://docs.factory.ai/cli/getting-started/quickstart"},
      {"codex", "npm exited with exit code: 243: npm ERR! code EACCES"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cli);
    auto out = install_agent_cli(row.cli);
    ASSERT_TRUE(std::holds_alternative<std::string>(out));
    EXPECT_EQ(std::get<std::string>(out), row.error);
  }
}

// npm's last error line is always the path of its log: before, that was
// all an install failure said.
TEST_F(CliInstall, NpmFailuresShowTheirCauseNotTheLogPath) {
  // In the first two rows the line with the error code wins over later lines, and the second also
  // skips a warning and a bare "npm error". When the log path is the only line, it is kept so that
  // the message still carries some text.
  struct Row {
    const char* name;
    std::string stderr_text;
    std::string error;
  } rows[] = {
      {"offline",
       "npm error code ENOTFOUND\nnpm error syscall getaddrinfo\nnpm error errno ENOTFOUND\n"
       "npm error network request to https://registry.npmjs.org/@openai%2fcodex failed, reason: getaddrinfo "
       "ENOTFOUND registry.npmjs.org\nnpm error network\n"
       "npm error A complete log of this run can be found in: "
       "/home/u/.npm/_logs/2026-01-01T00_00_00_000Z-debug-0.log\n",
       "npm exited with exit code: 1: npm error code ENOTFOUND"},
      {"no write access",
       "npm warn deprecated x@1\nnpm error\nnpm error code EACCES\nnpm error syscall mkdir\n"
       "npm error path /usr/lib/node_modules/@openai\n"
       "npm error A complete log of this run can be found in: /root/.npm/_logs/x-debug-0.log\n",
       "npm exited with exit code: 1: npm error code EACCES"},
      {"only the log line", "npm error A complete log of this run can be found in: /root/.npm/_logs/x-debug-0.log\n",
       "npm exited with exit code: 1: npm error A complete log of this run can be found in: "
       "/root/.npm/_logs/x-debug-0.log"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::write_file(dir_ / "stderr.txt", row.stderr_text);
    // The text goes through a file and cat, so it needs no shell quoting.
    script("npm", "/bin/cat '" + (dir_ / "stderr.txt").string() + "' >&2\nexit 1\n");
    auto out = install_agent_cli("codex");
    ASSERT_TRUE(std::holds_alternative<std::string>(out));
    EXPECT_EQ(std::get<std::string>(out), row.error);
  }
}

TEST_F(CliInstall, NoNpmOnPath) {
  auto out = install_agent_cli("gemini");
  ASSERT_TRUE(std::holds_alternative<std::string>(out));
  EXPECT_EQ(std::get<std::string>(out), "npm is not installed or not on PATH");
}

TEST_F(CliInstall, AtTheDeadlineNpmAndWhatItStartedAreGone) {
  // The pids are collected in a .tmp file and then renamed, so the final file never appears half
  // written. The last exec replaces the shell but keeps its pid, so the second number, from $$, is
  // the hanging npm itself.
  auto pids = dir_ / "pids";
  // npm leaves a child behind that ignores the pipes, then hangs itself.
  script("npm", "/bin/sleep 600 < /dev/null > /dev/null 2>&1 &\necho $! > '" + pids.string() + ".tmp'\necho $$ >> '" +
                    pids.string() + ".tmp'\n/bin/mv '" + pids.string() + ".tmp' '" + pids.string() +
                    "'\nexec /bin/sleep 600\n");
  // The second argument is the time limit in seconds, as the expected message shows.
  auto out = install_agent_cli("opencode", 1);
  ASSERT_TRUE(std::holds_alternative<std::string>(out));
  EXPECT_EQ(std::get<std::string>(out), "npm did not answer within 1 s");
  ASSERT_TRUE(fs::exists(pids));
  std::vector<pid_t> started;
  std::ifstream in(pids);
  for (pid_t p; in >> p;) started.push_back(p);
  // With an empty list the loop below would end after one round and the test would pass without
  // having checked a process.
  ASSERT_EQ(started.size(), 2u);
  bool any_alive = true;
  // A killed process can remain visible for a moment, so this polls up to 500 times with 10 ms
  // pauses, about 5 s in all, and stops at the first round in which neither pid is alive.
  for (int i = 0; i < 500 && any_alive; ++i) {
    any_alive = false;
    for (pid_t p : started) any_alive = any_alive || platform::process_alive(p);
    if (any_alive) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(any_alive);
}

}  // namespace
}  // namespace quorvelle::agents
