/*
 * Finds the processes listening on a TCP port by joining two views of /proc: the socket tables
 * give the inodes of listening sockets, and the fd links of each process name the sockets it
 * holds. The search for another instance walks those pids, passes over this process, and takes the
 * first that runs the same executable, along with the data folder its environment leads to.
 * Processes may end between any two steps, so a failed read means no match or no value, not an
 * error.
 */
#include "platform/port_holder.hpp"

#include "platform/known_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace quorvelle::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListening = "0A";  // TCP_LISTEN in /proc/net/tcp*

// The socket inodes listening on `port` in one /proc/net/tcp* table.
void listening_inodes(const char* table, std::uint16_t port, std::set<std::string>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Columns are split at blanks and only the first ten are read; a line with fewer is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos || state != kListening) continue;
    unsigned value = 0;
    const char* first = local.data() + colon + 1;
    const char* last = local.data() + local.size();
    auto [end, ec] = std::from_chars(first, last, value, 16);
    // The port is hexadecimal after the last colon: "0100007F:1F90" gives 0x1F90, which is 8080.
    // Requiring `end == last` refuses trailing characters, and inode "0" names no socket that an
    // fd link could match.
    if (ec != std::errc() || end != last || value != port || inode == "0") continue;
    out.insert(inode);
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string read_link(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.string();
}

// The file name of an executable's link target, without the " (deleted)"
// the kernel adds once the file was replaced.
std::string executable_name(const std::string& target) {
  std::string_view name(target);
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.remove_suffix(kDeleted.size());
  return fs::path(name).filename().string();
}

}  // namespace

std::vector<pid_t> tcp_listener_pids(std::uint16_t port) {
  // Inodes stay as text because they are compared with the text of fd links. The set merges what
  // the IPv4 and IPv6 tables add.
  std::set<std::string> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  std::vector<pid_t> out;
  if (inodes.empty()) return out;
  std::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    std::string name = proc->path().filename().string();
    if (!all_digits(name)) continue;
    // The fd folder has its own error code: one that cannot be opened ends only the inner loop,
    // and the walk over /proc goes on.
    std::error_code fd_ec;
    for (fs::directory_iterator fd(proc->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
      std::string target = read_link(fd->path());
      if (!target.starts_with("socket:[") || target.back() != ']') continue;
      // Cuts the inode out of the link text: "socket:[12345]" has 14 characters, so 5 are taken
      // from position 8, giving "12345".
      if (inodes.count(target.substr(8, target.size() - 9)) == 0) continue;
      out.push_back(static_cast<pid_t>(std::stol(name)));
      // One matching socket is enough; going on could list the same pid twice.
      break;
    }
  }
  return out;
}

bool runs_this_program(pid_t pid) {
  fs::path exe = fs::path("/proc") / std::to_string(pid) / "exe";
  struct stat theirs {};
  struct stat ours {};
  // stat follows the exe link to the file itself, so device and inode together tell whether both
  // processes run the same file, whatever its path.
  if (::stat(exe.c_str(), &theirs) == 0 && ::stat("/proc/self/exe", &ours) == 0 && theirs.st_dev == ours.st_dev &&
      theirs.st_ino == ours.st_ino)
    return true;
  std::string target = read_link(exe);
  std::string own = read_link("/proc/self/exe");
  // Both links must have been read: two failed reads give two empty strings, whose names would
  // compare equal.
  return !target.empty() && !own.empty() && executable_name(target) == executable_name(own);
}

std::optional<fs::path> process_app_data_dir(pid_t pid) {
  // Read without a stream: a stream's buffer throws when the read fails (the
  // process ended between the open and the read).
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string block;
  char buf[16384];
  ssize_t n = 0;
  // Reads until end of file, an error or about 8 MiB. `n` keeps the last result, so a negative
  // value after the loop means the read failed, and the partial block is dropped.
  while (block.size() < (std::size_t{8} << 20)) {
    n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    block.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (n < 0) return std::nullopt;
  std::map<std::string, std::string, std::less<>> env;
  std::string_view rest(block);
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    std::string_view entry = rest.substr(0, nul);
    auto eq = entry.find('=');
    // Splits at the first '=', so "A=b=c" gives "A" the value "b=c". emplace keeps the first of
    // duplicate names, and an entry without '=' is skipped.
    if (eq != std::string_view::npos) env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    // The last entry may lack its closing NUL; it has been stored by now, and `nul + 1` would wrap
    // to 0 and loop for good.
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return app_data_dir_in([&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<OtherInstance> other_instance_on_port(std::uint16_t port) {
  for (pid_t pid : tcp_listener_pids(port)) {
    // This process may hold the port itself and would pass the program check, so its own pid is
    // excluded first.
    if (pid == ::getpid() || !runs_this_program(pid)) continue;
    return OtherInstance{pid, process_app_data_dir(pid)};
  }
  return std::nullopt;
}

}  // namespace quorvelle::platform
