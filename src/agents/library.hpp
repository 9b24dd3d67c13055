// The agent library: profiles (configuration folders of their own for the
// claude and codex CLIs), imported extensions and the default profile of
// each CLI, all kept in <app data>/agent-library/library.json.
//
// Every operation that reads or writes library.json holds
// `agent_library_lock()` from before its read until after its write. Call
// these functions on the blocking pool, never on the window thread.
#pragma once

#include "lib/json.hpp"
#include "lib/result.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::agents {

struct Profile {
  std::string id;        // UUID v4, lower case with hyphens
  std::string provider;  // "claude" or "codex"
  std::string name;      // trimmed, 1-80 bytes, no control characters
  bool operator==(const Profile&) const = default;
};

struct Extension {
  std::string id;
  std::string provider;
  std::string profile_id;  // "default" or a profile id of that provider
  std::string name;
  std::string kind;  // "plugin" or "skill"
  bool installed = false;
  bool operator==(const Extension&) const = default;
};

struct Library {
  std::vector<Profile> profiles;
  std::vector<Extension> extensions;
  std::map<std::string, std::string> defaults;  // vendor -> profile id or "default"
  bool operator==(const Library&) const = default;
};

using ProfileEnv = std::map<std::string, std::string>;

inline constexpr std::size_t kMaxProfiles = 50;
inline constexpr std::size_t kMaxNameBytes = 80;
inline constexpr std::string_view kLibraryFile = "library.json";
inline constexpr std::string_view kLibraryReadError = "The agent library could not be read";

// <app data>/agent-library, or "App storage unavailable". Creates nothing.
lib::Result<std::filesystem::path> agent_library_dir(const std::optional<std::filesystem::path>& app_data_dir);

// The one process-wide lock of library.json.
std::mutex& agent_library_lock();

// The library in `text` (objects, or arrays in key order, for the three
// records; white space around the value allowed), or the read error.
lib::Result<Library> parse_agent_library(std::string_view text);

// library.json of `dir`; a missing file is an empty library (nothing is
// created); a file that cannot be read or parsed gives
// library_read_error_text. Nothing ever replaces such a file: every change
// fails with that text until the user repairs or removes it.
lib::Result<Library> load_agent_library(const std::filesystem::path& dir);

// "The agent library could not be read: repair or remove <file>".
std::string library_read_error_text(const std::filesystem::path& file);

// The file form (two-space indentation, no final line feed) and the compact
// form the page receives.
std::string library_file_text(const Library& library);
std::string extensions_state_json(const Library& library);
lib::json::value extensions_state_value(const Library& library);

// Creates `dir` and writes library.json through the atomic write. Errors:
// "Cannot create agent storage", "Cannot save agent library".
lib::Status save_agent_library(const std::filesystem::path& dir, const Library& library);

// Nothing for "claude" and "codex", "Unknown provider" otherwise.
std::optional<std::string> check_profile_vendor(std::string_view vendor);

// 1-80 bytes, first an ASCII letter or digit, then letters, digits, '-', '_'.
bool is_valid_extension_name(std::string_view name);

// True for the standard text forms of a UUID: 32 hex digits, the hyphenated
// 36-character form, the same in braces, or "urn:uuid:" + the hyphenated form.
bool parses_as_uuid(std::string_view text);

// The configuration folder of a profile (not created). Errors: "Unknown
// provider", "Home directory unavailable", "Unknown agent profile",
// "Invalid profile ID".
lib::Result<std::filesystem::path> profile_config_dir(const std::filesystem::path& dir,
                                                      const std::vector<Profile>& profiles, std::string_view vendor,
                                                      std::string_view profile_id);

// The one variable (CLAUDE_CONFIG_DIR or CODEX_HOME) pointing the CLI at the
// profile's folder, which is created when missing ("Cannot create profile
// directory").
lib::Result<ProfileEnv> profile_env(const std::filesystem::path& dir, const std::vector<Profile>& profiles,
                                    std::string_view vendor, std::string_view profile_id);

// `extensions_list`: the library under the lock.
lib::Result<Library> list_extensions(const std::filesystem::path& dir);

// `agent_profile_save`: with `default_id`, records the vendor's default
// profile; without, adds a profile named `name`. The saved library.
lib::Result<Library> save_agent_profile(const std::filesystem::path& dir, std::string_view vendor,
                                        std::string_view name, const std::optional<std::string>& default_id);

}  // namespace quorvelle::agents
