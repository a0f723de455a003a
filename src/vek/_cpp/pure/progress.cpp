/*
 * Stateless arithmetic for progress reports; algo_adjust yields the shift that stage_weights
 * expects.
 */
#include "pure/progress.hpp"

#include <algorithm>
#include <cmath>

namespace vk::pure {

double algo_adjust(double n_algos) {
  double u = 7.5 * n_algos - 7.5;
  double m = u > 0 ? u : 0.0;
  m = m < 30 ? m : 30.0;
  return m / 5.0;
}

// Three stages each give up 4/3 a, exactly the 4a that the fifth gains; at a = 6 the weights are
// 0, 20, 7, 17, 54, 2.
std::array<double, 6> stage_weights(double a) {
  const double k = 4.0 / 3.0;
  return {0.0, 20.0, 15.0 - k * a, 25.0 - k * a, 30.0 + 4.0 * a, 10.0 - k * a};
}

int sampling_estimate(double rows) { return rows > 1000 ? 10 : 1; }

int feature_selection_estimate(double features) {
  // The negated test also sends NaN to 0.
  if (!(features >= 1.0)) return 0;
  return static_cast<int>(std::log2(features));
}

double advance_fraction(double current, double active, double n_algos, double estimate) {
  double floor = n_algos > 0 ? active / n_algos : 0.0;
  double f = std::max(floor, current);
  f += 1.0 / (estimate > 0 ? estimate : 1.0);
  return std::min(1.0, f);
}

}  // namespace vk::pure
