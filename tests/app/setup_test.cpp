// The setup hook's checks that run without a window: the main window lookup,
// the fatal message, and the voice settings file rules.
#include "app/setup.hpp"
#include "app/commands.hpp"
#include "shell/app_config.hpp"
#include "shell/window_shell.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace quorvelle::app {
namespace {

using namespace quorvelle::lib;

// Splices the argument unescaped into the JSON as the value of app.windows, so it must be the text
// of a whole array. The other fields stay fixed, and the windows list is the only thing that
// differs between cases.
shell::AppConfig config_with_windows(const char* windows) {
  return shell::parse_app_config(std::string(R"({"productName":"Q","version":"1.7.1","identifier":"x","app":{"windows":)") +
                                 windows + "}}");
}

TEST(SetupHook, NeedsAWindowLabelledExactlyMain) {
  EXPECT_EQ(main_window_missing(config_with_windows("[]")),
            std::optional<std::string>("The main window is missing from quorvelle.conf.json"));
  // The label is compared with case, so "Main" does not count as "main".
  EXPECT_EQ(main_window_missing(config_with_windows(R"([{"label":"Main"}])")),
            std::optional<std::string>("The main window is missing from quorvelle.conf.json"));
  // The main window may stand anywhere in the list, and std::nullopt means there is nothing to
  // report.
  EXPECT_EQ(main_window_missing(config_with_windows(R"([{"label":"other"},{"label":"main"}])")), std::nullopt);
  // The config the app builds for itself must pass the same check, so dropping or relabelling its
  // main window fails here.
  EXPECT_EQ(main_window_missing(*shell::build_app_config(app::command_names())), std::nullopt);
}

// The input is the exact text main_window_missing returns, so this pins the full message for that
// failure.
TEST(SetupHook, FailureMessage) {
  EXPECT_EQ(shell::setup_failure_message("The main window is missing from quorvelle.conf.json"),
            "Failed to setup app: error encountered during setup hook: The main window is missing from "
            "quorvelle.conf.json");
}

// extra lands just before the closing brace, so it must bring its own leading comma.
std::string settings_json(const std::string& extra = "", bool with_enabled = true) {
  std::string s =
      R"({"provider":"groq","model":"whisper-large-v3","language":"en","shortcut":"Ctrl+F8","outputTarget":"focused-app")";
  if (with_enabled) s += R"(,"enabled":true)";
  return s + extra + "}";
}

// All fields but the shortcut match forms accepted elsewhere or stay constant, and the shortcut is
// inserted without escaping, so it must not hold quotes or backslashes.
std::string shortcut_json(const std::string& shortcut) {
  return R"({"provider":"groq","model":"whisper-large-v3","language":"auto","shortcut":")" + shortcut +
         R"(","outputTarget":"clipboard","enabled":true})";
}

TEST(SetupHook, VoiceSettingsFileRules) {
  testing::TempDir dir;
  auto file = dir / "voice-settings.json";
  EXPECT_FALSE(read_voice_settings_file(file)) << "missing file";

  testing::write_file(file, settings_json());
  auto s = read_voice_settings_file(file);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->provider, "groq");
  EXPECT_EQ(s->model, "whisper-large-v3");
  EXPECT_EQ(s->language, "en");
  EXPECT_EQ(s->shortcut, "Ctrl+F8");
  EXPECT_EQ(s->output_target, "focused-app");

  // Without the key the file is still accepted, and enabled reads as false.
  testing::write_file(file, settings_json("", false));
  s = read_voice_settings_file(file);
  ASSERT_TRUE(s) << "enabled may be missing";
  EXPECT_FALSE(s->enabled);

  // Exactly 4095 bytes are read; 4096 are not.
  std::string body = settings_json();
  // The padding goes after the closing brace, where white space is allowed, so size alone decides
  // the outcome. The subtraction is unsigned and needs a body of at most 4095 bytes.
  std::string padded = body + std::string(4095 - body.size(), ' ');
  ASSERT_EQ(padded.size(), 4095u);
  testing::write_file(file, padded);
  EXPECT_TRUE(read_voice_settings_file(file));
  testing::write_file(file, padded + " ");
  EXPECT_FALSE(read_voice_settings_file(file));

  // Ctrl+F4294967305 is 2^32 + 9, which would wrap to F9 in 32-bit arithmetic and look valid. The
  // second entry repeats enabled because settings_json already writes it as true.
  const std::string refused[] = {
      settings_json(R"(,"extra":1)"),
      settings_json(R"(,"enabled":false)"),  // a key named twice
      R"({"provider":"groq","provider":"groq","model":"m","language":"auto","shortcut":"F9","outputTarget":"x"})",
      // Shortcuts that break the rule, the overflowing ones among them.
      shortcut_json("F99999999999"),
      shortcut_json("Ctrl+F4294967305"),
      shortcut_json("F25"),
      shortcut_json("F09"),
      shortcut_json("Hyper+F9"),
      R"({"provider":"groq","model":"m","language":"auto","shortcut":"F9"})",
      R"({"provider":"groq","model":"m","language":"auto","shortcut":"F9","outputTarget":3})",
      settings_json().substr(0, settings_json().size() - 1) + R"(,"enabled":"yes"})",
      settings_json() + " {}",
      settings_json() + "x",
      "[]",
      "",
  };
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    testing::write_file(file, refused[i]);
    EXPECT_FALSE(read_voice_settings_file(file)) << refused[i];
  }
  // Only white space may follow the object; the " {}" and "x" endings above are refused.
  testing::write_file(file, settings_json() + " \n\t");
  EXPECT_TRUE(read_voice_settings_file(file)) << "trailing white space is allowed";
}

TEST(SetupHook, VoiceIdleStatusGoesToMainThenTheWidget) {
  testing::TestApp t;
  set_voice_idle(t.app(), std::string("shortcut unavailable"));
  auto events = t.events().events();
  // Stops the test here on a wrong count, since the indexing below needs both events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].window, "main");
  EXPECT_EQ(events[1].window, "voice-widget");
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "voice://status");
    // Both windows get the same payload, with the reason passed to set_voice_idle under error.
    EXPECT_EQ(e.payload, (json::value{{"state", "idle"}, {"level", 0.0}, {"error", "shortcut unavailable"}}));
  }
}

}  // namespace
}  // namespace quorvelle::app
