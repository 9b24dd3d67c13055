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
  std::vector<double> slow;  // ascending; every rate below the fast state
};

// The fastest state of `rates`: the rates are split in two where the split
// best separates them (the largest variance between the two groups of the
// rates' logarithms, so that a gap between two states decides it, not one
// round far above the others), and the upper group is split again the same
// way while its two parts' medians are at least `apart` times apart. On a
// loaded machine the rounds slowed by the load make a third group below the
// two states, which the first split takes off. What is left is the fast
// state; every round below it is in `slow`. Rates at or below 0 (rounds that
// failed) are left out.
inline RateStates split_rate_states(std::vector<double> rates, double apart) {
  std::erase_if(rates, [](double r) { return !(r > 0); });
  std::sort(rates.begin(), rates.end());
  const auto middle = [](auto first, auto last) {
    const auto n = last - first;
    return n % 2 == 1 ? first[n / 2] : (first[n / 2 - 1] + first[n / 2]) / 2;
  };
  std::vector<double> logs(rates.size());
  std::transform(rates.begin(), rates.end(), logs.begin(), [](double r) { return std::log(r); });
  std::size_t from = 0;  // the fast state: rates[from..]
  while (rates.size() - from >= 2) {
    // The split of rates[from..] at `at` with the largest variance between its groups.
    const std::size_t n = rates.size() - from;
    double below_sum = 0, total = 0;
    for (std::size_t i = from; i < rates.size(); ++i) total += logs[i];
    std::size_t at = from + 1;
    double most = -1;
    for (std::size_t k = 1; k < n; ++k) {
      below_sum += logs[from + k - 1];
      const double below = static_cast<double>(k), above = static_cast<double>(n - k);
      const double gap = (total - below_sum) / above - below_sum / below;
      const double between = below * above * gap * gap;
      if (between > most) {
        most = between;
        at = from + k;
      }
    }
    const auto first = rates.begin();
    const auto from_it = first + static_cast<long>(from), at_it = first + static_cast<long>(at);
    if (middle(at_it, rates.end()) < apart * middle(from_it, at_it)) break;
    from = at;
  }
  return {{rates.begin() + static_cast<long>(from), rates.end()},
          {rates.begin(), rates.begin() + static_cast<long>(from)}};
}

}  // namespace quorvelle::bench
