#include "platform/proc_stat.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>

namespace quorvelle::platform {
namespace {

std::optional<long> next_number(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  long v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc()) return std::nullopt;
  rest.remove_prefix(static_cast<std::size_t>(p - rest.data()));
  return v;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  ProcStat s;
  std::string_view rest = text;
  auto pid = next_number(rest);
  auto close = text.rfind(')');
  if (!pid || close == std::string_view::npos) return std::nullopt;
  rest = text.substr(close + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  s.pid = static_cast<pid_t>(*pid);
  s.state = rest.front();
  rest.remove_prefix(1);
  auto ppid = next_number(rest);
  auto pgrp = next_number(rest);
  auto session = next_number(rest);
  if (!ppid || !pgrp || !session) return std::nullopt;
  s.ppid = static_cast<pid_t>(*ppid);
  s.pgrp = static_cast<pid_t>(*pgrp);
  s.session = static_cast<pid_t>(*session);
  return s;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parse_proc_stat(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::vector<ProcStat> read_all_proc_stats() {
  std::vector<ProcStat> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    long pid = 0;
    auto [p, ec] = std::from_chars(e->d_name, e->d_name + std::char_traits<char>::length(e->d_name), pid);
    if (ec != std::errc() || *p != '\0') continue;
    if (auto s = read_proc_stat(static_cast<pid_t>(pid))) out.push_back(*s);
  }
  closedir(d);
  return out;
}

}  // namespace quorvelle::platform
