// The numbers behind the overall progress of a tracked AutoML run: the weight of each of
// the six stages (shifted towards model tuning as the number of algorithms grows), the
// expected number of step reports per stage, and the advance of a stage's fraction.
#pragma once

#include <array>

namespace vk::pure {

// The shift of the stage weights for n algorithms: 1.5 (n - 1), clamped to [0, 6].
double algo_adjust(double n_algos);

// Weights in percent, in stage order (Initialization, AlgorithmSelection, AdaptiveSampling,
// FeatureSelection, ModelTuning, FeatureImpact); they add up to 100.
std::array<double, 6> stage_weights(double adjust);

// Expected step reports of the sampling stage for a data set of `rows` rows.
int sampling_estimate(double rows);
// Expected step reports of feature selection: log2 of the feature count, truncated; 0 for
// fewer than two features.
int feature_selection_estimate(double features);

// The fraction of a stage after one more completed step: at least the share of algorithms
// already passed (active / n_algos; none when n_algos <= 0), plus one step's share of the
// estimate (a zero or negative estimate counts as 1), at most 1.0.
double advance_fraction(double current, double active, double n_algos, double estimate);

}  // namespace vk::pure
