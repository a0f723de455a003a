/*
 * Picks which prefixes of a feature ranking to evaluate, then which evaluated subset to keep.
 * growth_lengths drives a GrowthWalk, which feeds its own step counter to a GrowthSchedule; that
 * state only moves forward, so each ranking needs a new walk. Separately, choose_subset sorts the
 * scored candidates with selection_order and lets selection_walk search the front of that order.
 */
#include "pure/fsubsets.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vk::pure {

GrowthSchedule::GrowthSchedule(double factor) : factor_(factor), next_(1.0 / (factor * 1.1)) {}

bool GrowthSchedule::take(long index) {
  // The exact comparison works because next_ is whole after the first ceil. If the index it names
  // is passed over, no later step is taken. Factor 2 takes steps 0, 1, 2, 4, 8.
  if (index != 0 && static_cast<double>(index) != next_) return false;
  next_ = std::ceil(next_ * factor_);
  return true;
}

std::vector<long> taken_steps(double factor, long limit) {
  GrowthSchedule s(factor);
  std::vector<long> out;
  for (long i = 0; i < limit; ++i)
    if (s.take(i)) out.push_back(i);
  return out;
}

GrowthWalk::Step GrowthWalk::after_append(bool zero_score, bool above_minimum) {
  if (zero_score && above_minimum) return Step::EmitAndStop;
  const bool taken = schedule_.take(index_++);
  return taken ? Step::Emit : Step::Skip;
}

// Ten ranked features, none scoring zero, with a minimum of 3 and factor 2 give the lengths 3, 4,
// 5, 7, 10.
std::vector<std::size_t> growth_lengths(std::size_t n_features, long min_features, double factor,
                                        const std::vector<bool>& zero) {
  std::vector<std::size_t> out;
  const std::size_t ranking_len = zero.size();
  std::size_t len = static_cast<std::size_t>(std::max(min_features - 1, 0L));
  len = std::min(len, ranking_len);
  GrowthWalk walk(factor);
  // The signed comparison keeps n_features 0 from wrapping to a huge bound.
  while (static_cast<long>(len) < static_cast<long>(n_features) - 1 && len < ranking_len) {
    const bool z = zero[len];
    ++len;
    const GrowthWalk::Step s = walk.after_append(z, static_cast<long>(len) > min_features);
    if (s != GrowthWalk::Step::Skip) out.push_back(len);
    if (s == GrowthWalk::Step::EmitAndStop) break;
  }
  out.push_back(ranking_len);
  return out;
}

std::vector<std::size_t> selection_order(const std::vector<SubsetCandidate>& c) {
  // NaN has no place in an ordering and would break the rules the sort relies on, so those
  // candidates are left out first.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < c.size(); ++i)
    if (!std::isnan(c[i].score)) order.push_back(i);
  // a goes first when its key is greater; equal keys keep their input order
  std::stable_sort(order.begin(), order.end(), [&c](std::size_t a, std::size_t b) {
    const SubsetCandidate &x = c[a], &y = c[b];
    if (x.score != y.score) return x.score > y.score;
    if (x.length != y.length) return x.length < y.length;
    if (x.algo != y.algo) return x.algo > y.algo;
    return x.ids > y.ids;
  });
  return order;
}

std::size_t selection_walk(const std::vector<SubsetCandidate>& c, const std::vector<std::size_t>& order,
                           double score_diff) {
  std::size_t best = 0;
  if (order.empty()) return best;
  const double top = c[order[0]].score;
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Scores do not rise along the order, so the first gap that is too wide ends the search.
    if (top - c[order[i]].score > score_diff) break;
    if (c[order[i]].length < c[order[best]].length) best = i;
  }
  return best;
}

SubsetChoice choose_subset(const std::vector<SubsetCandidate>& c, double score_diff) {
  if (c.empty()) throw std::invalid_argument("no candidate subset");
  std::size_t longest = 0;
  for (std::size_t i = 1; i < c.size(); ++i)
    if (c[i].length > c[longest].length) longest = i;
  if (std::isnan(c[longest].score)) return {longest, true, longest};
  // The longest candidate has a score here, so the order holds at least one entry and order[0] is
  // valid.
  const std::vector<std::size_t> order = selection_order(c);
  const std::size_t walk = selection_walk(c, order, score_diff);
  return {order[walk], false, order[0]};
}

}  // namespace vk::pure
