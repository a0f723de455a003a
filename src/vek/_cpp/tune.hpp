// Rankings and printed forms shared by the tuning modules (vek.automl.tune.*).
//
//   vk::rank_best_first(items, compare)   best first by a cmp-style comparison; items that
//                                          do not compare equal to themselves (a NaN score)
//                                          go last, in their input order
//   vk::LegacyPrint                        numpy scalars print as plain numbers while alive
//   vk::legacy_repr(x)                     repr(x) with numpy scalars printed that way
#pragma once

#include "vek.hpp"

#include <vector>

namespace vk {

// A new list of the items of `items`, ranked best first: `compare(a, b)` is positive when
// a is better, negative when b is better (a cmp-style function such as score_compare).
// Items whose comparison with themselves is not zero (NaN) cannot be ranked: they follow
// all others, in input order. The order is stable and well defined for any comparison.
py::list rank_best_first(py::handle items, py::handle compare);

// While alive, numpy prints its scalars as numbers and texts (0.5, 'GINI'), not as
// np.float64(0.5): parameter keys and log texts read the same whatever the numpy version.
class LegacyPrint {
 public:
  LegacyPrint();
  ~LegacyPrint();
  LegacyPrint(const LegacyPrint&) = delete;
  LegacyPrint& operator=(const LegacyPrint&) = delete;

 private:
  py::object ctx_;
};

// repr(x) under LegacyPrint.
py::str legacy_repr(py::handle x);

}  // namespace vk
