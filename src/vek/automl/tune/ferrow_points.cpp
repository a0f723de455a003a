// ParamSearch: candidate points. The window of a parameter's next values around its best value
// and the pivot, the free values of its epsilon grid, the choice of new values (stepwise pair
// walk, or a draw weighted by predicted run times), and log-normal points around a pivot.
#include "ferrow.hpp"
#include "pure/searchpts.hpp"

#include <algorithm>
#include <cmath>

namespace ferrow {
namespace {

// The run-time draw of new values: grid values drawn with a chance proportional to their
// reciprocal predicted run time, each with its partner one step above; only free, unpicked,
// distinct values in whole pairs, at most K of them. A bounded number of rounds: an empty
// grid or too few free values end it with what was found.
std::vector<double> runtime_pair_draw(const py::module_& m, py::handle self_h, py::handle key, double lo, double hi,
                                      double eps, long long K, bool discrete, py::handle def_vals, py::handle picked) {
  py::object self = py::reinterpret_borrow<py::object>(self_h);
  // Each draw brings a partner one step above it, so K below 2 has no room for even one pair.
  if (K < 2) return {};
  // Counts how many cells two epsilons wide fit in the window, which leaves room for a value and
  // its partner in each. With lo 0, hi 100, eps 1 and K 4, q is 50 and n is min(40, 50) = 40.
  const long long q = static_cast<long long>((hi - lo) / (2 * eps));
  const long long n = std::min(10 * K, q);
  // A window narrower than two epsilons gives n = 0. Leaving here also keeps the spacing below
  // from dividing by zero.
  if (n <= 0) return {};
  std::vector<double> grid;
  const double lo_ = lo > 0 ? lo : eps;
  for (long long j = 0; j < n; ++j) {
    // Below 1000 cells the values are evenly spaced. From 1000 on they grow geometrically, so that
    // small values are not crowded out: with lo 0, hi 10000, eps 1 and n 40, the start is eps, and
    // j = 20 gives 10000 to the power 0.5 = 100. A low end of zero or less is replaced by eps
    // because the ratio needs a positive base. As j stays below n, hi itself is not reached.
    double v = q < 1000 ? lo + j * (hi - lo) / n : lo_ * std::pow(hi / lo_, static_cast<double>(j) / n);
    grid.push_back(discrete ? std::floor(v) : v);
  }
  py::list grid_py = values_of(grid, discrete);
  py::list sets;
  for (py::handle v : grid_py) {
    // Each grid value needs its own full parameter set for the prediction. The deep copy keeps
    // def_vals and the sets already built unchanged when this key is overwritten.
    py::object p = m.attr("copy").attr("deepcopy")(def_vals);
    p[key] = v;
    sets.append(p);
  }
  py::object np = m.attr("np");
  py::object range = self.attr("param_space")[key]["range"];
  const double rlo = dbl(range[py::int_(0)]), rhi = dbl(range[py::int_(1)]);
  py::object rt_dict = self.attr("rt_dict");
  std::vector<double> acc, final_pts;
  for (long long round = 0; round < K + 5; ++round) {
    auto pred = vk::unpack(self.attr("rt_obj").attr("predict_ds_runtimes")(rt_dict["current_model"],
                                                                          self.attr("globals")["ds_train"], sets,
                                                                          "metafeatures_df"_a = rt_dict["mfs_df"]),
                           4);
    // The fourth result goes back into rt_dict and is passed in again as metafeatures_df by the
    // next round or the next call.
    rt_dict["mfs_df"] = pred[3];
    // Predicted run times of 1, 2 and 4 become 1, 0.5 and 0.25, then after division by their sum
    // 1.75 about 0.57, 0.29 and 0.14. The division is required because numpy's choice accepts only
    // probabilities that sum to 1.
    py::object inv = tdiv(py::float_(1.0), np.attr("asarray")(pred[0], "dtype"_a = "float64"));
    py::object w = tdiv(inv, np.attr("sum")(inv));
    // Half of K is enough because of the partners, and the cap at n is needed because a draw
    // without replacement cannot take more values than the grid holds.
    const long long size = std::min<long long>(K / 2, n);
    std::vector<double> drawn;
    for (py::handle v : np.attr("random").attr("choice")(np.attr("asarray")(grid, "dtype"_a = "float64"), size,
                                                          "replace"_a = false, "p"_a = w))
      drawn.push_back(dbl(v));
    std::sort(drawn.begin(), drawn.end());
    std::vector<double> fresh;
    for (double pt : drawn)
      for (double v : {pt, pt + eps})
        if (v >= rlo && v <= rhi) fresh.push_back(discrete ? vk::pure::round_half_away(v) : v);
    std::sort(fresh.begin(), fresh.end());
    // Repeats are possible even though the draw does not replace: flooring can give two grid
    // places the same whole number, and one value's partner can be another drawn value.
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    // acc grows over the rounds and keeps the order of arrival, so a value found earlier keeps its
    // place and the flags below line up with acc by index.
    for (double v : fresh)
      if (std::find(acc.begin(), acc.end(), v) == acc.end()) acc.push_back(v);
    py::list flags = self.attr("is_inq")(key, values_of(acc, discrete), picked, def_vals);
    // The result is rebuilt from the whole of acc in each round. Without the clear, pairs accepted
    // in an earlier round would be added again.
    final_pts.clear();
    for (size_t i = 1; i < acc.size(); i += 2)
      if (!truth(flags[i]) && !truth(flags[i - 1])) {
        final_pts.push_back(acc[i - 1]);
        final_pts.push_back(acc[i]);
      }
    // Values are added two at a time, so an odd K is passed rather than met: with K = 5 the loop
    // stops at 6 values, and the trim below cuts them to 4.
    if (static_cast<long long>(final_pts.size()) >= K) break;
  }
  const long long keep = K - K % 2, got = static_cast<long long>(final_pts.size());
  // The front cut is forced to an even count so that no pair is split. With got 10 and keep 4, (6
  // / 2) / 2 * 2 drops 2 values in front, and the remaining 4 surplus values fall off the end.
  if (got > keep) {
    // whole pairs around the middle
    const long long drop_front = ((got - keep) / 2) / 2 * 2;
    final_pts = std::vector<double>(final_pts.begin() + drop_front, final_pts.begin() + drop_front + keep);
  }
  return final_pts;
}

// The values of a weighted draw around `mean`: an even grid over [lo, hi) of at most 10 K
// values, each drawn with a chance proportional to the normal density at it over its
// predicted run time; at most K distinct values, ascending.
std::vector<double> runtime_weighted_draw(const py::module_& m, py::handle self, py::handle key, double lo, double hi,
                                          double eps, long long K, bool discrete, py::handle def_vals, double mean,
                                          double std) {
  const double span = hi - lo;
  // Grid values lie at least two epsilons apart, so with an epsilon of at least 1 flooring cannot
  // make two of them equal.
  const long long n = std::min(static_cast<long long>(span / (2 * eps)), 10 * K);
  std::vector<double> grid;
  for (long long j = 0; j < n; ++j) {
    const double v = lo + j * span / n;
    grid.push_back(discrete ? std::floor(v) : v);
  }
  // A window narrower than two epsilons leaves nothing to predict or draw from, and the caller
  // then sees an empty try.
  if (grid.empty()) return {};
  py::list sets;
  py::list grid_py = values_of(grid, discrete);
  for (py::handle v : grid_py) {
    py::object p = m.attr("copy").attr("deepcopy")(def_vals);
    p[key] = v;
    sets.append(p);
  }
  py::object rt_dict = py::reinterpret_borrow<py::object>(self).attr("rt_dict");
  auto pred = vk::unpack(py::reinterpret_borrow<py::object>(self).attr("rt_obj").attr("predict_ds_runtimes")(
                             rt_dict["current_model"], py::reinterpret_borrow<py::object>(self).attr("globals")["ds_train"],
                             sets, "metafeatures_df"_a = rt_dict["mfs_df"]),
                         4);
  rt_dict["mfs_df"] = pred[3];
  py::object np = m.attr("np");
  py::object pdf = m.attr("norm").attr("pdf")(np.attr("asarray")(grid_py, "dtype"_a = "float64"), "loc"_a = mean, "scale"_a = std);
  // At equal density, a value predicted to run four times as long gets a quarter of the chance.
  // The next line scales the weights to sum to 1, as numpy's choice demands.
  py::object w = tdiv(pdf, np.attr("asarray")(pred[0], "dtype"_a = "float64"));
  w = tdiv(w, np.attr("sum")(w));
  const long long take = std::min<long long>(static_cast<long long>(grid.size()), K);
  py::object drawn = np.attr("random").attr("choice")(np.attr("asarray")(grid_py), take, "replace"_a = false, "p"_a = w);
  std::vector<double> out;
  for (py::handle v : drawn) out.push_back(dbl(v));
  // The draw returns its values in random order, so the ascending order has to be restored here.
  std::sort(out.begin(), out.end());
  if (vk::logs_at(logger(m), kDebug))
    logger(m).attr("debug")(py::str("rpred key = {}, new_pts = {}").format(key, vk::legacy_repr(values_of(out, discrete))));
  return out;
}

}  // namespace

// Registers the methods that propose values for one parameter. get_next_K_pts fixes the window and
// passes it to pick_K_lognorm_pts for a gradient reduction, otherwise to pick_K_new_pts, which in
// turn uses get_all_pts when a small whole-number grid fits in K. Proposed values are tested with
// is_inq against a base parameter set, because whether a value is free depends on the other
// parameters too. The calls go through self, so Python attribute lookup decides which method runs.
void point_methods(const py::module_& m, vk::Class& ps) {
  py::object TT = m.attr("TamselTaskType");

  ps.def("get_next_K_pts", [m](py::object self, py::object key, py::object best_pval, py::object pivot_pval,
                               py::object K, py::object pivot_reach, py::object fresh_results,
                               py::object greduce_call, py::object picked_pts) -> py::object {
    py::object model = self.attr("cost_model");
    // A cost model entry for this key selects the "cost" schedule further down. Without one the
    // schedule is "balanced".
    py::object profile = py::none();
    if (!model.is_none() && truth(model.attr("__contains__")(key))) profile = model[key];
    py::object entry = self.attr("param_space")[key];
    py::object range = entry["range"], ptype = entry["type"];
    py::object np = m.attr("np");
    // No window can be built around a NaN or infinite value. The empty list is an ordinary answer
    // here: do_grad_reduce treats it as too few points and proposes none.
    if (truth(np.attr("isnan")(best_pval)) || truth(np.attr("isnan")(pivot_pval))) return py::list();
    if (truth(np.attr("isinf")(best_pval)) || truth(np.attr("isinf")(pivot_pval))) return py::list();
    if (K.equal(py::int_(0))) return py::list();
    const bool gr = truth(greduce_call);
    py::object r0 = range[py::int_(0)], r1 = range[py::int_(1)];
    vk::pure::Window w = vk::pure::candidate_window(dbl(best_pval), dbl(pivot_pval), dbl(pivot_reach), dbl(r0),
                                                    dbl(r1), gr);
    // A clipped end reuses the range's own Python object, so an integer bound stays an integer,
    // while an end inside the range becomes a float.
    py::object minval = w.lo_clipped ? r0 : py::object(py::float_(w.lo));
    py::object maxval = w.hi_clipped ? r1 : py::object(py::float_(w.hi));
    py::object eps = self.attr("get_param_epsilon")(key);
    // During a gradient reduction the fresh results are not yet in best_N_params. The dry run
    // works out which set will lead once they are, so the free-value test already uses that set.
    py::object base = fresh_results.is_none() ? py::object(self.attr("best_param_set"))
                                              : py::object(self.attr("get_def_param_set_dry_run")(fresh_results));
    if (gr) {
      // pick_K_lognorm_pts takes no list of picked values, so a caller that passes some must fail
      // here rather than have them ignored.
      vk::check(py::len(picked_pts) == 0);
      return self.attr("pick_K_lognorm_pts")(key, minval, maxval, eps, K, ptype, base, pivot_pval);
    }
    if (!profile.is_none())
      return self.attr("pick_K_new_pts")(key, minval, maxval, eps, K, ptype, base, "cost", profile,
                                         "picked_pts"_a = picked_pts);
    return self.attr("pick_K_new_pts")(key, minval, maxval, eps, K, ptype, base, "balanced",
                                       "picked_pts"_a = picked_pts);
  }, py::arg("key"), py::arg("best_pval"), py::arg("pivot_pval"), py::arg("K"),
     py::arg("pivot_reach") = m.attr("g_PIVOT_REACH"), py::arg("fresh_results") = py::none(),
     py::arg("greduce_call") = false, py::arg("picked_pts") = py::list());

  ps.def("get_all_pts", [m](py::object self, py::object key, py::object minval, py::object maxval,
                            py::object epsilon, py::object K, py::object def_vals, py::object picked_pts) {
    if (def_vals.is_none()) def_vals = self.attr("best_param_set");
    // Python's range leaves out its stop value, so one epsilon is added to let maxval in: 2 to 10
    // in steps of 4 gives 2, 6, 10. It also accepts integers only, so the bounds and the epsilon
    // must be whole numbers.
    py::list grid = vk::builtin("list")(vk::builtin("range")(minval, add(maxval, epsilon), epsilon));
    py::list flags = self.attr("is_inq")(key, grid, picked_pts, def_vals);
    py::list out;
    const py::ssize_t want = K.cast<py::ssize_t>();
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(std::min(py::len(grid), py::len(flags))); ++i) {
      if (!truth(flags[i])) out.append(grid[i]);
      if (py::len(out) == static_cast<size_t>(want)) break;
    }
    if (vk::logs_at(logger(m), kDebug))
      logger(m).attr("debug")(py::str("[{}] Get All Pts: {}").format(key, vk::legacy_repr(out)));
    return out;
  }, py::arg("key"), py::arg("minval"), py::arg("maxval"), py::arg("epsilon"), py::arg("K"),
     py::arg("def_vals") = py::none(), py::arg("picked_pts") = py::list());

  ps.def("pick_K_new_pts", [m](py::object self, py::object key, py::object minval, py::object maxval,
                               py::object epsilon, py::object K, py::object ptype, py::object def_vals,
                               py::object sched, py::object cost_profile, py::object picked_pts) -> py::object {
    const bool balanced = sched.equal(py::str("balanced")), cost = sched.equal(py::str("cost"));
    if (!balanced && !cost) throw std::runtime_error("Invalid search exploration schedule");
    double step = vk::pure::first_step(dbl(minval), dbl(maxval), dbl(K), balanced);
    double cost_m = 0;
    // The cost schedule needs a profile of two entries. Only the first is used, and only its sign
    // matters below.
    if (cost) {
      vk::check(!cost_profile.is_none());
      cost_m = dbl(vk::unpack(cost_profile, 2)[0]);
    }
    const bool discrete = is_discrete(ptype);
    const bool custom = discrete && truth(self.attr("has_custom_epsilon")(key));
    py::object log = logger(m);
    const bool talk = vk::logs_at(logger(m), kDebug);
    double eps = dbl(epsilon), lo = dbl(minval), hi = dbl(maxval);
    if (discrete) {
      // Rounding could turn an epsilon such as 0.3 into 0, which would make neighbouring values
      // equal, so whole-number parameters step by at least 1.
      eps = std::max(1.0, vk::pure::round_half_away(eps));
      lo = vk::pure::round_half_away(lo);
      hi = vk::pure::round_half_away(hi);
      if (!custom) {
        const auto e = static_cast<long long>(eps), l = static_cast<long long>(lo), h = static_cast<long long>(hi);
        // When the whole grid fits in K there is nothing to choose, so the free values are
        // returned directly and neither the walk nor the draw runs. A parameter with a custom
        // epsilon does not take this shortcut.
        if (vk::pure::grid_count(l, h, e) <= K.cast<long long>()) {
          py::object pts = self.attr("get_all_pts")(key, py::int_(l), py::int_(h), py::int_(e), K, def_vals,
                                                    "picked_pts"_a = picked_pts);
          if (talk)
            log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] Next K "), py::str(sched),
                                      py::str("* points btw ("), py::repr(py::int_(l)), py::str(", "),
                                      py::repr(py::int_(h)), py::str("): "), vk::legacy_repr(pts)));
          return pts;
        }
      }
    }
    if (custom) {
      // Bounds and step are all put through round_epsilon with the same epsilon. This must come
      // before start is taken from lo or hi, or the walk would begin off that grid.
      lo = static_cast<double>(vk::pure::round_epsilon(lo, eps));
      hi = static_cast<double>(vk::pure::round_epsilon(hi, eps));
      step = static_cast<double>(vk::pure::round_epsilon(step, eps));
      if (vk::logs_at(logger(m), kDebug))
        log.attr("debug")(py::str("Updated minval ({}), maxval ({}), step_val ({}) to multiple of epsilon ({})")
                              .format(value_of(lo, true), value_of(hi, true), value_of(step, true), value_of(eps, true)));
    }
    double start = lo;
    // A positive first profile entry starts the walk at the upper end with the step negated: lo 1,
    // hi 9 and step 2 become start 9 and step -2. Zero or a negative entry keeps the walk starting
    // at lo.
    if (cost && cost_m > 0) {
      step = -step;
      start = hi;
    }
    py::object lo_v = discrete ? value_of(lo, true) : minval, hi_v = discrete ? value_of(hi, true) : maxval;
    std::vector<double> chosen_vals;
    // With a run-time object the values come from the draw, and the schedule's step and start have
    // no influence on them.
    if (!self.attr("rt_obj").is_none()) {
      // run-time weighted draw
      chosen_vals = runtime_pair_draw(m, self, key, lo, hi, eps, K.cast<long long>(), discrete, def_vals, picked_pts);
    } else {
      vk::pure::Walk walk{lo, hi, eps, step, start, K.cast<long long>(), cost, discrete, custom};
      // The walk asks this about each candidate pair. Values chosen so far in this walk are joined
      // with the caller's picked ones, since neither group needs to be in the queue yet and could
      // otherwise be proposed twice.
      auto taken = [&](const std::vector<double>& pair, const std::vector<double>& chosen) {
        py::list seen = values_of(chosen, discrete);
        for (py::handle p : picked_pts) seen.append(p);
        py::list flags = self.attr("is_inq")(key, values_of(pair, discrete), seen, def_vals);
        std::vector<bool> f;
        for (py::handle x : flags) f.push_back(truth(x));
        return f;
      };
      vk::pure::WalkEnd end = vk::pure::pair_walk(walk, taken);
      if (end.stopped && talk)
        log.attr("debug")(vk::pct("Done: prev_pt: %f, step_val: %f epsilon %f", end.prev_pt, end.step, eps));
      chosen_vals = end.values;
    }
    // A cost walk may run downwards from hi, so the order is made ascending here for both ways of
    // choosing.
    std::sort(chosen_vals.begin(), chosen_vals.end());
    py::list pts = values_of(chosen_vals, discrete);
    if (talk)
      log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] Next K "), py::str(sched),
                                py::str(" points btw ("), py::repr(lo_v), py::str(", "), py::repr(hi_v),
                                py::str("): "), vk::legacy_repr(pts)));
    if (custom && py::len(pts)) pts = self.attr("remove_duplicate_pt_pairs")(pts);
    // The limits are the rounded lo and hi, not the minval and maxval passed in, and the test
    // covers the values before duplicate pairs were removed.
    for (double v : chosen_vals) vk::check(v >= lo && v <= hi);
    vk::check(static_cast<long long>(py::len(pts)) <= K.cast<long long>());
    return pts;
  }, py::arg("key"), py::arg("minval"), py::arg("maxval"), py::arg("epsilon"), py::arg("K"), py::arg("ptype"),
     py::arg("def_vals"), py::arg("sched") = "balanced", py::arg("cost_profile") = py::none(),
     py::arg("picked_pts") = py::list());

  ps.def("pick_K_lognorm_pts", [m](py::object self, py::object key, py::object minval, py::object maxval,
                                   py::object epsilon, py::object K, py::object ptype, py::object def_vals,
                                   py::object pivot) {
    const bool discrete = is_discrete(ptype);
    double eps = dbl(epsilon), lo = dbl(minval), hi = dbl(maxval), pv = dbl(pivot);
    if (discrete) {
      eps = std::max(1.0, vk::pure::round_half_away(eps));
      lo = vk::pure::round_half_away(lo);
      hi = vk::pure::round_half_away(hi);
      // The pivot is rounded like the bounds so that the equality tests against lo and hi below
      // can recognise a pivot lying on an edge.
      pv = vk::pure::round_half_away(pv);
    }
    py::list final_pts;
    if (lo == hi) return final_pts;
    py::object range = self.attr("param_space")[key]["range"];
    const double rlo = dbl(range[py::int_(0)]), rhi = dbl(range[py::int_(1)]);
    const long long k = K.cast<long long>();
    const double span = hi - lo;
    // Starts at half of K because each point gets a partner, and grows by one after each failed
    // try.
    long long num_pts = k / 2;
    int retries = 0;
    py::object rt = self.attr("rt_obj");
    py::object log = logger(m);
    while (retries < 5) {
      // Each try starts afresh, so pairs of a failed try are not carried over. After a fifth
      // failure the list holds what that last try found, which may be fewer than K values or none.
      final_pts = py::list();
      std::vector<double> new_pts;
      // The weighted draw needs a run-time object and more than k / 2 cells of two epsilons. With
      // span 100, eps 1 and k 8 that is 50 against 4, so it is used; a narrow window takes the
      // geometric points instead.
      const bool weighted = !rt.is_none() && static_cast<long long>(span / (2 * eps)) > k / 2;
      if (!weighted) {
        // A pivot on an edge has one side only, which gets the full count; otherwise each side
        // gets half. For k = 8 and an inner pivot the count per side over the five tries is 2, 2,
        // 3, 3, 4.
        long long to_pick = (pv == lo || pv == hi) ? num_pts : num_pts / 2;
        std::vector<double> geom;
        if (pv > lo) {
          double s = pv - lo == 0 ? eps : pv - lo;
          for (double off : vk::pure::geom_open(s, eps, to_pick)) geom.push_back(pv - off);
          std::sort(geom.begin(), geom.end());
        }
        if (hi > pv) {
          // A geometric sequence cannot start at zero, so a pivot of 0 is replaced by eps.
          double s = pv == 0 ? eps : pv;
          for (double v : vk::pure::geom_closed(s, hi, to_pick)) geom.push_back(v);
        }
        if (discrete)
          for (double& v : geom) v = std::trunc(v);
        // Every second point is kept only if it is more than eps from the one before it, since the
        // partner added below would otherwise land on or near it. With eps 1, the points 5, 6, 9,
        // 12 become 5, 9, 12.
        for (size_t i = 0; i < geom.size(); ++i)
          if (i % 2 == 0 || std::fabs(geom[i] - geom[i - 1]) > eps) new_pts.push_back(geom[i]);
      } else {
        // The spread widens with each retry: a span of 50 gives a standard deviation of 10, then
        // 20, then 30, so later tries reach further from the pivot when the near values are taken.
        new_pts = runtime_weighted_draw(m, self, key, lo, hi, eps, k, discrete, def_vals, pv, span / 5.0 * (retries + 1));
      }
      std::vector<double> hp;
      for (double x : new_pts) {
        hp.push_back(x);
        // The partner normally lies above; it goes below when one step up would leave the
        // parameter's range. With eps 1 and an upper bound of 10, the point 10 is paired with 9.
        hp.push_back(x + eps <= rhi ? x + eps : x - eps);
      }
      std::vector<double> kept;
      // The limit is the parameter's full range and not the window, so the partner of a point at
      // the window's edge may lie just outside the window.
      for (double v : hp)
        if (std::isfinite(v) && v >= rlo && v <= rhi) kept.push_back(v);
      std::sort(kept.begin(), kept.end());
      kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
      py::list hp_py = values_of(kept, discrete);
      py::list flags = self.attr("is_inq")(key, hp_py, py::list(), def_vals);
      long long free = 0;
      for (py::handle f : flags) free += truth(f) ? 0 : 1;
      // Pairs are read off by position after sorting and removing repeats: 5, 6, 7 offers 5 with 6
      // and leaves 7 out. Enough free values therefore do not guarantee enough pairs, which is why
      // the length is tested again after the loop.
      if (free >= k) {
        for (size_t i = 1; i < kept.size(); i += 2)
          if (!truth(flags[i]) && !truth(flags[i - 1])) {
            final_pts.append(hp_py[i - 1]);
            final_pts.append(hp_py[i]);
          }
        if (static_cast<long long>(py::len(final_pts)) >= k) break;
      }
      ++num_pts;
      ++retries;
    }
    if (vk::logs_at(logger(m), kDebug))
      log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] Retried "), py::str(py::int_(retries)), py::str(" times")));
    const long long picked = static_cast<long long>(py::len(final_pts));
    // whole pairs only: an odd K keeps one value fewer
    const long long keep = k - k % 2;
    if (picked > keep) {
      const double rm = (picked - keep) / 2.0;
      final_pts = final_pts[vk::builtin("slice")(static_cast<long long>(std::floor(rm)),
                                                 picked - static_cast<long long>(std::ceil(rm)))];
    }
    if (vk::logs_at(logger(m), kDebug))
      log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] Next K lognormal points btw ("), vk::legacy_repr(minval),
                                py::str(", "), vk::legacy_repr(maxval), py::str("): "), vk::legacy_repr(final_pts)));
    return final_pts;
  }, py::arg("key"), py::arg("minval"), py::arg("maxval"), py::arg("epsilon"), py::arg("K"), py::arg("ptype"),
     py::arg("def_vals"), py::arg("pivot"));
}

}  // namespace ferrow
