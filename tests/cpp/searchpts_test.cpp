/*
 * Tests the arithmetic that proposes new values for a numeric search: rounding, a window around
 * good values, step sizes, and a walk that places pairs of nearby points inside the window. A
 * callback tells the walk which values are already in use. Further tests cover fitting and
 * crossing lines, a gradient step, geometric sequences and the merging of confusion matrices.
 * Expected values are worked out by hand, and several tables include degenerate input such as zero
 * widths or NaN.
 */
#include "pure/searchpts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

using namespace vk::pure;

// The two functions treat ties differently: round_half_away sends 2.5 to 3, while round_epsilon
// sees 12.5 / 5 = 2.5 and picks 2, giving 10.
TEST(SearchPts, RoundingTable) {
  struct C { double x; double want; } cases[] = {{7.5, 8}, {2.4, 2}, {-2.5, -3}, {0.4, 0}, {2.5, 3}};
  for (auto c : cases) EXPECT_EQ(round_half_away(c.x), c.want) << c.x;
  // ties go to the even multiple
  struct E { double x, eps; long long want; } snaps[] = {{9.5, 5, 10}, {12.5, 5, 10}, {17.5, 5, 20},
                                                         {3, 5, 5}, {22, 5, 20}, {0.3, 1, 0}};
  for (auto c : snaps) EXPECT_EQ(round_epsilon(c.x, c.eps), c.want) << c.x;
}

// The margin is a quarter of the distance between best and pivot. For 40 and 60 it is 5: around
// the pivot alone that gives 55 to 65, otherwise 35 to 65 spans both points. For 40 and 98 it is
// 14.5, so the upper end of 112.5 is cut to 100 and reported as clipped.
TEST(SearchPts, WindowTable) {
  struct C { double best, pivot; bool around; double lo, hi; } cases[] = {
      {40, 60, true, 55, 65}, {40, 60, false, 35, 65}, {40, 98, true, 83.5, 100}, {60, 40, false, 35, 65},
      {50, 50, false, 50, 50}};
  for (auto c : cases) {
    Window w = candidate_window(c.best, c.pivot, 0.25, 1, 100, c.around);
    EXPECT_DOUBLE_EQ(w.lo, c.lo);
    EXPECT_DOUBLE_EQ(w.hi, c.hi);
  }
  Window w = candidate_window(40, 98, 0.25, 1, 100, true);
  EXPECT_TRUE(w.hi_clipped);
  EXPECT_FALSE(w.lo_clipped);
}

TEST(SearchPts, StepsGridsAndCost) {
  // The expected divisors are K / 2 + 1 with the flag set (3 for K = 4, 3.5 for K = 5) and K / 2
  // without it. Reversed bounds still give a positive step.
  EXPECT_DOUBLE_EQ(first_step(0, 10, 4, true), 10.0 / 3);
  EXPECT_DOUBLE_EQ(first_step(0, 10, 5, true), 10.0 / 3.5);
  EXPECT_DOUBLE_EQ(first_step(10, 0, 4, false), 5);
  EXPECT_EQ(grid_count(1, 5, 1), 5);
  // One more than the 0, 2 and 4 that fit, because a range that is no multiple of the step is
  // rounded up.
  EXPECT_EQ(grid_count(0, 5, 2), 4);
  EXPECT_EQ(grid_count(1, 10, 2), 6);
  EXPECT_EQ(grid_count(5, 1, 2), 0);
  // Both x values come first, then both y values: this is the line through (1, 2) and (5, 10).
  auto [m, b] = line_through(1, 5, 2, 10);
  EXPECT_DOUBLE_EQ(m, 2.0);
  EXPECT_DOUBLE_EQ(b, 0.0);
  auto [m2, b2] = line_through(1, 5, 10, 2);
  EXPECT_LT(m2, 0);
  EXPECT_GT(b2, 2);
}

namespace {
// Builds a callback that flags each proposed value as used if it is queued or already chosen. The
// set is captured by value because the lambda outlives the parameter, and values are matched by
// exact equality.
Taken none_queued(std::set<double> queued = {}) {
  return [queued](const std::vector<double>& p, const std::vector<double>& chosen) {
    std::vector<bool> f;
    for (double v : p) f.push_back(queued.count(v) || std::count(chosen.begin(), chosen.end(), v));
    return f;
  };
}
}  // namespace

// Values come in pairs one eps apart. In the second row the step halves after each pair: 0 + 8
// gives 8 and 9, then + 4 gives 12 and 13, then + 2 gives 14 and 15. A negative step does the same
// downwards from 16.
TEST(SearchPts, WalkTable) {
  struct C {
    Walk w;
    std::vector<double> want;
    bool stopped;
  } cases[] = {
      {{0, 10, 0.5, 10.0 / 3, 0, 4, false, false, false}, {10.0 / 3, 10.0 / 3 + 0.5, 20.0 / 3, 20.0 / 3 + 0.5}, false},
      {{0, 16, 1, 8, 0, 6, true, false, false}, {8, 9, 12, 13, 14, 15}, false},
      {{0, 16, 1, -8, 16, 6, true, false, false}, {8, 9, 4, 5, 2, 3}, false},
      {{0, 16, 1, 8, 0, 10, true, false, false}, {8, 9, 12, 13, 14, 15, 14.5, 15.5}, true},
      {{0, 10, 1, 2.5, 0, 6, false, true, false}, {3, 4, 5, 6, 8, 9}, false},
      {{5, 20, 5, 10, 5, 6, true, true, true}, {15, 20}, true},
      {{0, 10, 20, 5, 0, 4, false, false, false}, {}, true},
      // an odd K never gets a pair past it
      {{0, 16, 1, 8, 0, 5, true, false, false}, {8, 9, 12, 13}, false},
  };
  int i = 0;
  for (auto& c : cases) {
    WalkEnd e = pair_walk(c.w, none_queued());
    // The sizes must agree before the loop below indexes e.values.
    ASSERT_EQ(e.values.size(), c.want.size()) << i;
    for (size_t k = 0; k < c.want.size(); ++k) EXPECT_DOUBLE_EQ(e.values[k], c.want[k]) << i;
    EXPECT_EQ(e.stopped, c.stopped) << i;
    ++i;
  }
  WalkEnd e = pair_walk({5, 20, 5, 10, 5, 6, true, true, true}, none_queued());
  // The end state holds the first value of the last pair, 5 + 10 = 15, and the step already halved
  // from 10 to 5.
  EXPECT_EQ(e.prev_pt, 15);
  EXPECT_EQ(e.step, 5);
}

TEST(SearchPts, WalkShiftsAroundQueuedValues) {
  // first value queued: shifted up by eps; second queued: shifted down
  WalkEnd up = pair_walk({0, 16, 1, 8, 0, 2, true, false, false}, none_queued({8}));
  EXPECT_EQ(up.values, (std::vector<double>{9, 10}));
  WalkEnd down = pair_walk({0, 16, 1, 8, 0, 2, true, false, false}, none_queued({9}));
  EXPECT_EQ(down.values, (std::vector<double>{7, 8}));
}

TEST(SearchPts, LinesAndDescent) {
  // the two pairs (10, .80)-(20, .85) and (30, .86)-(40, .84)
  auto [m1, b1] = line_through(30, 40, 0.86, 0.84);
  auto [m2, b2] = line_through(10, 20, 0.80, 0.85);
  EXPECT_NEAR(m1, -0.002, 1e-12);
  EXPECT_NEAR(b1, 0.92, 1e-12);
  // The crossing lies at (0.92 - 0.75) / (0.005 + 0.002), about 24.29.
  EXPECT_NEAR(intersect(m1, b1, m2, b2), 24.285714, 1e-6);
  // The slope is (0.7 - 0.8) / (20 - 10) = -0.01, and the new x fits 20 + 20 * 0.1 * -0.01 =
  // 19.98, a move scaled by the second x.
  struct C { double x1, y1, x2, y2, grad, xnew; } cases[] = {{10, .8, 20, .7, -0.01, 19.98}, {10, .8, 5, .6, 0.04, 5.02}};
  for (auto c : cases) {
    Step s = descent_step(c.x1, c.y1, c.x2, c.y2, 0.1);
    EXPECT_NEAR(s.grad, c.grad, 1e-12);
    EXPECT_NEAR(s.xnew, c.xnew, 1e-12);
  }
  // Equal points give 0 / 0, which is NaN; equal x with different y gives an infinity. Callers
  // have to check for both.
  EXPECT_TRUE(std::isnan(descent_step(3, .5, 3, .5, .1).xnew));
  EXPECT_TRUE(std::isinf(descent_step(3, .5, 3, .6, .1).xnew));
}

TEST(SearchPts, GeometricSequences) {
  // The end is left out: the ratio is (0.1 / 5)^(1/2), about 0.141, so the second value is 0.707.
  // The closed form below includes its end.
  auto left = geom_open(5, 0.1, 2);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_DOUBLE_EQ(left[0], 5);
  EXPECT_NEAR(left[1], 0.70710678, 1e-7);
  auto right = geom_closed(5, 10, 2);
  EXPECT_EQ(right, (std::vector<double>{5, 10}));
  EXPECT_EQ(geom_closed(5, 10, 1), (std::vector<double>{5}));
  EXPECT_TRUE(geom_closed(5, 10, 0).empty());
}

TEST(SearchPts, ConfusionMatricesLineUpByLabel) {
  // labels [0, 1] and [1, 2] merged into [0, 1, 2]
  auto a = place_matrix({{5, 1}, {2, 4}}, {0, 1}, 3);
  auto b = place_matrix({{3, 0}, {1, 6}}, {1, 2}, 3);
  std::vector<std::vector<double>> sum(3, std::vector<double>(3));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) sum[i][j] = a[i][j] + b[i][j];
  // Only label 1 is shared, so its cell adds 4 and 3 to make 7.
  EXPECT_EQ(sum, (std::vector<std::vector<double>>{{5, 1, 0}, {2, 7, 0}, {0, 1, 6}}));
  // a fold listing its labels by count ([2, 0]) is placed by label, not by position
  auto c = place_matrix({{9, 1}, {0, 3}}, {2, 0}, 3);
  // Row 0 belongs to label 2, so its 9 lands at [2][2] and its 1 at [2][0].
  EXPECT_EQ(c, (std::vector<std::vector<double>>{{3, 0, 0}, {0, 0, 0}, {1, 0, 9}}));
}

TEST(SearchPts, WalksWithoutAStepEnd) {
  // Each walk must end after a handful of positions: `taken` gives up past 1,000 calls.
  const double nan = std::nan("");
  // In the last row neighbouring doubles near 1e17 are 16 apart, so adding a step of 1 leaves the
  // position unchanged.
  struct C {
    const char* what;
    Walk w;
  } cases[] = {
      {"zero-width window, eps 0", {0.5, 0.5, 0, 0, 0.5, 4, false, false, false}},
      {"zero-width window, cost", {0.5, 0.5, 0, 0, 0.5, 4, true, false, false}},
      {"eps 0, positive step, cost", {0, 1, 0, 0.25, 0, 8, true, false, false}},
      {"NaN step", {0, 1, 0.01, nan, 0, 4, false, false, false}},
      {"NaN eps", {0, 1, nan, 0.25, 0, 4, false, false, false}},
      {"step lost in the position", {1e17, 1e17 + 1e3, 1, 1, 1e17, 4, false, false, false}},
  };
  for (auto& c : cases) {
    int calls = 0;
    // Throwing from the callback turns an endless walk into a failed test instead of a hang.
    Taken counted = [&calls, inner = none_queued()](const std::vector<double>& p, const std::vector<double>& chosen) {
      if (++calls > 1000) throw std::runtime_error("the walk does not end");
      return inner(p, chosen);
    };
    WalkEnd e;
    ASSERT_NO_THROW(e = pair_walk(c.w, counted)) << c.what;
    EXPECT_TRUE(e.stopped) << c.what;
    EXPECT_LE(e.values.size(), static_cast<size_t>(c.w.K)) << c.what;
  }
}
