/*
 * Loads config.json over built-in defaults and answers reads from a cache that the store fills on
 * first use. A change is made on a copy, written to disk and only then put in the cache, so a
 * value that failed to save is not served. How the load went decides what a save may do: write at
 * once, set a malformed file aside first, or refuse. The store's public methods hold one lock from
 * load to save, and the private helpers rely on their caller holding it.
 */
#include "settings/config_store.hpp"

#include "lib/app.hpp"
#include "lib/log.hpp"
#include "platform/known_folders.hpp"
#include "security/atomic_write.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace quorvelle::settings {
namespace {

using lib::JsonStyle;
using lib::parse_json;
using lib::write_json;
namespace log = lib::log;

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "quorvelle_lib::config";
constexpr std::string_view kFileName = "config.json";

std::string utc_stamp() {
  auto now = std::chrono::system_clock::now();
  return fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(now));
}

}  // namespace

json::object config_defaults() {
  json::object o;
  o["terminal.defaultShell"] = platform::login_shell();
  o["appearance.themeId"] = "zuravedez-azar";
  o["appearance.reduceMotion"] = false;
  o["notifications.enabled"] = true;
  o["mcp.port"] = 3847;
  o["mcp.autoStart"] = true;
  o["messaging.autoDeliver"] = true;
  return o;
}

// Merges the top level only: a nested object in `over` replaces the one in `base` whole.
json::object config_merge(json::object base, const json::object& over) {
  for (const auto& kv : over) base[kv.key()] = kv.value();
  return base;
}

// Removing b from {a, b, c, d} copies a, puts d in b's place, copies c and skips d at its old
// position, giving {a, d, c}. When the key is itself the last one, nothing moves and the others
// are copied as they stand.
void config_remove_key(json::object& settings, std::string_view key) {
  // Rebuilt explicitly so the order does not depend on the library's erase.
  auto it = settings.find(key);
  if (it == settings.end()) return;
  std::size_t index = static_cast<std::size_t>(it - settings.begin());
  std::size_t last = settings.size() - 1;
  json::object out;
  out.reserve(settings.size());
  std::size_t i = 0;
  for (const auto& kv : settings) {
    if (i == index) {
      if (index != last) {
        const auto& tail = *(settings.begin() + static_cast<std::ptrdiff_t>(last));
        out[tail.key()] = tail.value();
      }
    } else if (i != last || index == last) {
      out[kv.key()] = kv.value();
    }
    ++i;
  }
  settings = std::move(out);
}

ConfigLoad config_load(const fs::path& dir) {
  ConfigLoad result{config_defaults(), ConfigFileState::Missing, {}};
  fs::path file = dir / std::string(kFileName);
  std::error_code ec;
  auto status = fs::status(file, ec);
  // A missing file is the normal first start and keeps the state Missing; another error must
  // become Unreadable, or a later save would overwrite a file that may hold settings.
  if (ec || !fs::exists(status)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      result.state = ConfigFileState::Unreadable;
      result.read_error = ec;
    }
    return result;
  }
  if (fs::is_directory(status)) {
    result.state = ConfigFileState::Unreadable;
    result.read_error = std::make_error_code(std::errc::is_a_directory);
    return result;
  }
  // Compared before reading, so a file known to be over the limit is not loaded into memory; one
  // of exactly the limit is still read.
  auto size = fs::file_size(file, ec);
  if (!ec && size > kConfigReadLimit) {
    result.state = ConfigFileState::Malformed;
    return result;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    result.state = ConfigFileState::Unreadable;
    result.read_error = std::error_code(errno ? errno : EACCES, std::generic_category());
    return result;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  bool ok = false;
  json::value v = parse_json(ss.str(), ok);
  if (!ok || !v.is_object()) {
    result.state = ConfigFileState::Malformed;
    return result;
  }
  result.settings = config_merge(std::move(result.settings), v.get_object());
  result.state = ConfigFileState::Valid;
  return result;
}

std::error_code config_save(const fs::path& dir, const json::object& settings) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec;
  return security::atomic_write_own_file(dir / std::string(kFileName), write_json(settings, JsonStyle::Indented));
}

// Needs mutex_ held. Only the first call reads the disk, so later edits to the file, or a
// different `dir`, do not change the cache.
void ConfigStore::fill(const fs::path& dir) {
  if (cache_) return;
  ConfigLoad loaded = config_load(dir);
  cache_ = std::move(loaded.settings);
  file_state_ = loaded.state;
  read_error_ = loaded.read_error;
}

std::optional<std::string> ConfigStore::save_locked(const fs::path& dir, const json::object& settings) {
  if (file_state_ == ConfigFileState::Unreadable) {
    return "Error: " + read_error_.message();
  }
  fs::path file = dir / std::string(kFileName);
  // The malformed file is renamed within its folder before the new one is written, so its content
  // survives the save. If it has vanished meanwhile there is nothing to keep, and the save goes
  // on.
  if (file_state_ == ConfigFileState::Malformed) {
    fs::path aside = dir / (std::string(kFileName) + ".corrupt-" + utc_stamp());
    std::error_code ec;
    fs::rename(file, aside, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return "Error: " + ec.message();
    if (!ec) log::warn(kTarget, "config.json could not be read as settings; kept it as {}", aside.string());
    file_state_ = ConfigFileState::Missing;
  }
  if (auto ec = config_save(dir, settings)) return "Error: " + ec.message();
  file_state_ = ConfigFileState::Valid;
  return std::nullopt;
}

json::value ConfigStore::get_value(const fs::path& dir, std::string_view key) {
  std::lock_guard lock(mutex_);
  fill(dir);
  if (auto it = cache_->find(key); it != cache_->end()) return it->value();
  // The cache began with the defaults, but `set` can remove one of those keys; the reader then
  // gets the default again, such as 3847 for mcp.port.
  json::object defaults = config_defaults();
  if (auto it = defaults.find(key); it != defaults.end()) return it->value();
  return nullptr;
}

json::object ConfigStore::get_all(const fs::path& dir) {
  std::lock_guard lock(mutex_);
  fill(dir);
  return config_merge(config_defaults(), *cache_);
}

std::optional<std::string> ConfigStore::set(const fs::path& dir, std::string_view key,
                                            std::optional<json::value> value) {
  std::lock_guard lock(mutex_);
  fill(dir);
  json::object copy = *cache_;
  // A present JSON null is stored as a value; only an absent `value` removes the key.
  if (value) {
    copy[key] = std::move(*value);
  } else {
    config_remove_key(copy, key);
  }
  if (auto err = save_locked(dir, copy)) return err;
  cache_ = std::move(copy);
  return std::nullopt;
}

std::optional<std::string> ConfigStore::reset(const fs::path& dir) {
  std::lock_guard lock(mutex_);
  fill(dir);
  // Starts from the defaults alone, so keys that have no default are dropped too.
  json::object defaults = config_defaults();
  if (auto err = save_locked(dir, defaults)) return err;
  cache_ = std::move(defaults);
  return std::nullopt;
}

std::optional<std::pair<ConfigStore*, fs::path>> config_state_and_dir(AppContext& app) {
  auto* store = app.state().try_get<ConfigStore>();
  if (store == nullptr || !app.app_data_dir()) return std::nullopt;
  return std::make_pair(store, *app.app_data_dir());
}

// Still answers with defaults when the store or the folder is unavailable, so callers need no
// check of their own.
json::value config_get_value(AppContext& app, std::string_view key) {
  if (auto sd = config_state_and_dir(app)) return sd->first->get_value(sd->second, key);
  json::object defaults = config_defaults();
  if (auto it = defaults.find(key); it != defaults.end()) return it->value();
  return nullptr;
}

// Both integer kinds are tested because a JSON number may be held as either. The range is checked
// before the cast, since 65536 would wrap to 0; 0, 65536, 3847.5 and "3847" all give 3847.
std::uint16_t config_mcp_port(const json::value& v) {
  if (v.is_int64() && v.get_int64() >= 1 && v.get_int64() <= 65535) return static_cast<std::uint16_t>(v.get_int64());
  if (v.is_uint64() && v.get_uint64() >= 1 && v.get_uint64() <= 65535)
    return static_cast<std::uint16_t>(v.get_uint64());
  return 3847;
}

bool config_is_true(const json::value& v) { return v.is_bool() && v.get_bool(); }

// Differs from config_is_true on a null or a value of another type: this gives true, that gives
// false.
bool config_not_false(const json::value& v) { return !(v.is_bool() && !v.get_bool()); }

}  // namespace quorvelle::settings
