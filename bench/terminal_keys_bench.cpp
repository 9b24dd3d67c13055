// Keys typed into a terminal. The keystroke road (send_terminal_text_ordered:
// the terminal's input lane, the typing classification and the agent
// record's typed mark) against the road it replaced, measured in the same
// run: the record looked up, then a bare pty_write on the same lane. One key
// per call, each awaited before the next (a typist), then a burst sent
// without waiting (a paste). The whole window command (terminal_write through
// the command table) is shown beside them. The terminal's child reads and
// drops its input. The roads take turns, five rounds each; each figure is
// the median of the rounds. One key at a time, every key is also timed on its
// own: the 99th percentile per key shows slow keys an average hides.
//
// The road before is rebuilt here on the same input lane and the same
// blocking-call helper as the road, so a slowdown in those moves both and
// leaves the ratio alone. Beside the ratio, therefore, an absolute figure: a
// bare pty_write from the calling thread (no lane, no helper: the system call
// and the session's lock, the floor of any road), and the road's p99 per key
// against a fixed bound. Targets: the road within 1.2x of the one it
// replaced, and its p99 per key, one at a time, under 4 ms.
#include "app/startup.hpp"
#include "lib/app.hpp"
#include "messaging/hub.hpp"
#include "pty/pty.hpp"
#include "terminal/terminal_input.hpp"
#include "terminal/terminal_sessions.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace quorvelle;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kKeys = 20000;
constexpr int kRounds = 5;
// The bound on a key's time through the road, one key at a time (p99): a
// quarter of a frame at 60 Hz, the rest left to the terminal and the page.
constexpr double kKeyP99BoundUs = 4000;

class Waiter : public lib::Responder {
 public:
  void resolve(lib::json::value) override { promise.set_value(); }
  void reject(std::string) override { promise.set_value(); }
  std::promise<void> promise;
};

class Counter : public lib::Responder {
 public:
  explicit Counter(std::shared_ptr<std::atomic<int>> n) : n_(std::move(n)) {}
  void resolve(lib::json::value) override { ++*n_; }
  void reject(std::string) override { ++*n_; }

 private:
  std::shared_ptr<std::atomic<int>> n_;
};

// Every heap allocation of this program, counted (see malloc below): what a
// road allocates per key does not depend on the machine's load.
std::atomic<long> g_allocations{0};
std::atomic<long> g_allocated_bytes{0};

double per_key_us(Clock::duration d, int keys) { return std::chrono::duration<double, std::micro>(d).count() / keys; }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One road's figures over the rounds: time per key of each round, every
// key's own time (one key at a time only), allocations and bytes per key.
struct RoadFigures {
  std::vector<double> round_us;
  std::vector<double> key_us;
  double allocations = 1e300;
  double bytes = 1e300;
  double median_us() const { return percentile(round_us, 0.5); }
  double p99_us() const { return percentile(key_us, 0.99); }
};

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("qv-bench-keys-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  auto app = app::build_app_context(nullptr);
  // The terminal is an agent's, so every key also takes the typed mark.
  auto& hub = app->state().get<messaging::MessagingHub>();
  auto reg = hub.register_terminal({"keys", "keys", "claude", messaging::new_terminal_token(), std::nullopt, true});
  auto created = terminal::terminal_create_impl(*app, {"keys", std::nullopt, std::nullopt, std::nullopt}, dir.string(),
                                                "stty raw -echo; exec cat > /dev/null");
  if (!created.ok()) {
    std::fprintf(stderr, "could not start the terminal: %s\n", created.error().message.c_str());
    return 1;
  }

  auto command_key = [&] {
    auto w = std::make_shared<Waiter>();
    auto done = w->promise.get_future();
    app->invoke(lib::CommandCall{"terminal_write", lib::json::object{{"id", "keys"}, {"data", "a"}}, "main", w});
    done.wait();
  };
  auto burst = [&] {
    auto n = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kKeys; ++i)
      app->invoke(lib::CommandCall{"terminal_write", lib::json::object{{"id", "keys"}, {"data", "a"}}, "main",
                                   std::make_shared<Counter>(n)});
    while (n->load() < kKeys) std::this_thread::yield();
  };
  // The road before: look the record up, write on its lane.
  auto previous_road = [app]() -> lib::asio::awaitable<void> {
    auto* registry = app->state().try_get<terminal::TerminalRegistry>();
    auto rec = registry->find_record("keys");
    auto work = [session = rec->pty]() -> std::optional<std::string> {
      if (auto e = pty::pty_write(*session, "a")) return e->with_causes();
      return std::nullopt;
    };
    (void)co_await lib::run_blocking_on(*rec->input, std::move(work));
  };
  // The floor: a bare write on this thread, no lane and no helper.
  auto floor_key = [session = app->state().try_get<terminal::TerminalRegistry>()->find_record("keys")->pty] {
    (void)pty::pty_write(*session, "a");
  };
  auto road = [app]() -> lib::asio::awaitable<void> {
    (void)co_await terminal::send_terminal_text_ordered(*app, "keys", "a");
  };
  auto one = [&](auto make) {
    return [&, make] { lib::asio::co_spawn(app->runtime().executor(), make(), lib::asio::use_future).get(); };
  };
  auto burst_of = [&](auto make) {
    return [&, make] {
      // One strand, as the ordered command uses, so the keys keep their order.
      auto strand = app->runtime().strand("bench-keys");
      std::vector<std::future<void>> done;
      done.reserve(kKeys);
      for (int i = 0; i < kKeys; ++i) done.push_back(lib::asio::co_spawn(strand, make(), lib::asio::use_future));
      for (auto& f : done) f.get();
    };
  };
  // The roads take turns round by round, so a change in the machine's load
  // weighs on each alike. With `timed`, each key's own time is kept too (the
  // road is then one key's call).
  auto take_turns = [](std::vector<std::function<void()>> roads, bool timed) {
    std::vector<RoadFigures> out(roads.size());
    for (auto& f : out) {
      if (timed) f.key_us.reserve(static_cast<std::size_t>(kKeys) * kRounds);
    }
    for (int r = 0; r < kRounds; ++r) {
      for (std::size_t i = 0; i < roads.size(); ++i) {
        auto& f = out[i];
        long a0 = g_allocations.load();
        long b0 = g_allocated_bytes.load();
        auto t0 = Clock::now();
        if (timed) {
          for (int k = 0; k < kKeys; ++k) {
            auto k0 = Clock::now();
            roads[i]();
            f.key_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - k0).count());
          }
        } else {
          roads[i]();
        }
        f.round_us.push_back(per_key_us(Clock::now() - t0, kKeys));
        f.allocations = std::min(f.allocations, static_cast<double>(g_allocations.load() - a0) / kKeys);
        f.bytes = std::min(f.bytes, static_cast<double>(g_allocated_bytes.load() - b0) / kKeys);
      }
    }
    return out;
  };

  auto typist = take_turns({one(previous_road), one(road), command_key, floor_key}, true);
  auto paste = take_turns({burst_of(previous_road), burst_of(road), burst}, false);
  const auto& before = typist[0];
  const auto& now = typist[1];
  const auto& cmd = typist[2];
  const auto& bare = typist[3];
  const double ratio = now.median_us() / before.median_us();
  const double paste_ratio = paste[1].median_us() / paste[0].median_us();
  std::printf("terminal keys, %d per round, %d rounds taking turns (us per key; median of the rounds)\n", kKeys,
              kRounds);
  std::printf("  one key at a time: road %.2f, road before %.2f (ratio %.2f); window command %.2f; bare write %.2f\n",
              now.median_us(), before.median_us(), ratio, cmd.median_us(), bare.median_us());
  std::printf(
      "  p99 per key:       road %.1f, road before %.1f; window command %.1f; bare write %.1f (max road %.0f)\n",
      now.p99_us(), before.p99_us(), cmd.p99_us(), bare.p99_us(), percentile(now.key_us, 1.0));
  std::printf("  burst:             road %.2f, road before %.2f (ratio %.2f); window command %.2f\n",
              paste[1].median_us(), paste[0].median_us(), paste_ratio, paste[2].median_us());
  std::printf(
      "  allocations (bytes) per key, one at a time: road %.1f (%.0f), road before %.1f (%.0f); window "
      "command %.1f (%.0f)\n",
      now.allocations, now.bytes, before.allocations, before.bytes, cmd.allocations, cmd.bytes);
  std::printf(
      "  allocations (bytes) per key, burst: road %.1f (%.0f), road before %.1f (%.0f); window command %.1f "
      "(%.0f)\n",
      paste[1].allocations, paste[1].bytes, paste[0].allocations, paste[0].bytes, paste[2].allocations, paste[2].bytes);
  const bool met = ratio <= 1.2 && paste_ratio <= 1.2 && now.p99_us() < kKeyP99BoundUs;
  std::printf("  target: ratio <= 1.2 both ways, road p99 per key one at a time under %.0f us: %s\n", kKeyP99BoundUs,
              met ? "met" : "NOT met");

  terminal::kill_all_terminals(*app);
  app->runtime().shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::fflush(stdout);
  std::_Exit(0);
}

#if defined(__SANITIZE_ADDRESS__)
#define QV_BENCH_COUNTS_ALLOCATIONS 0  // the sanitizer's allocator stays (the counts read 0)
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_BENCH_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef QV_BENCH_COUNTS_ALLOCATIONS
#define QV_BENCH_COUNTS_ALLOCATIONS 1
#endif

#if QV_BENCH_COUNTS_ALLOCATIONS
// Every heap allocation of the program goes through these (the C library's
// allocator underneath): asio takes its frames and handlers with
// aligned_alloc, the rest comes through operator new and malloc.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

namespace {
void* counted(void* p, std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocated_bytes.fetch_add(static_cast<long>(n), std::memory_order_relaxed);
  return p;
}
}  // namespace

void* malloc(std::size_t n) { return counted(__libc_malloc(n), n); }
void* calloc(std::size_t k, std::size_t n) { return counted(__libc_calloc(k, n), k * n); }
void* realloc(void* p, std::size_t n) { return counted(__libc_realloc(p, n), n); }
void* aligned_alloc(std::size_t a, std::size_t n) { return counted(__libc_memalign(a, n), n); }
void* memalign(std::size_t a, std::size_t n) { return counted(__libc_memalign(a, n), n); }
int posix_memalign(void** out, std::size_t a, std::size_t n) {
  void* p = __libc_memalign(a, n);
  if (p == nullptr) return ENOMEM;
  *out = counted(p, n);
  return 0;
}
void free(void* p) { __libc_free(p); }
}
#endif
