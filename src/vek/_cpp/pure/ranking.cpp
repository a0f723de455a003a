#include "ranking.hpp"

#include <algorithm>

namespace vk::pure {

std::vector<std::size_t> stable_order(std::size_t n, const Before& before) {
  std::vector<std::size_t> a(n), tmp(n);
  for (std::size_t i = 0; i < n; ++i) a[i] = i;
  // bottom-up merge sort: runs of width w are merged pairwise
  for (std::size_t w = 1; w < n; w *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * w) {
      const std::size_t mid = std::min(lo + w, n), hi = std::min(lo + 2 * w, n);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // the right run's head goes first only when it is strictly before the left's
        if (before(a[j], a[i]))
          tmp[k++] = a[j++];
        else
          tmp[k++] = a[i++];
      }
      while (i < mid) tmp[k++] = a[i++];
      while (j < hi) tmp[k++] = a[j++];
    }
    a.swap(tmp);
  }
  return a;
}

std::vector<std::size_t> best_first_order(const std::vector<bool>& last, const Before& before) {
  std::vector<std::size_t> ranked, tail;
  for (std::size_t i = 0; i < last.size(); ++i) (last[i] ? tail : ranked).push_back(i);
  std::vector<std::size_t> order =
      stable_order(ranked.size(), [&](std::size_t x, std::size_t y) { return before(ranked[x], ranked[y]); });
  std::vector<std::size_t> out;
  out.reserve(last.size());
  for (std::size_t x : order) out.push_back(ranked[x]);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace vk::pure
