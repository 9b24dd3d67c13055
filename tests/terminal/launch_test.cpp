// The launch command table, the default-profile environment, and the
// working-folder rules, with a fake agent library standing in for the real one.
#include "terminal/launch.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace quorvelle::terminal {
namespace {

namespace fs = std::filesystem;

// An agent library with fixed default profiles; profile folders are recorded
// instead of created.
class FakeTooling : public NoAgentLibrary {
 public:
  // Vendor name to profile name. A test fills this before the call, because load_agent_library
  // hands out a library built from whatever it holds at that moment.
  std::map<std::string, std::string> defaults;
  std::vector<std::string> prepared;  // "vendor/profile" in call order

  // The path is ignored and loading succeeds each time, so no error expected in these tests can
  // come from reading a library.
  lib::Result<AgentLibrary> load_agent_library(const fs::path&) override {
    return lib::Result<AgentLibrary>::success(AgentLibrary{defaults});
  }
  lib::Result<EnvMap> profile_env(const fs::path& dir, const AgentLibrary&, const std::string& vendor,
                              const std::string& profile) override {
    // The refusal comes before the push, so a profile that fails leaves no entry in prepared. The
    // launch code must pass this text on unchanged for the "unknown profile" row to hold.
    if (profile == "missing") return lib::Result<EnvMap>::failure("Unknown agent profile");
    prepared.push_back(vendor + "/" + profile);
    // Any vendor but codex gets the Claude variable, so this fake would accept "gpt"; the "Unknown
    // provider" error expected for it has to come from the launch code itself.
    std::string key = vendor == "codex" ? "CODEX_HOME" : "CLAUDE_CONFIG_DIR";
    return lib::Result<EnvMap>::success({{key, (dir / "profiles" / profile).string()}});
  }
  lib::Result<EnvMap> prepare_provider_settings(const std::string& provider, const std::string& mode,
                                            const fs::path& dir) override {
    // The folder name joins both arguments, so an expected path ending in "gemini-plan" also
    // proves which provider and mode were asked for. The key is non-empty on purpose: it collides
    // with a blank one, and the table shows which wins.
    return lib::Result<EnvMap>::success({{"GEMINI_CLI_SYSTEM_SETTINGS_PATH", (dir / (provider + "-" + mode)).string()},
                                     {"GEMINI_API_KEY", "from-settings"}});
  }
};

TEST(TerminalLaunch, CommandTable) {
  testing::TestApp t;
  fs::path lib = t.data_dir() / "agent-library";
  fs::path settings = t.data_dir() / "provider-settings";
  // These must be present with an empty value, not absent: the rows compare whole maps, so a
  // missing key fails as surely as a filled one.
  const EnvMap blanks = {{"GEMINI_API_KEY", ""}, {"GOOGLE_API_KEY", ""}, {"GOOGLE_GENAI_USE_VERTEXAI", ""},
                         {"XAI_API_KEY", ""}, {"KILO_AUTH_CONTENT", ""}};
  // Has to match the profiles given to the fake in the loop below: c1 for codex and main for
  // claude, under the "profiles" folder that profile_env appends.
  const EnvMap defaults = {{"CODEX_HOME", (lib / "profiles/c1").string()},
                           {"CLAUDE_CONFIG_DIR", (lib / "profiles/main").string()}};
  // Only the settings path is added to the blanks; GEMINI_API_KEY stays empty although the fake's
  // settings return "from-settings".
  EnvMap gemini = blanks;
  gemini["GEMINI_CLI_SYSTEM_SETTINGS_PATH"] = (settings / "gemini-plan").string();
  // A profile action replaces its own vendor's variable only: claude moves from main to work while
  // codex stays at c1.
  EnvMap work = defaults;
  work["CLAUDE_CONFIG_DIR"] = (lib / "profiles/work").string();

  // A non-empty want_error marks a row that must fail. Its want_command and want_env are never
  // compared, which is why those rows leave them as {}.
  struct Row {
    const char* name;
    std::optional<std::string> command;
    std::optional<std::string> want_command;
    EnvMap want_env;
    std::string want_error;
  };
  const std::vector<Row> rows = {
      {"grok login", "quorvelle-subscription:grok:login", "kilo auth login --provider xai", blanks, ""},
      {"grok models", "quorvelle-subscription:grok:models", "kilo models xai", blanks, ""},
      {"grok status", "quorvelle-subscription:grok:status", "kilo auth list", blanks, ""},
      {"grok logout", "quorvelle-subscription:grok:logout", "kilo auth logout xai", blanks, ""},
      {"gemini login blanks win over settings", "quorvelle-subscription:gemini:login", "gemini", gemini, ""},
      {"action case matters", "quorvelle-subscription:grok:Login", {}, {}, "Unknown subscription account action"},
      {"nothing may follow", "quorvelle-subscription:grok:login ", {}, {}, "Unknown subscription account action"},
      {"bare prefix", "quorvelle-subscription:", {}, {}, "Unknown subscription account action"},
      {"profile status", "quorvelle-profile:claude:work:status", "claude auth status", work, ""},
      {"codex profile login", "quorvelle-profile:codex:c2:login", "codex login",
       {{"CODEX_HOME", (lib / "profiles/c2").string()}, {"CLAUDE_CONFIG_DIR", (lib / "profiles/main").string()}},
       ""},
      {"two parts", "quorvelle-profile:claude:work", {}, {}, "Invalid profile action"},
      {"four parts", "quorvelle-profile:claude:a:b:login", {}, {}, "Invalid profile action"},
      {"unknown action", "quorvelle-profile:codex:work:list", {}, {}, "Unknown profile action"},
      {"unknown vendor", "quorvelle-profile:gpt:work:login", {}, {}, "Unknown provider"},
      {"unknown profile", "quorvelle-profile:claude:missing:login", {}, {}, "Unknown agent profile"},
      {"plain command", "npm test", "npm test", defaults, ""},
      {"no command", std::nullopt, std::nullopt, defaults, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new fake for each row keeps the folders recorded by one launch out of the next.
    FakeTooling tooling;
    tooling.defaults = {{"claude", "main"}, {"codex", "c1"}};
    auto got = terminal_launch_env(t.app(), tooling, r.command);
    if (!r.want_error.empty()) {
      EXPECT_FALSE(got.ok());
      EXPECT_EQ(got.error_text(), r.want_error);
      continue;
    }
    // Has to stop the test rather than just record a failure, since the lines below read the
    // result's value.
    ASSERT_TRUE(got.ok()) << got.error_text();
    // Both sides are optionals, so the "no command" row needs nullopt back; an empty string would
    // not match.
    EXPECT_EQ(got->command, r.want_command);
    EXPECT_EQ(got->env, r.want_env);
  }

  // The subscription path reads no library; an unknown profile action still
  // prepared the profile's folder first.
  FakeTooling tooling;
  tooling.defaults = {{"claude", "default"}, {"codex", "default"}};
  ASSERT_TRUE(terminal_launch_env(t.app(), tooling, std::string("quorvelle-subscription:grok:login")).ok());
  // Checked before the other launches because all three share this fake and add to the same list.
  EXPECT_TRUE(tooling.prepared.empty());
  auto plain = terminal_launch_env(t.app(), tooling, std::string("npm test"));
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->env.empty());  // "default" means the CLI's own configuration
  EXPECT_FALSE(terminal_launch_env(t.app(), tooling, std::string("quorvelle-profile:codex:work:list")).ok());
  // The single entry also shows that neither the plain launch nor the "default" profiles had a
  // folder prepared.
  EXPECT_EQ(tooling.prepared, std::vector<std::string>{"codex/work"});
}

TEST(TerminalLaunch, AbsoluteNormalizedPathIsLexical) {
  std::string cwd = fs::current_path().string();
  struct Row {
    const char* in;
    std::string want;
  };
  // In the first row one ".." cancels "a" and the next, already at the root, has nothing to
  // remove, leaving "/b". The relative row is the only one that depends on the current folder.
  const Row rows[] = {
      {"/a/../../b", "/b"},
      {"/a/./b/..", "/a"},
      {"/a//b/", "/a/b"},
      {"/..", "/"},
      {"a/b", (fs::path(cwd) / "a/b").string()},
      {"/x/link/../y", "/x/y"},  // links are not resolved
  };
  for (const auto& r : rows) EXPECT_EQ(absolute_normalized_path(r.in).string(), r.want) << r.in;
}

TEST(TerminalLaunch, WorkingFolderFallsBackToCurrentFolder) {
  testing::TempDir dir;
  // The space inside the name matters: trimming may take the blanks around a path but not those
  // within it.
  fs::create_directory(dir / "my folder");
  testing::write_file(dir / "file.txt", "x");
  fs::create_directory_symlink(dir / "my folder", dir / "link");
  fs::path cwd = fs::current_path();
  EXPECT_EQ(resolve_terminal_cwd((dir / "my folder").string() + "  "), dir / "my folder");
  // Paths compare by their text, so this fails if the link is replaced by the folder it points to,
  // even though both lead to the same place.
  EXPECT_EQ(resolve_terminal_cwd((dir / "link").string()), dir / "link");
  // The trailing "/." must go without leaving a slash behind, as "my folder/" and "my folder" are
  // unequal paths.
  EXPECT_EQ(resolve_terminal_cwd((dir / "my folder/../my folder/.").string()), dir / "my folder");
  // A regular file, a missing entry, a path with a leading double slash and plain blanks all give
  // the current folder instead of an error.
  for (std::string bad : {(dir / "file.txt").string(), (dir / "missing").string(), std::string("//server/share"),
                          std::string("   ")}) {
    EXPECT_EQ(resolve_terminal_cwd(bad), cwd) << bad;
  }
  EXPECT_EQ(resolve_terminal_cwd(std::nullopt), cwd);
}

}  // namespace
}  // namespace quorvelle::terminal
