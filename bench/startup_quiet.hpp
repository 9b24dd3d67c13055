// Waiting, in a window benchmark, until the program has finished starting:
// the page's start-up checks run helpers (agent CLIs, package queries) a
// little after the shell shows, one after another. A reference measured while
// they run pays for them; the part measured after them does not.
#pragma once

#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace quorvelle::bench {

// One running process as /proc/<pid>/stat shows it.
struct ProcessStat {
  std::string pid;
  std::string comm;
  std::string ppid;
  std::string line;  // the whole stat line
};

// Calls `visit` with every process whose stat line can be read.
inline void each_process(const std::function<void(const ProcessStat&)>& visit) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) continue;
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    const auto ppid_at = stat.find(' ', close + 2) + 1;
    const std::string ppid = stat.substr(ppid_at, stat.find(' ', ppid_at) - ppid_at);
    visit({entry.path().filename().string(), comm, ppid, stat});
  }
}

// Whether a child of this process other than the web engine's runs.
inline bool startup_helpers_running() {
  const std::string self = std::to_string(getpid());
  bool running = false;
  each_process([&](const ProcessStat& p) { running = running || (p.ppid == self && !p.comm.starts_with("WebKit")); });
  return running;
}

// Runs `next` on the main loop once no start-up helper has run for a second
// (or after 30 s).
inline void when_quiet(std::function<void()> next, int waited_ms = 0, int quiet_ms = 0) {
  quiet_ms = startup_helpers_running() ? 0 : quiet_ms + 100;
  if (waited_ms >= 30000 || quiet_ms >= 1000) {
    next();
    return;
  }
  auto again = new std::function<void()>([next, waited_ms, quiet_ms] { when_quiet(next, waited_ms + 100, quiet_ms); });
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 100,
      [](gpointer d) {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      again, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

}  // namespace quorvelle::bench
