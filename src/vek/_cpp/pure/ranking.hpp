// Stable orderings that stay well defined for any comparison: a merge sort that only asks
// "does b go before a?" (so a comparison that is not a strict weak order, or that answers
// "neither" for unrankable items, can never make it misbehave), and the best-first ranking
// of the tuning code, which puts unrankable items (a NaN score) after all others.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace vk::pure {

// before(i, j): item i goes strictly before item j (i and j are indexes into the input).
using Before = std::function<bool(std::size_t, std::size_t)>;

// The indexes 0..n-1 in a stable order: an item moves ahead of an earlier one only when
// before(later, earlier) holds. Like Python's list.sort, equal or incomparable items keep
// their input order. Each comparison is asked at most once per merge step.
std::vector<std::size_t> stable_order(std::size_t n, const Before& before);

// Best first: the items with last[i] false, ranked by stable_order with `before`, then the
// items with last[i] true in their input order. `before` is never asked about an item
// whose `last` flag is set.
std::vector<std::size_t> best_first_order(const std::vector<bool>& last, const Before& before);

}  // namespace vk::pure
