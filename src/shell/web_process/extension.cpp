// The module the web engine loads into each of its web processes (its web
// process extension): built as a shared library of its own, embedded in the
// program and written out at start (web_process_extension.hpp).
//
// It holds the engine allocator's emptied pages ten seconds before they go
// back to the system. The allocator returns a page 300 ms after it empties;
// under a terminal flood the page allocates and frees without pause, so the
// same pages go back and are faulted in again many times a second, each round
// trip a page fault and a TLB flush on every CPU the process ran on (costly
// on a virtual machine, where both trap). Held for ten seconds, a page is
// taken again before it goes; once the page is idle its memory still goes
// back, ten seconds later.
#include <dlfcn.h>

#include <cstdint>

namespace {

// The allocator's variable: how long (in nanoseconds) a page stays empty
// before the allocator's scavenger returns it.
constexpr const char* kHoldVariable = "pas_scavenger_max_epoch_delta";
// The engine's own value, checked before the variable is changed: any other
// value means an engine whose variable this module does not know.
constexpr std::uint64_t kEngineHoldNs = 300'000'000;
constexpr std::uint64_t kHoldNs = 10'000'000'000;

}  // namespace

extern "C" __attribute__((visibility("default"))) void webkit_web_extension_initialize(void* /*extension*/) {
  auto* hold = static_cast<std::uint64_t*>(::dlsym(RTLD_DEFAULT, kHoldVariable));
  if (hold == nullptr) return;
  // The scavenger thread may be reading it: one aligned word, stored whole.
  std::uint64_t expected = kEngineHoldNs;
  __atomic_compare_exchange_n(hold, &expected, kHoldNs, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}
