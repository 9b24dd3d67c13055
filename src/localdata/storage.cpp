#include "localdata/storage.hpp"

#include "lib/command.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"
#include "localdata/keys.hpp"
#include "security/atomic_write.hpp"
#include "security/path_rules.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace quorvelle::localdata {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kStorageLog = "quorvelle_lib::bridge::storage";
constexpr std::string_view kAppDataUnavailable = "App data directory unavailable";
// Failed reads of one listing in a row before it is given up.
constexpr int kListReadAttempts = 8;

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
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(folder.c_str()), &::closedir);
  if (!stream) return keys;
  // A read that fails (a network or user-space file system can fail one
  // part of a listing) is skipped, not the end of the listing: the next read
  // goes on from where the failed one was. Only a folder that keeps failing
  // ends the listing, with the keys gathered so far.
  int failures_in_a_row = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno == 0 || ++failures_in_a_row > kListReadAttempts) break;
      continue;
    }
    failures_in_a_row = 0;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!lib::is_valid_utf8(name)) continue;
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    keys.emplace_back(name.substr(0, name.size() - 5));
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
  if (!ec) ec = security::atomic_write_own_file(document_path(*dir, *k), text);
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
