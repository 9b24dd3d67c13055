/*
 * Checks key names and gives the local-data stores shared error, reply and file-reading helpers.
 * secret_key_check returns an accepted key unchanged, asking is_reserved_device_name last.
 * read_whole_file reports failures as errno codes, which io_error_text can turn into text.
 */
#include "localdata/keys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace quorvelle::localdata {

bool is_reserved_device_name(std::string_view name) {
  // Without a dot, find gives npos and substr keeps the whole name; "nul .txt" leaves "nul ",
  // which becomes "NUL" below.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && std::isspace(static_cast<unsigned char>(stem.back()))) stem.remove_suffix(1);
  std::string up;
  for (char c : stem) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  // The size test comes first so that up[3] exists; "COM0" and "COM10" are not reserved.
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9';
}

std::optional<std::string> secret_key_check(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyLength) return std::nullopt;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return std::nullopt;
  }
  // front() needs the empty key refused above; "a.b" passes, "a..b" does not.
  if (key.front() == '.' || key.find("..") != std::string_view::npos) return std::nullopt;
  if (is_reserved_device_name(key)) return std::nullopt;
  return std::string(key);
}

std::string io_error_text(const std::error_code& ec) {
  // Errno values arrive in either category: generic from read_whole_file, system from
  // std::filesystem on POSIX.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

boost::json::value success_with(bool success, std::string_view member, boost::json::value v) {
  boost::json::object o;
  o["success"] = success;
  o[member] = std::move(v);
  return o;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ec = {errno, std::generic_category()};
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may change errno.
      ec = {errno, std::generic_category()};
      ::close(fd);
      return std::nullopt;
    }
    // End of file: an empty file gives an empty string, not nothing.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace quorvelle::localdata
