/*
 * Puts the embedded module on disk in a folder of its own for the web engine to load. Installing
 * readies the folder, clears out other entries and compares the module's file with the embedded
 * bytes; only on a difference does it write a temporary file and rename it into place. Each step
 * that fails ends the install with an error.
 */
#include "shell/web_process_extension.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvelle::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModuleName = "libquorvelle-web-process.so";

lib::Error failure(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return lib::Error{fmt::format("{} {}: {}", what, path.string(), ec.message())};
}

// Reads errno, so it has to run before close or unlink, which may overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

bool holds(const fs::path& file, std::string_view bytes) {
  std::error_code ec;
  // The size is compared first, so a file of another length is not read; a failed file_size also
  // counts as a difference.
  if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) != bytes.size() || ec) return false;
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text == bytes;
}

// Writes `bytes` to a new file in `folder` and answers its path.
lib::Result<fs::path> write_temporary(const fs::path& folder, std::string_view bytes) {
  std::string name = (folder / ".web-process-XXXXXX").string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return failure("Could not write the web process module in", folder, last_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, hence the fixed I/O error.
      auto ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      ::close(fd);
      ::unlink(name.c_str());
      return failure("Could not write", name, ec);
    }
    // A write may take less than asked: after 4 of 10 bytes, the next round starts at byte 4 with
    // 6 left.
    done += static_cast<std::size_t>(n);
  }
  // close can still report a failed write, so the file counts as written only after it succeeds.
  if (::close(fd) != 0) {
    auto ec = last_error();
    ::unlink(name.c_str());
    return failure("Could not write", name, ec);
  }
  return fs::path(name);
}

}  // namespace

lib::Result<fs::path> install_web_process_extension(const fs::path& dir) {
  auto module = web_process_extension_module();
  std::string_view bytes(reinterpret_cast<const char*>(module.data()), module.size());
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return failure("Could not create", dir, ec);
    // Only a folder made here gets this mode; one already there keeps its own.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return failure("Could not restrict", dir, ec);
  }
  // The engine loads every file of the folder.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == kModuleName) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed) return failure("Could not remove", it->path(), removed);
  }
  if (ec) return failure("Could not read", dir, ec);

  fs::path target = dir / kModuleName;
  if (holds(target, bytes)) return dir;
  auto temp = write_temporary(dir.parent_path(), bytes);
  if (!temp) return temp.error();
  fs::rename(*temp, target, ec);
  if (ec) {
    // A second code, so that a failed removal does not replace the rename's error in the message.
    std::error_code ignored;
    fs::remove(*temp, ignored);
    return failure("Could not write", target, ec);
  }
  return dir;
}

}  // namespace quorvelle::shell
