// The local account record: the signed-in user's e-mail, display name and
// optional avatar address in <app data>/account.json. Holds no secret.
#pragma once

#include "lib/json.hpp"
#include "localdata/storage.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::localdata {

inline constexpr std::string_view kAccountFile = "account.json";
inline constexpr std::size_t kMaxEmailUnits = 320;
inline constexpr std::size_t kMaxNameUnits = 200;
inline constexpr std::size_t kMaxAvatarUnits = 2048;

// Drops Unicode white space from both ends.
std::string trim_white_space(std::string_view text);

// The command bodies (blocking). `account` is absent when not given or null.
json::value account_save(const AppDataDir& dir, const std::optional<json::value>& account);
json::value account_load(const AppDataDir& dir);  // {"success", "account"}
json::value account_delete(const AppDataDir& dir);

}  // namespace quorvelle::localdata
