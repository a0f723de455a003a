// The search of one estimator's hyper-parameters (ParamSearch) is one module written in
// five units, one per stage of the search: its state, queue bookkeeping and task encoding
// (ferrow.cpp), the first exploration (ferrow_explore.cpp), the choice of candidate points
// (ferrow_points.cpp), the processing of results (ferrow_results.cpp), and the aggregation of
// fold results, summary and live plot (ferrow_summary.cpp). This header holds what the units
// share: the class name, log levels, small conversions and the registration of each unit's
// methods.
#pragma once

#include "vek.hpp"
#include "tune.hpp"

#include <initializer_list>
#include <vector>

namespace ferrow {

namespace py = pybind11;
using namespace pybind11::literals;
using vk::add;
using vk::cmp;
using vk::mul;
using vk::num;
using vk::sub;
using vk::tdiv;
using vk::truth;

constexpr const char* kCls = "ParamSearch";
constexpr int kDebug = 10, kInfo = 20;

// The module's logger (the module global `logger`).
inline py::object logger(const py::module_& m) { return m.attr("logger"); }

inline double dbl(py::handle x) { return vk::to_float(x).cast<double>(); }
inline bool is_discrete(py::handle ptype) { return py::reinterpret_borrow<py::object>(ptype).equal(py::str("discrete")); }
// A value of the walk as the parameter's number type.
inline py::object value_of(double v, bool discrete) {
  if (discrete) return py::int_(static_cast<long long>(v));
  return py::float_(v);
}
inline py::list values_of(const std::vector<double>& v, bool discrete) {
  py::list out;
  for (double x : v) out.append(value_of(x, discrete));
  return out;
}
// A parameter's step as the first exploration uses it: whole and at least 1 for "discrete".
inline py::object whole_step(const py::module_& m, py::handle eps, py::handle type) {
  if (!is_discrete(type)) return py::reinterpret_borrow<py::object>(eps);
  py::object r = m.attr("round_int")(eps);
  return cmp(r, py::int_(1), Py_GT) ? r : py::object(py::int_(1));
}
// `sorted(set(a) | set(b))`
inline py::list merged_sorted(py::handle a, py::handle b) {
  py::object s = vk::builtin("set")(a);
  s.attr("update")(b);
  return vk::builtin("sorted")(s);
}

// The fold indexes of every evaluation: 0 .. n_splits - 1 with cross-validation, else -1.
inline py::list fold_ids(py::handle self) {
  py::list folds;
  if (truth(self.attr("enable_CV"))) {
    for (py::handle f : vk::builtin("range")(self.attr("n_splits"))) folds.append(f);
  } else {
    folds.append(-1);
  }
  return folds;
}

// One group: every point with every fold, point-major.
inline py::list group_of(py::handle pts, const py::list& folds) {
  py::list g;
  for (py::handle p : pts)
    for (py::handle f : folds) g.append(py::make_tuple(p, f));
  return g;
}

// The parameter set of a gradient-descent step: the base set, the parameter it moves and its
// best two points, best first.
inline py::object gd_params(const py::module_& m, py::handle def_vals, py::handle key, py::handle pts) {
  py::object params = m.attr("copy").attr("copy")(def_vals);
  params["__GD_key"] = key;
  py::list ranked = vk::rank_best_first(pts, m.attr("score_compare"));
  params["__GD_best_pt"] = ranked[vk::builtin("slice")(py::none(), 2)];
  return params;
}

// The dictionary `d` without the keys `drop`.
inline py::dict without(py::handle d, std::initializer_list<const char*> drop) {
  py::dict out;
  for (auto item : py::reinterpret_borrow<py::dict>(d)) {
    bool keep = true;
    for (const char* k : drop) keep = keep && !item.first.equal(py::str(k));
    if (keep) out[item.first] = item.second;
  }
  return out;
}

// Points as (value, result) pairs: ranked best first, the first n, a pair's score and value.
inline py::object best_first(const py::module_& m, py::handle pts) { return vk::rank_best_first(pts, m.attr("score_compare")); }
inline py::object head(py::handle lst, py::ssize_t n) { return py::reinterpret_borrow<py::object>(lst)[vk::builtin("slice")(n)]; }
inline py::object score_of(py::handle pt) { return py::reinterpret_borrow<py::object>(pt)[py::int_(1)].attr("score"); }
inline py::object value_at(py::handle pt) { return py::reinterpret_borrow<py::object>(pt)[py::int_(0)]; }

// Each unit adds its methods to the class.
void exploration_methods(const py::module_& m, vk::Class& ps);  // first exploration
void point_methods(const py::module_& m, vk::Class& ps);        // candidate points
void result_methods(const py::module_& m, vk::Class& ps);       // result processing
void summary_methods(const py::module_& m, vk::Class& ps);      // aggregation, summary, plot

}  // namespace ferrow
