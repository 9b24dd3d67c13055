// Per-window command permissions as the shell resolves them.
#include "shell/acl.hpp"
#include "app/commands.hpp"
#include "shell/app_config.hpp"

#include <gtest/gtest.h>

namespace quorvelle::shell {
namespace {

std::shared_ptr<Authority> authority_with_widget() {
  auto config = build_app_config(app::command_names());
  auto widget = parse_capability(kVoiceWidgetCapability);
  EXPECT_TRUE(widget);
  EXPECT_EQ(config->authority->add_capability(*widget), std::nullopt);
  return config->authority;
}

TEST(Permissions, ResolutionTable) {
  auto auth = authority_with_widget();
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool admitted;
  };
  const Case cases[] = {
      {"config_set", "main", true, true},
      {"config_set", "voice-widget", true, false},
      {"voice_get_status", "voice-widget", true, true},
      {"voice_get_settings", "voice-widget", true, true},
      {"voice_get_balance", "voice-widget", true, true},
      {"voice_start", "voice-widget", true, true},
      {"voice_stop", "voice-widget", true, true},
      {"voice_cancel", "voice-widget", true, true},
      {"voice_set_settings", "main", true, true},
      {"voice_set_settings", "voice-widget", true, false},
      {"voice_show_widget", "main", true, true},
      {"voice_show_widget", "voice-widget", true, false},
      {"window_minimize", "main", true, true},
      {"plugin:window|minimize", "main", true, false},
      {"plugin:window|minimize", "voice-widget", true, false},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|internal_toggle_maximize", "main", true, true},
      {"plugin:window|start_dragging", "voice-widget", true, false},
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:event|listen", "voice-widget", true, true},
      {"plugin:event|unlisten", "voice-widget", true, true},
      {"plugin:event|emit", "main", true, false},
      {"plugin:event|emit_to", "main", true, false},
      {"plugin:dialog|open", "main", true, false},
      {"plugin:opener|open_url", "main", true, false},
      {"plugin:updater|check", "main", true, false},
      {"config_get", "main", false, false},          // a remote page in "main"
      {"plugin:event|listen", "main", false, false},
      {"config_get", "settings", true, false},       // any other label
      {"config_get", "Main", true, false},
      {"config_get", "main2", true, false},
      {"not_a_command", "main", true, false},
      {"brisquel_status", "main", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth->check(c.command, c.window, c.local), c.admitted) << c.command << " from " << c.window;
  }
}

TEST(Permissions, MainAdmitsExactlyTheAppCommandsAndFourShellCommands) {
  auto auth = authority_with_widget();
  auto admitted = auth->admitted_commands("main");
  // The 94 named commands, window_set_unsaved_edits (the page's unsaved editor edits hold a system close) and
  // secrets_status (whether a credential store can keep a key, said before a save) and swarm_agent_output
  // (an agent's recent output, which its card shows again after the page loads anew), and
  // clipboard_read_text (the clipboard of owners the page's own read does not see, for the terminals' paste) and
  // secrets_dismiss_unfinished (the report of keyring changes an earlier run left unanswered, dismissed) and
  // terminal_shells (which of the shells the title bar offers this machine has).
  EXPECT_EQ(admitted.size(), 100u + 4u);
  EXPECT_EQ(app::command_names().size(), 100u);
  auto widget = auth->admitted_commands("voice-widget");
  EXPECT_EQ(widget, (std::vector<std::string>{"plugin:event|listen", "plugin:event|unlisten", "voice_cancel",
                                               "voice_get_balance", "voice_get_settings", "voice_get_status",
                                               "voice_start", "voice_stop"}));
}

TEST(Permissions, RefusalText) {
  EXPECT_EQ(acl_refusal_text("config_set"), "Command config_set not allowed by ACL");
}

TEST(Permissions, CapabilityReferencesAndSets) {
  Authority auth(builtin_manifests(app::command_names()));
  // A set of another area stands for all its members, resolved recursively.
  Capability c{"c", "", {"tool-*"}, true, {"core:default", "dialog:allow-open", "deny-config-set", "allow-config-set"}};
  EXPECT_EQ(auth.add_capability(c), std::nullopt);
  EXPECT_TRUE(auth.check("plugin:event|emit", "tool-1", true));
  EXPECT_TRUE(auth.check("plugin:window|is_maximized", "tool-2", true));
  EXPECT_FALSE(auth.check("plugin:window|minimize", "tool-2", true));
  EXPECT_TRUE(auth.check("plugin:dialog|open", "tool-x", true));
  EXPECT_FALSE(auth.check("plugin:dialog|open", "other", true));
  // An explicit refusal wins over an admission.
  EXPECT_FALSE(auth.check("config_set", "tool-1", true));
}

TEST(Permissions, UnknownReferenceIsRefusedAndChangesNothing) {
  Authority auth(builtin_manifests(app::command_names()));
  Capability c{"c", "", {"w"}, true, {"allow-config-get", "allow-no-such-command"}};
  auto err = auth.add_capability(c);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("allow-no-such-command"), std::string::npos);
  EXPECT_FALSE(auth.check("config_get", "w", true));
  Capability d{"d", "", {"w"}, true, {"nosuch:allow-x"}};
  EXPECT_TRUE(auth.add_capability(d));
}

TEST(Permissions, CapabilityDocuments) {
  auto widget = parse_capability(kVoiceWidgetCapability);
  ASSERT_TRUE(widget);
  EXPECT_EQ(widget->identifier, "voice-widget");
  EXPECT_EQ(widget->windows, std::vector<std::string>{"voice-widget"});
  EXPECT_TRUE(widget->local);
  EXPECT_EQ(widget->permissions.size(), 8u);
  for (const char* bad : {"", "[]", "{}", R"({"identifier":"x"})", R"({"identifier":"x","windows":"main","permissions":[]})",
                          R"({"identifier":"x","windows":["a"],"permissions":[1]})", "{\"identifier\":\"x\","}) {
    EXPECT_FALSE(parse_capability(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvelle::shell
