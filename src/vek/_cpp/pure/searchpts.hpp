// Arithmetic of the hyper-parameter search's candidate values: the window around two
// reference values, the first step of a schedule, snapping to a step grid, the size of an
// integer grid, the straight run-time line through two timings and the stepwise walk that
// proposes pairs of neighbouring values.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace vk::pure {

// The nearest integer, halves taken away from zero (7.5 -> 8, -2.5 -> -3).
double round_half_away(double x);

// x / eps rounded to the nearest integer (ties to even), times eps, truncated toward zero.
long long round_epsilon(double x, double eps);

// A window [lo, hi] of a parameter's range [range_lo, range_hi]; lo_clipped / hi_clipped
// tell that the end is the range bound itself.
struct Window {
  double lo, hi;
  bool lo_clipped, hi_clipped;
};

// around_pivot: the window is centred on `pivot`; else it spans both values. The reach is
// |best - pivot| * reach_factor; each end is clipped to its own bound (ties use the bound).
Window candidate_window(double best, double pivot, double reach_factor, double range_lo, double range_hi,
                        bool around_pivot);

// The first step of a schedule over [lo, hi] for K values: balanced spreads K / 2 pairs
// evenly (|hi - lo| / (K / 2 + 1)); otherwise half the span.
double first_step(double lo, double hi, double K, bool balanced);

// The number of values lo, lo + eps, ... below hi + eps (eps > 0).
long long grid_count(long long lo, long long hi, long long eps);

// Slope and intercept of the line through (x0, t0) and (x1, t1); x0 != x1.
std::pair<double, double> line_through(double x0, double x1, double t0, double t1);

// Where the lines y = m1 x + b1 and y = m2 x + b2 meet (m1 != m2).
double intersect(double m1, double b1, double m2, double b2);

// One descent step from the best point (x1, y1) and the second best (x2, y2): the slope
// between them and x2 scaled by (1 + slope * rate); NaN for one point twice, infinity for
// one value with two scores.
struct Step {
  double grad, xnew;
};
Step descent_step(double x1, double y1, double x2, double y2, double rate);

// Geometric sequences around a pivot: `n` offsets from `start` towards `end` (end
// excluded), and `n` values from `start` to `end` (both included).
std::vector<double> geom_open(double start, double end, long long n);
std::vector<double> geom_closed(double start, double end, long long n);

// A square count matrix over labels at `pos` (its rows and columns in its own label order),
// placed into an n x n matrix over the merged labels; every other cell is 0.
std::vector<std::vector<double>> place_matrix(const std::vector<std::vector<double>>& m,
                                              const std::vector<std::size_t>& pos, std::size_t n);

// The stepwise pair walk. `taken(pair, chosen)` answers, per value of `pair`, whether it is
// already queued or chosen (`chosen` holds the values picked so far by the walk).
struct Walk {
  double lo, hi, eps, step, start;
  long long K;
  bool cost;        // the step halves after every position; else it stays constant
  bool discrete;    // values are rounded to whole numbers
  bool snap;        // values and steps snap to multiples of eps (a custom step)
};
using Taken = std::function<std::vector<bool>(const std::vector<double>& pair, const std::vector<double>& chosen)>;
struct WalkEnd {
  std::vector<double> values;  // in the order chosen; at most K, whole pairs only
  bool stopped;                // ended by its stop test (not by reaching K)
  double prev_pt, step;        // where it stopped
};
WalkEnd pair_walk(const Walk& w, const Taken& taken);

}  // namespace vk::pure
