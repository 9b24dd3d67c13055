// Agents spawned through the swarm_spawn_agent command, as the page and the
// MCP tools spawn them: a fake agent CLI that prints one line. A hundred
// agents from one client (each call awaited before the next), then from
// eight clients at once; how long until every agent printed its line, and
// the spawn call's median and 90th percentile. The reference, measured in
// the same run: one agent spawned alone, seven times, half before the hundred
// and half after them; its median time to the line is the floor (the shell's
// start with the user's start-up files, and the CLI's), as one sample on a shared machine
// can land on a busy or an idle moment. Every agent stays alive
// until its swarm stops, as agents waiting for a prompt do, so the program
// grows to a few hundred threads as it would.
//
// Twice: with a plain custom command, and as a `claude` agent is started (a
// fake `claude` first on PATH): the MCP server running, the command line
// wired to it and to a stored hosted connection, read from a real credential
// store. The store is a gnome-keyring daemon on a private session bus (the
// benchmark runs itself again under dbus-run-session for it) when one is
// installed, else libsecret's file store.
//
// Targets: all printed within 1.0 s of the lone agent's median, at one client
// and at eight; the spawn call's median at eight clients within 10 ms of that
// case's floor below, from eight threads (under 10 ms where starting a
// process costs next to nothing).
//
// Beside each case of a hundred agents, the machine's own floor for the spawn
// call: the agents' shell started a hundred times with the C library's
// posix_spawn (which also waits until the exec) from as many threads of this
// process as the case has clients, just before the case and again just after
// it, each shell kept running on a pipe as the agents' shells are. Where
// starting a process is costly (a virtual machine whose page-table updates
// trap), that floor at eight threads is already far above 10 ms, and the
// spawn call cannot be below it: the target is taken from it.
#include "app/startup.hpp"
#include "lib/app.hpp"
#include "lib/log.hpp"
#include "pty/pty.hpp"
#include "swarm/agent_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace quorvelle;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAgents = 100;
constexpr int kClients = 8;
constexpr int kPerSwarm = 50;  // the most a swarm takes
constexpr const char* kReady = "agent-line-printed";
constexpr int kAloneSamples = 7;

// Notes when each agent first printed the fake CLI's line.
class PrintedSink : public lib::EventSink {
 public:
  void emit(std::string_view, std::string_view event, lib::json::value payload) override {
    if (event != "swarm:agent-data") return;
    const auto& o = payload.as_object();
    std::string agent(o.at("agentId").as_string());
    std::lock_guard lock(mutex_);
    if (printed_.count(agent)) return;
    auto& text = seen_[agent];
    text += o.at("data").as_string();
    if (text.find(kReady) == std::string::npos) return;
    printed_[agent] = Clock::now();
    cv_.notify_all();
  }
  // The time the last of `n` agents printed, or nothing after a minute.
  std::optional<Clock::time_point> wait_printed(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return printed_.size() >= n; })) return std::nullopt;
    Clock::time_point last{};
    for (const auto& [agent, at] : printed_) last = std::max(last, at);
    return last;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    seen_.clear();
    printed_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::string> seen_;
  std::map<std::string, Clock::time_point> printed_;
};

class Answer : public lib::Responder {
 public:
  void resolve(lib::json::value v) override { promise.set_value({true, std::move(v)}); }
  void reject(std::string text) override { promise.set_value({false, lib::json::value(text)}); }
  std::promise<std::pair<bool, lib::json::value>> promise;
};

std::pair<bool, lib::json::value> invoke(lib::AppContext& app, const char* name, lib::json::object args) {
  auto a = std::make_shared<Answer>();
  auto f = a->promise.get_future();
  app.invoke(lib::CommandCall{name, std::move(args), "main", a});
  return f.get();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Round {
  double all_printed_ms = 0;
  std::vector<double> calls_ms;
  int failed = 0;
};

// A hundred agents and the floor taken beside them.
struct Case {
  Round round;
  std::vector<double> floor;  // ms per posix_spawn, just before and just after the round
};

// One agent spawned alone, several times: the median of its times to the line
// and of its spawn calls, and their range.
struct Alone {
  std::vector<double> printed_ms;
  std::vector<double> calls_ms;
  int failed = 0;
  void add(const Round& r) {
    if (r.failed || r.all_printed_ms < 0) {
      ++failed;
      return;
    }
    printed_ms.push_back(r.all_printed_ms);
    calls_ms.insert(calls_ms.end(), r.calls_ms.begin(), r.calls_ms.end());
  }
  double printed() const { return percentile(printed_ms, 0.5); }
};

class Bench {
 public:
  Bench(std::shared_ptr<lib::AppContext> app, std::shared_ptr<PrintedSink> sink, fs::path project)
      : app_(std::move(app)), sink_(std::move(sink)), project_(std::move(project)) {}

  // Spawns `agents` agents from `clients` threads, each call awaited before
  // that client's next, into swarms of at most kPerSwarm.
  Round run(int agents, int clients, bool claude) {
    sink_->reset();
    std::vector<std::string> swarms;
    for (int i = 0; i < agents; i += kPerSwarm) swarms.push_back(create_swarm(std::min(kPerSwarm, agents - i)));
    for (int i = 0; i < agents; ++i) write_prompt(swarms[static_cast<std::size_t>(i / kPerSwarm)], label(i));

    Round round;
    std::mutex mutex;
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = c; i < agents; i += clients) {
          lib::json::object options{
              {"swarmId", swarms[static_cast<std::size_t>(i / kPerSwarm)]}, {"label", label(i)}, {"role", "worker"}};
          if (claude) options["cliType"] = "claude";
          else options["command"] = "qv-bench-agent";
          auto start = Clock::now();
          auto [ok, reply] = invoke(*app_, "swarm_spawn_agent", {{"options", options}});
          double took = ms(Clock::now() - start);
          std::lock_guard lock(mutex);
          round.calls_ms.push_back(took);
          if (!ok) {
            if (round.failed++ == 0) std::fprintf(stderr, "spawn failed: %s\n", lib::write_json(reply).c_str());
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    auto last = sink_->wait_printed(static_cast<std::size_t>(agents - round.failed));
    round.all_printed_ms = last ? ms(*last - t0) : -1;
    for (const auto& id : swarms) invoke(*app_, "swarm_stop", {{"swarmId", id}});
    while (pty::live_pty_count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return round;
  }

 private:
  static std::string label(int i) { return "agent" + std::to_string(i); }

  std::string create_swarm(int max_agents) {
    lib::json::object options{
        {"name", "bench"}, {"goal", "spawn"}, {"workingDirectory", project_.string()}, {"maxAgents", max_agents}};
    auto [ok, reply] = invoke(*app_, "swarm_create", {{"options", options}});
    if (!ok) {
      std::fprintf(stderr, "swarm_create failed: %s\n", lib::write_json(reply).c_str());
      std::_Exit(1);
    }
    return std::string(reply.as_object().at("swarmId").as_string());
  }

  void write_prompt(const std::string& swarm, const std::string& label) {
    auto dir = project_ / ".quorvelle" / "swarms" / swarm;
    fs::create_directories(dir);
    std::ofstream(dir / ("prompt-" + label + "-1700000000000.md")) << "Print one line.\n";
  }

  std::shared_ptr<lib::AppContext> app_;
  std::shared_ptr<PrintedSink> sink_;
  fs::path project_;
};

// The floor: `agents` starts of the agents' shell with posix_spawn from
// `threads` threads, each start timed until posix_spawn returns (after the
// exec). The shells read their start-up files and wait on a pipe until all
// have started, then end at its close.
std::vector<double> process_start_floor(int agents, int threads, const fs::path& cwd) {
  std::string shell = swarm::agent_shell();
  std::vector<std::string> words{shell};
  for (auto& a : swarm::agent_shell_args(shell)) words.push_back(a);
  words.push_back("-i");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int hold[2];
  if (::pipe2(hold, O_CLOEXEC) != 0) return {};
  std::mutex mutex;
  std::vector<double> starts;
  std::vector<pid_t> pids;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = t; i < agents; i += threads) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, hold[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        pid_t pid = 0;
        auto start = Clock::now();
        int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        double took = ms(Clock::now() - start);
        posix_spawn_file_actions_destroy(&actions);
        std::lock_guard lock(mutex);
        if (rc != 0) continue;
        starts.push_back(took);
        pids.push_back(pid);
      }
    });
  }
  for (auto& w : workers) w.join();
  ::close(hold[1]);
  ::close(hold[0]);
  for (pid_t pid : pids) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return starts;
}

constexpr const char* kSessionMark = "QV_BENCH_SPAWN_SESSION";

bool on_path(const char* program) {
  std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Runs this benchmark again inside a private session bus, where it starts its
// own keyring daemon; returns only when that cannot be done.
void rerun_in_private_session() {
  if (std::getenv(kSessionMark) != nullptr) return;
  if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon")) return;
  std::error_code ec;
  std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return;
  ::setenv(kSessionMark, "1", 1);
  for (const char* name : {"SECRET_BACKEND", "SECRET_FILE_TEST_PATH", "SECRET_FILE_TEST_PASSWORD"}) ::unsetenv(name);
  std::fflush(stdout);
  ::execlp("dbus-run-session", "dbus-run-session", "--", self.c_str(), static_cast<char*>(nullptr));
  ::unsetenv(kSessionMark);
}

// The credential store the agents' starts read, and how it is described.
std::string start_credential_store(const fs::path& dir) {
  if (std::getenv(kSessionMark) != nullptr) {
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms(0700), fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    // Creates and unlocks the login keyring, the default collection.
    if (std::system("printf qv-bench-password | gnome-keyring-daemon --daemonize --unlock --components=secrets "
                    ">/dev/null") == 0) {
      return "gnome-keyring on a private session bus";
    }
  }
  ::setenv("SECRET_BACKEND", "file", 1);
  ::setenv("SECRET_FILE_TEST_PATH", (dir / "test.keyring").c_str(), 1);
  ::setenv("SECRET_FILE_TEST_PASSWORD", "qv-bench-password", 1);
  return "libsecret file store";
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::fprintf(stderr, "no free port\n");
    std::_Exit(1);
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

void must(std::pair<bool, lib::json::value> reply, const char* what) {
  if (reply.first) return;
  std::fprintf(stderr, "%s failed: %s\n", what, lib::write_json(reply.second).c_str());
  std::_Exit(1);
}

}  // namespace

int main() {
  rerun_in_private_session();
  auto dir = fs::temp_directory_path() / ("qv-bench-spawn-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "project");
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  std::string store = start_credential_store(dir);
  // The fake CLIs print their line and then wait, as an agent waiting for its prompt.
  for (const char* name : {"qv-bench-agent", "claude"}) {
    {
      std::ofstream script(dir / "bin" / name);
      script << "#!/bin/sh\necho " << kReady << "\nexec sleep 600\n";
    }
    fs::permissions(dir / "bin" / name, fs::perms(0755), fs::perm_options::replace);
  }
  std::string path = (dir / "bin").string();
  if (const char* p = std::getenv("PATH")) path += std::string(":") + p;
  ::setenv("PATH", path.c_str(), 1);
  lib::log::install(lib::log::filter_from_env_value(std::string("quorvelle=warn")), false);

  auto sink = std::make_shared<PrintedSink>();
  auto app = app::build_app_context(sink);
  Bench bench(app, sink, dir / "project");

  // The MCP server an agent's command line is wired to, and a hosted connection.
  must(invoke(*app, "config_set", {{"key", "mcp.port"}, {"value", free_port()}}), "config_set");
  must(invoke(*app, "mcp_start", {}), "mcp_start");
  must(invoke(*app, "mcp_remote_save",
              {{"url", "https://hosted.example/mcp"}, {"token", "qv-bench-hosted-token"}, {"enabled", true}}),
       "mcp_remote_save");

  // Each case of a hundred agents has its own floor, taken just before and
  // just after it with as many threads as the case has clients: one floor
  // sample taken before the whole run lands on one moment of a shared
  // machine's load, and the verdict then follows that moment.
  auto measured = [&](bool claude, int clients) {
    Case c;
    c.floor = process_start_floor(kAgents, clients, dir / "project");
    c.round = bench.run(kAgents, clients, claude);
    auto after = process_start_floor(kAgents, clients, dir / "project");
    c.floor.insert(c.floor.end(), after.begin(), after.end());
    return c;
  };
  // The lone agent's samples are split around the hundreds, so that the
  // reference sees the same stretch of the machine's load as they do.
  auto alone_samples = [&bench](Alone& into, bool claude, int n) {
    for (int i = 0; i < n; ++i) into.add(bench.run(1, 1, claude));
  };
  Alone alone, claude_alone;
  alone_samples(alone, false, kAloneSamples / 2 + 1);
  auto one = measured(false, 1);
  auto eight = measured(false, kClients);
  alone_samples(alone, false, kAloneSamples / 2);
  alone_samples(claude_alone, true, kAloneSamples / 2 + 1);
  auto claude_one = measured(true, 1);
  auto claude_eight = measured(true, kClients);
  alone_samples(claude_alone, true, kAloneSamples / 2);

  std::printf("swarm spawn: %d agents through swarm_spawn_agent, a fake CLI printing one line (load %s)\n", kAgents,
              load_average().c_str());
  auto show_alone = [](const Alone& a) {
    std::printf(
        "  one agent alone, median of %zu: spawn call %.1f ms, its line after %.0f ms (range %.0f-%.0f; the floor: "
        "the shell's and the CLI's start)%s\n",
        a.printed_ms.size(), percentile(a.calls_ms, 0.5), a.printed(), percentile(a.printed_ms, 0.0),
        percentile(a.printed_ms, 1.0), a.failed ? (", " + std::to_string(a.failed) + " failed").c_str() : "");
  };
  std::printf(" a custom command:\n");
  show_alone(alone);
  auto show = [](const char* name, const Case& c, const Alone& alone) {
    const Round& r = c.round;
    std::printf(
        "  %-13s all printed in %.2f s (ratio %.2f to one alone); spawn call p50 %.1f ms, p90 %.1f ms; its floor "
        "(posix_spawn of the shell, as many threads, before and after) p50 %.1f ms, p90 %.1f ms%s\n",
        name, r.all_printed_ms / 1000, alone.printed() > 0 ? r.all_printed_ms / alone.printed() : 0.0,
        percentile(r.calls_ms, 0.5), percentile(r.calls_ms, 0.9), percentile(c.floor, 0.5), percentile(c.floor, 0.9),
        r.failed ? (", " + std::to_string(r.failed) + " failed").c_str() : "");
  };
  show("one client:", one, alone);
  show("eight clients:", eight, alone);
  std::printf(" a claude agent wired to the MCP servers (credential store: %s):\n", store.c_str());
  show_alone(claude_alone);
  show("one client:", claude_one, claude_alone);
  show("eight clients:", claude_eight, claude_alone);
  // Both targets stand on references of the same run: the lone agent's time
  // to its line (the shell's and the CLI's start) and the floor of the spawn call at
  // eight threads beside the same case (next to nothing on a quiet machine).
  auto round_met = [](const Round& r, const Alone& a) {
    return r.all_printed_ms >= 0 && r.all_printed_ms <= a.printed() + 1000 && !r.failed;
  };
  auto call_limit = [](const Case& c) { return percentile(c.floor, 0.5) + 10; };
  auto call_met = [&](const Case& c) { return percentile(c.round.calls_ms, 0.5) < call_limit(c); };
  bool met = !alone.failed && !claude_alone.failed && round_met(one.round, alone) && round_met(eight.round, alone) &&
             round_met(claude_one.round, claude_alone) && round_met(claude_eight.round, claude_alone) &&
             call_met(eight) && call_met(claude_eight);
  std::printf(
      "  target, both ways: all printed within 1.0 s of one agent alone, at one client and at eight; spawn call p50 at "
      "eight clients within 10 ms of its own floor from eight threads (under %.1f ms for the custom command, %.1f ms "
      "for claude): %s\n",
      call_limit(eight), call_limit(claude_eight), met ? "met" : "NOT met");

  invoke(*app, "mcp_stop", {});
  app->runtime().shutdown();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  std::fflush(stdout);
  std::_Exit(0);
}
