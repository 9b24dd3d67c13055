#include "localdata/storage.hpp"

#include "lib/command.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"
#include "localdata/keys.hpp"
#include "security/atomic_write.hpp"
#include "security/path_rules.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorvelle::localdata {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kStorageLog = "quorvelle_lib::bridge::storage";
constexpr std::string_view kAppDataUnavailable = "App data directory unavailable";

fs::path document_path(const fs::path& dir, std::string_view key) {
  return dir / kWorkspacesFolder / (std::string(key) + ".json");
}

}  // namespace

std::optional<json::value> parse_document(std::string_view text) {
  json::parse_options opt;
  opt.max_depth = 512;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, {}, opt);
  if (ec) return std::nullopt;
  return v;
}

std::optional<json::value> storage_read(const AppDataDir& dir, std::string_view key) {
  if (!dir) return std::nullopt;
  auto k = secret_key_check(key);
  if (!k) return std::nullopt;
  std::error_code ec;
  auto text = read_whole_file(document_path(*dir, *k), ec);
  if (!text) return std::nullopt;
  return parse_document(*text);
}

std::vector<std::string> storage_keys(const AppDataDir& dir) {
  std::vector<std::string> keys;
  if (!dir) return keys;
  std::error_code ec;
  fs::path folder = *dir / kWorkspacesFolder;
  fs::create_directories(folder, ec);
  if (ec) return keys;
  fs::directory_iterator it(folder, ec);
  if (ec) return keys;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!lib::is_valid_utf8(name)) continue;
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    keys.push_back(name.substr(0, name.size() - 5));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

json::value storage_save(const AppDataDir& dir, std::string_view key, const json::value& data) {
  if (!dir) return lib::error_reply(kAppDataUnavailable);
  auto k = secret_key_check(key);
  if (!k) return lib::error_reply(kInvalidStorageKey);
  std::string text = lib::write_json(data, lib::JsonStyle::Indented);
  std::error_code ec;
  fs::create_directories(*dir / kWorkspacesFolder, ec);
  if (!ec) ec = security::atomic_write(document_path(*dir, *k), text);
  if (ec) {
    std::string message = io_error_text(ec);
    lib::log::error(kStorageLog, "storage save error: {}", message);
    return lib::error_reply("Error: " + message);
  }
  return lib::ok_reply();
}

json::value storage_delete(const AppDataDir& dir, std::string_view key) {
  if (!dir) return lib::error_reply(kAppDataUnavailable);
  auto k = secret_key_check(key);
  if (!k) return lib::error_reply(kInvalidStorageKey);
  fs::path path = document_path(*dir, *k);
  // Only a file is removed (unlink never removes a folder); its mode does not matter.
  if (::unlink(path.c_str()) != 0) {
    return lib::error_reply(security::access_error({errno, std::generic_category()}, "unlink", path));
  }
  return lib::ok_reply();
}

}  // namespace quorvelle::localdata
