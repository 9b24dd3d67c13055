// The dictation settings: the shortcut rule, the other validation rules in
// their order, the JSON form and the file.
#include "voice/voice_settings.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace quorvelle::voice {
namespace {

// Checks dictation settings at four levels: the shortcut text alone, a whole settings value, its
// JSON form, and the settings file on disk. Rule failures come back as an optional message, where
// an empty optional means accepted. The JSON reader returns either settings or an error text,
// while the file reader reports a refusal as an empty result with no reason. The tables pin exact
// message texts, so rewording a message in the code under test fails them. The file test draws on
// the other levels, since a file must pass both the JSON reader and the validation rules.
TEST(VoiceShortcutRule, Table) {
  struct Case {
    const char* shortcut;
    const char* error;  // nullptr: accepted
  };
  // Matching is exact: case matters, and "F09" is refused although its number is in range. The two
  // longest numbers catch integer wraparound: 4294967297 is 2^32 + 1 and would become F1 in 32
  // bits, and 18446744073709551625 is 2^64 + 9 and would become F9 in 64 bits. Four different
  // modifiers are accepted, but five give the general message even though each is valid by itself.
  // An empty part counts as a bad modifier in "Ctrl++F1" but as a bad key in "Ctrl+".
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
      // Comparing whole optionals lets a wrongly accepted shortcut fail its row without reading an
      // empty optional.
      EXPECT_EQ(error, std::optional<std::string>(c.error)) << c.shortcut;
    }
  }
}

// Rows that break several rules at once pin the order. With an English-only model, "hu", "paste"
// and "F25" are all wrong, yet the language message is the one expected, so that check precedes
// target and shortcut. The shortcut rows expect the same texts as the shortcut rule's own table.
TEST(VoiceSettingsRules, FirstFailingRuleGivesTheMessage) {
  struct Case {
    const char* provider;
    const char* model;
    const char* language;
    const char* target;
    const char* shortcut;
    const char* error;  // nullptr: valid
  };
  // An English-only model accepts "auto" as well as "en". Provider and language are compared
  // exactly, so "Groq", "EN" and " en" are refused, not normalised.
  const Case cases[] = {
      {"groq", "whisper-large-v3-turbo", "auto", "clipboard", "F9", nullptr},
      {"openai", "gpt-4o-transcribe", "hu", "focused-app", "Super+Alt+F12", nullptr},
      {"groq", "distil-whisper-large-v3-en", "auto", "clipboard", "F9", nullptr},
      {"groq", "distil-whisper-large-v3-en", "en", "clipboard", "F9", nullptr},
      // The pair is checked first, even when the language is also wrong.
      {"openai", "whisper-large-v3", "xx", "clipboard", "F9", "unsupported provider or model"},
      {"Groq", "whisper-large-v3", "en", "clipboard", "F9", "unsupported provider or model"},
      {"groq", "whisper-large-v3", "EN", "clipboard", "F9", "unsupported language"},
      {"groq", "whisper-large-v3", " en", "clipboard", "F9", "unsupported language"},
      {"groq", "distil-whisper-large-v3-en", "de", "clipboard", "F9", "this model supports English only"},
      {"groq", "distil-whisper-large-v3-en", "hu", "paste", "F25", "this model supports English only"},
      {"groq", "whisper-large-v3", "de", "paste", "F9", "unsupported output target"},
      {"groq", "whisper-large-v3", "de", "clipboard", "Ctrl+Ctrl+F9", "unsupported shortcut modifier"},
      {"groq", "whisper-large-v3", "de", "clipboard", "F25", "shortcut must end in F1 through F24"},
      {"groq", "whisper-large-v3", "de", "clipboard", "F9+", "shortcut must end in F1 through F24"},
      {"groq", "whisper-large-v3", "de", "clipboard", "Alt+Ctrl+Shift+Super+CommandOrControl+F1",
       "unsupported shortcut"},
  };
  for (const auto& c : cases) {
    // The initialiser follows the field order of VoiceSettings, where the shortcut comes before
    // the target, while the table lists the target first. All these values are strings, so a swap
    // would still compile.
    VoiceSettings s{true, c.provider, c.model, c.language, c.shortcut, c.target};
    auto error = validate_voice_settings(s);
    if (c.error == nullptr) {
      EXPECT_EQ(error, std::nullopt) << c.model << " " << c.language << " " << c.shortcut;
    } else {
      EXPECT_EQ(error, std::optional<std::string>(c.error)) << c.model << " " << c.language << " " << c.shortcut;
    }
  }
  // The defaults have to pass the same rules as settings a user enters.
  EXPECT_EQ(validate_voice_settings(default_voice_settings()), std::nullopt);
}

TEST(VoiceSettingsJson, WrittenCompactInKeyOrderAndReadBack) {
  VoiceSettings s{true, "openai", "whisper-1", "de", "Ctrl+Shift+F12", "focused-app"};
  const std::string text = serialize_voice_settings(s);
  // The whole text is compared, so a space, a reordered key or a renamed key fails here. The two
  // raw literals join into one string.
  EXPECT_EQ(text, R"({"enabled":true,"provider":"openai","model":"whisper-1","language":"de",)"
                  R"("shortcut":"Ctrl+Shift+F12","outputTarget":"focused-app"})");
  bool ok = false;
  auto read = read_voice_settings(lib::parse_json(text, ok));
  // This must stop the test on failure, because std::get throws when the variant holds the error
  // text.
  ASSERT_TRUE(std::holds_alternative<VoiceSettings>(read));
  EXPECT_EQ(std::get<VoiceSettings>(read), s);
  // The array form, in key order.
  read = read_voice_settings(lib::parse_json(R"([true,"openai","whisper-1","de","Ctrl+Shift+F12","focused-app"])", ok));
  ASSERT_TRUE(std::holds_alternative<VoiceSettings>(read));
  EXPECT_EQ(std::get<VoiceSettings>(read), s);
}

TEST(VoiceSettingsJson, ReaderRefusals) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: read
  };
  // The reader judges only shape: model "m" is read without complaint because supported values are
  // a matter for validation. Only "enabled" is shown to be optional, while a missing "model" or an
  // unknown key is refused. The last row is valid JSON but neither an object nor an array.
  const Case cases[] = {
      {R"({"provider":"groq","model":"m","language":"auto","shortcut":"F9","outputTarget":"clipboard"})", nullptr},
      {R"({"provider":"groq","language":"auto","shortcut":"F9","outputTarget":"clipboard"})", "missing field `model`"},
      {R"({"provider":"groq","model":"m","language":"auto","shortcut":"F9","outputTarget":"clipboard","x":1})",
       "unknown field `x`"},
      {R"({"enabled":"yes","provider":"groq","model":"m","language":"auto","shortcut":"F9","outputTarget":"c"})",
       "invalid type for field `enabled`: expected a boolean"},
      {R"({"provider":1,"model":"m","language":"auto","shortcut":"F9","outputTarget":"clipboard"})",
       "invalid type for field `provider`: expected a string"},
      {R"([true,"groq","m","auto","F9"])", "invalid length 5, expected 6 values"},
      {R"("F9")", "invalid type: expected voice settings"},
  };
  for (const auto& c : cases) {
    bool ok = false;
    auto read = read_voice_settings(lib::parse_json(c.json, ok));
    // Proves that the text parsed, so a refusal below comes from the settings reader and not from
    // a JSON syntax error.
    ASSERT_TRUE(ok) << c.json;
    if (c.error == nullptr) {
      EXPECT_TRUE(std::holds_alternative<VoiceSettings>(read)) << c.json;
      EXPECT_FALSE(std::get<VoiceSettings>(read).enabled) << "enabled defaults to false";
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.json;
      EXPECT_EQ(std::get<std::string>(read), c.error);
    }
  }
}

TEST(VoiceSettingsFile, InvalidFilesGiveNothingAndSavingWritesTheJsonForm) {
  testing::TempDir dir;
  const auto file = dir / "voice-settings.json";
  const std::string valid = R"({"provider":"groq","model":"whisper-large-v3","language":"en","shortcut":"F8",)"
                            R"("outputTarget":"clipboard"})";
  // Whitespace around the object is accepted, which matters for the padded case below.
  testing::write_file(file, "  " + valid + "\n");
  auto loaded = read_voice_settings_file(file);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->enabled);
  EXPECT_EQ(loaded->shortcut, "F8");

  // The last entry pads the 105-byte valid text with 3,991 spaces to exactly 4,096 bytes. Since
  // surrounding whitespace is otherwise allowed, its size is what gets it refused.
  const std::string refused[] = {
      valid.substr(0, valid.size() - 1) + R"(,"model":"whisper-1"})",  // repeated key
      R"({"provider":"groq","model":"whisper-1","language":"en","shortcut":"F8","outputTarget":"clipboard"})",  // pair
      valid + std::string(4096 - valid.size(), ' '),  // 4096 bytes
  };
  for (const auto& text : refused) {
    testing::write_file(file, text);
    // The message is cut to 120 characters so that the padded case doesn't flood the output.
    EXPECT_FALSE(read_voice_settings_file(file)) << text.substr(0, 120);
  }

  VoiceSettings s{true, "openai", "gpt-4o-transcribe", "auto", "Alt+F10", "focused-app"};
  // Neither "new" nor "folder" is created beforehand, so saving has to create the missing
  // directories itself. It takes the directory and adds the file name.
  EXPECT_EQ(save_voice_settings(dir.path() / "new" / "folder", s), std::nullopt);
  EXPECT_EQ(testing::read_file(dir.path() / "new" / "folder" / "voice-settings.json"), serialize_voice_settings(s));
  EXPECT_EQ(read_voice_settings_file(dir.path() / "new" / "folder" / "voice-settings.json"), s);
  EXPECT_EQ(save_voice_settings(std::nullopt, s), std::optional<std::string>("voice settings unavailable"));
  // An ordinary file stands where the directory should be, so nothing can be created beneath it.
  // The caller gets the same message as when there is no directory at all.
  testing::write_file(dir / "plain-file", "x");
  EXPECT_EQ(save_voice_settings(dir / "plain-file", s), std::optional<std::string>("voice settings unavailable"));
}

}  // namespace
}  // namespace quorvelle::voice
