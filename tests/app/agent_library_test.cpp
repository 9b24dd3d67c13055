// The agent library through the command table of a real application
// context: its commands, and the profile folders terminals and swarm agents
// receive from it.
#include "agents/library.hpp"
#include "pty/pty.hpp"
#include "support/test_support.hpp"
#include "terminal/launch.hpp"
#include "terminal/terminal_registry.hpp"
#include "terminal/terminal_sessions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

namespace quorvelle::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = lib::json;
using testing::ScopedEnv;

// Polls `pred` about every 20 ms for up to 60 s on the steady clock, so a change of the system
// time cannot cut the wait short. The last call after the deadline counts a condition that came
// true during the final sleep.
bool wait_until(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Member order matters here. `bin_` comes before `path_`, whose value is built from its path, and
// the environment entries come before `t_`, so the application is built after they are set and
// destroyed before they are.
class AgentLibraryCommands : public ::testing::Test {
 protected:
  // `bin_` leads PATH, so a fake `codex` or `claude` that a test writes there is found before one
  // in /usr/bin or /bin.
  AgentLibraryCommands()
      : shell_("SHELL", "/bin/sh"),
        claude_("CLAUDE_CONFIG_DIR", std::nullopt),
        codex_("CODEX_HOME", std::nullopt),
        path_("PATH", (bin_.path()).string() + ":/usr/bin:/bin") {}
  // Runs while `t_` and the temporary folder still exist: the terminals are killed first, then the
  // wait lets their ptys go before the members they may use are destroyed.
  ~AgentLibraryCommands() override {
    terminal::kill_all_terminals(t_.app());
    wait_until([] { return pty::live_pty_count() == 0; });
  }
  testing::Reply call(const std::string& name, json::object args = {}) { return t_.invoke(name, std::move(args)); }
  fs::path lib_dir() { return t_.data_dir() / "agent-library"; }

  testing::TempDir bin_;
  ScopedEnv shell_, claude_, codex_, path_;
  testing::TestApp t_;
};

TEST_F(AgentLibraryCommands, ListAndSaveProfiles) {
  auto empty = call("extensions_list");
  ASSERT_TRUE(empty.ok) << empty.text;
  // The whole text is compared, so the order of the three keys is checked too.
  EXPECT_EQ(lib::write_json(empty.value), R"({"profiles":[],"extensions":[],"defaults":{}})");
  // Listing only reads: it must not create the library folder.
  EXPECT_FALSE(fs::exists(lib_dir()));

  // The provider name is matched by case: "Claude" is refused where "claude" is accepted below.
  auto bad = call("agent_profile_save", {{"vendor", "Claude"}, {"name", "x"}, {"defaultId", nullptr}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "Unknown provider");
  // `defaultId` may be null but not left out, and the error has to name it.
  auto missing = call("agent_profile_save", {{"vendor", "claude"}, {"name", "x"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("defaultId"), std::string::npos);

  auto added = call("agent_profile_save", {{"vendor", "claude"}, {"name", " Work "}, {"defaultId", nullptr}});
  ASSERT_TRUE(added.ok) << added.text;
  const auto& profile = added.value.at("profiles").at(0).as_object();
  EXPECT_EQ(profile.at("name").as_string(), "Work");
  std::string id(profile.at("id").as_string());
  // With an empty name the call only has to choose a default: the profile saved above becomes
  // claude's.
  auto chosen = call("agent_profile_save", {{"vendor", "claude"}, {"name", ""}, {"defaultId", id}});
  ASSERT_TRUE(chosen.ok) << chosen.text;
  EXPECT_EQ(chosen.value.at("defaults").at("claude").as_string(), id);
  EXPECT_EQ(lib::write_json(call("extensions_list").value), lib::write_json(chosen.value));
}

TEST_F(AgentLibraryCommands, ImportOnlyFromPermittedFolders) {
  fs::path outside = bin_.path() / "skill";
  fs::create_directories(outside);
  // The skill has its SKILL.md, so the refusal comes from where the folder lies, not from what it
  // holds.
  testing::write_file(outside / "SKILL.md", "---\nname: s1\ndescription: d\n---\n");
  auto refused = call("extension_import", {{"path", outside.string()}, {"vendor", "codex"}, {"profileId", "default"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Choose a plugin or skill folder first");
  // The same refused folder with an unknown provider gives the provider's error, so the provider
  // is checked before the folder.
  EXPECT_EQ(call("extension_import", {{"path", outside.string()}, {"vendor", "x"}, {"profileId", "default"}}).text,
            "Unknown provider");

  fs::path inside = t_.data_dir() / "incoming" / "plugin";
  fs::create_directories(inside / ".codex-plugin");
  testing::write_file(inside / ".codex-plugin" / "plugin.json", R"({"name":"tool"})");
  auto imported = call("extension_import", {{"path", inside.string()}, {"vendor", "codex"}, {"profileId", "default"}});
  ASSERT_TRUE(imported.ok) << imported.text;
  const auto& e = imported.value.at("extensions").at(0).as_object();
  EXPECT_EQ(e.at("kind").as_string(), "plugin");
  // Importing only adds the extension to the library; `installed` turns true after
  // `extension_install` has run the provider's CLI.
  EXPECT_FALSE(e.at("installed").as_bool());

  // Installed through a fake codex that succeeds.
  testing::write_file(bin_.path() / "codex", "#!/bin/sh\nexit 0\n");
  ::chmod((bin_.path() / "codex").c_str(), 0755);
  auto installed = call("extension_install", {{"id", e.at("id")}});
  ASSERT_TRUE(installed.ok) << installed.text;
  EXPECT_TRUE(installed.value.at("extensions").at(0).at("installed").as_bool());
  EXPECT_EQ(call("extension_install", {{"id", "nope"}}).text, "Unknown extension");
}

TEST_F(AgentLibraryCommands, TerminalsAndAgentsGetTheProfileFolders) {
  auto work = agents::save_agent_profile(lib_dir(), "claude", "Work", std::nullopt);
  ASSERT_TRUE(work.ok());
  std::string work_id = work->profiles.back().id;
  auto ops = agents::save_agent_profile(lib_dir(), "codex", "Ops", std::nullopt);
  ASSERT_TRUE(ops.ok());
  std::string ops_id = ops->profiles.back().id;
  // Ops becomes codex's default, while Work is never made claude's. The agent's environment below
  // therefore holds CODEX_HOME alone, with no CLAUDE_CONFIG_DIR.
  ASSERT_TRUE(agents::save_agent_profile(lib_dir(), "codex", "", ops_id).ok());

  // A swarm agent's start (no command): the default profiles' variables.
  auto& tooling = *t_.app().state().get<terminal::TerminalRegistry>().agent_tooling();
  auto agent = terminal::terminal_launch_env(t_.app(), tooling, std::nullopt);
  ASSERT_TRUE(agent.ok()) << agent.error().message;
  EXPECT_EQ(agent->env, (terminal::EnvMap{{"CODEX_HOME", (lib_dir() / "profiles" / ops_id).string()}}));

  // A terminal running a profile's sign-in status: that profile's folder,
  // seen by the CLI itself.
  fs::path seen = bin_.path() / "seen.txt";
  // The script writes a .tmp file and renames it, so once `seen` exists it is complete and the
  // read below cannot catch half a line.
  testing::write_file(bin_.path() / "claude", "#!/bin/sh\necho \"$* $CLAUDE_CONFIG_DIR $CODEX_HOME\" > \"" +
                                                  seen.string() + ".tmp\"\nmv \"" + seen.string() + ".tmp\" \"" +
                                                  seen.string() + "\"\n");
  ::chmod((bin_.path() / "claude").c_str(), 0755);
  auto created =
      call("terminal_create", {{"id", "p1"}, {"command", "quorvelle-profile:claude:" + work_id + ":status"}});
  ASSERT_TRUE(created.ok) << created.text;
  ASSERT_TRUE(wait_until([&] { return fs::exists(seen); }));
  // The profile command became `claude auth status`. Work's folder comes from the id in the
  // command, and Ops's folder is still passed as codex's default.
  EXPECT_EQ(testing::read_file(seen), "auth status " + (lib_dir() / "profiles" / work_id).string() + " " +
                                          (lib_dir() / "profiles" / ops_id).string() + "\n");

  // Work's id exists, but under claude: asked for as a codex profile it is unknown.
  auto unknown = terminal::terminal_launch_env(t_.app(), tooling, "quorvelle-profile:codex:" + work_id + ":login");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "Unknown agent profile");
}

}  // namespace
}  // namespace quorvelle::app
