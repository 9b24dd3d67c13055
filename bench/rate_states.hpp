// The two states of a rate measured in rounds: a reference that runs fast in
// some rounds and slow in others, whatever the machine's load (the page's
// JSON.parse in bench/events_bench.cpp: about 2.0 or 1.2-1.4 million events/s
// at 100 B). A verdict against its fast state needs that state's rounds, and
// the best round alone is no state: it may be one round above all the others.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace quorvelle::bench {

struct RateStates {
  std::vector<double> fast;  // ascending
  std::vector<double> slow;  // ascending; empty when the rounds are one state
};

// Splits `rates` in two where the split best separates them: the largest
// variance between the two groups of the rates' logarithms, so that a gap
// between two states decides it, not one round far above the others. When
// the upper group's median is less than `apart` times the lower group's, the
// rounds are taken as one state, all of them fast. Rates at or below 0
// (rounds that failed) are left out.
inline RateStates split_rate_states(std::vector<double> rates, double apart) {
  std::erase_if(rates, [](double r) { return !(r > 0); });
  std::sort(rates.begin(), rates.end());
  const std::size_t n = rates.size();
  if (n < 2) return {rates, {}};
  std::vector<double> sums(n + 1, 0.0);  // sums[k]: the logarithms of the k lowest rates
  for (std::size_t i = 0; i < n; ++i) sums[i + 1] = sums[i] + std::log(rates[i]);
  std::size_t split = 1;
  double most = -1;
  for (std::size_t k = 1; k < n; ++k) {
    const double below = static_cast<double>(k), above = static_cast<double>(n - k);
    const double gap = (sums[n] - sums[k]) / above - sums[k] / below;
    const double between = below * above * gap * gap;
    if (between > most) {
      most = between;
      split = k;
    }
  }
  RateStates states{{rates.begin() + static_cast<long>(split), rates.end()},
                    {rates.begin(), rates.begin() + static_cast<long>(split)}};
  const auto middle = [](const std::vector<double>& v) {
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  if (middle(states.fast) < apart * middle(states.slow)) return {rates, {}};
  return states;
}

}  // namespace quorvelle::bench
