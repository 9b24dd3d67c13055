// What an agent is started with: the command line (custom or built), PATH,
// the mail scripts' modes and the listing of the swarm folder.
#include "swarm/agent_launch.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quorvelle::swarm {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kPrompt =
    "Read the file /p/.quorvelle/swarms/s/prompt-A-1.md and follow every instruction in it exactly. It is your full "
    "mission brief \xE2\x80\x94 start working immediately.";

SpawnAgentOptions opts(std::optional<std::string> cli, std::optional<std::string> model,
                       std::optional<std::string> command = std::nullopt) {
  SpawnAgentOptions o;
  o.swarm_id = "s";
  o.label = "A";
  o.role = "r";
  o.cli_type = std::move(cli);
  o.model = std::move(model);
  o.command = std::move(command);
  return o;
}

TEST(AgentCommand, BuiltAndCustomLines) {
  const std::string path = "/p/.quorvelle/swarms/s/prompt-A-1.md";
  struct Row {
    const char* name;
    SpawnAgentOptions options;
    std::string line;
  } rows[] = {
      {"default is claude", opts(std::nullopt, std::nullopt), "claude --dangerously-skip-permissions '" + kPrompt + "'"},
      {"unknown cli falls back", opts("Claude", std::nullopt), "claude --dangerously-skip-permissions '" + kPrompt + "'"},
      {"model is trimmed", opts("codex", " opus "), "codex -m 'opus' '" + kPrompt + "'"},
      {"blank model is no model", opts("gemini", "   "), "gemini -i '" + kPrompt + "'"},
      {"copilot joins with =", opts("copilot", "gpt-5"), "copilot --model='gpt-5' -i '" + kPrompt + "'"},
      {"custom command kept with its spaces", opts("codex", "opus", "  claude --resume  "), "  claude --resume  "},
      {"blank command counts as absent", opts("droid", std::nullopt, "   "), "droid '" + kPrompt + "'"},
  };
  for (const auto& row : rows) {
    auto r = agent_command_line(row.options, path);
    ASSERT_EQ(r.index(), 0u) << row.name << ": " << std::get<1>(r);
    EXPECT_EQ(std::get<0>(r), row.line) << row.name;
  }
  // bash reaches its own trap and exec past the user's functions and aliases; sh finds exec first anyway.
  EXPECT_EQ(agent_shell_script("/bin/bash", "codex 'x'"), "\\builtin trap - DEBUG; \\builtin exec codex 'x'");
  EXPECT_EQ(agent_shell_script("/bin/sh", "codex 'x'"), "\\exec codex 'x'");
  // A custom command is the script of the agent's shell, quoted as one word.
  EXPECT_EQ(agent_shell_script("/bin/bash", "FOO=1 cd it's && claude", "/bin/bash"),
            "\\builtin trap - DEBUG; \\builtin exec /bin/bash -c 'FOO=1 cd it'\\''s && claude'");
  EXPECT_TRUE(has_custom_command(opts(std::nullopt, std::nullopt, " x ")));
  EXPECT_FALSE(has_custom_command(opts(std::nullopt, std::nullopt, " \t ")));
}

TEST(AgentCommand, PromptPathQuotingAndRefusals) {
  // Characters that mean something to a shell are quoted, not refused.
  auto quoted = agent_command_line(opts("droid", std::nullopt), "/home/100%/it's!/\"x\"/p.md");
  ASSERT_EQ(quoted.index(), 0u);
  EXPECT_NE(std::get<0>(quoted).find("/home/100%/it'\\''s!/\"x\"/p.md"), std::string::npos);

  // A control character cannot be typed safely; a custom command does not use the path.
  std::string bad = "/home/a\nb/p.md";
  auto refused = agent_command_line(opts("droid", std::nullopt), bad);
  ASSERT_EQ(refused.index(), 1u);
  EXPECT_EQ(std::get<1>(refused), kUnsafePromptPathText);
  EXPECT_EQ(agent_command_line(opts("droid", std::nullopt, "droid"), bad).index(), 0u);

  for (const std::string& model : std::vector<std::string>{"-x", std::string(129, 'm'), "a b", "x'y"}) {
    auto r = agent_command_line(opts("codex", model), "/p/x.md");
    ASSERT_EQ(r.index(), 1u) << model;
    EXPECT_EQ(std::get<1>(r).rfind("Invalid model id ", 0), 0u);
  }
  // A bad model next to a custom command is ignored (with a warning).
  EXPECT_EQ(agent_command_line(opts("codex", "-x", "codex"), "/p/x.md").index(), 0u);
}

TEST(AgentPath, BinFirstAndNoEmptyElement) {
  struct Row {
    std::optional<std::string> inherited;
    std::string expected;
  } rows[] = {
      {"/usr/bin:/bin", "/s/bin:/usr/bin:/bin"},
      {std::nullopt, "/s/bin"},
      {"", "/s/bin"},
      {":/usr/bin::/bin:", "/s/bin:/usr/bin:/bin"},  // empty elements would mean the working folder
      {"::", "/s/bin"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(agent_path_value("/s/bin", row.inherited), row.expected) << row.inherited.value_or("<unset>");
  }
}

// A plain program call is typed as "exec <line>"; anything a shell could
// read differently, or a program the shell would not find, keeps the script
// of the agent's shell.
TEST(AgentCommand, PlainProgramCalls) {
  TempDir root;
  fs::path cwd = root / "work";
  fs::create_directories(cwd / "tools");
  fs::create_directories(root / "bin" / "adir");
  auto program = [](const fs::path& p, fs::perms mode) {
    testing::write_file(p, "#!/bin/sh\n");
    fs::permissions(p, mode, fs::perm_options::replace);
  };
  program(root / "bin" / "agent", fs::perms(0755));
  program(root / "bin" / "notes", fs::perms(0644));
  program(cwd / "tools" / "local", fs::perms(0700));
  program(cwd / "run.sh", fs::perms(0755));
  const std::string path = "/nonexistent::" + (root / "bin").string() + ":tools";
  struct Row {
    std::string line;
    bool plain;
  } rows[] = {
      {"agent", true},
      {"  agent --model=x-1 -p a,b @f +1 ./o:p  ", true},
      {"local --fast", true},  // a relative PATH entry, from the working folder
      {"./run.sh", true},
      {(root / "bin" / "agent").string(), true},
      {"agent 'it'", false},
      {"agent \"x\"", false},
      {"agent $HOME", false},
      {"agent *", false},
      {"agent ~/x", false},
      {"agent; rm x", false},
      {"agent && other", false},
      {"agent | tee log", false},
      {"agent > log", false},
      {"agent # note", false},
      {"agent =agent", false},  // zsh expands a word starting with =
      {"agent\tx", true},
      {"agent\nx", false},
      {"FOO=1 agent", false},  // an assignment, not a program
      {"cd tools", false},     // a builtin: no such file
      {"missing --x", false},
      {"notes", false},   // not executable
      {"adir", false},    // a directory
      {"run.sh", false},  // without a slash the working folder is not searched
      {"", false},
      {"   ", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_plain_program_call(row.line, path, cwd), row.plain) << row.line;
  }
}

TEST(MailScripts, MadeExecutableWhenPresent) {
  TempDir swarm;
  fs::create_directories(swarm / "bin");
  testing::write_file(swarm / "bin" / "qv-mail", "#!/bin/sh\n");
  testing::write_file(swarm / "bin" / "qv-mail.cjs", "#!/usr/bin/env node\n");
  testing::write_file(swarm / "bin" / "other.sh", "x");
  testing::write_file(swarm / "outside", "x");
  fs::permissions(swarm / "bin" / "qv-mail", fs::perms(0600), fs::perm_options::replace);
  fs::permissions(swarm / "bin" / "qv-mail.cjs", fs::perms(0777), fs::perm_options::replace);
  fs::permissions(swarm / "bin" / "other.sh", fs::perms(0600), fs::perm_options::replace);
  fs::permissions(swarm / "outside", fs::perms(0600), fs::perm_options::replace);
  fs::create_symlink(swarm / "outside", swarm / "bin" / "qv-notify.cjs");

  make_mail_scripts_executable(swarm.path());

  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(swarm / "bin" / "qv-mail"), fs::perms(0755));
  EXPECT_EQ(mode(swarm / "bin" / "qv-mail.cjs"), fs::perms(0755));  // group and others lose write
  EXPECT_EQ(mode(swarm / "bin" / "other.sh"), fs::perms(0600));
  EXPECT_EQ(mode(swarm / "outside"), fs::perms(0600));  // a link is not followed

  TempDir empty;
  make_mail_scripts_executable(empty.path());  // no bin folder: nothing happens
}

TEST(SwarmFolderListing, NamesOrError) {
  TempDir dir;
  testing::write_file(dir / "prompt-A-1.md", "x");
  testing::write_file(dir / std::string("bad\xFFname.md"), "x");
  auto names = list_dir_names(dir.path());
  ASSERT_EQ(names.index(), 0u);
  auto list = std::get<0>(names);
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"bad\xEF\xBF\xBDname.md", "prompt-A-1.md"}));

  auto missing = list_dir_names(dir / "nope");
  ASSERT_EQ(missing.index(), 1u);
  EXPECT_EQ(std::get<1>(missing), "No such file or directory (os error 2) (" + (dir / "nope").string() + ")");
}

}  // namespace
}  // namespace quorvelle::swarm
