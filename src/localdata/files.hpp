// Reading and listing files inside the permitted folders (the granted folders
// and the application data folder, as the path gate decides) for the page's
// file commands and the agents' file tools. All of it blocks on the file
// system: call it from the blocking pool.
#pragma once

#include "lib/base64.hpp"

#include "lib/json.hpp"
#include "security/allowed_dirs.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace quorvelle::localdata {

namespace json = boost::json;

// Text reads stop here (inclusive); base64 attachments at kAttachmentLimit.
inline constexpr std::uint64_t kTextReadLimit = 33554432;   // 32 MiB
inline constexpr std::uint64_t kAttachmentLimit = 8388608;  // 8 MiB
// The padded base64 length of kAttachmentLimit bytes.
inline constexpr std::size_t kAttachmentTextLimit = 11184812;

struct FileReadResult {
  bool success = false;
  std::optional<std::string> content;
  std::optional<std::string> error;
  json::value to_json() const;  // success, content, error; absent members left out
};

struct DirectoryEntry {
  std::string name;  // invalid UTF-8 shown as U+FFFD
  bool is_directory = false;  // a folder, not a link
  bool is_file = false;       // neither a folder nor a link
  std::string path;           // the resolved folder joined with the name
};

struct DirectoryListing {
  bool success = false;
  std::optional<std::vector<DirectoryEntry>> entries;
  std::optional<std::string> error;
  json::value to_json() const;  // success, entries, error
};

// The outcome of read_file_limited.
struct TooLarge {};
using LimitedRead = std::variant<std::string, TooLarge, std::error_code>;

// The whole file, unless it holds more than `limit` bytes (then TooLarge,
// without reading more than limit + 1 bytes). Opened non-blocking, so a FIFO
// answers at once instead of holding a thread. `resolved` is a path `access`
// resolved; it is opened through its granted folder without following links
// (security::open_beneath), so a link put on the way after the check gives
// an error that security::is_link_refusal recognises.
LimitedRead read_file_limited(const security::FileAccess& access, const std::filesystem::path& resolved,
                              std::uint64_t limit);

// The file's text (invalid UTF-8 replaced by U+FFFD) or the failure text.
FileReadResult read_text_file(const security::FileAccess& access, std::string_view path);

// The folder's entries in the file system's order, without "." and "..".
DirectoryListing list_directory(const security::FileAccess& access, std::string_view path);

// `bytes` with every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed subpart).
std::string utf8_lossy(std::string_view bytes);

using lib::base64_decode;
using lib::base64_encode;

}  // namespace quorvelle::localdata
