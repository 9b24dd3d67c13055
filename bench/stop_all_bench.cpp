// Stop-all with forty terminals whose shells ignore the hangup, in the real
// window shell: how long the stopping takes against one such kill measured in
// the same run (ratio near 1: one shared grace, not forty), and how fast the
// page answers script calls meanwhile against its answer when idle. The idle
// reference is taken once the page has started: its shell shown and the
// start-up helpers it runs (agent CLI checks) ended, a second without any.
// The goal is every answer during the stopping within 100 ms.
//
// Needs a display (scripts/run-benchmarks starts Xvfb).
#include "app/commands.hpp"
#include "app/lifecycle.hpp"
#include "app/startup.hpp"
#include "lib/log.hpp"
#include "pty/pty.hpp"
#include "pty/session_kill.hpp"
#include "pty/stream.hpp"
#include "shell/app_config.hpp"
#include "shell/main_thread.hpp"
#include "shell/window_shell.hpp"
#include "startup_quiet.hpp"
#include "terminal/terminal_registry.hpp"
#include "terminal/terminal_sessions.hpp"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace quorvelle;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTerminals = 40;
constexpr const char* kDeafCommand = "trap '' HUP TERM; sleep 600 &";

struct Bench {
  shell::WindowShell* shell = nullptr;
  std::shared_ptr<lib::AppContext> app;
  std::vector<pid_t> leaders;
  std::vector<double> idle_ms;
  std::vector<double> busy_ms;
  double single_kill_ms = 0;
  double stop_all_ms = 0;
  Clock::time_point stop_started;
  std::atomic<bool> stopped{false};
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::size_t still_running(const std::vector<pid_t>& leaders) {
  std::size_t n = 0;
  for (const auto& p : pty::read_all_proc_stats()) {
    if (p.state == 'Z' || p.state == 'X') continue;
    for (pid_t l : leaders) {
      if (p.pid == l || p.session == l || p.pgrp == l) ++n;
    }
  }
  return n;
}

// One deaf session killed on its own: the reference for the batch.
double time_one_kill() {
  pty::PtySpawnRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", std::string(kDeafCommand) + " while :; do sleep 1; done"};
  req.cwd = "/";
  auto r = pty::pty_spawn(req);
  if (!r.ok()) return 0;
  auto session = r.spawned->session;
  pty::start_pty_threads(std::move(*r.spawned), pty::OutputHandler{[](std::string&&) {}, {}}, {});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = Clock::now();
  pty::pty_kill(*session);
  return ms_since(t0);
}

// Evaluates a script repeatedly, one after another, while `keep_going`
// holds; each answer's round trip goes to `out`. Then runs `next`.
void round_trips(Bench& b, std::vector<double>& out, std::function<bool()> keep_going, std::function<void()> next) {
  if (!keep_going()) {
    next();
    return;
  }
  auto t0 = Clock::now();
  b.shell->evaluate_script("main", "6 * 7", [&b, &out, t0, keep_going, next](std::optional<std::string>) {
    out.push_back(ms_since(t0));
    round_trips(b, out, keep_going, next);
  });
}

void finish(Bench& b) {
  std::size_t left = still_running(b.leaders);
  double worst = b.busy_ms.empty() ? 0 : *std::max_element(b.busy_ms.begin(), b.busy_ms.end());
  std::printf("\nstop-all of %d terminals whose shells ignore the hangup\n", kTerminals);
  std::printf("  stop-all %8.1f ms | one such kill %8.1f ms | ratio %.2f (forty kills in turn: about %d)\n",
              b.stop_all_ms, b.single_kill_ms, b.single_kill_ms > 0 ? b.stop_all_ms / b.single_kill_ms : 0.0,
              kTerminals);
  std::printf("  script round trips during it: %zu, median %.1f ms, worst %.1f ms | idle median %.1f ms | ratio %.2f\n",
              b.busy_ms.size(), median(b.busy_ms), worst, median(b.idle_ms),
              median(b.idle_ms) > 0 ? median(b.busy_ms) / median(b.idle_ms) : 0.0);
  std::printf("  every answer within 100 ms: %s; processes left: %zu\n", worst < 100.0 ? "yes" : "NO", left);
  b.shell->exit(left == 0 && !b.busy_ms.empty() ? 0 : 1);
}

void start(Bench& b) {
  // The idle reference first.
  auto count = std::make_shared<int>(0);
  round_trips(b, b.idle_ms, [count] { return (*count)++ < 30; }, [&b] {
    // Forty deaf terminals, created off the window's thread.
    std::thread([&b] {
      b.single_kill_ms = time_one_kill();
      for (int i = 0; i < kTerminals; ++i) {
        terminal::TerminalCreateRequest req{"deaf-" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt};
        auto created = terminal::terminal_create_impl(*b.app, req, std::nullopt, std::string(kDeafCommand));
        if (created.ok() && *created) b.leaders.push_back(static_cast<pid_t>(**created));
      }
      while (still_running(b.leaders) < 2 * b.leaders.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      shell::post_to_main([&b] {
        b.stop_started = Clock::now();
        app::stop_all_agents_async(*b.app, [&b] {
          b.stop_all_ms = ms_since(b.stop_started);
          b.stopped = true;
        });
        round_trips(b, b.busy_ms, [&b] { return !b.stopped.load(); }, [&b] { finish(b); });
      });
    }).detach();
  });
}

// The page has started once its shell shows; the start-up helpers begin then.
void poll_ready(Bench& b) {
  b.shell->evaluate_script("main",
                           "document.readyState === 'complete' && !!window.__QUORVELLE_IPC__ && "
                           "performance.getEntriesByName('quorvelle:app-shell').length > 0",
                           [&b](std::optional<std::string> got) {
                             if (got && *got == "true") {
                               bench::when_quiet([&b] { start(b); });
                               return;
                             }
                             g_timeout_add(50, [](gpointer d) {
                               poll_ready(*static_cast<Bench*>(d));
                               return G_SOURCE_REMOVE;
                             }, &b);
                           });
}

}  // namespace

int main() {
  setenv("SHELL", "/bin/sh", 1);
  lib::log::install(lib::log::filter_from_env_value(std::string("quorvelle=warn")), false);
  auto bench = std::make_shared<Bench>();
  bench->app = app::build_app_context(nullptr);
  bench->app->state().get<terminal::TerminalRegistry>().set_notifier([](const std::string&, const std::string&) {});
  auto config = shell::build_app_config(app::command_names());
  shell::Builder builder;
  builder.invoke_handler([app = bench->app](lib::CommandCall call) { app->invoke(std::move(call)); })
      .setup([bench](shell::WindowShell& s) -> std::optional<std::string> {
        bench->shell = &s;
        if (auto err = s.create_window(*shell::find_window_config(s.config(), "main"))) return err;
        poll_ready(*bench);
        return std::nullopt;
      });
  std::shared_ptr<shell::WindowShell> s;
  try {
    s = builder.build(bench->app, config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_stop_all: %s\n", e.what());
    return 1;
  }
  int code = s->run();
  app::wait_for_stop_all();
  bench->app->runtime().shutdown();
  std::fflush(stdout);
  std::_Exit(code);
}
