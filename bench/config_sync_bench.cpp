// The MCP sync writing one server into a large ~/.claude.json, the way the
// CLI's own history makes that file grow: the whole run (read, parse, edit,
// backup, render, write) at 1, 4 and 16 MB, each run in a fresh child process
// so its peak memory can be read on its own.
//
// Targets, all measured in this run:
//   time   the cost per megabyte at 16 MB at most 1.5 times the cost per
//          megabyte at 1 MB (linear in the file's size);
//   memory each run's peak (above the process's size before the run) at
//          most 4 times the file plus 64 MB.
//
// Sizes are run in rotating order, round after round, and each size's
// median is used, so a busy moment of the machine falls on every size alike.
// Usage: bench_config_sync [rounds] (default 5).
#include "agents/mcp_sync.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvelle::agents;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// A .claude.json of about `bytes` bytes, indented as the CLI writes it:
// settings, then one member per project with its prompt history.
std::string claude_json(std::size_t bytes) {
  std::string t =
      "{\n  \"numStartups\": 412,\n  \"installMethod\": \"global\",\n  \"autoUpdates\": true,\n"
      "  \"theme\": \"dark\",\n  \"tipsHistory\": {\n    \"new-user-warmup\": 7,\n    \"memory-command\": 3\n  },\n"
      "  \"projects\": {";
  for (std::size_t p = 0; t.size() < bytes; ++p) {
    if (p > 0) t += ',';
    t += "\n    \"/home/user/src/project-" + std::to_string(p) +
         "\": {\n      \"allowedTools\": [],\n      \"history\": [";
    for (int h = 0; h < 12; ++h) {
      if (h > 0) t += ',';
      t += "\n        {\n          \"display\": \"fix the failing test in src/module_" + std::to_string(h) +
           ".cpp and explain why \\\"it\\\" broke\\n(see log)\",\n          \"pastedContents\": {}\n        }";
    }
    t += "\n      ],\n      \"mcpContextUris\": [],\n      \"mcpServers\": {},\n      \"enabledMcpjsonServers\": [],\n"
         "      \"hasTrustDialogAccepted\": true,\n      \"lastCost\": 0.4213,\n      \"lastDuration\": 183422,\n"
         "      \"lastTotalInputTokens\": 51234,\n      \"exampleFiles\": [\n        \"main.cpp\",\n        "
         "\"util.hpp\"\n"
         "      ]\n    }";
  }
  t += "\n  },\n  \"userID\": \"3f2a9c\"\n}\n";
  return t;
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::char_traits<char>::length(field));
  }
  return -1;
}

struct Run {
  double seconds = -1;
  double peak_bytes = -1;  // above the process's resident size before the run
};

// One sync into `home`/.claude.json, in a child process.
Run run_once(const fs::path& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    SyncContext ctx;
    ctx.home = dir / "home";
    ctx.manifest_path = dir / "data" / std::string(kManifestFileName);
    ctx.cli_is_installed = [](std::string_view program) { return program == "claude"; };
    long before = status_kib("VmRSS:");
    auto start = Clock::now();
    auto reports = mcp_sync_run(ctx, {{"docs", "https://docs.example.com/mcp", std::nullopt}});
    Run r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.peak_bytes = static_cast<double>(status_kib("VmHWM:") - before) * 1024.0;
    bool written = false;
    for (const auto& rep : reports) {
      if (rep.key == "claude") written = rep.status == SyncStatus::Written;
    }
    if (!written) r.seconds = -1;
    if (::write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  Run r;
  if (pid < 0 || ::read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = {};
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::vector<std::size_t> sizes_mb{1, 4, 16};
  const fs::path dir = fs::temp_directory_path() / ("bench_config_sync." + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "data");

  std::vector<std::string> texts;
  for (auto mb : sizes_mb) texts.push_back(claude_json(mb * 1024 * 1024));
  std::vector<std::vector<double>> seconds(sizes_mb.size()), peaks(sizes_mb.size());
  bool failed = false;
  for (int round = 0; round < rounds && !failed; ++round) {
    for (std::size_t k = 0; k < sizes_mb.size(); ++k) {
      std::size_t i = (k + static_cast<std::size_t>(round)) % sizes_mb.size();
      // Each run starts from the same state: the file as the CLI left it, no
      // backup, no manifest.
      write_text(dir / "home" / ".claude.json", texts[i]);
      fs::remove(dir / "home" / (".claude.json" + std::string(kBackupSuffix)));
      fs::remove(dir / "data" / std::string(kManifestFileName));
      Run r = run_once(dir);
      if (r.seconds < 0) {
        std::fprintf(stderr, "the sync of %zu MB failed\n", sizes_mb[i]);
        failed = true;
        break;
      }
      seconds[i].push_back(r.seconds);
      peaks[i].push_back(r.peak_bytes);
    }
  }
  fs::remove_all(dir);
  if (failed) return 1;

  bool ok = true;
  std::vector<double> per_mb(sizes_mb.size());
  std::printf("sync into .claude.json, median of %d rounds:\n", rounds);
  for (std::size_t i = 0; i < sizes_mb.size(); ++i) {
    const double file = static_cast<double>(texts[i].size());
    const double s = median(seconds[i]);
    const double peak = *std::max_element(peaks[i].begin(), peaks[i].end());
    const double limit = 4 * file + 64 * kMiB;
    per_mb[i] = s / (file / kMiB);
    const bool fits = peak <= limit;
    ok = ok && fits;
    std::printf("  %5.1f MB: %7.3f s, %6.1f ms per MB, peak %7.1f MB = %5.2f x the file (limit %6.1f MB): %s\n",
                file / kMiB, s, per_mb[i] * 1000, peak / kMiB, peak / file, limit / kMiB, fits ? "met" : "NOT met");
  }
  const double ratio = per_mb.back() / per_mb.front();
  const bool linear = ratio <= 1.5;
  ok = ok && linear;
  std::printf("cost per MB at 16 MB against 1 MB: ratio %.2f (target: at most 1.5): %s\n", ratio,
              linear ? "met" : "NOT met");
  std::printf("verdict: %s\n", ok ? "met" : "NOT met");
  return 0;
}
