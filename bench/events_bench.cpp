// Events from the back end into the page: events per second and bytes per
// second delivered to a page listener, for payloads of 100 B and 16 KiB,
// against the page's own JSON.parse of the same batch texts in the same run:
// the window hands the page its events as batches, the text of one JSON array
// of up to 256 KiB, and the reference parses that same text (every event it
// holds read as a listener reads it), so both sides pay for one parse per
// batch and the ratio shows what the delivery adds to it.
//
// The program runs itself kStarts times (more, up to kMaxStarts, while the
// parse has too few rounds in its fast state, below), one after another, each
// time in a process of its own (kStartVariable set) with a fresh window and
// web engine, so that the figures do not rest on one engine start. In each
// start every case runs kWarmUps uncounted rounds, then kRounds that each
// time the delivery and the reference back to back (their order alternating
// from round to round, so that neither always follows the other's garbage),
// each after a short pause. A reference round parses the batches in passes of the case's
// event count for at least 200 ms and at least as long as the last delivery
// took, so both sides see the same stretch of the machine's load. A start
// writes its counted rounds to its standard output; the first process reads
// them and prints the figures of all starts together.
//
// The page's parse runs in one of two states, about 1.2-1.4 or 2.0 million
// events/s at 100 B and about 25,000 or 48,000 at 16 KiB on an 8-CPU machine:
// the slow one is user time of the page's thread alone (no page faults, the
// web engine's other threads idle, every CPU as fast as the others), set
// anew at each delivery and kept until the next one, and more frequent when
// the machine is loaded. The share of rounds in the slow state changes from
// run to run, and the delivery's rate does not follow it: the paired rounds'
// median ratio moved with that share (two runs at low load, the delivery at
// 858k and 868k events/s in both: the parse's median 1.92 M, then 1.40 M, and
// the verdict turned). So the verdict is on the delivery's median rate
// against the parse's fast state: the median of its rounds in that state
// (every start's), which that share cannot move. That state is the upper
// group left by splitting the rounds where a split best separates their
// rates, again while the two parts are kStatesApart apart (rate_states.hpp),
// not the rounds near the best one (in two runs at low load only 2 and 6 of
// the 48 rounds were within a tenth of the best). A handful of rounds is no
// state, and with none in it the verdict would turn: the fast state needs
// kMinFastRounds rounds. With fewer after kStarts starts, more starts run (up
// to kMaxStarts), and with fewer still the benchmark says it cannot give the
// verdict. Beside it: the rounds below the fast state, the parse's best and
// median, and the median of the rounds' paired ratios with each start's own
// and their range, which judge nothing.

// Target: the delivery at least half the rate of the page's parse alone in
// its fast state, for both payloads (the delivery's own work, the copy into
// the page and the call of the listener, at most as much as the parse).
//
// Runs the real window shell with the embedded front end; needs a display
// (scripts/run-benchmarks starts Xvfb). QV_BENCH_VERBOSE=1 adds every round.
#include "app/commands.hpp"
#include "app/startup.hpp"
#include "lib/json.hpp"
#include "lib/log.hpp"
#include "rate_states.hpp"
#include "shell/app_config.hpp"
#include "shell/window_shell.hpp"
#include "startup_quiet.hpp"
#include "terminal/terminal_sessions.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
// Fresh engine starts, each a process of its own, and the counted rounds of
// each case in one start, after kWarmUps uncounted ones (the first two rounds
// after a start parse at a third to half the later rate).
constexpr int kStarts = 4;
constexpr int kMaxStarts = 8;
constexpr int kRounds = 12;
constexpr int kWarmUps = 2;
// Set in a start's process: it measures and writes its rounds to its stdout.
constexpr const char* kStartVariable = "QV_BENCH_EVENTS_START";
// The most a delivery carries: "[e1,e2,...]" of at most this many bytes, the
// window's slot in the buffer it shares with the page.
constexpr std::size_t kBatchBytes = 256 << 10;
// The least rate of the delivery against the page's parse of the same batches.
constexpr double kTarget = 0.5;
// The parse's states: two groups of rounds whose medians are at least this
// many times apart are two states (the fast and the slow one are 1.4-2 times
// apart). The fast state is judged on at least kMinFastRounds rounds.
constexpr double kStatesApart = 1.25;
constexpr std::size_t kMinFastRounds = 8;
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
  int round = 0;                  // below kWarmUps: warm-up; then kRounds counted
  std::vector<double> delivered;  // events/s per counted round
  std::vector<double> parsed;     // page JSON.parse events/s per counted round
  double last_delivery_ms = 0;
  Cpu round_cpu;  // at the start of the timed part under way
  Cpu last_cpu;   // used by the last timed part
  double last_parse_cpu_per_event = 0;
  // CPU seconds of the program's own process and of its web engine processes
  // per counted round of delivery; per event parsed in each reference round.
  std::vector<double> delivery_cpu_ui, delivery_cpu_web, parse_cpu;
  int failures = 0;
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

lib::json::value payload_for(const Case& c) {
  return lib::json::value{{"id", "bench-terminal"}, {"data", payload_data(c.payload_bytes)}};
}
// One event as it stands in a batch's JSON array.
std::string element_for(const Case& c) { return "[\"bench:data\"," + lib::write_json(payload_for(c)) + "]"; }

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

void finish(Bench& b) { b.shell->exit(b.failures == 0 ? 0 : 1); }

// The value a fraction `q` of the way up `v` sorted, between neighbours.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  const std::size_t above = std::min(below + 1, v.size() - 1);
  return v[below] + (v[above] - v[below]) * (at - static_cast<double>(below));
}
double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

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

// One counted round as a start writes it for the process that runs the starts:
// case, delivered and parsed events/s, the delivery's CPU seconds of the
// program and of its web engine, the parse's CPU seconds per event.
struct Round {
  std::size_t case_index = 0;
  double delivered = 0;
  double parsed = 0;
  double cpu_ui = 0;
  double cpu_web = 0;
  double parse_cpu = 0;
  double ratio() const { return parsed > 0 ? delivered / parsed : 0.0; }
};

void report_case(Bench& b) {
  for (std::size_t i = 0; i < b.delivered.size(); ++i) {
    std::printf("round %zu %.17g %.17g %.17g %.17g %.17g\n", b.next_case, b.delivered[i], b.parsed[i],
                b.delivery_cpu_ui[i], b.delivery_cpu_web[i], b.parse_cpu[i]);
  }
  std::fflush(stdout);
}

void run_case(Bench& b) {
  if (b.next_case == std::size(kCases)) {
    finish(b);
    return;
  }
  const Case c = kCases[b.next_case];
  const lib::json::value payload = payload_for(c);
  const std::string element = element_for(c);
  const int round = b.round;
  auto next = [&b] {
    if (++b.round < kWarmUps + kRounds) {
      run_case(b);
      return;
    }
    report_case(b);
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
    if (round < kWarmUps) return;
    b.delivered.push_back(v);
    b.delivery_cpu_ui.push_back(b.last_cpu.ui);
    b.delivery_cpu_web.push_back(b.last_cpu.web);
  };
  auto keep_parsed = [&b, round](double v) {
    if (round < kWarmUps) return;
    b.parsed.push_back(v);
    b.parse_cpu.push_back(b.last_parse_cpu_per_event);
  };
  // Odd rounds deliver first, even ones parse first.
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

// Runs one start: this program again, in a process of its own with
// kStartVariable set, and reads the rounds it writes. False if it failed.
bool run_start(int start, std::vector<Round>& rounds) {
  int out[2];
  if (pipe(out) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    setenv(kStartVariable, std::to_string(start).c_str(), 1);
    execl("/proc/self/exe", "bench_events", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::istringstream lines(text);
  std::string word;
  std::size_t read_rounds = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    Round r;
    if (in >> word && word == "round" &&
        in >> r.case_index >> r.delivered >> r.parsed >> r.cpu_ui >> r.cpu_web >> r.parse_cpu &&
        r.case_index < std::size(kCases)) {
      rounds.push_back(r);
      ++read_rounds;
    }
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && read_rounds == std::size(kCases) * kRounds;
}

// One case's rounds over every start.
struct CaseRounds {
  std::vector<double> delivered, parsed, ratios, cpu_ui, cpu_web, parse_cpu, start_ratios;
};
CaseRounds case_rounds(std::size_t case_index, const std::vector<std::vector<Round>>& starts) {
  CaseRounds out;
  for (const auto& start : starts) {
    std::vector<double> own_ratios;
    for (const Round& r : start) {
      if (r.case_index != case_index) continue;
      out.delivered.push_back(r.delivered);
      out.parsed.push_back(r.parsed);
      out.ratios.push_back(r.ratio());
      own_ratios.push_back(r.ratio());
      out.cpu_ui.push_back(r.cpu_ui);
      out.cpu_web.push_back(r.cpu_web);
      out.parse_cpu.push_back(r.parse_cpu);
    }
    if (!own_ratios.empty()) out.start_ratios.push_back(median(own_ratios));
  }
  return out;
}

// The parse's rounds in its fast state.
std::vector<double> fast_rounds(const std::vector<double>& parsed) {
  return bench::split_rate_states(parsed, kStatesApart).fast;
}

// Whether every case's parse has enough rounds in its fast state for a verdict.
bool enough_fast_rounds(const std::vector<std::vector<Round>>& starts) {
  for (std::size_t i = 0; i < std::size(kCases); ++i)
    if (fast_rounds(case_rounds(i, starts).parsed).size() < kMinFastRounds) return false;
  return true;
}

enum class Verdict { kMet, kNotMet, kNone };

// Prints one case's figures over every start's rounds and says whether it meets the target.
Verdict report(std::size_t case_index, const std::vector<std::vector<Round>>& starts) {
  const Case& c = kCases[case_index];
  const CaseRounds rounds = case_rounds(case_index, starts);
  const auto& parsed = rounds.parsed;
  const auto& ratios = rounds.ratios;
  // The verdict: the delivery's median against the median of the parse's fast state.
  const double delivered_median = median(rounds.delivered);
  const double best_parsed = parsed.empty() ? 0.0 : *std::max_element(parsed.begin(), parsed.end());
  const bench::RateStates states = bench::split_rate_states(parsed, kStatesApart);
  const std::vector<double>& fast = states.fast;
  const double fast_median = median(fast);
  // The rounds below it beside it (the slow state, and on a loaded machine
  // the rounds the load slowed), so that a reader sees the states apart.
  const std::string slow_text =
      states.slow.empty() ? std::string("none below it")
                          : fmt::format("{} below it, median {:.0f}", states.slow.size(), median(states.slow));
  const bool judged = fast.size() >= kMinFastRounds;
  const double ratio = fast_median > 0 ? delivered_median / fast_median : 0.0;
  std::string each;
  for (const double m : rounds.start_ratios) {
    char one[16];
    std::snprintf(one, sizeof one, "%s%.3f", each.empty() ? "" : " ", m);
    each += one;
  }
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf(
      "  payload %6zu B, %4zu a batch: delivered %9.0f events/s %8.1f MB/s median | page JSON.parse fast state "
      "%10.0f events/s median of its %zu of %zu rounds in that state (%s; best %.0f, median of all %.0f) | "
      "ratio %.3f, delivered median / parse fast median%s\n"
      "  %29s paired rounds' ratios, median %.3f (starts %s; range %.3f-%.3f)\n",
      c.payload_bytes, events_per_batch(element_for(c).size()), delivered_median,
      delivered_median * static_cast<double>(c.payload_bytes) / 1e6, fast_median, fast.size(), parsed.size(),
      slow_text.c_str(), best_parsed, median(parsed), ratio,
      judged ? "" : fmt::format(" (too few fast rounds: at least {} needed)", kMinFastRounds).c_str(), "",
      median(ratios), each.c_str(), ratios.empty() ? 0.0 : *lo, ratios.empty() ? 0.0 : *hi);
  // CPU per event, all processes of the program: less sensitive to the
  // machine's load than the rates, as the delivery needs three processes to be
  // scheduled in turn and the reference one thread.
  auto per_event_us = [&c](const std::vector<double>& v) { return median(v) * 1e6 / static_cast<double>(c.events); };
  const double ui_us = per_event_us(rounds.cpu_ui);
  const double web_us = per_event_us(rounds.cpu_web);
  const double parse_us = median(rounds.parse_cpu) * 1e6;
  std::printf(
      "  %15s CPU per event: delivery %.2f us (program %.2f, web engine %.2f) | JSON.parse %.2f us"
      " | cost ratio %.3f\n",
      "", ui_us + web_us, ui_us, web_us, parse_us, ui_us + web_us > 0 ? parse_us / (ui_us + web_us) : 0.0);
  if (std::getenv("QV_BENCH_VERBOSE") != nullptr) {
    std::size_t i = 0;
    for (std::size_t s = 0; s < starts.size(); ++s) {
      for (const Round& r : starts[s]) {
        if (r.case_index != case_index) continue;
        std::printf("    start %zu round %zu: delivered %9.0f parsed %10.0f\n", s + 1, ++i, r.delivered, r.parsed);
      }
    }
  }
  if (!judged) return Verdict::kNone;
  return ratio >= kTarget ? Verdict::kMet : Verdict::kNotMet;
}

// Runs the starts one after another and prints their figures and the verdict.
int run_starts() {
  std::vector<std::vector<Round>> starts;
  int failures = 0;
  for (int start = 1; start <= kMaxStarts && (start <= kStarts || !enough_fast_rounds(starts)); ++start) {
    std::fprintf(stderr,
                 "bench_events: engine start %d (%d at least, more while the parse has fewer than %zu "
                 "rounds in its fast state, %d at most)\n",
                 start, kStarts, kMinFastRounds, kMaxStarts);
    std::vector<Round> rounds;
    if (!run_start(start, rounds)) {
      std::fprintf(stderr, "bench_events: engine start %d failed\n", start);
      ++failures;
    }
    starts.push_back(std::move(rounds));
  }
  std::printf(
      "\nevents from the back end into the page, %zu engine starts of %d rounds each timing delivery and the\n"
      "page's JSON.parse of the same batches back to back: ratio = the delivery's median events/s over the\n"
      "median of the parse's rounds in its fast state (the upper group of its rounds split where they are\n"
      "farthest apart, while its parts are %.2fx apart; at least %zu rounds in it for a verdict), which the\n"
      "share of its slow rounds cannot move\n",
      starts.size(), kRounds, kStatesApart, kMinFastRounds);
  // One payload below the target fails it for both; otherwise one without a verdict leaves it open.
  Verdict all = Verdict::kMet;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Verdict v = report(i, starts);
    if (v == Verdict::kNotMet || (v == Verdict::kNone && all == Verdict::kMet)) all = v;
  }
  std::printf("  target: ratio (delivered median / parse fast median) >= %.2f for both payloads: %s\n", kTarget,
              all == Verdict::kMet      ? "met"
              : all == Verdict::kNotMet ? "NOT met"
                                        : fmt::format("no verdict (the parse had fewer than {} rounds in its fast "
                                                      "state in {} starts)",
                                                      kMinFastRounds, starts.size())
                                              .c_str());
  return failures == 0 ? 0 : 1;
}

// One engine start: the window, its page and the rounds of every case.
int measure_start() {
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

}  // namespace

int main() { return std::getenv(kStartVariable) != nullptr ? measure_start() : run_starts(); }
