// The settings store: one flat JSON object of dotted keys, persisted as
// config.json in the application data folder and merged over the defaults.
#pragma once

#include "lib/json.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorvelle::lib {
class AppContext;
}  // namespace quorvelle::lib

namespace quorvelle::settings {

namespace json = lib::json;
using lib::AppContext;

// Reading caps config.json at this size; a larger file counts as malformed.
inline constexpr std::uintmax_t kConfigReadLimit = 16 * 1024 * 1024;

// The seven defaults in their fixed order.
json::object config_defaults();

// How the last read of config.json went.
enum class ConfigFileState {
  Missing,     // no file: nothing to keep
  Valid,       // an object was read
  Malformed,   // read, but not JSON, not an object, or too large: kept aside before the next write
  Unreadable,  // a read error other than "not found": writes are refused
};

struct ConfigLoad {
  json::object settings;  // defaults merged with the file's keys
  ConfigFileState state = ConfigFileState::Missing;
  std::error_code read_error;  // set when Unreadable
};

// Defaults with the file's keys merged over them. Never fails.
ConfigLoad config_load(const std::filesystem::path& dir);

// Creates the folder and writes config.json (indented, atomically).
std::error_code config_save(const std::filesystem::path& dir, const json::object& settings);

// Merges `over` into a copy of `base`: existing keys keep their position,
// new keys are appended in `over`'s order.
json::object config_merge(json::object base, const json::object& over);

// Removes `key`, moving the last key into its position.
void config_remove_key(json::object& settings, std::string_view key);

class ConfigStore {
 public:
  // The stored value of `key`, else its default, else null.
  json::value get_value(const std::filesystem::path& dir, std::string_view key);

  // Defaults with the settings merged over them.
  json::object get_all(const std::filesystem::path& dir);

  // Sets (`value` present) or removes `key`, saves, then swaps the cache.
  // Returns the failure text ("Error: ...") or nothing.
  std::optional<std::string> set(const std::filesystem::path& dir, std::string_view key,
                                 std::optional<json::value> value);

  // Writes the defaults, then swaps the cache.
  std::optional<std::string> reset(const std::filesystem::path& dir);

 private:
  void fill(const std::filesystem::path& dir);
  std::optional<std::string> save_locked(const std::filesystem::path& dir, const json::object& settings);

  std::mutex mutex_;  // guards everything below, held across a whole change and save
  std::optional<json::object> cache_;
  ConfigFileState file_state_ = ConfigFileState::Missing;
  std::error_code read_error_;
};

// The store and the application data folder, or nothing when either is unavailable.
std::optional<std::pair<ConfigStore*, std::filesystem::path>> config_state_and_dir(AppContext& app);

// config_get_value for back-end readers: stored value, else default, else null.
json::value config_get_value(AppContext& app, std::string_view key);

// Readers' rules for the keys the back end reads.
std::uint16_t config_mcp_port(const json::value& v);            // 1..65535 integer, else 3847
bool config_is_true(const json::value& v);                       // only JSON true
bool config_not_false(const json::value& v);                     // anything but JSON false

}  // namespace quorvelle::settings
