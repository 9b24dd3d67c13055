// Floods a terminal with `cat` of a large file and compares, in one run:
//   raw    - a bare blocking read loop on the pseudo-terminal master (the
//            kernel's pty is the limit);
//   ours   - the pty layer: reader thread, UTF-8 decoding, coalescing, and a
//            `terminal:data` event per chunk into an event sink without a window;
//   node   - node-pty reading the same flood (bench/node/flood.js).
// The rounds alternate which of raw and ours goes first, and each round's
// ratio pairs the two floods taken back to back; the verdict is on the median
// of those paired ratios (their range beside it), not on one side's best
// against the other's best, which can come from different moments of a
// shared machine's load. Reports MB/s, the ratio to raw, user CPU per byte
// against node-pty's, and our resident memory during the flood.
//
// Usage: bench_terminal_flood [megabytes=200] [rounds=11]
#include "lib/app.hpp"
#include "lib/json.hpp"
#include "pty/pty.hpp"
#include "pty/stream.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorvelle;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Figures {
  double seconds = 0;
  std::size_t bytes = 0;
  double user_s = 0;
  double sys_s = 0;
  double rate() const { return static_cast<double>(bytes) / seconds / 1e6; }
  double user_ns_per_byte() const { return user_s * 1e9 / static_cast<double>(bytes); }
};

double tv_seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

struct CpuMark {
  double user = 0, sys = 0;
  static CpuMark now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return {tv_seconds(ru.ru_utime), tv_seconds(ru.ru_stime)};
  }
};

std::size_t rss_kb() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

// Text lines with some multi-byte characters, like real terminal output.
std::size_t write_flood_file(const fs::path& path, std::size_t megabytes, std::size_t& newlines) {
  std::mt19937 rng(42);
  const std::string pieces[] = {"build ", "ok ", "error: ", "\xE2\x9C\x93 ", "\xC3\xA9t\xC3\xA9 ", "\xF0\x9F\x9A\x80 ",
                                "src/main.cpp:42 ", "\x1b[32mgreen\x1b[0m ", "0123456789 "};
  std::string block;
  while (block.size() < (1 << 20)) {
    std::string line;
    while (line.size() < 70) line += pieces[rng() % std::size(pieces)];
    block += line + "\n";
  }
  std::size_t per_block = static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
  std::ofstream out(path, std::ios::binary);
  std::size_t total = 0;
  newlines = 0;
  while (total < megabytes * 1000 * 1000) {
    out << block;
    total += block.size();
    newlines += per_block;
  }
  return total;
}

// Bare read loop: cat writes to the slave, this thread reads the master.
Figures run_raw(const fs::path& file) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  grantpt(master);
  unlockpt(master);
  char name[128];
  ptsname_r(master, name, sizeof name);
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  std::string path = file.string();
  auto cpu0 = CpuMark::now();
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(slave, 1);
    execlp("cat", "cat", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(slave);
  std::vector<char> buf(64 * 1024);
  Figures f;
  for (;;) {
    ssize_t n = read(master, buf.data(), buf.size());
    if (n > 0) {
      f.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO: cat is done and the buffer is empty
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  auto cpu1 = CpuMark::now();
  f.user_s = cpu1.user - cpu0.user;
  f.sys_s = cpu1.sys - cpu0.sys;
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  return f;
}

// An event sink without a window: counts what a page would receive.
class CountingSink : public lib::EventSink {
 public:
  void emit(std::string_view, std::string_view, lib::json::value payload) override {
    bytes += payload.as_object().at("data").as_string().size();
    ++events;
  }
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> events{0};
};

struct OursFigures {
  Figures f;
  std::size_t events = 0;
  std::size_t rss_start_kb = 0, rss_max_kb = 0, rss_end_kb = 0;
};

OursFigures run_ours(lib::AppContext& app, CountingSink& sink, const fs::path& file) {
  OursFigures o;
  sink.bytes = 0;
  sink.events = 0;
  pty::PtySpawnRequest req{"cat", {file.string()}, "/", {}, 80, 24};
  std::promise<void> exited;
  std::atomic<bool> flooding{true};
  o.rss_start_kb = rss_kb();
  std::size_t rss_max = o.rss_start_kb;
  std::thread sampler([&] {
    while (flooding) {
      rss_max = std::max(rss_max, rss_kb());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto cpu0 = CpuMark::now();
  auto t0 = Clock::now();
  auto r = pty::pty_spawn(req);
  if (!r.ok()) {
    std::fprintf(stderr, "spawn failed: %s\n", r.error.with_causes().c_str());
    std::exit(1);
  }
  pty::OutputHandler out;
  // The same event the terminal reader sends.
  out.on_text = [&app](std::string&& text) {
    lib::json::object payload;
    payload["id"] = "bench";
    payload["data"] = std::move(text);
    app.emit_to("main", "terminal:data", std::move(payload));
  };
  out.paused = [&app] { return app.queued_bytes("main") > 4 * 1024 * 1024; };
  pty::start_pty_threads(std::move(*r.spawned), std::move(out), [&](std::uint32_t) { exited.set_value(); });
  exited.get_future().wait();
  o.f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  auto cpu1 = CpuMark::now();
  flooding = false;
  sampler.join();
  o.f.user_s = cpu1.user - cpu0.user;
  o.f.sys_s = cpu1.sys - cpu0.sys;
  o.f.bytes = sink.bytes;
  o.events = sink.events;
  o.rss_max_kb = rss_max;
  o.rss_end_kb = rss_kb();
  return o;
}

struct NodeFigures {
  bool ok = false;
  Figures f;
  std::size_t max_rss_kb = 0;
};

NodeFigures run_node(const fs::path& file, std::size_t expected) {
  NodeFigures n;
  fs::path dir = fs::path(QV_BENCH_DIR) / "node";
  if (!fs::exists(dir / "node_modules" / "node-pty")) return n;
  std::string cmd = "cd '" + dir.string() + "' && node flood.js '" + file.string() + "' " + std::to_string(expected);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return n;
  char line[1024] = {};
  bool got = std::fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  if (!got) return n;
  bool ok = false;
  auto v = lib::parse_json(line, ok);
  if (!ok || !v.is_object()) return n;
  auto& o = v.as_object();
  n.f.bytes = static_cast<std::size_t>(o.at("bytes").to_number<double>());
  n.f.seconds = o.at("seconds").to_number<double>();
  n.f.user_s = o.at("userUs").to_number<double>() / 1e6;
  n.f.sys_s = o.at("sysUs").to_number<double>() / 1e6;
  n.max_rss_kb = static_cast<std::size_t>(o.at("maxRssKb").to_number<double>());
  n.ok = true;
  return n;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The run whose `key` is the median of all runs' (the lower middle one).
template <typename T, typename Key>
T middle(std::vector<T> runs, Key key) {
  std::sort(runs.begin(), runs.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  return runs[(runs.size() - 1) / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 200;
  int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 11;

  fs::path dir = fs::temp_directory_path() / ("qv-bench-flood-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "flood.txt";
  std::size_t newlines = 0;
  std::size_t size = write_flood_file(file, megabytes, newlines);
  std::size_t expected = size + newlines;  // the terminal turns each "\n" into "\r\n"

  auto sink = std::make_shared<CountingSink>();
  lib::AppContext app(std::make_shared<lib::Runtime>(1, 1), sink, std::nullopt);

  std::vector<Figures> raw;
  std::vector<OursFigures> ours;
  std::vector<NodeFigures> node;
  std::vector<double> ours_ratios, node_ratios;
  for (int i = 0; i < rounds; ++i) {
    // Odd rounds read raw first, even rounds ours first.
    if (i % 2 == 0) {
      raw.push_back(run_raw(file));
      ours.push_back(run_ours(app, *sink, file));
    } else {
      ours.push_back(run_ours(app, *sink, file));
      raw.push_back(run_raw(file));
    }
    ours_ratios.push_back(ours.back().f.rate() / raw.back().rate());
    auto n = run_node(file, expected);
    if (n.ok) {
      node.push_back(n);
      node_ratios.push_back(n.f.rate() / raw.back().rate());
    }
  }
  fs::remove_all(dir);

  auto r = middle(raw, [](const Figures& f) { return f.rate(); });
  auto o = middle(ours, [](const OursFigures& f) { return f.f.rate(); });
  bool complete = std::all_of(ours.begin(), ours.end(), [&](const OursFigures& f) { return f.f.bytes == expected; });
  const double ratio = median(ours_ratios);
  const auto [lo, hi] = std::minmax_element(ours_ratios.begin(), ours_ratios.end());

  std::printf(
      "terminal flood: %zu MB file, %zu bytes through the terminal, %d rounds alternating raw and ours;"
      " figures are medians\n",
      size / 1000000, expected, rounds);
  for (int i = 0; i < rounds; ++i) {
    const auto k = static_cast<std::size_t>(i);
    std::printf("  round %2d (%s first): raw %.1f MB/s, ours %.1f MB/s, ratio %.3f", i + 1, i % 2 == 0 ? "raw" : "ours",
                raw[k].rate(), ours[k].f.rate(), ours_ratios[k]);
    if (k < node.size()) std::printf(", node-pty %.1f MB/s", node[k].f.rate());
    std::printf("\n");
  }
  std::printf("  raw read loop   %7.1f MB/s  user %5.2f ns/B  sys %5.2f ns/B\n", r.rate(), r.user_ns_per_byte(),
              r.sys_s * 1e9 / static_cast<double>(r.bytes));
  std::printf("  ours            %7.1f MB/s  user %5.2f ns/B  sys %5.2f ns/B  %zu events  all bytes: %s\n", o.f.rate(),
              o.f.user_ns_per_byte(), o.f.sys_s * 1e9 / static_cast<double>(o.f.bytes), o.events,
              complete ? "yes" : "NO");
  std::printf("  ours / raw      %7.3f   median of the rounds' paired ratios (range %.3f-%.3f); target >= 0.95: %s\n",
              ratio, *lo, *hi, ratio >= 0.95 ? "met" : "NOT met");
  std::printf("  ours RSS        start %zu KiB, max %zu KiB, end %zu KiB (growth during flood %zd KiB)\n",
              o.rss_start_kb, o.rss_max_kb, o.rss_end_kb,
              static_cast<std::ptrdiff_t>(o.rss_max_kb) - static_cast<std::ptrdiff_t>(o.rss_start_kb));
  if (!node.empty()) {
    auto n = middle(node, [](const NodeFigures& f) { return f.f.rate(); });
    std::vector<double> cpu_ratios;
    for (std::size_t k = 0; k < node.size(); ++k) {
      cpu_ratios.push_back(ours[k].f.user_ns_per_byte() / node[k].f.user_ns_per_byte());
    }
    const double cpu_ratio = median(cpu_ratios);
    std::printf("  node-pty        %7.1f MB/s  user %5.2f ns/B  sys %5.2f ns/B  max RSS %zu KiB  bytes %zu\n",
                n.f.rate(), n.f.user_ns_per_byte(), n.f.sys_s * 1e9 / static_cast<double>(n.f.bytes), n.max_rss_kb,
                n.f.bytes);
    std::printf("  node / raw      %7.3f   median of the rounds' ratios to the raw loop of the same round\n",
                median(node_ratios));
    std::printf("  user CPU per byte, ours / node-pty: %.3f, median of the rounds' ratios; target <= 1: %s\n",
                cpu_ratio, cpu_ratio <= 1 ? "met" : "NOT met");
  } else {
    std::printf("  node-pty        not available (run scripts/install-deps --bench)\n");
  }
  return complete ? 0 : 1;
}
