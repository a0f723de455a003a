// Sizes of the four test subsets that describe a feature ranking: how many of its leading
// features each test keeps, for a dataset of n features.
#pragma once

#include <array>
#include <optional>

namespace vk::pure {

// Up to four features a fixed table; above that 10%, 35%, 70% and 100% of n, each rounded
// to the nearest integer (halves to even) and at least 1. No sizes (nullopt) for n < 1.
std::optional<std::array<long long, 4>> fs_test_sizes(long long n);

}  // namespace vk::pure
