// ParamSearch: the first exploration. The first values of every parameter around its default
// (get_edge_greduce_tasks, init), the first single-parameter tasks on the default set and on a
// bootstrap set (__first_search), the default values and result, the run-time cost model, the
// bootstrap base sets, and the corner-grid start with its results.
#include "ferrow.hpp"
#include "pure/searchpts.hpp"

#include <algorithm>
#include <cmath>

namespace ferrow {
// Registers the methods that produce a search's first tasks and digest the first corner results.
// Normally init leads to get_edge_greduce_tasks, which lists values around the defaults; the other
// route runs a grid of range corners whose results process_edge_results turns into such lists.
// Both routes end in __first_search, which makes tasks on the default set and then on a bootstrap
// set. They share the object's default_res, cost_model, key_ranges and the two evaluation caches.
// The default tasks must be registered as queued before the bootstrap values are filtered.
void exploration_methods(const py::module_& m, vk::Class& ps) {
  py::object TT = m.attr("TamselTaskType");

  ps.def("get_edge_greduce_tasks", [m](py::object self) {
    py::dict K_pts;
    py::object backend = m.attr("get_config")().attr("backend");
    const bool sk = backend.equal(py::str("sklearn")), zul = backend.equal(py::str("zul"));
    // With sklearn the defaults are read from the estimator; with zul they come from the parameter
    // set of the one entry in best_N_params. Another back end raises an error as soon as a default
    // is needed.
    py::object defs = sk ? self.attr("get_default_stats")() : py::none();
    py::object space = self.attr("param_space");
    py::object best = self.attr("best_N_params");
    auto default_of = [&](py::handle key) -> py::object {
      if (sk) return defs[key];
      if (zul) return py::object(py::object(best[py::int_(0)])[py::int_(1)])[key];
      throw py::value_error(py::str("Unsupported back end: {!r}").format(backend).cast<std::string>());
    };
    py::object K = self.attr("K");
    py::object log = logger(m);
    for (py::handle key : self.attr("all_keys")) {
      py::object entry = space[key];
      if (truth(self.attr("isnumeric")[key])) {
        auto lohi = vk::unpack(entry["range"], 2);
        py::object minval = lohi[0], maxval = lohi[1];
        py::object eps = whole_step(m, self.attr("get_param_epsilon")(key), entry["type"]);
        // The two back ends start from different states: zul needs exactly one known best set,
        // while sklearn must begin with none.
        if (zul) vk::check(py::len(best) == 1);
        if (sk) vk::check(py::len(best) == 0);
        py::object dflt = default_of(key);
        // The default is paired with a neighbour one step up, or one step down if that would leave
        // the range. With a range of 1 to 10, a step of 1 and a default of 10, 11 is too high and
        // the pair becomes 10, 9.
        py::object up = add(dflt, eps);
        py::list pair = vk::L1(dflt);
        if (cmp(up, maxval, Py_GT)) {
          py::object down = sub(dflt, eps);
          // If neither neighbour fits, the default is paired with itself, and the merge below
          // reduces the two to one value.
          pair.append(cmp(down, minval, Py_LT) ? dflt : down);
        } else {
          pair.append(up);
        }
        vk::check(cmp(K, py::int_(4), Py_GE));
        // The first round takes one and a half times K values. For K = 4 that is 6: the pair above
        // plus 4 more requested from get_next_K_pts.
        py::object kval = m.attr("round_int")(mul(K, py::float_(1.5)));
        py::object more = self.attr("get_next_K_pts")(key, minval, maxval, sub(kval, py::int_(2)),
                                                      "picked_pts"_a = pair);
        py::list lst = merged_sorted(pair, more);
        // In a narrow discrete range the merged set can fall short of the target, so the shortfall
        // is requested from get_all_pts: with a target of 6 and 4 distinct values, 2 more. The
        // result may still be shorter, which is accepted.
        if (is_discrete(entry["type"]) && cmp(py::int_(py::len(lst)), kval, Py_LT)) {
          py::object extra = self.attr("get_all_pts")(key, minval, maxval, eps, sub(kval, py::int_(py::len(lst))),
                                                      "picked_pts"_a = lst);
          lst = merged_sorted(extra, lst);
          if (vk::logs_at(logger(m), kInfo))
            log.attr("info")(py::str("{} Not enough pts, picking all available: {}").format(key, lst));
        }
        // The list may be shorter than the target but not longer.
        vk::check(cmp(py::int_(py::len(lst)), kval, Py_LE));
        K_pts[key] = lst;
      } else {
        py::list lst;
        py::object dflt = default_of(key);
        // The default of a categorical parameter is normally left out, since a numeric parameter's
        // list contains its own default and so already evaluates the default set. If the whole
        // space is categorical nothing else would cover that set, so the value stays in.
        bool all_cat = true;
        for (py::handle kv : space.attr("values")())
          all_cat = all_cat && py::object(kv["type"]).equal(py::str("categorical"));
        for (py::handle v : entry["range"])
          if (all_cat || !py::reinterpret_borrow<py::object>(v).equal(dflt)) lst.append(v);
        K_pts[key] = lst;
      }
      if (vk::logs_at(logger(m), kInfo))
        log.attr("info")(vk::cat(py::str("["), py::str(key), py::str("] Q-ing Edge GReduce: "), vk::legacy_repr(K_pts[key])));
    }
    // The double underscore makes this a private name in Python, so it has to be looked up under
    // the same mangled form in which it is registered.
    return self.attr(vk::mangle(kCls, "__first_search").c_str())(K_pts);
  });

  ps.def("init", [m](py::object self) {
    self.attr("log_cfg")();
    logger(m).attr("debug")("Measuring the edge of param_space");
    // The flag is set to true at construction, so the corner grid is reached only if it is changed
    // before this call.
    if (truth(self.attr("async_edge_runs"))) return self.attr("get_edge_greduce_tasks")();
    return self.attr("get_edge_grid_tasks")();
  });

  // Two rounds go over the same value lists. The first builds a task per parameter on the default
  // set, the second a task on the bootstrap set for values that are not queued yet. The returned
  // list has the default tasks first.
  ps.def(vk::mangle(kCls, "__first_search").c_str(), [m, TT](py::object self, py::object K_pts) {
    py::object mode = self.attr("bootstrap_mode");
    // For these two modes the base set is made once and shared by the parameters; random_local
    // draws a new one per parameter in the second round, and None leaves that round without tasks.
    py::object global_set = py::none();
    if (mode.equal(py::str("random_global")))
      global_set = self.attr("get_init_rand_pt")(py::none());
    else if (mode.equal(py::str("minval")))
      global_set = self.attr("get_init_edge_pt")();
    const bool async_runs = truth(self.attr("async_edge_runs"));
    py::object qed = self.attr("num_pval_run_qed");
    py::object PVAL = TT.attr("PVAL_RUN");
    // This is what pts_to_rspec_args returns for an empty list of values: one group with nothing
    // in it.
    py::object empty_args = vk::L1(py::list());
    py::list tasks_def;
    py::dict own_args;  // each parameter's default-task groups
    py::object eid = py::none();
    for (py::handle kv : K_pts.attr("items")()) {
      auto kp = vk::unpack(kv, 2);
      py::object key = kp[0], pts = kp[1];
      eid = self.attr("pstate")[key].attr("get_current_eid")();
      if (py::len(pts) == 0) continue;
      // Values that already have a result on the default set are not run again; their results join
      // the task below through temp_results.
      auto rd = vk::unpack(self.attr("remove_duplicates")(key, pts, self.attr("get_default_stats")()), 2);
      pts = rd[0];
      py::object dup_res = rd[1];
      // a dropped cached value, or a list topped up with grid values, can leave a value
      // without a partner: it is then evaluated on its own
      const bool relax = py::len(dup_res) > 0 || py::len(pts) % 2 == 1;
      py::object args;
      auto enc = [&](py::object p) { return self.attr("pts_to_rspec_args")(key, p, "relax"_a = relax); };
      const py::ssize_t n = py::len(pts);
      // In the synchronous layout of a numeric parameter the two end values are encoded apart from
      // the inner ones: 1, 2, 3, 4 is encoded as 1, then 2 and 3, then 4. An even list leaves an
      // even middle, and an odd one has already set relax.
      if (!async_runs && truth(self.attr("isnumeric")[key]) && n > 2) {
        py::list a;
        a.attr("extend")(enc(pts[vk::builtin("slice")(py::none(), 1)]));
        a.attr("extend")(enc(pts[vk::builtin("slice")(1, -1)]));
        a.attr("extend")(enc(pts[vk::builtin("slice")(-1, py::none())]));
        args = a;
      } else {
        args = enc(pts);
      }
      own_args[key] = args;
      py::object task = m.attr("Gatrel")(PVAL, key, args, self.attr("globals"), self.attr("get_default_stats")(),
                                         self.attr("get_quorbel")(key, eid));
      task.attr("temp_results").attr("extend")(dup_res);
      tasks_def.append(task);
      qed[key] = add(qed[key], py::int_(1));
    }
    // This must happen before the second round, because is_inq filters against these marks.
    // Without it a set could be queued by both rounds, and the second registration would fail its
    // check.
    self.attr("note_evals_queued")(tasks_def);
    py::list tasks_rand;
    for (py::handle kv : K_pts.attr("items")()) {
      auto kp = vk::unpack(kv, 2);
      py::object key = kp[0], pts = kp[1];
      py::object base = py::none();
      if (mode.equal(py::str("random_global")) || mode.equal(py::str("minval")))
        base = global_set;
      else if (mode.equal(py::str("random_local")))
        base = self.attr("get_init_rand_pt")(key);
      else if (!mode.is_none())
        throw py::value_error(py::str("Unsupported bootstrap mode: {!r}").format(mode).cast<std::string>());
      // An empty base set arises when there are no parameters to search, and it gives no task.
      if (mode.is_none() || base.equal(py::dict())) continue;
      // a parameter whose values were all evaluated already gets no bootstrap task
      if (truth(own_args.attr("__contains__")(key)) && py::object(own_args[key]).equal(empty_args)) continue;
      auto rd = vk::unpack(self.attr("remove_duplicates")(key, pts, self.attr("get_default_stats")()), 2);
      pts = rd[0];
      py::object dup_res = rd[1];
      const bool relax = py::len(dup_res) > 0;
      // This drops values whose set on the bootstrap base was queued in the first round. Bootstrap
      // tasks are not marked until the loop is over, so two of them can still share a set;
      // note_evals_queued accepts that as a repeat within one call.
      py::list flags = self.attr("is_inq")(key, pts, py::list(), base);
      py::list left;
      py::ssize_t i = 0;
      for (py::handle v : pts)
        if (!truth(flags[i++])) left.append(v);
      if (py::len(left) == 0) {
        logger(m).attr("debug")("The generated parameters for [%s] were all duplicates, dropping them...", key);
        continue;
      }
      // Element 1 holds the values that sort_pt_pairs paired up. Those it set aside are not used
      // here, unlike in the first round, where they run as single groups.
      py::object pair_pts = vk::unpack(self.attr("sort_pt_pairs")(key, left), 4)[1];
      py::object args = self.attr("pts_to_rspec_args")(key, pair_pts, "relax"_a = relax);
      // If no pair could be formed, the parameter gets no bootstrap task and its counter is not
      // raised.
      if (args.equal(empty_args)) continue;
      py::object task = m.attr("Gatrel")(PVAL, key, args, self.attr("globals"), base,
                                         self.attr("get_quorbel")(key, eid));
      task.attr("temp_results").attr("extend")(dup_res);
      tasks_rand.append(task);
      qed[key] = add(qed[key], py::int_(1));
    }
    self.attr("note_evals_queued")(tasks_rand);
    py::list out;
    out.attr("extend")(tasks_def);
    out.attr("extend")(tasks_rand);
    return out;
  }, py::arg("K_pts"));

  // default_res moves through three states: None, then a dictionary of default values, then the
  // evaluated result of that set. The method works out the dictionary once and upgrades it when
  // the cache has a result.
  ps.def("get_default_stats", [m](py::object self, py::object eval_res) -> py::object {
    py::object g = self.attr("globals");
    if (self.attr("default_res").is_none()) {
      py::object est = g["est"], ds = g["ds_train"];
      // This call comes before the parameters are read, so that any adjustment it makes to the
      // estimator is included in the defaults.
      m.attr("fix_default_params")(est, ds);
      py::object params = m.attr("get_estimator_params")(est);
      py::dict d;
      for (py::handle k : self.attr("all_keys"))
        d[k] = truth(params.attr("__contains__")(k)) ? py::object(params[k]) : py::none();
      self.attr("default_res") = d;
    }
    py::object res = self.attr("default_res");
    const bool is_result = vk::isinstance(res, m.attr("EvalResult"));
    // The comparison is by identity with Python's False. Another falsy value such as 0 or None
    // takes the branch that returns a result, not the one that returns the parameter set.
    if (eval_res.ptr() == Py_False) {
      if (PyDict_Check(res.ptr())) return res;
      if (is_result) return res.attr("params");
      throw py::type_error(py::str("Unexpected internal result type: {}").format(res).cast<std::string>());
    }
    if (is_result) return res;
    vk::check(PyDict_Check(res.ptr()), py::str("Unexpected type at this stage {}").format(res));
    auto kv = vk::unpack(self.attr("eval_cache").attr("get")(res), 2);
    // The result replaces the dictionary for good, which saves later lookups. Until the default
    // set has been evaluated, None is returned and the next call looks again.
    if (!kv[1].is_none()) self.attr("default_res") = kv[1];
    return kv[1];
  }, py::arg("eval_res") = false);

  ps.def("calc_cost_model", [m](py::object self, py::object key, py::object minval, py::object maxval,
                                py::object minval_time, py::object maxval_time) {
    py::object model = self.attr("cost_model");
    if (!truth(self.attr("enable_cost_model"))) {
      // An explicit None entry means that the parameter has no model, so readers find the key
      // whether or not the cost model is enabled.
      model[key] = py::none();
      return;
    }
    // plain numbers divide by zero as Python does; the line itself is plain arithmetic
    if (dbl(maxval) == dbl(minval)) tdiv(sub(maxval_time, minval_time), sub(maxval, minval));
    // The model is a straight line through two timed runs, kept as slope and intercept. Values 10
    // and 110 with times 2 and 12 give a slope of 10 / 100 = 0.1 and an intercept of 1.
    auto [slope, icpt] = vk::pure::line_through(dbl(minval), dbl(maxval), dbl(minval_time), dbl(maxval_time));
    model[key] = py::make_tuple(slope, icpt);
    py::object log = logger(m);
    if (vk::logs_at(logger(m), kDebug))
      log.attr("debug")(vk::cat(py::str("Cost model for "), py::str(key), py::str(": "), vk::legacy_repr(model[key])));
  }, py::arg("key"), py::arg("minval"), py::arg("maxval"), py::arg("minval_time"), py::arg("maxval_time"));

  // The base set takes the low end of each numeric range and a random value for the others, so
  // with categorical parameters it depends on the state of numpy's generator.
  ps.def("get_init_edge_pt", [m](py::object self) {
    py::dict pt;
    py::object choice = m.attr("np").attr("random").attr("choice");
    for (py::handle k : self.attr("all_keys")) {
      py::object range = self.attr("param_space")[k]["range"];
      if (truth(self.attr("isnumeric")[k]))
        pt[k] = vk::unpack(range, 2)[0];
      else
        pt[k] = choice(range);
    }
    logger(m).attr("info")("Adding the following minval generated hyperparameter sample: %s", pt);
    return pt;
  });

  // A value is drawn for every parameter, key_init included. That one does not matter, because a
  // task on this base replaces it with each of its own values in turn.
  ps.def("get_init_rand_pt", [m](py::object self, py::object key_init) {
    py::dict pt;
    py::object np = m.attr("np");
    py::object choice = np.attr("random").attr("choice");
    for (py::handle k : self.attr("all_keys")) {
      py::object entry = self.attr("param_space")[k];
      if (truth(self.attr("isnumeric")[k])) {
        auto lohi = vk::unpack(entry["range"], 2);
        py::object step = whole_step(m, self.attr("get_param_epsilon")(k), entry["type"]);
        py::object grid = np.attr("arange")(lohi[0], add(lohi[1], step), step);
        // The draw below needs at least one candidate, and an empty grid would make it fail.
        vk::check(py::len(grid) > 0);
        pt[k] = choice(grid);
      } else {
        pt[k] = choice(entry["range"]);
      }
    }
    py::object log = logger(m);
    if (key_init.is_none()) {
      log.attr("info")("Adding the following global randomly generated hyperparameter sample: %s", pt);
    } else {
      // The placeholder goes into a copy made for the log, so the returned set keeps its real
      // values.
      py::object shown = m.attr("copy").attr("deepcopy")(pt);
      shown[key_init] = "GReduce_Values";
      if (vk::logs_at(logger(m), kInfo))
        log.attr("info")(vk::cat(py::str("Adding the following randomly generated hyperparameter sample ["),
                                 py::str(key_init), py::str("] : "), py::repr(shown)));
    }
    return pt;
  }, py::arg("key_init") = py::none());

  // The grid is the product of the range ends of the numeric parameters, so its size doubles with
  // each one: two numeric parameters and a categorical one give 2 * 2 * 1 = 4 points. A
  // categorical parameter contributes None as its single entry.
  ps.def("get_edge_grid_tasks", [m, TT](py::object self) {
    py::list lists;
    for (py::handle k : self.attr("all_keys")) {
      if (truth(self.attr("isnumeric")[k]))
        lists.append(vk::builtin("list")(self.attr("param_space")[k]["range"]));
      else
        lists.append(vk::L1(py::none()));
    }
    py::list corners = vk::builtin("list")(m.attr("itertools").attr("product")(*lists));
    // A synchronous call gives exactly one group, which is why element 0 is the complete argument
    // list. The key is None because a corner sets the whole parameter set and not one value.
    py::object args = self.attr("pts_to_rspec_args")(py::none(), corners, "sync"_a = true)[py::int_(0)];
    py::object task = m.attr("Gatrel")(TT.attr("GENERIC_RUN"), py::none(), args, self.attr("globals"),
                                       self.attr("best_param_set"), py::none());
    return vk::L1(task);
  });

  ps.def("process_edge_results", [m](py::object self, py::object gatrel, py::object raw_results) {
    py::list edge = self.attr("gather_generic_cv_results")(gatrel, raw_results);
    // The results are added before best_N_params is read below, and that list must have a first
    // entry by then if there are categorical parameters.
    self.attr("add_new_results")(edge);
    // The ranked list lets find return the best result among the corners that share a value, as it
    // stops at the first match.
    py::list profile = best_first(m, edge);
    py::dict K_pts;
    self.attr("cost_model") = py::dict();
    py::object space = self.attr("param_space");
    py::object ranges = self.attr("key_ranges");
    py::object K = self.attr("K");
    py::object log = logger(m);
    auto find = [&](py::handle key, py::handle v) -> py::object {
      for (py::handle r : profile)
        if (py::object(r.attr("params")[key]).equal(v)) return py::reinterpret_borrow<py::object>(r);
      return py::none();
    };
    for (py::handle key : space) {
      py::object entry = space[key];
      if (!truth(self.attr("isnumeric")[key])) {
        // The value in the best set is left out, because the runs to come are meant for the
        // alternatives to it.
        py::object best = py::object(py::object(self.attr("best_N_params")[py::int_(0)])[py::int_(1)])[key];
        py::list lst;
        for (py::handle v : entry["range"])
          if (!py::reinterpret_borrow<py::object>(v).equal(best)) lst.append(v);
        K_pts[key] = lst;
        ranges[key] = vk::builtin("list")(entry["range"]);
        continue;
      }
      // The sort callback needs its own reference to the key, as the loop's handle does not own
      // one.
      py::object k = py::reinterpret_borrow<py::object>(key);
      // The lowest and highest values are taken from the results that came back, not from the
      // configured range.
      py::list by_value = vk::builtin("sorted")(edge, "key"_a = py::cpp_function([k](py::object r) {
                                                  return py::object(r.attr("params")[k]);
                                                }));
      py::object minval = by_value[0].attr("params")[key], maxval = by_value[py::len(by_value) - 1].attr("params")[key];
      py::object lo_r = find(key, minval), hi_r = find(key, maxval);
      self.attr("calc_cost_model")(key, minval, maxval, lo_r.is_none() ? py::none() : py::object(lo_r.attr("time")),
                                   hi_r.is_none() ? py::none() : py::object(hi_r.attr("time")));
      vk::check(!hi_r.is_none() && !lo_r.is_none());
      // From here on the entry has four parts, the two end values and their best results, where
      // construct stored just the two ends.
      ranges[key] = vk::list_of(minval, maxval, lo_r, hi_r);
      // The two ends were evaluated in the corner runs and count towards K, so K - 2 inner values
      // are requested: 4 when K is 6.
      py::object km2 = sub(K, py::int_(2));
      py::list pts = self.attr("get_next_K_pts")(key, minval, maxval, km2);
      if (cmp(py::int_(py::len(pts)), km2, Py_GT)) {
        log.attr("error")(vk::cat(py::str("K_pts["), py::str(key), py::str("]: "), py::repr(py::make_tuple(minval, maxval)),
                                  py::str(" -> "), vk::legacy_repr(pts), py::str("; K="), py::str(vk::to_int(K))));
        vk::check(false);
      }
      py::object eps = whole_step(m, self.attr("get_param_epsilon")(key), entry["type"]);
      py::list lst = vk::builtin("list")(pts);
      // If there is room up to K, values one step inside the ends are added, provided they lie
      // outside the inner points. For 0 to 100 with step 1, K = 6 and points 20, 40, 60, 80, this
      // gives 1, 20, 40, 60, 80, 99.
      py::object low = add(minval, eps), high = sub(maxval, eps);
      if (cmp(py::int_(py::len(lst)), K, Py_LT) && cmp(low, maxval, Py_LT) &&
          (py::len(pts) == 0 || cmp(low, pts[0], Py_LT)))
        lst.insert(0, low);
      // The length is tested again because the low value may have taken the last free place.
      if (cmp(py::int_(py::len(lst)), K, Py_LT) && cmp(high, minval, Py_GT) &&
          (py::len(pts) == 0 || cmp(high, pts[py::len(pts) - 1], Py_GT)))
        lst.append(high);
      K_pts[key] = lst;
      if (vk::logs_at(logger(m), kInfo))
        log.attr("info")(vk::cat(py::str("["), py::str(key), py::str("] Q-ing GReduce: "), vk::legacy_repr(lst)));
    }
    self.attr("edge_runs_completed") = true;
    // The lists built from the corner results take the same route as those of
    // get_edge_greduce_tasks, including the removal of sets that are already cached or queued.
    return self.attr(vk::mangle(kCls, "__first_search").c_str())(K_pts);
  }, py::arg("gatrel"), py::arg("raw_results"));
}

}  // namespace ferrow
