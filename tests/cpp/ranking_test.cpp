/*
 * Tests two sorts that return positions instead of moving the items: keys {3, 1, 2} give {1, 2,
 * 0}. Callers pass a "before" callback that receives two indices and looks up the data itself;
 * best_first_order also takes flags for items that belong at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pure/ranking.hpp"

using vk::pure::best_first_order;
using vk::pure::stable_order;

namespace {

// best first by score; NaN scores are flagged as last
std::vector<std::size_t> rank(const std::vector<double>& s) {
  std::vector<bool> last;
  // NaN compares false with everything and would look equal to any score, so it is flagged here
  // and kept away from the comparison.
  for (double x : s) last.push_back(std::isnan(x));
  return best_first_order(last, [&](std::size_t i, std::size_t j) { return s[i] > s[j]; });
}

const double NaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(Ranking, StableOrderTable) {
  struct Case {
    std::vector<int> keys;
    std::vector<std::size_t> want;
  } cases[] = {
      {{}, {}},
      {{5}, {0}},
      {{3, 1, 2}, {1, 2, 0}},
      {{2, 1, 2, 1, 2}, {1, 3, 0, 2, 4}},  // equal keys keep input order
      {{1, 1, 1, 1}, {0, 1, 2, 3}},
      {{9, 8, 7, 6, 5, 4, 3, 2, 1}, {8, 7, 6, 5, 4, 3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    auto got = stable_order(c.keys.size(), [&](std::size_t i, std::size_t j) { return c.keys[i] < c.keys[j]; });
    EXPECT_EQ(got, c.want);
  }
}

TEST(Ranking, NanScoresGoLastInInputOrder) {
  EXPECT_EQ(rank({NaN, 0.5, 0.9}), (std::vector<std::size_t>{2, 1, 0}));
  EXPECT_EQ(rank({0.1, NaN, 0.3, NaN, 0.2}), (std::vector<std::size_t>{2, 4, 0, 1, 3}));
  EXPECT_EQ(rank({NaN, NaN}), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(rank({0.7, 0.7, NaN, 0.7}), (std::vector<std::size_t>{0, 1, 3, 2}));
}

TEST(Ranking, ComparisonThatIsNoOrderStaysInBounds) {
  // a cyclic "before" (rock-paper-scissors) and one that says yes to everything: the
  // result is still a permutation of the input
  const std::size_t n = 37;
  // Mode 0 puts remainder 0 before 1, 1 before 2 and 2 before 0. Given to std::sort, either mode
  // would be undefined behaviour.
  for (int mode = 0; mode < 2; ++mode) {
    auto got = stable_order(n, [&](std::size_t i, std::size_t j) {
      return mode == 0 ? (i + 1) % 3 == j % 3 : true;
    });
    std::vector<int> seen(n, 0);
    for (auto i : got) {
      // ASSERT leaves the test before a bad index could write outside seen.
      ASSERT_LT(i, n);
      ++seen[i];
    }
    for (int s : seen) EXPECT_EQ(s, 1);
  }
}

TEST(Ranking, UnrankableItemsAreNeverCompared) {
  std::vector<bool> last = {false, true, false, true};
  auto got = best_first_order(last, [&](std::size_t i, std::size_t j) {
    EXPECT_FALSE(last[i]);
    EXPECT_FALSE(last[j]);
    // Higher index first: 2 comes before 0, then the flagged 1 and 3 follow in input order.
    return i > j;
  });
  EXPECT_EQ(got, (std::vector<std::size_t>{2, 0, 1, 3}));
}
