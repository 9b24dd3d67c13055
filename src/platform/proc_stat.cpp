/*
 * Turns the stat files of /proc into process records and answers questions about threads. Parsing
 * is kept apart from reading: parse_proc_stat works on text alone, while the readers fetch that
 * text and add what the main thread's line cannot show, by walking the process's task folder. Each
 * file is read at its own moment, so a listing is not one consistent snapshot, and a process that
 * ends midway is left out.
 */
#include "platform/proc_stat.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvelle::platform {
namespace {

// Takes the number off the front of `rest`, so successive calls read successive fields. A minus
// sign is accepted, as some fields may be -1. Text that is no number, or one too large for long,
// gives none.
std::optional<long> next_number(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  long v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc()) return std::nullopt;
  rest.remove_prefix(static_cast<std::size_t>(p - rest.data()));
  return v;
}

// The state letter in the text of a stat file, or '?'.
char state_in(std::string_view text) {
  auto close = text.rfind(')');
  // The letter stands two places after the last ")": in "7 (sh) S 1" that is at index 5 and the
  // state at 7. Text that ends sooner gives '?'.
  if (close == std::string_view::npos || close + 2 >= text.size()) return '?';
  return text[close + 2];
}

// The text of a small /proc file, or nothing when it cannot be opened or read
// (the process ended meanwhile).
std::optional<std::string> read_small(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Calls `visit` with the state of each thread of `pid` until it answers true;
// whether one did.
template <typename Visit>
bool any_thread(pid_t pid, bool skip_main, Visit visit) {
  char dir_path[64];
  std::snprintf(dir_path, sizeof dir_path, "/proc/%d/task", static_cast<int>(pid));
  DIR* d = opendir(dir_path);
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    // Passes over "." and ".."; thread ids do not start with 0.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    // The main thread's id equals the process id.
    if (skip_main && std::atol(e->d_name) == pid) continue;
    // The 8 extra bytes hold the slash, "/stat" and the closing NUL.
    char path[sizeof dir_path + sizeof e->d_name + 8];
    std::snprintf(path, sizeof path, "%s/%s/stat", dir_path, e->d_name);
    auto text = read_small(path);
    if (text && visit(state_in(*text))) {
      found = true;
      // Leaves by break, not return, so that closedir still runs.
      break;
    }
  }
  closedir(d);
  return found;
}

bool ended_state(char state) { return state == 'Z' || state == 'X'; }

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
  // These three are required, unlike the start time: text that ends after them still yields a
  // record, with start_time left at 0.
  if (!ppid || !pgrp || !session) return std::nullopt;
  s.ppid = static_cast<pid_t>(*ppid);
  s.pgrp = static_cast<pid_t>(*pgrp);
  s.session = static_cast<pid_t>(*session);
  // The start time is field 22; fields 7 to 21 are skipped.
  for (int field = 7; field < 22; ++field) {
    if (!next_number(rest)) return s;
  }
  if (auto start = next_number(rest); start && *start >= 0) s.start_time = static_cast<unsigned long long>(*start);
  return s;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  auto text = read_small(path);
  if (!text) return std::nullopt;
  auto s = parse_proc_stat(*text);
  // Only a zombie main thread calls for the walk over the task folder; other states are taken as
  // they stand.
  if (s && s->state == 'Z') s->other_threads_run = other_thread_runs(pid);
  return s;
}

bool other_thread_runs(pid_t pid) {
  // A thread whose state could not be told ('?') does not count as running.
  return any_thread(pid, true, [](char state) { return state != '?' && !ended_state(state); });
}

bool process_stopped(pid_t pid) {
  bool seen = false;
  // The visitor answers true at the first thread that is neither ended nor stopped, which ends the
  // walk. States T and S give false, T and Z give true, and Z alone gives false because `seen`
  // stays unset. An unreadable task folder also gives false.
  bool running = any_thread(pid, false, [&](char state) {
    if (state == '?' || ended_state(state)) return false;
    if (state == 'T' || state == 't') {
      seen = true;
      return false;
    }
    return true;
  });
  return seen && !running;
}

std::vector<ProcStat> read_all_proc_stats() {
  std::vector<ProcStat> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    long pid = 0;
    auto [p, ec] = std::from_chars(e->d_name, e->d_name + std::char_traits<char>::length(e->d_name), pid);
    // The whole name must be a number; one like "12ab" stops short of the NUL and is skipped.
    if (ec != std::errc() || *p != '\0') continue;
    if (auto s = read_proc_stat(static_cast<pid_t>(pid))) out.push_back(*s);
  }
  closedir(d);
  return out;
}

}  // namespace quorvelle::platform
