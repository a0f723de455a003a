// Feature-subset search arithmetic: the geometric growth of prefixes along a feature
// ranking, and the selection rule that keeps the smallest subset whose score stays within
// a tolerance of the best one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vk::pure {

// The growth schedule along one ranking. Prefix steps are counted from 0; step 0 is always
// taken, and after each taken step the next one taken is ceil(previous * factor), starting
// from 1 / (factor * 1.1), so step 1 always follows step 0 whatever the positive factor.
// A factor in (0, 1] takes steps 0 and 1 only. The factor must not be 0.
class GrowthSchedule {
 public:
  explicit GrowthSchedule(double factor);
  // Whether step `index` is taken; steps must be asked in increasing order, each once.
  bool take(long index);

 private:
  double factor_;
  double next_;
};

// The taken steps below `limit`.
std::vector<long> taken_steps(double factor, long limit);

// One ranking's walk: the caller appends one ranked feature at a time and tells whether it
// scored zero and whether the subset is now longer than the minimum; the answer says what
// to do with the subset as it stands.
class GrowthWalk {
 public:
  enum class Step { Skip, Emit, EmitAndStop };
  explicit GrowthWalk(double factor) : schedule_(factor) {}
  Step after_append(bool zero_score, bool above_minimum);

 private:
  GrowthSchedule schedule_;
  long index_ = 0;
};

// The prefix lengths one ranking yields, the full set last: the walk starts with
// max(min_features - 1, 0) ids (at most `ranking_len`) and grows while it is shorter than
// n_features - 1. `zero[i]` tells whether the feature at ranking position i scored zero.
std::vector<std::size_t> growth_lengths(std::size_t n_features, long min_features, double factor,
                                        const std::vector<bool>& zero);

// A candidate of the selection rule.
struct SubsetCandidate {
  double score;        // NaN: the evaluation did not finish
  std::size_t length;  // number of features
  std::string algo;    // the algorithm name, as text (UTF-8 orders as code points do)
  std::string ids;     // the id list's printed form
};

struct SubsetChoice {
  std::size_t chosen;   // position of the chosen candidate in the input
  bool kept_all;        // the first longest candidate has no score: it is kept, nothing is compared
  std::size_t best;     // position of the best-scoring candidate (unset when kept_all)
};

// Finite-score candidates best first: descending by (score, -length, algo, ids), stable.
std::vector<std::size_t> selection_order(const std::vector<SubsetCandidate>& c);

// The walk over `order` (positions into c, best first): the position, within `order`, of
// the entry with the fewest features among the leading entries whose gap to the first
// score is at most `score_diff`; an equal count keeps the earlier entry.
std::size_t selection_walk(const std::vector<SubsetCandidate>& c, const std::vector<std::size_t>& order,
                           double score_diff);

// The whole rule; `c` must not be empty (std::invalid_argument).
SubsetChoice choose_subset(const std::vector<SubsetCandidate>& c, double score_diff);

}  // namespace vk::pure
