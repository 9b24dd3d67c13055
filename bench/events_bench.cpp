// Events from the back end into the page: events per second and bytes per
// second delivered to a page listener, for payloads of 100 B and 16 KiB,
// against the page's own JSON.parse of the same event texts in the same run
// (each the best of three rounds: the parser and the delivery run warm).
//
// Runs the real window shell with the embedded front end; needs a display
// (scripts/run-benchmarks starts Xvfb).
#include "lib/json.hpp"
#include "lib/log.hpp"
#include "app/startup.hpp"
#include "app/commands.hpp"
#include "shell/app_config.hpp"
#include "shell/window_shell.hpp"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace quorvelle;
using Clock = std::chrono::steady_clock;

namespace {

struct Case {
  std::size_t payload_bytes;
  std::size_t events;
};

const Case kCases[] = {{100, 50000}, {16 * 1024, 4000}};
constexpr int kRounds = 3;

struct Bench {
  shell::WindowShell* shell = nullptr;
  std::shared_ptr<lib::AppContext> app;
  std::size_t next_case = 0;
  int round = 0;  // deliveries of the current case so far
  double best_events_per_s = 0;
  std::vector<std::string> lines;
  int failures = 0;
};

// Evaluates `script` every `interval_ms` until it yields `want`, then runs `next`.
void poll_until(Bench& b, std::string script, std::string want, std::function<void()> next, int interval_ms = 5) {
  b.shell->evaluate_script("main", script, [&b, script, want, next, interval_ms](std::optional<std::string> got) {
    if (got && *got == want) {
      next();
      return;
    }
    auto again = new std::function<void()>([&b, script, want, next, interval_ms] {
      poll_until(b, script, want, next, interval_ms);
    });
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(interval_ms),
                       [](gpointer d) {
                         (*static_cast<std::function<void()>*>(d))();
                         return G_SOURCE_REMOVE;
                       },
                       again, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  });
}

// Whether the program still runs helpers it started at launch (the page's
// start-up checks run agent CLIs and package queries): they would take the CPU
// from the deliveries but not from the reference run after them.
bool startup_helpers_running() {
  const std::string self = std::to_string(getpid());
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
    if (ppid == self && !comm.starts_with("WebKit")) return true;
  }
  return false;
}

// Runs `next` once no start-up helper has run for a second (or after 30 s):
// the helpers start a little after the shell shows, one after another.
void when_quiet(std::function<void()> next, int waited_ms = 0, int quiet_ms = 0) {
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

std::string payload_data(std::size_t bytes) {
  std::string s;
  s.reserve(bytes);
  const char* text = "terminal output \x1b[32mgreen\x1b[0m line\r\n";
  while (s.size() < bytes) s += text;
  s.resize(bytes);
  return s;
}

void run_case(Bench& b);

void finish(Bench& b) {
  std::printf("\nevents from the back end into the page (ratio = delivered events/s / page JSON.parse events/s)\n");
  for (const auto& l : b.lines) std::printf("%s\n", l.c_str());
  b.shell->exit(b.failures == 0 ? 0 : 1);
}

void run_case(Bench& b) {
  if (b.next_case == std::size(kCases)) {
    finish(b);
    return;
  }
  const Case c = kCases[b.next_case];
  std::string data = payload_data(c.payload_bytes);
  lib::json::value payload{{"id", "bench-terminal"}, {"data", data}};
  std::string element = "[\"bench:data\"," + lib::write_json(payload) + "]";

  // Reset the page's counters, then send every event from another thread, as
  // a terminal reader would.
  b.shell->evaluate_script("main", "window.__bench.n = 0; window.__bench.bytes = 0; true", [&b, c, payload, element](auto) {
    auto start = std::make_shared<Clock::time_point>(Clock::now());
    auto app = b.app;
    std::thread([app, c, payload] {
      for (std::size_t i = 0; i < c.events; ++i) app->emit_to("main", "bench:data", payload);
    }).detach();
    poll_until(b, "window.__bench.n", std::to_string(c.events), [&b, c, start, element] {
      double seconds = std::chrono::duration<double>(Clock::now() - *start).count();
      // Best of three deliveries, as the reference is the best of three parses.
      b.best_events_per_s = std::max(b.best_events_per_s, static_cast<double>(c.events) / seconds);
      if (++b.round < kRounds) {
        run_case(b);
        return;
      }
      double events_per_s = b.best_events_per_s;
      b.round = 0;
      b.best_events_per_s = 0;
      ++b.next_case;
      double bytes_per_s = events_per_s * static_cast<double>(c.payload_bytes);
      // Reference: the page parses the same event text the same number of times.
      std::string script = "(() => { const text = " + lib::write_json(lib::json::string(element)) +
                           "; let n = 0; let ms = Infinity; for (let round = 0; round < 3; round++) {"
                           " const t0 = performance.now(); for (let i = 0; i < " +
                           std::to_string(c.events) +
                           "; i++) { n += JSON.parse(text)[1].data.length; }"
                           " ms = Math.min(ms, performance.now() - t0); } return { ms, n }; })()";
      b.shell->evaluate_script("main", script, [&b, c, events_per_s, bytes_per_s](std::optional<std::string> got) {
        bool ok = false;
        lib::json::value v = lib::parse_json(got.value_or(""), ok);
        double ms = ok && v.is_object() ? v.at("ms").to_number<double>() : 0.0;
        double parse_events_per_s = ms > 0 ? static_cast<double>(c.events) / (ms / 1000.0) : 0.0;
        char line[256];
        std::snprintf(line, sizeof line,
                      "  payload %6zu B: %9.0f events/s %8.1f MB/s | page JSON.parse %10.0f events/s | ratio %.3f",
                      c.payload_bytes, events_per_s, bytes_per_s / 1e6, parse_events_per_s,
                      parse_events_per_s > 0 ? events_per_s / parse_events_per_s : 0.0);
        b.lines.push_back(line);
        if (!ok) ++b.failures;
        run_case(b);
      });
    }, 2);
  });
}

}  // namespace

int main() {
  lib::log::install(lib::log::filter_from_env_value(std::string("quorvelle=warn")), false);
  auto bench = std::make_shared<Bench>();
  bench->app = app::build_app_context(nullptr);
  auto config = shell::build_app_config(app::command_names());
  shell::Builder builder;
  builder.invoke_handler([app = bench->app](lib::CommandCall call) { app->invoke(std::move(call)); })
      .setup([bench](shell::WindowShell& s) -> std::optional<std::string> {
        bench->shell = &s;
        if (auto err = s.create_window(*shell::find_window_config(s.config(), "main"))) return err;
        Bench& b = *bench;
        poll_until(
            b, "document.readyState === 'complete' && !!window.__QUORVELLE_IPC__", "true",
            [&b] {
              b.shell->evaluate_script("main",
                                       "window.__bench = { n: 0, bytes: 0, ready: false };"
                                       "window.__QUORVELLE_IPC__.listen('bench:data', (p) => { window.__bench.n++; "
                                       "window.__bench.bytes += p.data.length; })"
                                       ".then(() => { window.__bench.ready = true; }); true",
                                       [&b](auto) {
                                         // The start-up helpers begin once the shell shows.
                                         poll_until(
                                             b,
                                             "window.__bench.ready && "
                                             "performance.getEntriesByName('quorvelle:app-shell').length > 0",
                                             "true", [&b] { when_quiet([&b] { run_case(b); }); }, 20);
                                       });
            },
            50);
        return std::nullopt;
      });
  std::shared_ptr<shell::WindowShell> s;
  try {
    s = builder.build(bench->app, config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_events: %s\n", e.what());
    return 1;
  }
  int code = s->run();
  bench->app->runtime().shutdown();
  std::fflush(stdout);
  std::_Exit(code);
}
