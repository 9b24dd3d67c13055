// The command table: one entry per command feeds both the dispatcher and the
// main window's permissions, and the page calls only names it holds.
#include "app/commands.hpp"
#include "shell/acl.hpp"
#include "shell/app_config.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

namespace quorvelle::app {
namespace {

using lib::CommandKind;
namespace fs = std::filesystem;

std::shared_ptr<shell::Authority> authority_with_widget() {
  auto config = shell::build_app_config(command_names());
  auto widget = shell::parse_capability(shell::kVoiceWidgetCapability);
  EXPECT_TRUE(widget);
  EXPECT_EQ(config->authority->add_capability(*widget), std::nullopt);
  return config->authority;
}

TEST(CommandTable, EveryCommandIsAdmittedForTheMainWindowAndNothingElseOfTheApplication) {
  auto auth = authority_with_widget();
  auto names = command_names();
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) {
    EXPECT_TRUE(auth->check(name, "main", true)) << name;
    EXPECT_FALSE(auth->check(name, "main", false)) << name << " from a remote page";
  }
  // Main admits the table and four shell commands, nothing more.
  std::vector<std::string> expected = names;
  for (const char* shell_command : {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|start_dragging",
                                    "plugin:window|internal_toggle_maximize"}) {
    expected.emplace_back(shell_command);
  }
  std::sort(expected.begin(), expected.end());
  auto admitted = auth->admitted_commands("main");
  std::sort(admitted.begin(), admitted.end());
  EXPECT_EQ(admitted, expected);
}

TEST(CommandTable, TheVoiceWidgetKeepsExactlyItsSixVoiceCommandsAndListening) {
  auto auth = authority_with_widget();
  EXPECT_EQ(auth->admitted_commands("voice-widget"),
            (std::vector<std::string>{"plugin:event|listen", "plugin:event|unlisten", "voice_cancel",
                                      "voice_get_balance", "voice_get_settings", "voice_get_status", "voice_start",
                                      "voice_stop"}));
}

TEST(CommandTable, ANameListedTwiceIsRefused) {
  lib::CommandTable table;
  register_commands(table);
  EXPECT_THROW(table.add(lib::planned_command("terminal_write")), std::logic_error);
  EXPECT_THROW(register_commands(table), std::logic_error);
}

TEST(CommandTable, EveryAdmittedCommandHasAHandler) {
  // A name the window admits but nothing answers would be a dead control.
  for (const auto& entry : command_entries()) EXPECT_TRUE(entry.has_handler()) << entry.name;
  // An entry without a handler is admitted by name and left unanswered by the
  // table (the shell then answers "not found", as for an unknown name).
  testing::TestApp t;
  lib::CommandTable table;
  table.add(lib::planned_command("later_command"));
  EXPECT_TRUE(table.contains("later_command"));
  EXPECT_FALSE(table.dispatch(t.app(), lib::CommandCall{.name = "later_command"}));
  EXPECT_EQ(t.invoke("no_such_command").text, "Command no_such_command not found");
}

// The calls that read or change shared registries (the swarm lock, files,
// processes) never run on the window's main thread: only these few commands,
// which touch the window or answer constants, are synchronous.
TEST(CommandTable, OnlyWindowAndConstantCommandsAreSynchronous) {
  std::set<std::string> sync;
  for (const auto& entry : command_entries()) {
    if (entry.kind == CommandKind::Sync) sync.insert(entry.name);
  }
  EXPECT_EQ(sync, (std::set<std::string>{"app_get_version", "mcp_list_tools", "system_get_info", "window_close",
                                         "window_confirm_close", "window_maximize", "window_minimize",
                                         "window_open_external", "window_set_unsaved_edits"}));
  lib::CommandTable table;
  register_commands(table);
  EXPECT_EQ(table.kind("swarm_status"), CommandKind::Async);
  EXPECT_EQ(table.kind("swarm_list"), CommandKind::Async);
  EXPECT_EQ(table.kind("swarm_spawn_agent"), CommandKind::Blocking);
  EXPECT_EQ(table.kind("swarm_resize_agent"), CommandKind::Ordered);
  EXPECT_EQ(table.kind("swarm_write_agent"), CommandKind::Ordered);
  EXPECT_EQ(table.kind("terminal_write"), CommandKind::Ordered);
  EXPECT_EQ(table.kind("terminal_resize"), CommandKind::Ordered);
}

// Every command name the page calls through its bridge (`call("name"` and
// `invoke("name"` in the front end's sources) is in the table.
TEST(CommandTable, ThePageCallsOnlyNamesTheTableHolds) {
  fs::path src = fs::path(QV_SOURCE_DIR) / "frontend" / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  lib::CommandTable table;
  register_commands(table);
  const std::regex call(R"((?:\bcall|\binvoke)(?:<[^>(]*>)?\(\s*["'`]([a-z][a-z0-9_]*)["'`])");
  std::set<std::string> called;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    auto ext = entry.path().extension();
    if (ext != ".ts" && ext != ".tsx") continue;
    auto name = entry.path().filename().string();
    if (name.find(".test.") != std::string::npos) continue;
    std::string text = testing::read_file(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
      std::string command = (*it)[1];
      called.insert(command);
      EXPECT_TRUE(table.contains(command)) << command << " called in " << entry.path();
    }
  }
  // The bridge is found and read: its well-known calls are among the names.
  for (const char* known : {"terminal_write", "swarm_status", "voice_start", "config_get"}) {
    EXPECT_EQ(called.count(known), 1u) << known;
  }
}

}  // namespace
}  // namespace quorvelle::app
