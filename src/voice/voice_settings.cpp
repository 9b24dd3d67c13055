/*
 * Checks dictation settings and carries them between VoiceSettings, JSON and the settings file. A
 * file passes through a size limit, the JSON parse, a search for repeated keys, the shape and type
 * checks of read_voice_settings and the value rules of validate_voice_settings; failing one of
 * them gives nothing. Saving serializes without validating, so unsupported values written there
 * are refused at the next read.
 */
#include "voice/voice_settings.hpp"

#include "security/atomic_write.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <vector>

namespace quorvelle::voice {
namespace {

constexpr std::array<std::string_view, 5> kModifiers = {"Alt", "Ctrl", "Shift", "Super", "CommandOrControl"};
constexpr std::array<std::string_view, 14> kLanguages = {"auto", "en", "hu", "de", "fr", "es", "it",
                                                         "pt",   "ja", "ko", "zh", "uk", "pl", "nl"};
constexpr std::string_view kEnglishOnlyModel = "distil-whisper-large-v3-en";
constexpr std::size_t kMaxFileBytes = 4095;

bool is_function_key(std::string_view key) {
  if (key.size() < 2 || key.size() > 3 || key[0] != 'F') return false;
  std::string_view digits = key.substr(1);
  // The size check above leaves one or two characters here, so digits[0] exists. Refusing a
  // leading zero gives each key one spelling: F9 passes, F09 does not.
  if (digits[0] == '0' || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  // For F24 the loop gives 2 * 10 + 4 = 24, the last one accepted; F25 fails here. Two digits
  // cannot overflow n.
  return n >= 1 && n <= 24;
}

bool model_allowed(std::string_view provider, std::string_view model) {
  if (provider == "groq") {
    return model == "whisper-large-v3" || model == "whisper-large-v3-turbo" || model == kEnglishOnlyModel;
  }
  if (provider == "openai") return model == "whisper-1" || model == "gpt-4o-transcribe";
  return false;
}

// The position of a key is its index everywhere: in text_field, in the array form and in the seen
// flags. Reordering this list alone would put values into the wrong members.
constexpr std::array<std::string_view, 6> kKeys = {"enabled",  "provider", "model",
                                                   "language", "shortcut", "outputTarget"};

// Index 0 is the boolean and has no text member. The set lambda deals with it before calling here,
// so the pointer it dereferences is not null.
std::string* text_field(VoiceSettings& s, std::size_t index) {
  switch (index) {
    case 1:
      return &s.provider;
    case 2:
      return &s.model;
    case 3:
      return &s.language;
    case 4:
      return &s.shortcut;
    case 5:
      return &s.output_target;
    default:
      return nullptr;
  }
}

}  // namespace

VoiceSettings default_voice_settings() { return VoiceSettings{}; }

std::optional<std::string> voice_shortcut_error(std::string_view shortcut) {
  // "Ctrl+Shift+F9" splits into three pieces. Text without a plus gives a single piece, even when
  // it is empty, so back() below has something to return.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    auto plus = shortcut.find('+', start);
    pieces.push_back(shortcut.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Five pieces are four modifiers and the key, so naming all five known modifiers is refused
  // here.
  if (pieces.size() > 5) return std::string("unsupported shortcut");
  if (!is_function_key(pieces.back())) return std::string("shortcut must end in F1 through F24");
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    bool known = std::find(kModifiers.begin(), kModifiers.end(), pieces[i]) != kModifiers.end();
    if (!known || std::find(seen.begin(), seen.end(), pieces[i]) != seen.end()) {
      return std::string("unsupported shortcut modifier");
    }
    seen.push_back(pieces[i]);
  }
  return std::nullopt;
}

std::optional<std::string> validate_voice_settings(const VoiceSettings& s) {
  if (!model_allowed(s.provider, s.model)) return std::string("unsupported provider or model");
  if (std::find(kLanguages.begin(), kLanguages.end(), s.language) == kLanguages.end()) {
    return std::string("unsupported language");
  }
  // With this model "auto" is accepted as well as "en"; a fixed other language such as "de" is
  // not.
  if (s.model == kEnglishOnlyModel && s.language != "auto" && s.language != "en") {
    return std::string("this model supports English only");
  }
  if (s.output_target != "focused-app" && s.output_target != "clipboard")
    return std::string("unsupported output target");
  return voice_shortcut_error(s.shortcut);
}

json::object voice_settings_json(const VoiceSettings& s) {
  json::object o;
  o["enabled"] = s.enabled;
  o["provider"] = s.provider;
  o["model"] = s.model;
  o["language"] = s.language;
  o["shortcut"] = s.shortcut;
  o["outputTarget"] = s.output_target;
  return o;
}

std::string serialize_voice_settings(const VoiceSettings& s) { return json::serialize(voice_settings_json(s)); }

std::variant<VoiceSettings, std::string> read_voice_settings(const json::value& value) {
  VoiceSettings s;
  auto set = [&](std::size_t index, const json::value& v) -> std::optional<std::string> {
    std::string key(kKeys[index]);
    if (index == 0) {
      if (!v.is_bool()) return "invalid type for field `" + key + "`: expected a boolean";
      s.enabled = v.get_bool();
      return std::nullopt;
    }
    if (!v.is_string()) return "invalid type for field `" + key + "`: expected a string";
    *text_field(s, index) = std::string(v.get_string());
    return std::nullopt;
  };
  if (value.is_array()) {
    const auto& a = value.get_array();
    // The array form has no names to tell which value is absent, so enabled must be given here,
    // unlike in an object.
    if (a.size() != kKeys.size())
      return std::string("invalid length " + std::to_string(a.size()) + ", expected 6 values");
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (auto err = set(i, a[i])) return *err;
    }
    return s;
  }
  if (!value.is_object()) return std::string("invalid type: expected voice settings");
  std::array<bool, 6> seen{};
  for (const auto& kv : value.get_object()) {
    auto it = std::find(kKeys.begin(), kKeys.end(), std::string_view(kv.key()));
    if (it == kKeys.end()) return "unknown field `" + std::string(kv.key()) + "`";
    auto index = static_cast<std::size_t>(it - kKeys.begin());
    if (seen[index]) return "duplicate field `" + std::string(kv.key()) + "`";
    seen[index] = true;
    if (auto err = set(index, kv.value())) return *err;
  }
  for (std::size_t i = 1; i < kKeys.size(); ++i) {
    if (!seen[i]) return "missing field `" + std::string(kKeys[i]) + "`";
  }
  return s;
}

std::optional<VoiceSettings> read_voice_settings_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[4096];
  // The buffer holds one byte more than the limit, so one full read is enough to tell: a file of
  // 10,000 bytes brings 4096 at first, which ends the loop without reading the rest.
  while (in && text.size() <= kMaxFileBytes) {
    in.read(buf, sizeof buf);
    text.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  // A last short read sets the end and fail bits, which is the normal way out of the loop. Only
  // the bad bit means that reading itself failed.
  if (in.bad() || text.size() > kMaxFileBytes) return std::nullopt;
  bool ok = false;
  json::value v = lib::parse_json(text, ok);
  if (!ok || lib::has_duplicate_keys(text)) return std::nullopt;
  auto read = read_voice_settings(v);
  auto* s = std::get_if<VoiceSettings>(&read);
  // validate_voice_settings returns the error text, so a value here means the settings are
  // invalid.
  if (s == nullptr || validate_voice_settings(*s)) return std::nullopt;
  return *s;
}

std::optional<std::string> save_voice_settings(const std::optional<std::filesystem::path>& dir,
                                               const VoiceSettings& settings) {
  if (!dir) return std::string("voice settings unavailable");
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  // A folder that is already there is no error for create_directories.
  if (ec) return std::string("voice settings unavailable");
  std::string text;
  text.reserve(128);
  text = serialize_voice_settings(settings);
  if (security::atomic_write_own_file(*dir / "voice-settings.json", text))
    return std::string("could not save voice settings");
  return std::nullopt;
}

}  // namespace quorvelle::voice
