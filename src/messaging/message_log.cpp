/*
 * Appends one JSON line per message to a log file and moves the file aside once it has reached the
 * size limit. Each append runs under one lock from the size check to the last write, so two
 * threads cannot both rotate or mix their lines. Failures come back as text, not as exceptions
 * from the file calls.
 */
#include "messaging/message_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace quorvelle::messaging {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::mutex& log_mutex() {
  static std::mutex m;  // serialises every append and rotation of the process
  return m;
}

std::string errno_text(int err, const fs::path& path) {
  return std::error_code(err, std::generic_category()).message() + " (" + path.string() + ")";
}

}  // namespace

std::string message_log_line(const MessageLogEntry& e) {
  json::object o;
  o.reserve(10);
  o["ts"] = e.ts;
  o["messageId"] = e.message_id;
  o["from"] = e.from;
  o["fromName"] = e.from_name;
  o["to"] = e.to;
  o["toName"] = e.to_name;
  // Absent optional values are written as null, so every line carries the same ten keys.
  if (e.workspace_id) o["workspaceId"] = *e.workspace_id;
  else o["workspaceId"] = nullptr;
  o["delivered"] = e.delivered;
  if (e.reason) o["reason"] = *e.reason;
  else o["reason"] = nullptr;
  o["body"] = e.body;
  std::string line = lib::write_json(o);
  line += '\n';
  return line;
}

std::optional<std::string> append_message_log(const fs::path& app_data_dir, const MessageLogEntry& entry,
                                              std::uint64_t rotate_at) {
  std::string line = message_log_line(entry);
  fs::path folder = app_data_dir / kMessageLogFolder;
  fs::path file = folder / kMessageLogName;
  std::lock_guard lock(log_mutex());

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ec.message() + " (" + folder.string() + ")";

  struct stat st {};
  // A failed stat, as for a file that does not exist yet, counts as size 0.
  std::uint64_t size = ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (size >= rotate_at) {
    // rename replaces an existing previous log, so one older generation is kept. On failure
    // nothing is appended.
    if (::rename(file.c_str(), (folder / kMessageLogPreviousName).c_str()) != 0) return errno_text(errno, file);
  }

  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno_text(errno, file);
  // A line cut short by an earlier crash is ended first, so this one starts
  // on a line of its own.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // Starting from a line feed means that a failed read adds no extra one.
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  // The view is taken only after the possible insert above, which could move the string's buffer.
  std::string_view rest = line;
  std::optional<std::string> error;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno_text(errno, file);
      break;
    }
    // A short write is continued from the first unwritten byte.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return error;
}

}  // namespace quorvelle::messaging
