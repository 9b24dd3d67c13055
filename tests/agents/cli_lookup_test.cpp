// Finding agent CLIs on PATH and the user folders, the program name of a
// catalogue row, and reading a version out of "--version" output.
#include "agents/cli_lookup.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvelle::agents {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Writes a small shell script, creating its parent folders first, and sets the mode with chmod so
// that the umask cannot change it. The lookup tests build their folder trees from it: 0755 makes a
// file the resolver may return, 0644 one it must skip.
void make_file(const fs::path& p, mode_t mode) {
  fs::create_directories(p.parent_path());
  testing::write_file(p, "#!/bin/sh\nexit 0\n");
  ::chmod(p.c_str(), mode);
}

// Folder a comes first on PATH and holds unusable entries for "noexec" and "folder", while b holds
// good files of the same names. A result from b therefore proves that the search goes on past a
// bad match instead of stopping there.
TEST(CliLookup, FindsOnlyExecutableRegularFilesOnAbsolutePathEntries) {
  TempDir t;
  fs::path a = t / "a", b = t / "b", cwd = t / "cwd";
  make_file(a / "noexec", 0644);                // no execute bit
  fs::create_directories(a / "folder");         // a folder named like the CLI
  fs::create_symlink(t / "missing", a / "dangling");  // a dangling link
  make_file(t / "real" / "target", 0755);
  fs::create_symlink(t / "real" / "target", a / "linked");  // a link to an executable
  make_file(b / "noexec", 0755);                // found in the second folder instead
  make_file(b / "folder", 0755);
  make_file(cwd / "onlyhere", 0755);            // only in the current folder

  // This home folder is never created, so the user folders under it cannot supply a match.
  ScopedEnv home("HOME", (t / "home").string());
  ScopedEnv prefix("NPM_CONFIG_PREFIX", std::nullopt);
  // Puts empty entries at the start, in the middle and at the end, plus "." and a relative name. A
  // shell would read the empty ones as the current folder.
  ScopedEnv path("PATH", ":" + a.string() + "::.:relative:" + b.string() + ":");
  auto old = fs::current_path();
  // The current folder belongs to the whole process, so it is put back at the end. The loop uses
  // EXPECT and not ASSERT, so a failing row cannot return early and skip that step.
  fs::current_path(cwd);

  // For "linked" the expected path is the link itself, not the target it points to.
  struct Row {
    const char* name;
    std::optional<fs::path> expected;
  } rows[] = {
      {"noexec", b / "noexec"},
      {"folder", b / "folder"},
      {"dangling", std::nullopt},
      {"linked", a / "linked"},
      {"onlyhere", std::nullopt},  // empty and "." entries never mean the current folder
      {"absent", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(resolve_cli_executable(row.name), row.expected);
  }
  fs::current_path(old);
}

// claude exists both on PATH and in ~/.local/bin, which makes the order visible; codex and gemini
// can be found only through the user folders and the npm prefix.
TEST(CliLookup, SearchesTheUserFoldersAfterPathAndExpandsTilde) {
  TempDir t;
  fs::path home = t / "home";
  make_file(home / ".local" / "bin" / "claude", 0755);
  make_file(home / ".npm-global" / "bin" / "codex", 0755);
  make_file(t / "prefix" / "bin" / "gemini", 0755);
  make_file(home / "tools" / "droid", 0755);
  make_file(t / "path" / "claude", 0755);
  ScopedEnv h("HOME", home.string());
  ScopedEnv prefix("NPM_CONFIG_PREFIX", (t / "prefix").string());
  // No shell expands this "~", so the resolver must replace it with HOME itself to find droid.
  ScopedEnv path("PATH", (t / "path").string() + ":~/tools");

  EXPECT_EQ(resolve_cli_executable("claude"), t / "path" / "claude");  // PATH first
  EXPECT_EQ(resolve_cli_executable("codex"), home / ".npm-global" / "bin" / "codex");
  EXPECT_EQ(resolve_cli_executable("gemini"), t / "prefix" / "bin" / "gemini");
  EXPECT_EQ(resolve_cli_executable("droid"), home / "tools" / "droid");
}

TEST(CliLookup, NpmrcPrefixNamesTheGlobalFolder) {
  TempDir t;
  fs::path home = t / "home";
  fs::create_directories(home);
  // The prefix is not on the first line and has spaces around the key, the equals sign and the
  // value. It must still be read as ~/npm-root, with "~" expanded and "bin" appended.
  testing::write_file(home / ".npmrc", "registry=https://example.test/\n prefix = ~/npm-root \n");
  make_file(home / "npm-root" / "bin" / "copilot", 0755);
  ScopedEnv h("HOME", home.string());
  ScopedEnv prefix("NPM_CONFIG_PREFIX", std::nullopt);
  // Both spellings of the variable are cleared, so the prefix has to come from the .npmrc file.
  ScopedEnv lower("npm_config_prefix", std::nullopt);
  ScopedEnv path("PATH", std::nullopt);
  testing::ShellWithoutPath no_shell_path(home);
  EXPECT_EQ(resolve_cli_executable("copilot"), home / "npm-root" / "bin" / "copilot");
}

TEST(CliLookup, ProgramNameIsTheLaunchCommandsFirstWord) {
  auto table = swarm::agent_cli_table();
  std::vector<std::string> names;
  for (const auto& row : table) names.push_back(cli_program_name(row));
  EXPECT_EQ(names, (std::vector<std::string>{"claude", "codex", "gemini", "opencode", "cursor-agent", "droid", "copilot"}));

  // A launch command of nothing but whitespace, here including the wide space U+3000, has no first
  // word, so the key "mine" is used instead.
  swarm::AgentCliDescriptor blank{"mine", " \u3000\t", "-m", false, std::nullopt, {}, 3};
  EXPECT_EQ(cli_program_name(blank), "mine");
  // The no-break space and the em space count as separators too, so the name is "tool", without
  // the flag.
  swarm::AgentCliDescriptor nbsp{"x", "\u00a0tool\u2003--flag", "-m", false, std::nullopt, {}, 3};
  EXPECT_EQ(cli_program_name(nbsp), "tool");
}

TEST(CliLookup, InstallTableFollowsTheCatalogue) {
  auto table = install_table();
  // Stops the test on a wrong size, since the loop below uses one index for both tables and
  // expects the same keys in the same order.
  ASSERT_EQ(table.size(), 7u);
  EXPECT_EQ(find_install_recipe("claude").target, "@anthropic-ai/claude-code");
  EXPECT_EQ(find_install_recipe("cursor").kind, InstallKind::Guide);
  EXPECT_EQ(find_install_recipe("droid").kind, InstallKind::Guide);
  EXPECT_EQ(find_install_recipe("copilot").target, "@github/copilot");
  // An unknown key gives a recipe of kind None and not an error, and keys are case-sensitive here
  // as well.
  EXPECT_EQ(find_install_recipe("Claude").kind, InstallKind::None);
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].key, swarm::agent_cli_table()[i].key);
}

// A version needs a dot, so "build 42" gives none. Leading v's are dropped in either case, and
// trailing dots are cut. A trailing colon is dropped after a suffix, as in "1.2.3-rc:", but
// directly after the digits, as in "1.2.3:", it disqualifies the word. A word that fails does not
// end the search: "Version 1.2.3" still gives 1.2.3.
TEST(CliVersion, ParsesTheFirstVersionLikeWord) {
  struct Row {
    const char* text;
    std::optional<std::string> version;
  } rows[] = {
      {"1.0.30 (Claude Code)", "1.0.30"},
      {"codex-cli 0.20.0", "0.20.0"},
      {"V2.3.4-beta.1", "2.3.4-beta.1"},
      {"vv1.2", "1.2"},
      {"1.2.3-rc:", "1.2.3-rc"},
      {"1.2.", "1.2"},
      {"Version 1.2.3", "1.2.3"},
      {"Version:1.2.3", std::nullopt},
      {"1.2.3:", std::nullopt},
      {"build 42", std::nullopt},
      {"", std::nullopt},
      {"tool (1.4.0,beta)", "1.4.0"},
      {"0.9.1+build.7\n", "0.9.1+build.7"},
      {"x\u00a02.0.1", "2.0.1"},  // a no-break space separates words too
      {"1..", "1"},  // "1.." has the core "1.." (digits and dots), and loses its trailing dots
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_cli_version(row.text), row.version);
  }
}

}  // namespace
}  // namespace quorvelle::agents
