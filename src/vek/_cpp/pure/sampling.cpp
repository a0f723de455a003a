/*
 * Computes relative score changes and decides from their recent history whether sampling stops.
 */
#include "pure/sampling.hpp"

#include <algorithm>
#include <cmath>

namespace vk::pure {

double relative_diff(double older, double newer) { return (newer - older) / std::fabs(newer); }

SampleStop sample_stop(const std::vector<double>& diffs, std::size_t idx, std::size_t delay,
                       double threshold) {
  if (idx == 0 || diffs.empty()) return SampleStop::None;
  if (std::isnan(diffs.back())) return SampleStop::Missing;
  // With delay 2, the earliest settled stop is at idx 3 with three differences.
  if (idx <= delay || diffs.size() < delay + 1) return SampleStop::None;
  double worst = 0.0;
  // One large change inside the window is enough to keep the loop going.
  for (std::size_t i = diffs.size() - (delay + 1); i < diffs.size(); ++i)
    worst = std::max(worst, std::fabs(diffs[i]));
  return worst < threshold ? SampleStop::Settled : SampleStop::None;
}

}  // namespace vk::pure
