/*
 * Keeps a library of agent profiles, extensions and per-vendor defaults in one JSON file, and
 * works out the configuration folder that belongs to a profile. Loading goes from file text
 * through a strict parse to a `Library`; saving turns the `Library` back into JSON and replaces
 * the file. A change is a load, an edit in memory and a save, all under one process-wide mutex, so
 * two changes cannot overwrite each other. The load and save functions do not take that mutex
 * themselves, so a caller that edits must hold it across both.
 */
#include "agents/library.hpp"

#include "agents/unicode_text.hpp"
#include "lib/json.hpp"
#include "platform/known_folders.hpp"
#include "platform/random.hpp"
#include "security/atomic_write.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorvelle::agents {
namespace {

namespace fs = std::filesystem;
namespace json = lib::json;

lib::Result<Library> read_error() { return lib::Result<Library>::failure(std::string(kLibraryReadError)); }

lib::Result<Library> file_read_error(const fs::path& file) {
  return lib::Result<Library>::failure(library_read_error_text(file));
}

// A record's fields by key (object) or by position (array); null when the
// record has the wrong shape or lacks a field.
std::optional<std::vector<const json::value*>> record_fields(const json::value& v,
                                                             std::initializer_list<std::string_view> keys) {
  // The pointers refer into `v`, so they are usable only while the parsed document lives. Their
  // order is that of `keys`, whichever shape the record had.
  std::vector<const json::value*> out;
  if (const auto* o = v.if_object()) {
    for (auto key : keys) {
      auto it = o->find(key);
      // Object records may carry extra keys, which are ignored; the array form below must match
      // the number of keys exactly.
      if (it == o->end()) return std::nullopt;
      out.push_back(&it->value());
    }
    return out;
  }
  if (const auto* a = v.if_array()) {
    if (a->size() != keys.size()) return std::nullopt;
    for (const auto& item : *a) out.push_back(&item);
    return out;
  }
  return std::nullopt;
}

bool take_string(const json::value* v, std::string& out) {
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

json::object profile_json(const Profile& p) {
  json::object o;
  o["id"] = p.id;
  o["provider"] = p.provider;
  o["name"] = p.name;
  return o;
}

json::object extension_json(const Extension& e) {
  json::object o;
  o["id"] = e.id;
  o["provider"] = e.provider;
  o["profileId"] = e.profile_id;
  o["name"] = e.name;
  o["kind"] = e.kind;
  o["installed"] = e.installed;
  return o;
}

// Writes the object form throughout, although the parser also accepts records as arrays, so a
// library read from arrays is saved back as objects.
json::value library_json(const Library& library) {
  json::object o;
  json::array profiles;
  for (const auto& p : library.profiles) profiles.emplace_back(profile_json(p));
  json::array extensions;
  for (const auto& e : library.extensions) extensions.emplace_back(extension_json(e));
  json::object defaults;
  for (const auto& [k, v] : library.defaults) defaults[k] = v;
  o["profiles"] = std::move(profiles);
  o["extensions"] = std::move(extensions);
  o["defaults"] = std::move(defaults);
  return o;
}

// Missing and Unreadable are kept apart because a missing file loads as an empty library, while an
// unreadable one must fail: treated as empty, it would be overwritten by the next save.
enum class ReadState { Missing, Unreadable, Text };

ReadState read_library_file(const fs::path& file, std::string& text) {
  std::error_code ec;
  auto status = fs::status(file, ec);
  // A missing file can show up as an error code or as a `not_found` type, so both are checked
  // before any other error counts as unreadable.
  if (ec == std::errc::no_such_file_or_directory || (!ec && status.type() == fs::file_type::not_found)) {
    return ReadState::Missing;
  }
  if (ec || status.type() != fs::file_type::regular) return ReadState::Unreadable;
  std::ifstream in(file, std::ios::binary);
  if (!in) return ReadState::Unreadable;
  std::ostringstream ss;
  // An empty file inserts nothing, which sets the fail bit on `ss` and not on `in`, so it still
  // comes back as Text with an empty string.
  ss << in.rdbuf();
  if (in.bad()) return ReadState::Unreadable;
  text = ss.str();
  return ReadState::Text;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13 (8+1+4), 18 and 23, for 36
    // characters in all.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

bool has_control_character(std::string_view text) {
  std::int32_t i = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c = 0;
    // Moves `i` past a whole code point, so the range 127 to 159 is tested on decoded characters
    // and not on the continuation bytes of ordinary letters.
    U8_NEXT(bytes, i, length, c);
    if (c < 32 || (c >= 127 && c <= 159)) return true;  // a malformed sequence (c < 0) counts too
  }
  return false;
}

}  // namespace

lib::Result<fs::path> agent_library_dir(const std::optional<fs::path>& app_data_dir) {
  if (!app_data_dir) return lib::Result<fs::path>::failure("App storage unavailable");
  return lib::Result<fs::path>::success(*app_data_dir / "agent-library");
}

// The mutex is not recursive: code that already holds it must call `load_agent_library` directly,
// since `list_extensions` would lock it again.
std::mutex& agent_library_lock() {
  static std::mutex lock;
  return lock;
}

// All or nothing: one malformed record fails the whole parse, so a later save cannot silently drop
// entries. A profile may be `{"id": ..., "provider": ..., "name": ...}` or three strings in that
// order. Only types are checked here, not whether a provider is known or an id is well formed.
lib::Result<Library> parse_agent_library(std::string_view text) {
  bool ok = false;
  json::value root = lib::parse_json(text, ok);
  if (!ok) return read_error();
  auto top = record_fields(root, {"profiles", "extensions", "defaults"});
  if (!top) return read_error();
  Library library;
  const auto* profiles = (*top)[0]->if_array();
  const auto* extensions = (*top)[1]->if_array();
  // `defaults` is a map from vendor to profile id, so it has to be an object even when the top
  // level is an array.
  const auto* defaults = (*top)[2]->if_object();
  if (!profiles || !extensions || !defaults) return read_error();
  for (const auto& item : *profiles) {
    auto f = record_fields(item, {"id", "provider", "name"});
    Profile p;
    if (!f || !take_string((*f)[0], p.id) || !take_string((*f)[1], p.provider) || !take_string((*f)[2], p.name)) {
      return read_error();
    }
    library.profiles.push_back(std::move(p));
  }
  for (const auto& item : *extensions) {
    auto f = record_fields(item, {"id", "provider", "profileId", "name", "kind", "installed"});
    Extension e;
    if (!f || !take_string((*f)[0], e.id) || !take_string((*f)[1], e.provider) || !take_string((*f)[2], e.profile_id) ||
        !take_string((*f)[3], e.name) || !take_string((*f)[4], e.kind) || !(*f)[5]->is_bool()) {
      return read_error();
    }
    e.installed = (*f)[5]->get_bool();
    library.extensions.push_back(std::move(e));
  }
  for (const auto& entry : *defaults) {
    if (!entry.value().is_string()) return read_error();
    library.defaults[std::string(entry.key())] = std::string(entry.value().get_string());
  }
  return library;
}

std::string library_read_error_text(const fs::path& file) {
  return std::string(kLibraryReadError) + ": repair or remove " + file.string();
}

lib::Result<Library> load_agent_library(const fs::path& dir) {
  fs::path file = dir / std::string(kLibraryFile);
  std::string text;
  switch (read_library_file(file, text)) {
    case ReadState::Missing:
      return Library{};
    case ReadState::Unreadable:
      return file_read_error(file);
    case ReadState::Text:
      break;
  }
  auto parsed = parse_agent_library(text);
  // Replaces the parser's general message with one that names the file to repair.
  if (!parsed.ok()) return file_read_error(file);
  return parsed;
}

std::string library_file_text(const Library& library) {
  return lib::write_json(library_json(library), lib::JsonStyle::Indented);
}

std::string extensions_state_json(const Library& library) { return lib::write_json(library_json(library)); }

json::value extensions_state_value(const Library& library) { return library_json(library); }

lib::Status save_agent_library(const fs::path& dir, const Library& library) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return lib::Error{"Cannot create agent storage"};
  // A truthy result from the write means failure.
  if (security::atomic_write_own_file(dir / std::string(kLibraryFile), library_file_text(library))) {
    return lib::Error{"Cannot save agent library"};
  }
  return {};
}

// Returns the error text, or nothing when the vendor is accepted, so a set result means rejection.
std::optional<std::string> check_profile_vendor(std::string_view vendor) {
  if (vendor == "claude" || vendor == "codex") return std::nullopt;
  return std::string("Unknown provider");
}

bool is_valid_extension_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  // Spelled-out ASCII ranges keep the result independent of the locale and reject every byte of a
  // non-ASCII character.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // The first character is held to a stricter rule than the rest: `a-b` passes, `-ab` does not.
  if (!alnum(name.front())) return false;
  for (char c : name) {
    if (!alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// Accepts four spellings: 32 bare digits, 36 with hyphens, 38 with braces around those, and 45
// with the 9-character `urn:uuid:` prefix. Version and variant digits are not examined.
bool parses_as_uuid(std::string_view s) {
  if (s.size() == 32) {
    for (char c : s) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return is_hyphenated_uuid(s.substr(1, 36));
  if (s.size() == 45 && s.starts_with("urn:uuid:")) return is_hyphenated_uuid(s.substr(9));
  return is_hyphenated_uuid(s);
}

// Resolves the id `default` to the vendor's own folder, and other ids to a folder under `dir`. It
// creates nothing, which lets `save_agent_profile` use it purely as a check.
lib::Result<fs::path> profile_config_dir(const fs::path& dir, const std::vector<Profile>& profiles,
                                         std::string_view vendor, std::string_view profile_id) {
  using R = lib::Result<fs::path>;
  if (auto bad = check_profile_vendor(vendor)) return R::failure(*bad);
  if (profile_id == "default") {
    const char* variable = vendor == "claude" ? "CLAUDE_CONFIG_DIR" : "CODEX_HOME";
    // A variable that is set but empty counts as unset and falls through to the home directory.
    if (const char* set = std::getenv(variable); set != nullptr && *set != '\0') return R::success(fs::path(set));
    auto home = platform::home_dir();
    if (!home) return R::failure("Home directory unavailable");
    return R::success(*home / (vendor == "claude" ? ".claude" : ".codex"));
  }
  bool known = false;
  for (const auto& p : profiles) {
    // The vendor has to match too, so a `codex` profile's id is unknown when asked for under
    // `claude`.
    if (p.id == profile_id && p.provider == vendor) {
      known = true;
      break;
    }
  }
  if (!known) return R::failure("Unknown agent profile");
  // The id becomes a path component and may come from a hand-edited file; the UUID forms leave no
  // room for a slash or `..`.
  if (!parses_as_uuid(profile_id)) return R::failure("Invalid profile ID");
  return R::success(dir / "profiles" / std::string(profile_id));
}

lib::Result<ProfileEnv> profile_env(const fs::path& dir, const std::vector<Profile>& profiles, std::string_view vendor,
                                    std::string_view profile_id) {
  using R = lib::Result<ProfileEnv>;
  auto folder = profile_config_dir(dir, profiles, vendor, profile_id);
  if (!folder.ok()) return R::failure(folder.error().message);
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return R::failure("Cannot create profile directory");
  ProfileEnv env;
  // The vendor was already checked by `profile_config_dir`, so anything other than `codex` here is
  // `claude`.
  env[vendor == "codex" ? "CODEX_HOME" : "CLAUDE_CONFIG_DIR"] = folder->string();
  return env;
}

lib::Result<Library> list_extensions(const fs::path& dir) {
  std::lock_guard lock(agent_library_lock());
  return load_agent_library(dir);
}

// Does one of two jobs: with `default_id` it makes that profile the vendor's default and ignores
// `name`; without it, it adds a new profile and leaves the defaults alone. The updated library is
// returned only once it has been saved.
lib::Result<Library> save_agent_profile(const fs::path& dir, std::string_view vendor, std::string_view name,
                                        const std::optional<std::string>& default_id) {
  using R = lib::Result<Library>;
  if (auto bad = check_profile_vendor(vendor)) return R::failure(*bad);
  std::lock_guard lock(agent_library_lock());
  auto library = load_agent_library(dir);
  if (!library.ok()) return library;
  if (default_id) {
    // Only the success of the lookup matters; the path is dropped. The id `default` passes as
    // well, which puts the vendor back on its own folder.
    auto checked = profile_config_dir(dir, library->profiles, vendor, *default_id);
    if (!checked.ok()) return R::failure(checked.error().message);
    library->defaults[std::string(vendor)] = *default_id;
  } else {
    std::string trimmed(trim_unicode_space(name));
    // The size test comes before the character scan, so the scan's 32-bit length only ever sees a
    // short name.
    if (trimmed.empty() || trimmed.size() > kMaxNameBytes || has_control_character(trimmed)) {
      return R::failure("Enter a profile name (1\u201380 characters)");
    }
    if (library->profiles.size() >= kMaxProfiles) return R::failure("Profile limit reached");
    std::string id = platform::random_uuid_v4();
    std::error_code ec;
    // The folder is made before the record is added, so a failure here leaves the library file
    // unchanged.
    fs::create_directories(dir / "profiles" / id, ec);
    if (ec) return R::failure("Cannot create profile");
    library->profiles.push_back(Profile{id, std::string(vendor), std::move(trimmed)});
  }
  if (auto saved = save_agent_library(dir, *library); !saved.ok()) return R::failure(saved.error().message);
  return library;
}

}  // namespace quorvelle::agents
