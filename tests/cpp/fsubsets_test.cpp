/*
 * Checks how feature subsets of growing length are planned and how one is then picked by score.
 * taken_steps yields offsets, growth_lengths adds the minimum length to them, stops early at zero
 * scores and ends with the full count. choose_subset and selection_order work on scored candidates
 * and answer with indices into the input list, where NaN means no score.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "pure/fsubsets.hpp"

using vk::pure::growth_lengths;
using vk::pure::SubsetCandidate;
using vk::pure::taken_steps;
using Lengths = std::vector<std::size_t>;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Marks the ranks from first_zero onward as zero-scored; passing n itself marks none.
std::vector<bool> zeros_from(std::size_t n, std::size_t first_zero) {
  std::vector<bool> z(n, false);
  for (std::size_t i = first_zero; i < n; ++i) z[i] = true;
  return z;
}
}  // namespace

TEST(GrowthSchedule, TakenStepsPerFactor) {
  // After 0 and 1, each step is the previous one times the factor, rounded up: 12 * 1.2 = 14.4
  // gives 15. A factor of 1 or less cannot move past 1, so the list ends there.
  struct Case {
    double factor;
    long limit;
    std::vector<long> steps;
  } cases[] = {
      {1.2, 257, {0, 1, 2, 3, 4, 5, 6, 8, 10, 12, 15, 18, 22, 27, 33, 40, 48, 58, 70, 84, 101, 122, 147, 177, 213, 256}},
      {2, 100, {0, 1, 2, 4, 8, 16, 32, 64}},
      {1.5, 63, {0, 1, 2, 3, 5, 8, 12, 18, 27, 41, 62}},
      {1.1, 38, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 21, 24, 27, 30, 33, 37}},
      {1.0, 50, {0, 1}},
      {0.5, 50, {0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(taken_steps(c.factor, c.limit), c.steps) << "factor " << c.factor;
}

TEST(GrowthLengths, TwentyFeatures) {
  // Lengths are the minimum plus each step: steps 0 to 6, 8, 10 become 1 to 7, 9, 11. Growth ends
  // after the first length that adds a zero-scored feature beyond the minimum block, so zeros from
  // index 5 stop it at 6. The full count closes the list once, even when the minimum reaches or
  // exceeds it.
  struct Case {
    const char* what;
    long min_features;
    double factor;
    std::size_t first_zero;
    Lengths lengths;
  } cases[] = {
      {"no zero score", 1, 1.2, 20, {1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 19, 20}},
      {"zero from the sixth ranked on", 1, 1.2, 5, {1, 2, 3, 4, 5, 6, 20}},
      {"every score zero", 1, 1.2, 0, {1, 2, 20}},
      {"factor 1.0", 1, 1.0, 20, {1, 2, 20}},
      {"factor 2", 1, 2.0, 20, {1, 2, 3, 5, 9, 17, 20}},
      {"two minimum features", 2, 1.2, 20, {2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 17, 20}},
      {"zero inside the minimum block", 3, 1.2, 0, {3, 4, 20}},
      {"minimum equal to the count", 20, 1.2, 20, {20}},
      {"minimum above the count", 25, 1.2, 20, {20}},
      {"minimum 0", 0, 1.2, 20, {1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 19, 20}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(growth_lengths(20, c.min_features, c.factor, zeros_from(20, c.first_zero)), c.lengths) << c.what;
}

TEST(GrowthLengths, SmallAndLargeCounts) {
  EXPECT_EQ(growth_lengths(1, 1, 1.2, zeros_from(1, 1)), (Lengths{1}));
  EXPECT_EQ(growth_lengths(2, 1, 1.2, zeros_from(2, 2)), (Lengths{1, 2}));
  EXPECT_EQ(growth_lengths(100, 1, 1.2, zeros_from(100, 100)).size(), 21u);
  EXPECT_EQ(growth_lengths(1000, 1, 1.2, zeros_from(1000, 1000)).size(), 34u);
  const Lengths l = growth_lengths(100, 1, 1.2, zeros_from(100, 100));
  // Past the first twelve lengths, step 22 gives 23 and step 84 gives 85. The next step, 101,
  // would pass 100, so the full count follows.
  EXPECT_EQ(Lengths(l.begin() + 12, l.end()), (Lengths{23, 28, 34, 41, 49, 59, 71, 85, 100}));
}

namespace {
SubsetCandidate C(double score, std::size_t len, const char* algo = "vekDT", const char* ids = "") {
  return {score, len, algo, ids};
}
}  // namespace

TEST(ChooseSubset, ToleranceBand) {
  // Candidates within diff of the best score compete, and the fewest features win; ties go to the
  // higher score, then to the algorithm and id text sorting last. The gap case uses 0.75, 0.5 and
  // 0.25, which are exact in binary, so rounding cannot blur the boundary.
  struct Case {
    const char* what;
    std::vector<SubsetCandidate> c;
    double diff;
    std::size_t chosen;
  } cases[] = {
      {"within 0.02: four features; the 0.03 gap ends the walk",
       {C(0.9, 10), C(0.89, 4), C(0.87, 2)}, 0.02, 1},
      {"diff 0: the best score", {C(0.9, 10), C(0.89, 4), C(0.87, 2)}, 0.0, 0},
      {"diff 0: among ties the fewest features", {C(0.9, 10), C(0.9, 6), C(0.8, 2)}, 0.0, 1},
      {"negative diff equals 0", {C(0.9, 10), C(0.9, 6), C(0.95, 8)}, -1.0, 2},
      {"a gap equal to the tolerance is inside", {C(0.75, 10), C(0.5, 3)}, 0.25, 1},
      {"equal small counts: the higher score", {C(0.9, 10), C(0.88, 3), C(0.89, 3)}, 0.05, 2},
      {"equal count and score: the algorithm sorting last",
       {C(0.9, 10, "vekDT"), C(0.88, 3, "vekDT"), C(0.88, 3, "vekRF"), C(0.88, 3, "vekNB")}, 0.05, 2},
      {"same algorithm: the id text sorting last",
       {C(0.9, 10), C(0.88, 2, "a", "[0, 5]"), C(0.88, 2, "a", "[0, 7]")}, 0.05, 2},
      {"NaN elsewhere is ignored, also at the maximal length",
       {C(0.8, 10), C(kNaN, 10), C(kNaN, 1), C(0.79, 5)}, 0.05, 3},
      {"the first longest without a score keeps all features",
       {C(0.8, 4), C(kNaN, 10), C(0.9, 10), C(0.95, 2)}, 0.05, 1},
  };
  for (const Case& c : cases) {
    vk::pure::SubsetChoice got = vk::pure::choose_subset(c.c, c.diff);
    EXPECT_EQ(got.chosen, c.chosen) << c.what;
  }
}

TEST(ChooseSubset, ReportsKeptAllAndTheBest) {
  // The longest candidate has no score, so all features are kept although the other one scored
  // 0.9.
  auto a = vk::pure::choose_subset({C(kNaN, 3), C(0.9, 1)}, 0.1);
  EXPECT_TRUE(a.kept_all);
  EXPECT_EQ(a.chosen, 0u);
  auto b = vk::pure::choose_subset({C(0.5, 3), C(0.9, 2), C(0.85, 1)}, 0.1);
  EXPECT_FALSE(b.kept_all);
  // best and chosen differ: index 1 has the top score 0.9, but 0.85 lies within 0.1 of it and
  // needs one feature instead of two.
  EXPECT_EQ(b.best, 1u);
  EXPECT_EQ(b.chosen, 2u);
  EXPECT_THROW(vk::pure::choose_subset({}, 0.0), std::invalid_argument);
}

TEST(SelectionOrder, DropsNaNAndSortsStably) {
  std::vector<SubsetCandidate> c = {C(0.5, 3), C(kNaN, 2), C(0.9, 4), C(0.5, 3), C(0.9, 2)};
  // Higher scores come first, and among equal scores the shorter subset: index 4 with 2 features
  // precedes index 2 with 4. Indices 0 and 3 tie fully and keep their input order.
  EXPECT_EQ(vk::pure::selection_order(c), (std::vector<std::size_t>{4, 2, 0, 3}));
}
