/*
 * Numeric helpers that place candidate points in a search range: rounding, windows, grids, line
 * fits and geometric spacing. They keep no state between calls. pair_walk is the one that builds
 * on others, using the two rounding helpers for discrete values and the caller's taken callback to
 * reject points.
 */
#include "searchpts.hpp"

#include <cmath>

namespace vk::pure {

double round_half_away(double x) { return std::trunc(x + std::copysign(0.5, x)); }

// Rounds to a multiple of eps, then truncates to an integer. In the default rounding mode ties go
// to the even multiple: 25 with eps 10 gives 20.
long long round_epsilon(double x, double eps) {
  return static_cast<long long>(std::trunc(std::nearbyint(x / eps) * eps));
}

// With best 10, pivot 4 and factor 0.5 the reach is 3, so the window is 1 to 13, or 1 to 7 around
// the pivot, before clipping.
Window candidate_window(double best, double pivot, double reach_factor, double range_lo, double range_hi,
                        bool around_pivot) {
  const double reach = std::fabs(best - pivot) * reach_factor;
  double lo = pivot, hi = pivot;
  if (!around_pivot) {
    lo = pivot < best ? pivot : best;
    hi = pivot > best ? pivot : best;
  }
  Window w{lo - reach, hi + reach, false, false};
  // Negated so that a NaN bound also falls back to the range limit; a bound equal to the limit
  // counts as clipped.
  if (!(w.lo > range_lo)) {
    w.lo = range_lo;
    w.lo_clipped = true;
  }
  if (!(w.hi < range_hi)) {
    w.hi = range_hi;
    w.hi_clipped = true;
  }
  return w;
}

double first_step(double lo, double hi, double K, bool balanced) {
  const double span = std::fabs(hi - lo);
  return balanced ? span / (K / 2.0 + 1.0) : span / 2.0;
}

long long grid_count(long long lo, long long hi, long long eps) {
  if (eps <= 0 || hi + eps <= lo) return 0;
  // Ceiling division counting lo, lo + eps, ... below hi + eps: 0 to 10 by 3 gives 5 (0, 3, 6, 9,
  // 12).
  return (hi + eps - lo + eps - 1) / eps;
}

std::pair<double, double> line_through(double x0, double x1, double t0, double t1) {
  const double m = (t1 - t0) / (x1 - x0);
  return {m, t1 - m * x1};
}

double intersect(double m1, double b1, double m2, double b2) { return (b2 - b1) / (m1 - m2); }

Step descent_step(double x1, double y1, double x2, double y2, double rate) {
  if (x1 == x2) {
    // Equal positions have no finite slope, so both fields carry the same NaN or infinity marker.
    const double v = y1 == y2 ? std::nan("") : INFINITY;
    return {v, v};
  }
  const double g = (y2 - y1) / (x2 - x1);
  // The move is proportional to x2 itself: slope 2, rate 0.1 and x2 = 2 give 2.4.
  return {g, x2 * (1 + g * rate)};
}

// Leaves the end out: 1 to 16 with n = 4 gives 1, 2, 4, 8.
std::vector<double> geom_open(double start, double end, long long n) {
  std::vector<double> out;
  for (long long k = 0; k < n; ++k)
    out.push_back(k == 0 ? start : start * std::pow(end / start, static_cast<double>(k) / n));
  return out;
}

std::vector<double> geom_closed(double start, double end, long long n) {
  std::vector<double> out;
  for (long long k = 0; k < n; ++k) {
    // Testing the start first lets n = 1 return just the start, without dividing by n - 1 = 0. The
    // end is stored as given, free of pow rounding.
    if (k == 0)
      out.push_back(start);
    else if (k == n - 1)
      out.push_back(end);
    else
      out.push_back(start * std::pow(end / start, static_cast<double>(k) / (n - 1)));
  }
  return out;
}

std::vector<std::vector<double>> place_matrix(const std::vector<std::vector<double>>& m,
                                              const std::vector<std::size_t>& pos, std::size_t n) {
  std::vector<std::vector<double>> out(n, std::vector<double>(n, 0.0));
  // Adds rather than assigns, so entries whose positions coincide are summed. Each position used
  // must be below n.
  for (std::size_t i = 0; i < m.size() && i < pos.size(); ++i)
    for (std::size_t j = 0; j < m[i].size() && j < pos.size(); ++j) out[pos[i]][pos[j]] += m[i][j];
  return out;
}

WalkEnd pair_walk(const Walk& w, const Taken& taken) {
  const double eps = w.eps;
  auto fix = [&](std::vector<double>& p) {
    for (double& v : p) {
      if (w.discrete) v = round_half_away(v);
    }
  };
  auto snap = [&](std::vector<double>& p) {
    if (w.discrete && w.snap)
      for (double& v : p) v = static_cast<double>(round_epsilon(v, eps));
  };
  WalkEnd out{{}, false, w.start, w.step};
  double prev = w.start, step = w.step;
  while (static_cast<long long>(out.values.size()) < w.K) {
    const double q = prev + step;
    // a step that is not a positive multiple of eps, or that no longer moves the position
    // (a zero-width window, a NaN, a step lost in the position's rounding), ends the walk
    if (!(eps > 0) || !(std::fabs(step) >= eps) || q == prev || !(q - eps >= w.lo) || !(q + eps <= w.hi)) {
      out.stopped = true;
      break;
    }
    std::vector<double> pts{q, q + eps};
    int retries = 1;
    for (;;) {
      fix(pts);
      std::vector<bool> flags = pts.empty() ? std::vector<bool>{} : taken(pts, out.values);
      bool any = false, all = !flags.empty();
      for (bool f : flags) {
        any = any || f;
        all = all && f;
      }
      if (!pts.empty() && !any) break;
      if (retries > 3) {
        pts.clear();
        break;
      }
      if (pts.empty() || all) {
        // In cost mode the retries try 1/2, 1/3, then 1/4 of the step; otherwise each tries half.
        const double ns = w.cost ? step * 2 * (0.5 / (retries + 1)) : step / 2;
        pts = {prev + ns, prev + ns + eps};
        if (pts[0] < w.lo || pts[1] > w.hi) pts.clear();
      } else if (flags[0]) {
        // Only the lower point is taken: keep the upper one and pair it with its neighbour eps
        // above.
        const double pt = pts[1];
        if (pt + eps <= w.hi) {
          pts = {pt, pt + eps};
        } else {
          pts.clear();
          --retries;
        }
      } else {
        // Mirror case: keep the free lower point and pair it with the one eps below.
        const double pt = pts[0];
        if (pt - eps >= w.lo) {
          pts = {pt - eps, pt};
        } else {
          pts.clear();
          --retries;
        }
      }
      snap(pts);
      ++retries;
    }
    // Advances by the full step even when the pair came from a shortened one or was given up.
    prev += step;
    // Halving makes the walk converge: from 0 with step 8 it visits 8, 12, 14, until the step
    // falls below eps.
    if (w.cost) step /= 2;
    if (w.discrete && w.snap) step = static_cast<double>(round_epsilon(step, eps));
    if (!pts.empty()) {
      // whole pairs only, and never more than K values
      if (static_cast<long long>(out.values.size()) + 2 > w.K) break;
      out.values.push_back(pts[0]);
      out.values.push_back(pts[1]);
    }
  }
  out.prev_pt = prev;
  out.step = step;
  return out;
}

}  // namespace vk::pure
