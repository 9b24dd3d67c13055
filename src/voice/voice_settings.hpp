// The dictation preferences: the record, its defaults, its rules, its JSON
// form (the file voice-settings.json, the command results and the
// voice://settings event) and the file itself.
#pragma once

#include "lib/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvelle::voice {

namespace json = lib::json;

struct VoiceSettings {
  bool enabled = false;
  std::string provider = "groq";
  std::string model = "whisper-large-v3-turbo";
  std::string language = "auto";
  std::string shortcut = "F9";
  std::string output_target = "clipboard";
  bool operator==(const VoiceSettings&) const = default;
};

VoiceSettings default_voice_settings();

// Nothing when `shortcut` follows the rule, else the text of the first part
// it breaks: "unsupported shortcut" (no piece or more than five), "shortcut
// must end in F1 through F24" (the last piece is not exactly F1 to F24, with
// no sign or leading zero), "unsupported shortcut modifier" (an earlier piece
// is not Alt, Ctrl, Shift, Super or CommandOrControl, or comes twice).
std::optional<std::string> voice_shortcut_error(std::string_view shortcut);

// Nothing when the settings are valid, else the message of the first rule
// they break (provider and model, language, English-only model, output
// target, shortcut).
std::optional<std::string> validate_voice_settings(const VoiceSettings& settings);

// {"enabled":..,"provider":..,"model":..,"language":..,"shortcut":..,"outputTarget":..}
json::object voice_settings_json(const VoiceSettings& settings);
// The same, written compactly.
std::string serialize_voice_settings(const VoiceSettings& settings);

// Reads the JSON form: an object with the five text keys (enabled optional,
// false when absent, no other key), or an array of the six values in key
// order. The error text names the key at fault. Repeated keys are found by
// the caller that has the text (has_duplicate_keys).
std::variant<VoiceSettings, std::string> read_voice_settings(const json::value& value);

// The settings in the file, or nothing when it is missing, unreadable, 4096
// bytes or longer, not the JSON form, or invalid.
std::optional<VoiceSettings> read_voice_settings_file(const std::filesystem::path& file);

// Writes `voice-settings.json` in `dir` (created when missing) atomically;
// nothing, or "voice settings unavailable" / "could not save voice settings".
std::optional<std::string> save_voice_settings(const std::optional<std::filesystem::path>& dir,
                                               const VoiceSettings& settings);

}  // namespace quorvelle::voice
