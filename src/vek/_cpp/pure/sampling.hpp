// The stopping rule of adaptive sampling: relative score differences between consecutive
// candidate sizes, and the decision after each candidate (go on, stop on a missing score,
// stop because the score has settled).
#pragma once

#include <cstddef>
#include <vector>

namespace vk::pure {

// (newer - older) / |newer| in IEEE arithmetic: a newer score of 0 gives an infinity, or
// NaN when the older one is 0 too.
double relative_diff(double older, double newer);

enum class SampleStop { None, Missing, Settled };

// The decision after candidate `idx` (0-based), with `diffs` the differences so far (one per
// candidate after the first). A NaN newest difference stops first; otherwise, past the
// first delay + 1 candidates, the loop stops when the largest absolute value of the last
// delay + 1 differences is strictly below `threshold`.
SampleStop sample_stop(const std::vector<double>& diffs, std::size_t idx, std::size_t delay,
                       double threshold);

}  // namespace vk::pure
