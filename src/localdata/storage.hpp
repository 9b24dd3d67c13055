// Workspace documents: named JSON documents of the page, one file each,
// <app data>/workspaces/<key>.json, written indented and atomically.
#pragma once

#include "lib/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::localdata {

namespace json = boost::json;
using AppDataDir = std::optional<std::filesystem::path>;

inline constexpr std::string_view kWorkspacesFolder = "workspaces";
inline constexpr std::string_view kInvalidStorageKey = "Invalid storage key";

// The stored document, or nothing when the folder is unknown, the key is
// refused, or the file is missing, unreadable or not one JSON value. Never
// creates the workspaces folder.
std::optional<json::value> storage_read(const AppDataDir& dir, std::string_view key);

// The keys of every "<key>.json" entry of the workspaces folder (created
// when missing), sorted by bytes. The key rule is not applied here.
std::vector<std::string> storage_keys(const AppDataDir& dir);

// {"success":true} or {"success":false,"error":...}.
json::value storage_save(const AppDataDir& dir, std::string_view key, const json::value& data);
json::value storage_delete(const AppDataDir& dir, std::string_view key);

// Parses a stored document: one JSON value, white space around it allowed.
std::optional<json::value> parse_document(std::string_view text);

}  // namespace quorvelle::localdata
