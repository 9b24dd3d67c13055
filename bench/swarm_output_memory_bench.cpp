// What the agents' kept output costs a program whose swarm keeps running
// while its agents come and go, as agents spawned one after another through
// an agent token do: 400 agents that each print 300 KB and exit, spawned
// through the swarm_spawn_agent command (at most eight alive at a time) into
// a swarm that one waiting agent keeps running. The reference, in the same
// process and just before: the same churn of 400 agents that print nothing,
// after a first silent churn that is not counted (the threads, pools and
// allocator arenas a churn sets up once).
// The figure is the growth of the process's resident memory over each churn,
// read once every agent has ended (freed memory handed back to the system
// first, so that only what is held counts), and the loud churn's growth
// beyond the silent one's: the output kept for the ended agents.
//
// Target: that excess at most 64 MB, however many agents have ended.
#include "app/startup.hpp"
#include "lib/app.hpp"
#include "lib/log.hpp"
#include "pty/pty.hpp"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

using namespace quorvelle;
namespace fs = std::filesystem;

namespace {

constexpr int kAgents = 400;
constexpr int kAlive = 8;                     // agents alive at once
constexpr std::size_t kPrinted = 300 * 1000;  // what each loud agent prints
constexpr double kTargetMb = 64;

// Counts the agents' ends; their output goes nowhere, as with no page open.
class ExitSink : public lib::EventSink {
 public:
  void emit(std::string_view, std::string_view event, lib::json::value payload) override {
    if (event != "swarm:agent-exit") return;
    std::lock_guard lock(mutex_);
    ended_.insert(std::string(payload.as_object().at("agentId").as_string()));
    cv_.notify_all();
  }
  // Waits until `n` agents have ended; false after two minutes.
  bool wait_ended(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::minutes(2), [&] { return ended_.size() >= n; });
  }
  std::size_t ended() {
    std::lock_guard lock(mutex_);
    return ended_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::string> ended_;
};

class Answer : public lib::Responder {
 public:
  void resolve(lib::json::value v) override { promise.set_value({true, std::move(v)}); }
  void reject(std::string text) override { promise.set_value({false, lib::json::value(text)}); }
  std::promise<std::pair<bool, lib::json::value>> promise;
};

lib::json::value must(lib::AppContext& app, const char* name, lib::json::object args) {
  auto a = std::make_shared<Answer>();
  auto f = a->promise.get_future();
  app.invoke(lib::CommandCall{name, std::move(args), "main", a});
  auto [ok, reply] = f.get();
  const bool refused =
      reply.is_object() && reply.as_object().contains("success") && reply.as_object().at("success") != true;
  if (!ok || refused) {
    std::fprintf(stderr, "%s failed: %s\n", name, lib::write_json(reply).c_str());
    std::_Exit(1);
  }
  return reply;
}

// The resident memory in MB, once freed memory went back to the system.
double resident_mb() {
  ::malloc_trim(0);
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024 / 1e6;  // kB
  }
  return 0;
}

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms(0755), fs::perm_options::replace);
}

class Churn {
 public:
  Churn(std::shared_ptr<lib::AppContext> app, std::shared_ptr<ExitSink> sink, fs::path project)
      : app_(std::move(app)), sink_(std::move(sink)), project_(std::move(project)) {}

  // A swarm kept running by one waiting agent, through which kAgents agents
  // running `command` pass; answers the swarm's id once all have ended.
  std::string run(const std::string& name, const char* command) {
    lib::json::object options{
        {"name", name}, {"goal", "churn"}, {"workingDirectory", project_.string()}, {"maxAgents", 50}};
    auto reply = must(*app_, "swarm_create", {{"options", options}});
    std::string swarm(reply.as_object().at("swarmId").as_string());
    spawn(swarm, "keeper", "qv-bench-keeper");
    ++keepers_;
    const std::size_t before = sink_->ended();
    for (int i = 0; i < kAgents; ++i) {
      // At most kAlive of the churn's agents at once.
      if (i >= kAlive) wait_ended(before + static_cast<std::size_t>(i - kAlive + 1), name);
      spawn(swarm, name + std::to_string(i), command);
    }
    wait_ended(before + kAgents, name);
    while (pty::live_pty_count() > keepers_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return swarm;
  }

 private:
  void wait_ended(std::size_t n, const std::string& name) {
    if (sink_->wait_ended(n)) return;
    std::fprintf(stderr, "the agents of %s did not end\n", name.c_str());
    std::_Exit(1);
  }

  void spawn(const std::string& swarm, const std::string& label, const char* command) {
    auto dir = project_ / ".quorvelle" / "swarms" / swarm;
    fs::create_directories(dir);
    std::ofstream(dir / ("prompt-" + label + "-1700000000000.md")) << "Print and end.\n";
    lib::json::object options{{"swarmId", swarm}, {"label", label}, {"role", "worker"}, {"command", command}};
    must(*app_, "swarm_spawn_agent", {{"options", options}});
  }

  std::shared_ptr<lib::AppContext> app_;
  std::shared_ptr<ExitSink> sink_;
  fs::path project_;
  std::size_t keepers_ = 0;
};

}  // namespace

int main() {
  auto dir = fs::temp_directory_path() / ("qv-bench-output-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "project");
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("SECRET_BACKEND", "file", 1);
  ::setenv("SECRET_FILE_TEST_PATH", (dir / "test.keyring").c_str(), 1);
  ::setenv("SECRET_FILE_TEST_PASSWORD", "qv-bench-password", 1);
  {
    std::ofstream out(dir / "printed.txt");
    const std::string line = "a line of an agent's output, as a build or a test run prints it: 0123456789\n";
    for (std::size_t n = 0; n + line.size() <= kPrinted; n += line.size()) out << line;
  }
  write_script(dir / "bin" / "qv-bench-loud", "cat '" + (dir / "printed.txt").string() + "'\n");
  write_script(dir / "bin" / "qv-bench-silent", "exit 0\n");
  write_script(dir / "bin" / "qv-bench-keeper", "exec sleep 600\n");
  std::string path = (dir / "bin").string();
  if (const char* p = std::getenv("PATH")) path += std::string(":") + p;
  ::setenv("PATH", path.c_str(), 1);
  lib::log::install(lib::log::filter_from_env_value(std::string("quorvelle=warn")), false);

  auto sink = std::make_shared<ExitSink>();
  auto app = app::build_app_context(sink);
  Churn churn(app, sink, dir / "project");

  const std::string warm = churn.run("warm", "qv-bench-silent");
  const double start = resident_mb();
  const std::string silent = churn.run("silent", "qv-bench-silent");
  const double after_silent = resident_mb();
  const std::string loud = churn.run("loud", "qv-bench-loud");
  const double after_loud = resident_mb();
  must(*app, "swarm_stop", {{"swarmId", warm}});
  must(*app, "swarm_stop", {{"swarmId", silent}});
  must(*app, "swarm_stop", {{"swarmId", loud}});
  while (pty::live_pty_count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const double silent_growth = after_silent - start;
  const double loud_growth = after_loud - after_silent;
  const double excess = loud_growth - silent_growth;
  std::printf("swarm output memory: %d agents ended in a running swarm, at most %d alive at once\n", kAgents, kAlive);
  std::printf("  %d silent agents: resident memory grew %.1f MB\n", kAgents, silent_growth);
  std::printf("  %d agents printing %zu KB each: grew %.1f MB (%.1f MB more than the silent churn)\n", kAgents,
              kPrinted / 1000, loud_growth, excess);
  std::printf("  target: the growth beyond the silent churn's at most %.0f MB: %s\n", kTargetMb,
              excess <= kTargetMb ? "met" : "NOT met");

  app->runtime().shutdown();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  std::fflush(stdout);
  std::_Exit(0);
}
