// The dictation shortcut's rule, case by case.
#include "voice/voice_settings.hpp"

#include <gtest/gtest.h>

namespace quorvelle::voice {
namespace {

TEST(VoiceShortcutRule, Table) {
  struct Case {
    const char* shortcut;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"F9", nullptr},
      {"F1", nullptr},
      {"F24", nullptr},
      {"Ctrl+Shift+F12", nullptr},
      {"Alt+Ctrl+Shift+Super+F1", nullptr},
      {"CommandOrControl+F5", nullptr},
      {"F25", "shortcut must end in F1 through F24"},
      {"F0", "shortcut must end in F1 through F24"},
      {"F09", "shortcut must end in F1 through F24"},
      {"F+9", "shortcut must end in F1 through F24"},
      {"f9", "shortcut must end in F1 through F24"},
      {"F", "shortcut must end in F1 through F24"},
      {"", "shortcut must end in F1 through F24"},
      {"Ctrl+", "shortcut must end in F1 through F24"},
      {"F99999999999", "shortcut must end in F1 through F24"},
      {"F4294967297", "shortcut must end in F1 through F24"},
      {"F18446744073709551625", "shortcut must end in F1 through F24"},
      {"Ctrl+A", "shortcut must end in F1 through F24"},
      {"Ctrl+Ctrl+F1", "unsupported shortcut modifier"},
      {"Ctrl++F1", "unsupported shortcut modifier"},
      {"ctrl+F1", "unsupported shortcut modifier"},
      {"Meta+F1", "unsupported shortcut modifier"},
      {"Alt+Ctrl+Shift+Super+CommandOrControl+F1", "unsupported shortcut"},
  };
  for (const auto& c : cases) {
    auto error = voice_shortcut_error(c.shortcut);
    if (c.error == nullptr) {
      EXPECT_EQ(error, std::nullopt) << c.shortcut;
    } else {
      EXPECT_EQ(error, std::optional<std::string>(c.error)) << c.shortcut;
    }
  }
}

}  // namespace
}  // namespace quorvelle::voice
