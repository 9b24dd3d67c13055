// Names of workspace documents and user secrets, and small file helpers the
// local-data stores share.
#pragma once

#include "lib/json.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvelle::localdata {

inline constexpr std::size_t kMaxKeyLength = 255;

// True when the part of `name` before the first "." (all of it when there is
// none), with trailing white space dropped and compared without ASCII case,
// is CON, PRN, AUX or NUL, or is COM1-COM9 or LPT1-LPT9. Such names are
// refused as keys so that documents and secrets stay portable.
bool is_reserved_device_name(std::string_view name);

// The key itself when it is 1 to 255 characters of A-Z, a-z, 0-9, "-", "."
// and "_", does not start with ".", holds no "..", and is not a reserved
// device name; nothing otherwise. Shared by workspace documents and secrets.
std::optional<std::string> secret_key_check(std::string_view key);

// The text of a file-system error as the stores report it: the system's
// message and " (os error N)" for an errno value, else the error's own
// message ("path has no parent").
std::string io_error_text(const std::error_code& ec);

// {"success": <success>, "<member>": <v>}: the load replies' shape.
boost::json::value success_with(bool success, std::string_view member, boost::json::value v);

// Reads a whole file. Nothing (and `ec` set) on failure.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::error_code& ec);

}  // namespace quorvelle::localdata
