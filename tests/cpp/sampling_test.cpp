#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pure/progress.hpp"
#include "pure/sampling.hpp"

using vk::pure::SampleStop;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(RelativeDiff, ScaledByTheNewerScore) {
  EXPECT_DOUBLE_EQ(vk::pure::relative_diff(0.70, 0.80), 0.125);
  EXPECT_DOUBLE_EQ(vk::pure::relative_diff(-10, -8), 0.25);  // error metrics: |newer|
  EXPECT_TRUE(std::isnan(vk::pure::relative_diff(0, 0)));
  EXPECT_EQ(vk::pure::relative_diff(0.5, 0), -kInf);
  EXPECT_TRUE(std::isnan(vk::pure::relative_diff(kNaN, 0.5)));
}

TEST(SampleStop, WorkedExampleStopsAtTheFourthCandidate) {
  // scores 0.70, 0.80, 0.84, 0.85 with delay 1 and threshold 0.05
  std::vector<double> d;
  double s[] = {0.70, 0.80, 0.84, 0.85};
  SampleStop got[4];
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) d.push_back(vk::pure::relative_diff(s[i - 1], s[i]));
    got[i] = vk::pure::sample_stop(d, i, 1, 0.05);
  }
  EXPECT_EQ(got[0], SampleStop::None);
  EXPECT_EQ(got[1], SampleStop::None);  // idx 1 is not past delay 1
  EXPECT_EQ(got[2], SampleStop::None);  // window max 0.125
  EXPECT_EQ(got[3], SampleStop::Settled);
}

TEST(SampleStop, Table) {
  struct Case {
    std::vector<double> diffs;
    std::size_t idx, delay;
    double threshold;
    SampleStop want;
  } cases[] = {
      {{0.05}, 1, 0, 0.05, SampleStop::None},         // equal to the threshold: no stop
      {{0.049}, 1, 0, 0.05, SampleStop::Settled},     // delay 0: stop at the second
      {{0.01, 0.01}, 2, 2, 0.05, SampleStop::None},   // idx must pass the delay
      {{kNaN}, 1, 5, 0.05, SampleStop::Missing},      // NaN stops whatever the delay
      {{0.01, kNaN}, 2, 0, 0.05, SampleStop::Missing},  // NaN tested before the threshold
      {{kInf, 0.01}, 2, 1, 0.05, SampleStop::None},   // an infinity holds the window open
      {{kInf, 0.01, 0.01}, 3, 1, 0.05, SampleStop::Settled},
      {{-0.01, 0.02}, 2, 1, 0.05, SampleStop::Settled},  // absolute values
      {{}, 0, 0, 0.05, SampleStop::None},             // a single candidate
  };
  for (const auto& c : cases)
    EXPECT_EQ(vk::pure::sample_stop(c.diffs, c.idx, c.delay, c.threshold), c.want) << c.idx;
}

TEST(StageWeights, ByNumberOfAlgorithms) {
  struct Case {
    double n, adjust;
    std::array<double, 6> w;
  } cases[] = {
      {1, 0.0, {0, 20, 15, 25, 30, 10}}, {0, 0.0, {0, 20, 15, 25, 30, 10}},
      {-3, 0.0, {0, 20, 15, 25, 30, 10}}, {2, 1.5, {0, 20, 13, 23, 36, 8}},
      {3, 3.0, {0, 20, 11, 21, 42, 6}}, {4, 4.5, {0, 20, 9, 19, 48, 4}},
      {5, 6.0, {0, 20, 7, 17, 54, 2}}, {12, 6.0, {0, 20, 7, 17, 54, 2}},
  };
  for (const auto& c : cases) {
    double a = vk::pure::algo_adjust(c.n);
    EXPECT_DOUBLE_EQ(a, c.adjust) << c.n;
    auto w = vk::pure::stage_weights(a);
    double sum = 0;
    for (int i = 0; i < 6; ++i) {
      EXPECT_NEAR(w[i], c.w[i], 1e-12) << c.n << " " << i;
      sum += w[i];
    }
    EXPECT_DOUBLE_EQ(sum, 100.0) << c.n;
  }
  EXPECT_NEAR(vk::pure::algo_adjust(1.4), 0.6, 1e-12);
}

TEST(TaskEstimates, RowsAndFeatures) {
  EXPECT_EQ(vk::pure::sampling_estimate(1000), 1);
  EXPECT_EQ(vk::pure::sampling_estimate(1001), 10);
  EXPECT_EQ(vk::pure::feature_selection_estimate(16), 4);
  EXPECT_EQ(vk::pure::feature_selection_estimate(17), 4);
  EXPECT_EQ(vk::pure::feature_selection_estimate(1000), 9);
  EXPECT_EQ(vk::pure::feature_selection_estimate(1), 0);
  EXPECT_EQ(vk::pure::feature_selection_estimate(0), 0);
}

TEST(AdvanceFraction, FloorShareAndCap) {
  EXPECT_DOUBLE_EQ(vk::pure::advance_fraction(0.0, 0, 1, 4), 0.25);
  EXPECT_DOUBLE_EQ(vk::pure::advance_fraction(0.75, 0, 1, 4), 1.0);
  EXPECT_DOUBLE_EQ(vk::pure::advance_fraction(1.0, 0, 1, 4), 1.0);
  // third of four algorithms being tuned: the floor 0.5 first, then one step
  EXPECT_DOUBLE_EQ(vk::pure::advance_fraction(0.1, 2, 4, 10), 0.6);
  // a zero estimate counts as one step; no algorithms: no floor
  EXPECT_DOUBLE_EQ(vk::pure::advance_fraction(0.0, 0, 1, 0), 1.0);
  EXPECT_DOUBLE_EQ(vk::pure::advance_fraction(0.0, 3, 0, 4), 0.25);
  EXPECT_DOUBLE_EQ(vk::pure::advance_fraction(0.0, 3, -2, 4), 0.25);
}
