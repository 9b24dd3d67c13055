#include "mcp/token_record.hpp"

#include "lib/digest.hpp"
#include "lib/json.hpp"
#include "lib/log.hpp"
#include "security/atomic_write.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace quorvelle::mcp {
namespace {

namespace fs = std::filesystem;
namespace json = lib::json;

constexpr std::string_view kRecordTarget = "quorvelle_lib::bridge::mcp";
// A record of 256 digests is under 20 KiB; anything far larger is not ours.
constexpr std::uintmax_t kRecordMaxBytes = 1024 * 1024;

bool is_digest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

TokenRecord::TokenRecord(std::optional<fs::path> folder) : folder_(std::move(folder)) {}

std::optional<fs::path> TokenRecord::file() const {
  if (!folder_) return std::nullopt;
  return *folder_ / kTokenRecordFile;
}

void TokenRecord::load() {
  if (loaded_) return;
  loaded_ = true;
  auto path = file();
  if (!path) return;
  std::error_code ec;
  auto status = fs::symlink_status(*path, ec);
  if (ec || status.type() == fs::file_type::not_found) return;
  auto bad = [&](std::string_view why) {
    unreadable_ = true;
    lib::log::warn(kRecordTarget,
                   "The record of replaced MCP tokens ({}) {}; until the credential store holds a new token, any "
                   "token found there is replaced by a new one",
                   path->string(), why);
  };
  if (status.type() != fs::file_type::regular || fs::file_size(*path, ec) > kRecordMaxBytes || ec) {
    return bad("is not a file of the expected size");
  }
  std::ifstream in(*path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return bad("cannot be read");
  bool ok = false;
  json::value doc = lib::parse_json(text, ok);
  const json::object* o = ok ? doc.if_object() : nullptr;
  const json::value* replaced = o ? o->if_contains("replaced") : nullptr;
  const json::value* awaited = o ? o->if_contains("awaitedRotation") : nullptr;
  if (!replaced || !replaced->is_array() || !awaited ||
      !(awaited->is_null() || (awaited->is_string() && is_digest(awaited->get_string())))) {
    return bad("is not understood");
  }
  for (const auto& d : replaced->get_array()) {
    if (!d.is_string() || !is_digest(d.get_string())) return bad("is not understood");
    std::string digest(d.get_string());
    if (replaced_set_.insert(digest).second) replaced_.push_back(std::move(digest));
  }
  if (awaited->is_string()) awaited_ = std::string(awaited->get_string());
}

std::error_code TokenRecord::save() {
  auto path = file();
  if (!path) return {};
  while (replaced_.size() > kTokenRecordLimit) {
    replaced_set_.erase(replaced_.front());
    replaced_.erase(replaced_.begin());
  }
  json::array list;
  for (const auto& d : replaced_) list.emplace_back(d);
  json::object o;
  o["replaced"] = std::move(list);
  if (awaited_) o["awaitedRotation"] = *awaited_;
  else o["awaitedRotation"] = nullptr;
  std::error_code ec;
  fs::create_directories(*folder_, ec);
  if (ec) return ec;
  ec = security::atomic_write_own_file(*path, lib::write_json(o, lib::JsonStyle::Indented));
  if (ec) {
    lib::log::warn(kRecordTarget, "Could not write the record of replaced MCP tokens ({}): {}", path->string(),
                   ec.message());
  }
  return ec;
}

bool TokenRecord::refused_locked(const std::string& digest) {
  if (unreadable_) return true;
  if (replaced_set_.contains(digest)) return true;
  return awaited_ && *awaited_ != digest;
}

bool TokenRecord::refused(std::string_view token) {
  std::lock_guard lock(mutex_);
  load();
  return refused_locked(lib::sha256_hex(token));
}

void TokenRecord::refuse(std::string_view token) {
  std::lock_guard lock(mutex_);
  load();
  std::string digest = lib::sha256_hex(token);
  if (!replaced_set_.insert(digest).second) return;
  replaced_.push_back(std::move(digest));
  save();
}

std::error_code TokenRecord::rotate(const std::vector<std::string>& replaced,
                                    const std::optional<std::string>& unkept) {
  std::lock_guard lock(mutex_);
  load();
  for (const auto& token : replaced) {
    std::string digest = lib::sha256_hex(token);
    if (replaced_set_.insert(digest).second) replaced_.push_back(std::move(digest));
  }
  awaited_ = unkept ? std::optional<std::string>(lib::sha256_hex(*unkept)) : std::nullopt;
  // A rotation's token kept in the store settles an unreadable record too.
  if (!unkept) unreadable_ = false;
  return save();
}

void TokenRecord::kept() {
  std::lock_guard lock(mutex_);
  load();
  if (!awaited_ && !unreadable_) return;
  awaited_.reset();
  unreadable_ = false;
  save();
}

bool TokenRecord::rotation_awaited() {
  std::lock_guard lock(mutex_);
  load();
  return awaited_.has_value();
}

}  // namespace quorvelle::mcp
