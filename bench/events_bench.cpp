// Events from the back end into the page: events per second and bytes per
// second delivered to a page listener, for payloads of 100 B and 16 KiB,
// against the page's own JSON.parse of the same batch texts in the same run:
// the window hands the page its events as batches, the text of one JSON array
// of up to 256 KiB, and the reference parses that same text (every event it
// holds read as a listener reads it), so both sides pay for one parse per
// batch and the ratio shows what the delivery adds to it.
//
// The reference and the delivery are taken under the same conditions: each
// case runs one warm-up of both, then 25 rounds that each time the delivery
// and the reference back to back (their order alternating from round to round,
// so that neither always follows the other's garbage). A reference round parses
// the batches in passes of the case's event count for at least 200 ms and at
// least as long as the last delivery took, so both sides see the same stretch
// of the machine's load. The ratio is the median of the rounds' own ratios
// (delivered over parsed, each pair back to back); beside it the
// median events/s of each side and the range of the rounds' ratios. Not the
// best of each: on a shared machine the reference swings 2-4x within a run,
// and a best against a best compares moments that may be seconds apart; and a
// short best-of-three parse (about 30 ms) could pick a slice with no garbage
// collection in it, which a stream of deliveries never gets.
//
// Target: the delivery at least half the rate of the page's parse alone, for
// both payloads (the delivery's own work, the copy into the page and the call
// of the listener, at most as much as the parse).
//
// Runs the real window shell with the embedded front end; needs a display
// (scripts/run-benchmarks starts Xvfb).
#include "app/commands.hpp"
#include "app/startup.hpp"
#include "lib/json.hpp"
#include "lib/log.hpp"
#include "shell/app_config.hpp"
#include "shell/window_shell.hpp"
#include "startup_quiet.hpp"
#include "terminal/terminal_sessions.hpp"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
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

// Enough events that a delivery takes about a second on a loaded machine: a
// shorter one lands on a single moment of the load, and the rounds' ratios
// then spread over a factor of ten.
const Case kCases[] = {{100, 450000}, {16 * 1024, 12000}};
constexpr int kRounds = 25;
// The most a delivery carries: "[e1,e2,...]" of at most this many bytes, the
// window's slot in the buffer it shares with the page.
constexpr std::size_t kBatchBytes = 256 << 10;
// The least rate of the delivery against the page's parse of the same batches.
constexpr double kTarget = 0.5;
// Least time a reference round parses for; it also parses at least as long as
// the last delivery took, so that both sides see the same stretch of load.
constexpr double kReferenceMs = 200;
// Pause before each timed part.
constexpr int kSettleMs = 200;

// CPU seconds of this process and of its web engine processes.
struct Cpu {
  double ui = 0;
  double web = 0;
};

struct Bench {
  shell::WindowShell* shell = nullptr;
  std::shared_ptr<lib::AppContext> app;
  std::size_t next_case = 0;
  int round = 0;                  // 0 is the warm-up; 1..kRounds are counted
  std::vector<double> delivered;  // events/s per counted round
  std::vector<double> parsed;     // page JSON.parse events/s per counted round
  double last_delivery_ms = 0;
  Cpu round_cpu;  // at the start of the timed part under way
  Cpu last_cpu;   // used by the last timed part
  double last_parse_cpu_per_event = 0;
  // CPU seconds of the program's own process and of its web engine processes
  // per counted round of delivery; per event parsed in each reference round.
  std::vector<double> delivery_cpu_ui, delivery_cpu_web, parse_cpu;
  std::vector<std::string> lines;
  int failures = 0;
  bool met = true;
  std::size_t per_batch = 0;  // events in one full delivery of the case under way
};

// Evaluates `script` every `interval_ms` until it yields `want`, then runs `next`.
void poll_until(Bench& b, std::string script, std::string want, std::function<void()> next, int interval_ms = 5) {
  b.shell->evaluate_script("main", script, [&b, script, want, next, interval_ms](std::optional<std::string> got) {
    if (got && *got == want) {
      next();
      return;
    }
    auto again = new std::function<void()>(
        [&b, script, want, next, interval_ms] { poll_until(b, script, want, next, interval_ms); });
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(interval_ms),
        [](gpointer d) {
          (*static_cast<std::function<void()>*>(d))();
          return G_SOURCE_REMOVE;
        },
        again, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  });
}

// CPU seconds (user + system, threads that ended included) used so far by this
// process and by the web engine processes it started.
double stat_cpu_seconds(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command name: state is field 3; utime and stime are 14 and 15.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}
Cpu cpu_now() {
  Cpu cpu;
  const std::string self = std::to_string(getpid());
  bench::each_process([&](const bench::ProcessStat& p) {
    if (p.pid == self) cpu.ui = stat_cpu_seconds(p.line);
    else if (p.ppid == self && p.comm.starts_with("WebKit")) cpu.web += stat_cpu_seconds(p.line);
  });
  return cpu;
}

// How many events of `element_bytes` one delivery takes, as the window cuts them.
std::size_t events_per_batch(std::size_t element_bytes) {
  std::size_t size = 2;
  std::size_t take = 0;
  while (take == 0 || size + element_bytes + 1 < kBatchBytes) {
    size += element_bytes + 1;
    ++take;
  }
  return take;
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

// Runs `next` after `ms` on the main loop.
void after_ms(int ms, std::function<void()> next) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(ms),
      [](gpointer d) {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(next)), [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

void finish(Bench& b) {
  std::printf(
      "\nevents from the back end into the page, %d rounds each timing delivery and the page's JSON.parse\n"
      "of the same batches back to back: median events/s of each; ratio = median of the rounds'\n"
      "delivered/parsed (their range)\n",
      kRounds);
  for (const auto& l : b.lines) std::printf("%s\n", l.c_str());
  std::printf("  target: ratio >= %.2f for both payloads: %s\n", kTarget, b.met ? "met" : "NOT met");
  b.shell->exit(b.failures == 0 ? 0 : 1);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Sends the case's events from another thread, as a terminal reader would
// (pausing while the page is more than the terminals' limit behind), and
// calls `done` with the events per second the page received.
void deliver_now(Bench& b, const Case& c, const lib::json::value& payload, std::function<void(double)> done) {
  b.shell->evaluate_script("main", "window.__bench.n = 0; window.__bench.bytes = 0; true",
                           [&b, c, payload, done](auto) {
                             const auto start = Clock::now();
                             b.round_cpu = cpu_now();
                             auto app = b.app;
                             std::thread([app, c, payload] {
                               for (std::size_t i = 0; i < c.events; ++i) {
                                 // A terminal's reader stops reading while the page is this far behind.
                                 while (app->queued_bytes("main") > terminal::kPageBacklogLimit) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                 }
                                 app->emit_to("main", "bench:data", payload);
                               }
                             }).detach();
                             poll_until(
                                 b, "window.__bench.n", std::to_string(c.events),
                                 [&b, c, start, done] {
                                   const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                                   b.last_delivery_ms = seconds * 1000;
                                   const Cpu end = cpu_now();
                                   b.last_cpu.ui = end.ui - b.round_cpu.ui;
                                   b.last_cpu.web = end.web - b.round_cpu.web;
                                   done(static_cast<double>(c.events) / seconds);
                                 },
                                 2);
                           });
}

// The page parses the text of a full batch of the case's events, as a
// delivery hands it over, in passes of the case's event count until
// kReferenceMs have passed, and `done` gets its events per second (0 on failure).
void reference_now(Bench& b, const Case& c, const std::string& element, std::function<void(double)> done) {
  const std::size_t per_batch = events_per_batch(element.size());
  const std::size_t batches = (c.events + per_batch - 1) / per_batch;
  const std::string script =
      "(() => { const text = '[' + new Array(" + std::to_string(per_batch) + ").fill(" +
      lib::write_json(lib::json::string(element)) +
      ").join(',') + ']'; let n = 0; let events = 0; const t0 = performance.now(); let ms = 0;"
      " do { for (let i = 0; i < " +
      std::to_string(batches) +
      "; i++) { const batch = JSON.parse(text); for (let k = 0; k < batch.length; k++) n += batch[k][1].data.length;"
      " events += batch.length; } ms = performance.now() - t0; } while (ms < " +
      std::to_string(std::max(kReferenceMs, b.last_delivery_ms)) + "); return { ms, events, n }; })()";
  b.round_cpu = cpu_now();
  b.shell->evaluate_script("main", script, [&b, done](std::optional<std::string> got) {
    const Cpu end = cpu_now();
    b.last_cpu.ui = end.ui - b.round_cpu.ui;
    b.last_cpu.web = end.web - b.round_cpu.web;
    bool ok = false;
    lib::json::value v = lib::parse_json(got.value_or(""), ok);
    const double ms = ok && v.is_object() ? v.at("ms").to_number<double>() : 0.0;
    const double events = ok && v.is_object() ? v.at("events").to_number<double>() : 0.0;
    if (ms <= 0) ++b.failures;
    b.last_parse_cpu_per_event = events > 0 ? (b.last_cpu.ui + b.last_cpu.web) / events : 0.0;
    done(ms > 0 ? events / (ms / 1000.0) : 0.0);
  });
}

// Each timed part starts after a pause, so that neither pays for the other's
// garbage collection or unfinished work.
void deliver(Bench& b, const Case& c, const lib::json::value& payload, std::function<void(double)> done) {
  after_ms(kSettleMs, [&b, c, payload, done] { deliver_now(b, c, payload, done); });
}
void reference(Bench& b, const Case& c, const std::string& element, std::function<void(double)> done) {
  after_ms(kSettleMs, [&b, c, element, done] { reference_now(b, c, element, done); });
}

void report_case(Bench& b, const Case& c) {
  const double events_per_s = median(b.delivered);
  const double parse_events_per_s = median(b.parsed);
  std::vector<double> ratios;
  for (std::size_t i = 0; i < b.delivered.size(); ++i) {
    ratios.push_back(b.parsed[i] > 0 ? b.delivered[i] / b.parsed[i] : 0.0);
  }
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  if (ratios.empty() || median(ratios) < kTarget) b.met = false;
  char line[256];
  std::snprintf(line, sizeof line,
                "  payload %6zu B, %4zu a batch: %9.0f events/s %8.1f MB/s | page JSON.parse %10.0f events/s |"
                " ratio %.3f (rounds %.3f-%.3f)",
                c.payload_bytes, b.per_batch, events_per_s, events_per_s * static_cast<double>(c.payload_bytes) / 1e6,
                parse_events_per_s, median(ratios), ratios.empty() ? 0.0 : *lo, ratios.empty() ? 0.0 : *hi);
  b.lines.push_back(line);
  // CPU per event, all processes of the program: less sensitive to the
  // machine's load than the rates, as the delivery needs three processes to be
  // scheduled in turn and the reference one thread.
  auto per_event_us = [&c](const std::vector<double>& v) { return median(v) * 1e6 / static_cast<double>(c.events); };
  const double ui_us = per_event_us(b.delivery_cpu_ui);
  const double web_us = per_event_us(b.delivery_cpu_web);
  const double parse_us = median(b.parse_cpu) * 1e6;
  std::snprintf(line, sizeof line,
                "  %15s CPU per event: delivery %.2f us (program %.2f, web engine %.2f) | JSON.parse %.2f us"
                " | cost ratio %.3f",
                "", ui_us + web_us, ui_us, web_us, parse_us, ui_us + web_us > 0 ? parse_us / (ui_us + web_us) : 0.0);
  b.lines.push_back(line);
  if (std::getenv("QV_BENCH_VERBOSE") != nullptr) {
    for (std::size_t i = 0; i < b.delivered.size(); ++i) {
      std::snprintf(line, sizeof line, "    round %zu: delivered %9.0f parsed %10.0f", i + 1, b.delivered[i],
                    b.parsed[i]);
      b.lines.push_back(line);
    }
  }
}

void run_case(Bench& b) {
  if (b.next_case == std::size(kCases)) {
    finish(b);
    return;
  }
  const Case c = kCases[b.next_case];
  lib::json::value payload{{"id", "bench-terminal"}, {"data", payload_data(c.payload_bytes)}};
  const std::string element = "[\"bench:data\"," + lib::write_json(payload) + "]";
  b.per_batch = events_per_batch(element.size());
  const int round = b.round;
  auto next = [&b, c] {
    if (++b.round <= kRounds) {
      run_case(b);
      return;
    }
    report_case(b, c);
    b.round = 0;
    b.delivered.clear();
    b.parsed.clear();
    b.delivery_cpu_ui.clear();
    b.delivery_cpu_web.clear();
    b.parse_cpu.clear();
    b.last_delivery_ms = 0;
    ++b.next_case;
    run_case(b);
  };
  auto keep_delivered = [&b, round](double v) {
    if (round == 0) return;
    b.delivered.push_back(v);
    b.delivery_cpu_ui.push_back(b.last_cpu.ui);
    b.delivery_cpu_web.push_back(b.last_cpu.web);
  };
  auto keep_parsed = [&b, round](double v) {
    if (round == 0) return;
    b.parsed.push_back(v);
    b.parse_cpu.push_back(b.last_parse_cpu_per_event);
  };
  // Odd rounds deliver first, even ones (and the warm-up) parse first.
  if (round % 2 == 1) {
    deliver(b, c, payload, [&b, c, element, keep_delivered, keep_parsed, next](double v) {
      keep_delivered(v);
      reference(b, c, element, [keep_parsed, next](double r) {
        keep_parsed(r);
        next();
      });
    });
  } else {
    reference(b, c, element, [&b, c, payload, keep_delivered, keep_parsed, next](double r) {
      keep_parsed(r);
      deliver(b, c, payload, [keep_delivered, next](double v) {
        keep_delivered(v);
        next();
      });
    });
  }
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
                                             "true", [&b] { bench::when_quiet([&b] { run_case(b); }); }, 20);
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
