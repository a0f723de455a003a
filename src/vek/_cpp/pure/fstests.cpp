#include "pure/fstests.hpp"

#include <algorithm>
#include <cmath>

namespace vk::pure {

std::optional<std::array<long long, 4>> fs_test_sizes(long long n) {
  // the row for four features keeps an empty second test
  static const std::array<long long, 4> small[4] = {{0, 0, 0, 1}, {0, 1, 0, 2}, {0, 1, 2, 3}, {1, 0, 2, 4}};
  if (n <= 4) {
    if (n < 1) return std::nullopt;
    return small[n - 1];
  }
  std::array<long long, 4> out{};
  const double factors[4] = {0.1, 0.35, 0.7, 1.0};
  for (int i = 0; i < 4; ++i) {
    // the product in binary floating point: 0.7 * 45 lies just under 31.5
    const double x = factors[i] * static_cast<double>(n);
    double r = std::floor(x);
    const double frac = x - r;
    if (frac > 0.5 || (frac == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
    out[i] = std::max(1LL, static_cast<long long>(r));
  }
  return out;
}

}  // namespace vk::pure
