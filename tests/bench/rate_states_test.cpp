// The split of a reference's rounds into its fast and slow states, on which
// the events benchmark's verdict rests.
#include "bench/rate_states.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quorvelle::testing {
namespace {

// `n` rates spread evenly from `low` to `high`.
std::vector<double> spread(int n, double low, double high) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(n == 1 ? low : low + (high - low) * i / (n - 1));
  return out;
}

std::vector<double> joined(std::initializer_list<std::vector<double>> parts) {
  std::vector<double> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  // The order the rounds came in does not matter: mix them.
  std::reverse(out.begin(), out.end());
  std::rotate(out.begin(), out.begin() + static_cast<long>(out.size() / 3), out.end());
  return out;
}

TEST(RateStates, TheFastStateIsTheUpperGroupOfRoundsNotTheRoundsNearTheBest) {
  struct Case {
    const char* what;
    std::vector<double> rates;
    std::size_t fast;  // rounds in the fast state
    double lowest_fast;
  };
  const Case cases[] = {
      // One round far above a fast state of twenty: within a tenth of the
      // best, only it would count; the state is the twenty-one.
      {"one round above the fast state", joined({spread(27, 1.2e6, 1.4e6), spread(20, 1.9e6, 2.1e6), {2.44e6}}), 21,
       1.9e6},
      // A fast state of three rounds among slow ones is found as three (too
      // few for a verdict), not mixed with the slow ones.
      {"three fast rounds", joined({spread(45, 1.2e6, 1.4e6), {2.0e6, 2.05e6, 2.1e6}}), 3, 2.0e6},
      // On a loaded machine: rounds slowed by the load below both states.
      {"rounds slowed by the load",
       joined({spread(12, 0.3e6, 0.7e6), spread(20, 1.0e6, 1.3e6), spread(16, 1.85e6, 2.3e6)}), 16, 1.85e6},
      // The large payload's states, about twice apart.
      {"16 KiB states", joined({spread(30, 22000, 27000), spread(18, 44000, 50000)}), 18, 44000},
      // Every round in one state: all of them fast, none left out, however wide it spreads.
      {"one state", spread(48, 1.9e6, 2.1e6), 48, 1.9e6},
      {"one wide state", spread(48, 1.8e6, 2.44e6), 48, 1.8e6},
      // Failed rounds (0) are no state.
      {"failed rounds left out", joined({{0, 0}, spread(10, 1.2e6, 1.4e6), spread(10, 1.9e6, 2.1e6)}), 10, 1.9e6},
      {"a single round", {2.0e6}, 1, 2.0e6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto states = bench::split_rate_states(c.rates, 1.25);
    ASSERT_EQ(states.fast.size(), c.fast);
    EXPECT_DOUBLE_EQ(states.fast.front(), c.lowest_fast);
    // Every round once, in one state or the other, the slow ones all below the fast ones.
    const auto counted = std::count_if(c.rates.begin(), c.rates.end(), [](double r) { return r > 0; });
    EXPECT_EQ(states.fast.size() + states.slow.size(), static_cast<std::size_t>(counted));
    if (!states.slow.empty()) {
      EXPECT_LT(states.slow.back(), states.fast.front());
    }
  }
  EXPECT_TRUE(bench::split_rate_states({}, 1.25).fast.empty());
}

}  // namespace
}  // namespace quorvelle::testing
