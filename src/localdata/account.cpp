/*
 * Keeps one JSON record in the app data folder: checks and writes it, reads it back, and removes
 * it. Saving refuses bad input before it touches the disk, then trims the accepted strings and
 * hands the text to an atomic write. Failures come back as replies in the command's shape, and an
 * absent folder is answered before any path is built from it.
 */
#include "localdata/account.hpp"

#include "lib/command.hpp"
#include "localdata/keys.hpp"
#include "security/atomic_write.hpp"

#include <unistd.h>

namespace quorvelle::localdata {
namespace {

namespace fs = std::filesystem;

// Decodes the character at `i` (valid UTF-8 assumed, as JSON strings are).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  // A sequence cut off by the end of the text counts as one byte, so the loops that add `len`
  // never step past the end.
  if (i + len > s.size()) return len = 1, c;
  // The lead byte keeps only its payload bits and each further byte adds six: E3 80 80 starts as
  // 3, becomes 0xC0, then 0x3000, which is white space.
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  return cp;
}

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool units_between(const json::value& v, std::size_t min, std::size_t max) {
  if (!v.is_string()) return false;
  // Counted in UTF-16 units, not bytes: "é" is two bytes but one unit.
  std::size_t units = lib::utf16_length(v.get_string());
  return units >= min && units <= max;
}

// Missing, null, false, a number equal to 0, "" or a string of up to 2048 units.
bool avatar_acceptable(const json::value* v) {
  if (v == nullptr || v->is_null()) return true;
  // `true` is refused, as are non-zero numbers, arrays and objects.
  if (v->is_bool()) return !v->get_bool();
  if (v->is_int64()) return v->get_int64() == 0;
  if (v->is_uint64()) return v->get_uint64() == 0;
  if (v->is_double()) return v->get_double() == 0.0;
  if (v->is_string()) return lib::utf16_length(v->get_string()) <= kMaxAvatarUnits;
  return false;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  // `end` is the offset just after the last character that is not white space, so inner spaces
  // survive: " a b " gives begin 1 and end 4, hence "a b". Text of white space alone leaves end
  // equal to begin and yields "".
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    std::size_t len = 1;
    bool space = is_white_space(decode_at(text, i, len));
    i += len;
    if (!space) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

json::value account_save(const AppDataDir& dir, const std::optional<json::value>& account) {
  if (!dir) return lib::error_reply("App data directory unavailable");
  if (!account || !account->is_object()) return lib::error_reply("Invalid account data");
  const auto& given = account->get_object();
  const json::value* email = given.if_contains("email");
  // The null test must come first, since units_between takes a reference. Lengths are measured
  // before trimming, so outer white space counts toward the limit.
  if (email == nullptr || !units_between(*email, 1, kMaxEmailUnits)) return lib::error_reply("Invalid email");
  const json::value* name = given.if_contains("name");
  if (name == nullptr || !units_between(*name, 1, kMaxNameUnits)) return lib::error_reply("Invalid name");
  const json::value* avatar = given.if_contains("avatar");
  if (!avatar_acceptable(avatar)) return lib::error_reply("Invalid avatar URL");

  // Built afresh, so other keys in the given object are not stored.
  json::object record;
  record["email"] = trim_white_space(email->get_string());
  record["name"] = trim_white_space(name->get_string());
  // An accepted avatar that is not a string (null, false or 0) leaves the key out.
  if (avatar != nullptr && avatar->is_string()) record["avatar"] = trim_white_space(avatar->get_string());

  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (!ec) ec = security::atomic_write_own_file(*dir / kAccountFile, lib::write_json(record, lib::JsonStyle::Indented));
  if (ec) return lib::error_reply("Error: " + io_error_text(ec));
  return lib::ok_reply();
}

json::value account_load(const AppDataDir& dir) {
  if (!dir) return success_with(false, "account", nullptr);
  std::error_code ec;
  auto text = read_whole_file(*dir / kAccountFile, ec);
  // A file that is missing and one that cannot be read get the same answer; `ec` is not reported.
  if (!text) return success_with(false, "account", nullptr);
  auto v = parse_document(*text);
  if (!v) return success_with(false, "account", nullptr);
  return success_with(true, "account", std::move(*v));
}

// A record that does not exist answers success false, because unlink fails then too. The
// has_value() test short-circuits, so an absent folder is never dereferenced.
json::value account_delete(const AppDataDir& dir) {
  json::object reply;
  // unlink removes only a file, never a folder of that name.
  reply["success"] = dir.has_value() && ::unlink((*dir / kAccountFile).c_str()) == 0;
  return reply;
}

}  // namespace quorvelle::localdata
