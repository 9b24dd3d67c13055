// The file commands' work inside the permitted folders: read, write, list,
// stat, exists, mkdir, delete and rename. Each answers in its command's reply
// shape ({"success":true,...} or {"success":false,"error":...}). Blocking:
// run them on the blocking pool.
#pragma once

#include "lib/app.hpp"
#include "lib/json.hpp"
#include "localdata/files.hpp"
#include "security/allowed_dirs.hpp"

#include <optional>
#include <string>

namespace quorvelle::localdata {

// `encoding` absent or "utf8": text; "base64": an attachment of at most 8 MB.
// With `scope`, the file's final path must lie inside the scope folder's.
lib::json::value file_read(const security::FileAccess& access, const std::string& path,
                           const std::optional<std::string>& encoding, const std::optional<std::string>& scope);

// Checks the content and its encoding before any path; parent folders are
// not created.
lib::json::value file_write(lib::AppContext& app, const std::string& path, const std::string& content,
                            const std::optional<std::string>& encoding);

lib::json::value file_list(const security::FileAccess& access, const std::string& path);

// {"success":true,"stat":{isFile,isDirectory,size,mtime}}
lib::json::value file_stat(const security::FileAccess& access, const std::string& path);

// {"success":true,"exists":...}: whether the path resolves inside the
// permitted folders and exists (links followed). A path outside them answers
// exists false and, when it names an existing folder that the folder picker
// or a swarm's launch would grant, "grantable":true; nothing is granted and
// nothing inside that folder is looked at. Never fails.
lib::json::value file_exists(lib::AppContext& app, const std::string& path);

// Creates the folder and its missing parents; an existing folder is success.
lib::json::value file_mkdir(const security::FileAccess& access, const std::string& path);

// Removes a file, a link, or a folder with everything inside.
lib::json::value file_delete(const security::FileAccess& access, const std::string& path);

lib::json::value file_rename(const security::FileAccess& access, const std::string& from, const std::string& to);

}  // namespace quorvelle::localdata
