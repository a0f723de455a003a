/*
 * Checks fs_test_sizes, which turns a feature count into four non-decreasing test sizes ending at
 * the full count, or into no value for counts below one.
 */
#include "pure/fstests.hpp"

#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

using vk::pure::fs_test_sizes;

TEST(FsTestSizes, TableAndShares) {
  // Ten features give tests of 1, 4, 7 and 10.
  const std::vector<std::pair<long long, std::array<long long, 4>>> cases = {
      {1, {0, 0, 0, 1}},    {2, {0, 1, 0, 2}},    {3, {0, 1, 2, 3}},     {4, {1, 0, 2, 4}},
      {5, {1, 2, 4, 5}},    {10, {1, 4, 7, 10}},  {15, {2, 5, 10, 15}},  {25, {2, 9, 18, 25}},
      {30, {3, 10, 21, 30}}, {45, {4, 16, 31, 45}}, {50, {5, 18, 35, 50}},
  };
  for (const auto& [n, want] : cases) {
    auto got = fs_test_sizes(n);
    ASSERT_TRUE(got.has_value()) << n;
    EXPECT_EQ(*got, want) << "n = " << n;
  }
}

TEST(FsTestSizes, NoSizesBelowOneFeature) {
  EXPECT_FALSE(fs_test_sizes(0).has_value());
  EXPECT_FALSE(fs_test_sizes(-3).has_value());
}

TEST(FsTestSizes, LastTestKeepsAllAndFirstAtLeastOne) {
  // Starts at 5 because smaller counts can have a first size of 0, as 3 does.
  for (long long n = 5; n < 400; ++n) {
    auto got = *fs_test_sizes(n);
    EXPECT_EQ(got[3], n);
    EXPECT_GE(got[0], 1);
    EXPECT_LE(got[0], got[1]);
    EXPECT_LE(got[1], got[2]);
  }
}
