// The hyper-parameter search of one estimator (ParamSearch): its construction and whole
// state, the register of queued evaluations, the encoding of chosen values into task
// arguments, duplicate checks, the saved state, the configuration log and the accessors.
#include "vek.hpp"
#include "tune.hpp"
#include "pure/searchpts.hpp"

#include <cmath>

namespace py = pybind11;
using namespace pybind11::literals;
using vk::truth;

namespace {

constexpr const char* kCls = "ParamSearch";

py::object num(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
// Python's `a <op> b` as a truth value (no identity shortcut: a NaN is unequal to itself).
bool cmp(py::handle a, py::handle b, int op) {
  return truth(num(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

py::object logger(const py::module_& m) { return m.attr("logger"); }
bool logs_at(const py::module_& m, py::handle level) {
  return truth(logger(m).attr("isEnabledFor")(level));
}
constexpr int kDebug = 10, kInfo = 20;


// ------------------------------------------------------------------ arithmetic on Python values
py::object add(py::handle a, py::handle b) { return num(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return num(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return num(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object tdiv(py::handle a, py::handle b) { return num(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
double dbl(py::handle x) { return vk::to_float(x).cast<double>(); }
bool is_discrete(py::handle ptype) { return py::reinterpret_borrow<py::object>(ptype).equal(py::str("discrete")); }
// A value of the walk as the parameter's number type.
py::object value_of(double v, bool discrete) {
  if (discrete) return py::int_(static_cast<long long>(v));
  return py::float_(v);
}
py::list values_of(const std::vector<double>& v, bool discrete) {
  py::list out;
  for (double x : v) out.append(value_of(x, discrete));
  return out;
}
// A parameter's step as the first exploration uses it: whole and at least 1 for "discrete".
py::object whole_step(const py::module_& m, py::handle eps, py::handle type) {
  if (!is_discrete(type)) return py::reinterpret_borrow<py::object>(eps);
  py::object r = m.attr("round_int")(eps);
  return cmp(r, py::int_(1), Py_GT) ? r : py::object(py::int_(1));
}
// `sorted(set(a) | set(b))`
py::list merged_sorted(py::handle a, py::handle b) {
  py::object s = vk::builtin("set")(a);
  s.attr("update")(b);
  return vk::builtin("sorted")(s);
}

// The fold indexes of every evaluation: 0 .. n_splits - 1 with cross-validation, else -1.
py::list fold_ids(py::handle self) {
  py::list folds;
  if (truth(self.attr("enable_CV"))) {
    for (py::handle f : vk::builtin("range")(self.attr("n_splits"))) folds.append(f);
  } else {
    folds.append(-1);
  }
  return folds;
}

// One group: every point with every fold, point-major.
py::list group_of(py::handle pts, const py::list& folds) {
  py::list g;
  for (py::handle p : pts)
    for (py::handle f : folds) g.append(py::make_tuple(p, f));
  return g;
}

// The parameter set of a gradient-descent step: the base set, the parameter it moves and its
// best two points, best first.
py::object gd_params(const py::module_& m, py::handle def_vals, py::handle key, py::handle pts) {
  py::object params = m.attr("copy").attr("copy")(def_vals);
  params["__GD_key"] = key;
  py::list ranked = vk::rank_best_first(pts, m.attr("score_compare"));
  params["__GD_best_pt"] = ranked[vk::builtin("slice")(py::none(), 2)];
  return params;
}

// The dictionary `d` without the keys `drop`.
py::dict without(py::handle d, std::initializer_list<const char*> drop) {
  py::dict out;
  for (auto item : py::reinterpret_borrow<py::dict>(d)) {
    bool keep = true;
    for (const char* k : drop) keep = keep && !item.first.equal(py::str(k));
    if (keep) out[item.first] = item.second;
  }
  return out;
}

void construct(const py::module_& m, py::object self, py::object param_space, py::object enable_cost_model,
               py::object param_threshold, py::object score_threshold, py::object K, py::object est,
               py::object ds_train, py::object cv, py::object enable_CV, py::object n_splits,
               py::object ds_valid, py::object scoring, py::object random_state, py::object minK,
               py::object score_sort_threshold, py::object sync) {
  py::object log = logger(m);
  log.attr("info")("Starting Hyperparameter Optimization with parameters: %s", param_space);
  py::object space = m.attr("copy").attr("deepcopy")(param_space);
  self.attr("param_space") = space;
  self.attr("default_res") = py::none();
  py::list all_keys = vk::builtin("sorted")(space);
  self.attr("all_keys") = all_keys;
  self.attr("best_param_set") = py::dict();
  py::dict key_ranges;
  self.attr("key_ranges") = key_ranges;
  self.attr("best_N_params") = py::list();
  self.attr("enable_cost_model") = enable_cost_model;
  log.attr("debug")(truth(enable_cost_model) ? "Cost model enabled" : "Cost model disabled");
  self.attr("cost_model") = py::dict();
  self.attr("set_score_sort_threshold")(score_sort_threshold);
  self.attr("sync") = sync;
  if (truth(sync)) {
    m.attr("harrik").attr("g_score_precision_digits") = 6;
    log.attr("warning")("Tamsel mode: Synchronous");
  }
  py::object model_name = py::type::of(est).attr("__name__");
  py::object rt_obj = py::none();
  if (!truth(sync) && !py::object(m.attr("get_config")().attr("backend")).equal(py::str("zul")) &&
      py::hasattr(m, "RuntimePrediction")) {
    // without the predictor module the search goes on without run-time predictions
    py::object rt = m.attr("RuntimePrediction")("model"_a = model_name);
    if (truth(rt.attr("get_trained_model_list")().attr("__contains__")(model_name))) rt_obj = rt;
  }
  self.attr("rt_obj") = rt_obj;
  py::dict rt_dict;
  rt_dict["mfs_df"] = py::none();
  rt_dict["current_model"] = model_name;
  self.attr("rt_dict") = rt_dict;
  if (truth(m.attr("sparse").attr("issparse")(ds_train.attr("X")))) {
    self.attr("rt_obj") = py::none();
    log.attr("info")("Runtime prediction is disabled: sparse matrices not supported.");
  }
  if (self.attr("rt_obj").is_none()) log.attr("info")("Runtime prediction is disabled.");

  self.attr("async_edge_runs") = true;
  self.attr("edge_runs_completed") = false;
  py::dict edge;
  self.attr("edge_runs_completed") = edge;
  for (py::handle name : all_keys) {
    edge[name] = false;
    key_ranges[name] = vk::builtin("list")(space[name]["range"]);
  }
  log.attr("debug")("Asynchronous Edge/Init Runs mode");
  log.attr("info")(vk::pct("GReduce Reduction with reach: %f", m.attr("g_PIVOT_REACH")));

  self.attr("param_threshold") = param_threshold;
  self.attr("score_threshold") = score_threshold;
  self.attr("K") = K;
  vk::check(cmp(K, py::int_(4), Py_GE));
  self.attr("minK") = minK;
  vk::check(cmp(py::int_(2), minK, Py_LE) && cmp(minK, K, Py_LE));
  self.attr("enable_CV") = enable_CV;
  self.attr("cv") = cv;
  self.attr("n_splits") = n_splits;
  self.attr("bootstrap_mode") = "minval";
  log.attr("info")(vk::pct("Tamsel Bootstrap Mode: %s", self.attr("bootstrap_mode")));
  self.attr("random_state") = random_state;
  m.attr("np").attr("random").attr("seed")(random_state);
  log.attr("info")(vk::pct("Random State is set to %d ", random_state));

  py::dict pstate, done, qed, isnumeric, eps;
  self.attr("pstate") = pstate;
  self.attr("param_search_done") = done;
  self.attr("num_pval_run_qed") = qed;
  self.attr("isnumeric") = isnumeric;
  self.attr("param_epsilon") = eps;
  for (py::handle name : all_keys) {
    py::object entry = space[name];
    done[name] = false;
    pstate[name] = m.attr("ParamState")(name, score_threshold, py::list());
    qed[name] = 0;
    py::object type = entry["type"];
    const bool discrete = type.equal(py::str("discrete"));
    const bool numeric = discrete || type.equal(py::str("continuous"));
    isnumeric[name] = numeric;
    if (!numeric) continue;
    py::object range = entry["range"];
    py::object step = num(PyNumber_Multiply(num(PyNumber_Subtract(py::object(range[py::int_(1)]).ptr(),
                                                                  py::object(range[py::int_(0)]).ptr()))
                                                .ptr(),
                                            param_threshold.ptr()));
    if (discrete) {
      if (truth(entry.attr("__contains__")("epsilon"))) {
        log.attr("debug")(py::str("Key ({}) has custom epsilon {}").format(name, entry["epsilon"]));
        step = entry["epsilon"];
      }
      py::object r = m.attr("round_int")(step);
      step = cmp(r, py::int_(1), Py_GT) ? r : py::object(py::int_(1));
    }
    eps[name] = step;
  }
  log.attr("debug")(vk::pct("Param Epsilon: %r", eps));
  py::object eval_cache = m.attr("EvalCache")(all_keys);
  self.attr("eval_cache") = eval_cache;
  self.attr("eval_queued") = m.attr("EvalCache")(all_keys);

  py::dict g;
  g["param_space"] = param_space;
  g["eval_cache"] = eval_cache;
  g["est"] = est;
  g["ds_train"] = ds_train;
  g["ds_valid"] = ds_valid;
  g["enable_CV"] = enable_CV;
  g["cv"] = cv;
  g["n_splits"] = n_splits;
  g["scoring"] = scoring;
  g["param_threshold"] = param_threshold;
  g["score_threshold"] = score_threshold;
  g["K"] = K;
  g["all_keys"] = all_keys;
  g["random_state"] = random_state;
  self.attr("globals") = g;

  py::object visual = m.attr("get_config")().attr("visual");
  self.attr("visual") = visual;
  if (truth(visual)) {
    self.attr("uptime") = m.attr("time").attr("time")();
    py::dict lines;
    self.attr("scorelines") = lines;
    self.attr("timeline") = vk::L1(py::int_(0));
    for (py::handle name : all_keys) lines[name] = vk::L1(py::none());
    lines["tuned"] = vk::L1(py::none());
    lines["default"] = vk::L1(py::none());
    py::tuple fa = vk::mod("matplotlib.pyplot").attr("subplots")();
    self.attr("fig") = fa[0];
    self.attr("ax") = fa[1];
    fa[0].attr("tight_layout")();
    fa[0].attr("canvas").attr("draw")();
  }
}


// The run-time draw of new values: grid values drawn with a chance proportional to their
// reciprocal predicted run time, each with its partner one step above; only free, unpicked,
// distinct values in whole pairs, at most K of them. A bounded number of rounds: an empty
// grid or too few free values end it with what was found.
std::vector<double> runtime_pair_draw(const py::module_& m, py::handle self_h, py::handle key, double lo, double hi,
                                      double eps, long long K, bool discrete, py::handle def_vals, py::handle picked) {
  py::object self = py::reinterpret_borrow<py::object>(self_h);
  if (K < 2) return {};
  const long long q = static_cast<long long>((hi - lo) / (2 * eps));
  const long long n = std::min(10 * K, q);
  if (n <= 0) return {};
  std::vector<double> grid;
  const double lo_ = lo > 0 ? lo : eps;
  for (long long j = 0; j < n; ++j) {
    double v = q < 1000 ? lo + j * (hi - lo) / n : lo_ * std::pow(hi / lo_, static_cast<double>(j) / n);
    grid.push_back(discrete ? std::floor(v) : v);
  }
  py::list grid_py = values_of(grid, discrete);
  py::list sets;
  for (py::handle v : grid_py) {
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
    rt_dict["mfs_df"] = pred[3];
    py::object inv = tdiv(py::float_(1.0), np.attr("asarray")(pred[0], "dtype"_a = "float64"));
    py::object w = tdiv(inv, np.attr("sum")(inv));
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
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    for (double v : fresh)
      if (std::find(acc.begin(), acc.end(), v) == acc.end()) acc.push_back(v);
    py::list flags = self.attr("is_inq")(key, values_of(acc, discrete), picked, def_vals);
    final_pts.clear();
    for (size_t i = 1; i < acc.size(); i += 2)
      if (!truth(flags[i]) && !truth(flags[i - 1])) {
        final_pts.push_back(acc[i - 1]);
        final_pts.push_back(acc[i]);
      }
    if (static_cast<long long>(final_pts.size()) >= K) break;
  }
  const long long keep = K - K % 2, got = static_cast<long long>(final_pts.size());
  if (got > keep) {
    // whole pairs around the middle
    const long long drop_front = ((got - keep) / 2) / 2 * 2;
    final_pts = std::vector<double>(final_pts.begin() + drop_front, final_pts.begin() + drop_front + keep);
  }
  return final_pts;
}

// ------------------------------------------------------------------ first exploration
void exploration_methods(const py::module_& m, vk::Class& ps) {
  py::object TT = m.attr("TamselTaskType");

  ps.def("get_default_stats", [m](py::object self, py::object eval_res) -> py::object {
    py::object g = self.attr("globals");
    if (self.attr("default_res").is_none()) {
      py::object est = g["est"], ds = g["ds_train"];
      m.attr("fix_default_params")(est, ds);
      py::object params = m.attr("get_estimator_params")(est);
      py::dict d;
      for (py::handle k : self.attr("all_keys"))
        d[k] = truth(params.attr("__contains__")(k)) ? py::object(params[k]) : py::none();
      self.attr("default_res") = d;
    }
    py::object res = self.attr("default_res");
    const bool is_result = vk::isinstance(res, m.attr("EvalResult"));
    if (eval_res.ptr() == Py_False) {
      if (PyDict_Check(res.ptr())) return res;
      if (is_result) return res.attr("params");
      throw py::type_error(py::str("Unexpected internal result type: {}").format(res).cast<std::string>());
    }
    if (is_result) return res;
    vk::check(PyDict_Check(res.ptr()), py::str("Unexpected type at this stage {}").format(res));
    auto kv = vk::unpack(self.attr("eval_cache").attr("get")(res), 2);
    if (!kv[1].is_none()) self.attr("default_res") = kv[1];
    return kv[1];
  }, py::arg("eval_res") = false);

  ps.def("calc_cost_model", [m](py::object self, py::object key, py::object minval, py::object maxval,
                                py::object minval_time, py::object maxval_time) {
    py::object model = self.attr("cost_model");
    if (!truth(self.attr("enable_cost_model"))) {
      model[key] = py::none();
      return;
    }
    // plain numbers divide by zero as Python does; the line itself is plain arithmetic
    if (dbl(maxval) == dbl(minval)) tdiv(sub(maxval_time, minval_time), sub(maxval, minval));
    auto [slope, icpt] = vk::pure::line_through(dbl(minval), dbl(maxval), dbl(minval_time), dbl(maxval_time));
    model[key] = py::make_tuple(slope, icpt);
    py::object log = logger(m);
    if (logs_at(m, py::int_(kDebug)))
      log.attr("debug")(vk::cat(py::str("Cost model for "), py::str(key), py::str(": "), vk::legacy_repr(model[key])));
  }, py::arg("key"), py::arg("minval"), py::arg("maxval"), py::arg("minval_time"), py::arg("maxval_time"));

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
      py::object shown = m.attr("copy").attr("deepcopy")(pt);
      shown[key_init] = "GReduce_Values";
      if (logs_at(m, py::int_(kInfo)))
        log.attr("info")(vk::cat(py::str("Adding the following randomly generated hyperparameter sample ["),
                                 py::str(key_init), py::str("] : "), py::repr(shown)));
    }
    return pt;
  }, py::arg("key_init") = py::none());

  ps.def(vk::mangle(kCls, "__first_search").c_str(), [m, TT](py::object self, py::object K_pts) {
    py::object mode = self.attr("bootstrap_mode");
    py::object global_set = py::none();
    if (mode.equal(py::str("random_global")))
      global_set = self.attr("get_init_rand_pt")(py::none());
    else if (mode.equal(py::str("minval")))
      global_set = self.attr("get_init_edge_pt")();
    const bool async_runs = truth(self.attr("async_edge_runs"));
    py::object qed = self.attr("num_pval_run_qed");
    py::object PVAL = TT.attr("PVAL_RUN");
    py::object empty_args = vk::L1(py::list());
    py::list tasks_def;
    py::dict own_args;  // each parameter's default-task groups
    py::object eid = py::none();
    for (py::handle kv : K_pts.attr("items")()) {
      auto kp = vk::unpack(kv, 2);
      py::object key = kp[0], pts = kp[1];
      eid = self.attr("pstate")[key].attr("get_current_eid")();
      if (py::len(pts) == 0) continue;
      auto rd = vk::unpack(self.attr("remove_duplicates")(key, pts, self.attr("get_default_stats")()), 2);
      pts = rd[0];
      py::object dup_res = rd[1];
      // a dropped cached value, or a list topped up with grid values, can leave a value
      // without a partner: it is then evaluated on its own
      const bool relax = py::len(dup_res) > 0 || py::len(pts) % 2 == 1;
      py::object args;
      auto enc = [&](py::object p) { return self.attr("pts_to_rspec_args")(key, p, "relax"_a = relax); };
      const py::ssize_t n = py::len(pts);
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
      if (mode.is_none() || base.equal(py::dict())) continue;
      // a parameter whose values were all evaluated already gets no bootstrap task
      if (truth(own_args.attr("__contains__")(key)) && py::object(own_args[key]).equal(empty_args)) continue;
      auto rd = vk::unpack(self.attr("remove_duplicates")(key, pts, self.attr("get_default_stats")()), 2);
      pts = rd[0];
      py::object dup_res = rd[1];
      const bool relax = py::len(dup_res) > 0;
      py::list flags = self.attr("is_inq")(key, pts, py::list(), base);
      py::list left;
      py::ssize_t i = 0;
      for (py::handle v : pts)
        if (!truth(flags[i++])) left.append(v);
      if (py::len(left) == 0) {
        logger(m).attr("debug")("The generated parameters for [%s] were all duplicates, dropping them...", key);
        continue;
      }
      py::object pair_pts = vk::unpack(self.attr("sort_pt_pairs")(key, left), 4)[1];
      py::object args = self.attr("pts_to_rspec_args")(key, pair_pts, "relax"_a = relax);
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

  ps.def("get_edge_greduce_tasks", [m](py::object self) {
    py::dict K_pts;
    py::object backend = m.attr("get_config")().attr("backend");
    const bool sk = backend.equal(py::str("sklearn")), zul = backend.equal(py::str("zul"));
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
        if (zul) vk::check(py::len(best) == 1);
        if (sk) vk::check(py::len(best) == 0);
        py::object dflt = default_of(key);
        py::object up = add(dflt, eps);
        py::list pair = vk::L1(dflt);
        if (cmp(up, maxval, Py_GT)) {
          py::object down = sub(dflt, eps);
          pair.append(cmp(down, minval, Py_LT) ? dflt : down);
        } else {
          pair.append(up);
        }
        vk::check(cmp(K, py::int_(4), Py_GE));
        py::object kval = m.attr("round_int")(mul(K, py::float_(1.5)));
        py::object more = self.attr("get_next_K_pts")(key, minval, maxval, sub(kval, py::int_(2)),
                                                      "picked_pts"_a = pair);
        py::list lst = merged_sorted(pair, more);
        if (is_discrete(entry["type"]) && cmp(py::int_(py::len(lst)), kval, Py_LT)) {
          py::object extra = self.attr("get_all_pts")(key, minval, maxval, eps, sub(kval, py::int_(py::len(lst))),
                                                      "picked_pts"_a = lst);
          lst = merged_sorted(extra, lst);
          if (logs_at(m, py::int_(kInfo)))
            log.attr("info")(py::str("{} Not enough pts, picking all available: {}").format(key, lst));
        }
        vk::check(cmp(py::int_(py::len(lst)), kval, Py_LE));
        K_pts[key] = lst;
      } else {
        py::list lst;
        py::object dflt = default_of(key);
        bool all_cat = true;
        for (py::handle kv : space.attr("values")())
          all_cat = all_cat && py::object(kv["type"]).equal(py::str("categorical"));
        for (py::handle v : entry["range"])
          if (all_cat || !py::reinterpret_borrow<py::object>(v).equal(dflt)) lst.append(v);
        K_pts[key] = lst;
      }
      if (logs_at(m, py::int_(kInfo)))
        log.attr("info")(vk::cat(py::str("["), py::str(key), py::str("] Q-ing Edge GReduce: "), vk::legacy_repr(K_pts[key])));
    }
    return self.attr(vk::mangle(kCls, "__first_search").c_str())(K_pts);
  });

  ps.def("init", [m](py::object self) {
    self.attr("log_cfg")();
    logger(m).attr("debug")("Measuring the edge of param_space");
    if (truth(self.attr("async_edge_runs"))) return self.attr("get_edge_greduce_tasks")();
    return self.attr("get_edge_grid_tasks")();
  });

  ps.def("get_edge_grid_tasks", [m, TT](py::object self) {
    py::list lists;
    for (py::handle k : self.attr("all_keys")) {
      if (truth(self.attr("isnumeric")[k]))
        lists.append(vk::builtin("list")(self.attr("param_space")[k]["range"]));
      else
        lists.append(vk::L1(py::none()));
    }
    py::list corners = vk::builtin("list")(m.attr("itertools").attr("product")(*lists));
    py::object args = self.attr("pts_to_rspec_args")(py::none(), corners, "sync"_a = true)[py::int_(0)];
    py::object task = m.attr("Gatrel")(TT.attr("GENERIC_RUN"), py::none(), args, self.attr("globals"),
                                       self.attr("best_param_set"), py::none());
    return vk::L1(task);
  });

  // ---------------------------------------------------------------- candidate points
  ps.def("get_all_pts", [m](py::object self, py::object key, py::object minval, py::object maxval,
                            py::object epsilon, py::object K, py::object def_vals, py::object picked_pts) {
    if (def_vals.is_none()) def_vals = self.attr("best_param_set");
    py::list grid = vk::builtin("list")(vk::builtin("range")(minval, add(maxval, epsilon), epsilon));
    py::list flags = self.attr("is_inq")(key, grid, picked_pts, def_vals);
    py::list out;
    const py::ssize_t want = K.cast<py::ssize_t>();
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(std::min(py::len(grid), py::len(flags))); ++i) {
      if (!truth(flags[i])) out.append(grid[i]);
      if (py::len(out) == static_cast<size_t>(want)) break;
    }
    if (logs_at(m, py::int_(kDebug)))
      logger(m).attr("debug")(py::str("[{}] Get All Pts: {}").format(key, vk::legacy_repr(out)));
    return out;
  }, py::arg("key"), py::arg("minval"), py::arg("maxval"), py::arg("epsilon"), py::arg("K"),
     py::arg("def_vals") = py::none(), py::arg("picked_pts") = py::list());

  ps.def("get_next_K_pts", [m](py::object self, py::object key, py::object best_pval, py::object pivot_pval,
                               py::object K, py::object pivot_reach, py::object fresh_results,
                               py::object greduce_call, py::object picked_pts) -> py::object {
    py::object model = self.attr("cost_model");
    py::object profile = py::none();
    if (!model.is_none() && truth(model.attr("__contains__")(key))) profile = model[key];
    py::object entry = self.attr("param_space")[key];
    py::object range = entry["range"], ptype = entry["type"];
    py::object np = m.attr("np");
    if (truth(np.attr("isnan")(best_pval)) || truth(np.attr("isnan")(pivot_pval))) return py::list();
    if (truth(np.attr("isinf")(best_pval)) || truth(np.attr("isinf")(pivot_pval))) return py::list();
    if (K.equal(py::int_(0))) return py::list();
    const bool gr = truth(greduce_call);
    py::object r0 = range[py::int_(0)], r1 = range[py::int_(1)];
    vk::pure::Window w = vk::pure::candidate_window(dbl(best_pval), dbl(pivot_pval), dbl(pivot_reach), dbl(r0),
                                                    dbl(r1), gr);
    py::object minval = w.lo_clipped ? r0 : py::object(py::float_(w.lo));
    py::object maxval = w.hi_clipped ? r1 : py::object(py::float_(w.hi));
    py::object eps = self.attr("get_param_epsilon")(key);
    py::object base = fresh_results.is_none() ? py::object(self.attr("best_param_set"))
                                              : py::object(self.attr("get_def_param_set_dry_run")(fresh_results));
    if (gr) {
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

  ps.def("pick_K_new_pts", [m](py::object self, py::object key, py::object minval, py::object maxval,
                               py::object epsilon, py::object K, py::object ptype, py::object def_vals,
                               py::object sched, py::object cost_profile, py::object picked_pts) -> py::object {
    const bool balanced = sched.equal(py::str("balanced")), cost = sched.equal(py::str("cost"));
    if (!balanced && !cost) throw std::runtime_error("Invalid search exploration schedule");
    double step = vk::pure::first_step(dbl(minval), dbl(maxval), dbl(K), balanced);
    double cost_m = 0;
    if (cost) {
      vk::check(!cost_profile.is_none());
      cost_m = dbl(vk::unpack(cost_profile, 2)[0]);
    }
    const bool discrete = is_discrete(ptype);
    const bool custom = discrete && truth(self.attr("has_custom_epsilon")(key));
    py::object log = logger(m);
    const bool talk = logs_at(m, py::int_(kDebug));
    double eps = dbl(epsilon), lo = dbl(minval), hi = dbl(maxval);
    if (discrete) {
      eps = std::max(1.0, vk::pure::round_half_away(eps));
      lo = vk::pure::round_half_away(lo);
      hi = vk::pure::round_half_away(hi);
      if (!custom) {
        const auto e = static_cast<long long>(eps), l = static_cast<long long>(lo), h = static_cast<long long>(hi);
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
      lo = static_cast<double>(vk::pure::round_epsilon(lo, eps));
      hi = static_cast<double>(vk::pure::round_epsilon(hi, eps));
      step = static_cast<double>(vk::pure::round_epsilon(step, eps));
      if (logs_at(m, py::int_(kDebug)))
        log.attr("debug")(py::str("Updated minval ({}), maxval ({}), step_val ({}) to multiple of epsilon ({})")
                              .format(value_of(lo, true), value_of(hi, true), value_of(step, true), value_of(eps, true)));
    }
    double start = lo;
    if (cost && cost_m > 0) {
      step = -step;
      start = hi;
    }
    py::object lo_v = discrete ? value_of(lo, true) : minval, hi_v = discrete ? value_of(hi, true) : maxval;
    std::vector<double> chosen_vals;
    if (!self.attr("rt_obj").is_none()) {
      // run-time weighted draw
      chosen_vals = runtime_pair_draw(m, self, key, lo, hi, eps, K.cast<long long>(), discrete, def_vals, picked_pts);
    } else {
      vk::pure::Walk walk{lo, hi, eps, step, start, K.cast<long long>(), cost, discrete, custom};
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
    std::sort(chosen_vals.begin(), chosen_vals.end());
    py::list pts = values_of(chosen_vals, discrete);
    if (talk)
      log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] Next K "), py::str(sched),
                                py::str(" points btw ("), py::repr(lo_v), py::str(", "), py::repr(hi_v),
                                py::str("): "), vk::legacy_repr(pts)));
    if (custom && py::len(pts)) pts = self.attr("remove_duplicate_pt_pairs")(pts);
    for (double v : chosen_vals) vk::check(v >= lo && v <= hi);
    vk::check(static_cast<long long>(py::len(pts)) <= K.cast<long long>());
    return pts;
  }, py::arg("key"), py::arg("minval"), py::arg("maxval"), py::arg("epsilon"), py::arg("K"), py::arg("ptype"),
     py::arg("def_vals"), py::arg("sched") = "balanced", py::arg("cost_profile") = py::none(),
     py::arg("picked_pts") = py::list());

  // ---------------------------------------------------------------- ranked results
  ps.def("add_new_results", [m](py::object self, py::object new_results, py::object default_run) {
    py::object log = logger(m);
    py::object ui = m.attr("LOGL_UI");
    if (truth(default_run)) {
      py::object first = new_results[py::int_(0)];
      py::object queued = self.attr("eval_queued");
      auto kv = vk::unpack(queued.attr("get")(first.attr("params")), 2);
      queued.attr("put_with_key")(kv[0], true);
      self.attr("default_res") = first;
    }
    py::object cache = self.attr("eval_cache");
    py::list best = self.attr("best_N_params");
    const bool talk_ui = logs_at(m, ui), talk = logs_at(m, py::int_(kDebug));
    for (py::handle r : new_results) {
      py::object score = r.attr("score"), params = r.attr("params");
      auto kv = vk::unpack(cache.attr("get")(params), 2);
      if (kv[1].is_none()) {
        cache.attr("put_with_key")(kv[0], r);
        best.append(py::make_tuple(score, params, r));
        if (talk_ui) log.attr("log")(ui, vk::cat(vk::legacy_repr(params), vk::pct(" -- %f", score)));
      } else if (talk) {
        log.attr("debug")(vk::cat(vk::legacy_repr(params), vk::pct(" == %f =? %f", kv[1].attr("score"), score)));
      }
    }
    py::list ranked = vk::rank_best_first(best, m.attr("score_compare"));
    best[vk::builtin("slice")(py::none())] = ranked;
    py::object head = best[py::int_(0)];
    if (talk_ui)
      log.attr("log")(ui, vk::cat(vk::pct("Best Overall score: %f", head[py::int_(0)]), py::str(" hp_set: "),
                                  vk::legacy_repr(head[py::int_(1)])));
    py::object bps = self.attr("best_param_set");
    for (py::handle kv : head[py::int_(1)].attr("items")()) {
      auto p = vk::unpack(kv, 2);
      bps[p[0]] = p[1];
    }
    if (truth(self.attr("visual"))) {
      py::object d = self.attr("get_default_stats")(true);
      self.attr("update_viz")(py::none(), py::none(), py::none(), d.is_none() ? py::none() : py::object(d.attr("score")));
    }
  }, py::arg("new_results"), py::arg("default_run") = false);

  ps.def("get_def_param_set_dry_run", [m](py::object self, py::object new_results) {
    py::list entries = vk::builtin("list")(self.attr("best_N_params"));
    py::object cache = self.attr("eval_cache");
    for (py::handle r : new_results) {
      auto kv = vk::unpack(cache.attr("get")(r.attr("params")), 2);
      if (kv[1].is_none()) entries.append(py::make_tuple(r.attr("score"), r.attr("params"), r));
    }
    py::list ranked = vk::rank_best_first(entries, m.attr("score_compare"));
    return py::dict(py::object(ranked[py::int_(0)])[py::int_(1)]);
  }, py::arg("new_results"));
}


// ------------------------------------------------------------------ result processing
py::object best_first(const py::module_& m, py::handle pts) { return vk::rank_best_first(pts, m.attr("score_compare")); }
py::object head(py::handle lst, py::ssize_t n) { return py::reinterpret_borrow<py::object>(lst)[vk::builtin("slice")(n)]; }
py::object score_of(py::handle pt) { return py::reinterpret_borrow<py::object>(pt)[py::int_(1)].attr("score"); }
py::object value_at(py::handle pt) { return py::reinterpret_borrow<py::object>(pt)[py::int_(0)]; }

// The values of a weighted draw around `mean`: an even grid over [lo, hi) of at most 10 K
// values, each drawn with a chance proportional to the normal density at it over its
// predicted run time; at most K distinct values, ascending.
std::vector<double> runtime_weighted_draw(const py::module_& m, py::handle self, py::handle key, double lo, double hi,
                                          double eps, long long K, bool discrete, py::handle def_vals, double mean,
                                          double std) {
  const double span = hi - lo;
  const long long n = std::min(static_cast<long long>(span / (2 * eps)), 10 * K);
  std::vector<double> grid;
  for (long long j = 0; j < n; ++j) {
    const double v = lo + j * span / n;
    grid.push_back(discrete ? std::floor(v) : v);
  }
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
  py::object w = tdiv(pdf, np.attr("asarray")(pred[0], "dtype"_a = "float64"));
  w = tdiv(w, np.attr("sum")(w));
  const long long take = std::min<long long>(static_cast<long long>(grid.size()), K);
  py::object drawn = np.attr("random").attr("choice")(np.attr("asarray")(grid_py), take, "replace"_a = false, "p"_a = w);
  std::vector<double> out;
  for (py::handle v : drawn) out.push_back(dbl(v));
  std::sort(out.begin(), out.end());
  if (logs_at(m, py::int_(kDebug)))
    logger(m).attr("debug")(py::str("rpred key = {}, new_pts = {}").format(key, vk::legacy_repr(values_of(out, discrete))));
  return out;
}

// ------------------------------------------------------------------ fold aggregation, summary
void aggregation_methods(const py::module_& m, vk::Class& ps) {
  py::object TT = m.attr("TamselTaskType");

  ps.def("_separate_results", [m](py::object self, py::object gatrel, py::object results) -> py::object {
    py::object name = m.attr("_get_scoring_name")(self.attr("globals")["scoring"]);
    py::object ER = m.attr("EvalResult");
    const bool is_list = PyList_CheckExact(results.ptr());
    if (is_list) {
      bool all = true;
      for (py::handle r : results) all = all && vk::isinstance(r, ER);
      if (all) return results;
    }
    if (!(is_list && py::len(results) && PyDict_Check(py::object(results[py::int_(0)]).ptr()) &&
          truth(py::object(results[py::int_(0)]).attr("__contains__")(name))))
      vk::check(false, vk::cat(py::str("Wrong type for results: "), py::str(results), py::str(", type: "),
                               py::str(py::type::of(results))));
    py::list names = vk::builtin("list")(results[py::int_(0)]);
    py::list kept;
    py::dict per;
    for (py::handle n : names) per[n] = py::list();
    for (py::handle item : results) {
      for (py::handle n : names) {
        py::object e = py::reinterpret_borrow<py::object>(item)[n];
        if (py::reinterpret_borrow<py::object>(n).equal(name)) kept.append(e);
        per[n].attr("append")(PyTuple_Check(e.ptr()) ? py::object(e[py::int_(2)]) : e);
      }
    }
    py::dict merged;
    for (py::handle n : names) merged[n] = self.attr("gather_generic_cv_results")(gatrel, per[n]);
    py::dict update;
    update[py::type::of(self.attr("globals")["est"]).attr("__name__")] = merged;
    m.attr("get_config")().attr("pipeinfo").attr("push")("Score metrics", update);
    return kept;
  }, py::arg("gatrel"), py::arg("results"));

  ps.def("gather_generic_cv_results", [m, TT](py::object self, py::object gatrel, py::object results) {
    results = self.attr("_separate_results")(gatrel, results);
    py::object cache = self.attr("eval_cache");
    py::object copy = m.attr("copy").attr("copy");
    py::dict recs;
    py::object np = m.attr("np");
    for (py::handle r : results) {
      py::object score = r.attr("score");
      py::object h = cache.attr("hash_params")(r.attr("params"));
      py::object t = r.attr("time"), ct = r.attr("completion_time");
      if (!truth(recs.attr("__contains__")(h))) {
        py::object rec = copy(r);
        rec.attr("cv_id") = 1;
        rec.attr("cv_scores") = vk::L1(score);
        rec.attr("max_completion_time") = ct;
        rec.attr("queue_time") = py::getattr(gatrel, "queue_time", py::none());
        rec.attr("cv_ids") = vk::L1(r.attr("cv_id"));
        rec.attr("completion_times") = vk::L1(ct);
        rec.attr("runtimes") = vk::L1(t);
        rec.attr("key") = gatrel.attr("paramkey");
        rec.attr("ttype") = gatrel.attr("ttype");
        recs[h] = rec;
        continue;
      }
      py::object rec = recs[h];
      if (PyDict_Check(score.ptr())) {
        // line the two matrices up by label on the sorted union of their labels
        py::object old = rec.attr("score");
        if (PyDict_Check(old.ptr()) && py::len(old) && py::len(score)) {
          py::list labels = merged_sorted(old["confusion_matrix_labels"], score["confusion_matrix_labels"]);
          auto place = [&](py::object d) {
            std::vector<std::size_t> pos;
            for (py::handle l : d["confusion_matrix_labels"]) pos.push_back(labels.attr("index")(l).cast<std::size_t>());
            auto mat = np.attr("asarray")(d["confusion_matrix"], "dtype"_a = "float64").attr("tolist")()
                           .cast<std::vector<std::vector<double>>>();
            return vk::pure::place_matrix(mat, pos, py::len(labels));
          };
          auto a = place(old), b = place(score);
          for (size_t i = 0; i < a.size(); ++i)
            for (size_t j = 0; j < a.size(); ++j) a[i][j] += b[i][j];
          old["confusion_matrix_labels"] = labels;
          old["confusion_matrix"] = np.attr("asarray")(a);
        } else {
          // a fold that could not be scored leaves no matrix: the set has no score
          rec.attr("score") = py::float_(std::nan(""));
        }
      } else if (PyDict_Check(py::object(rec.attr("score")).ptr())) {
        rec.attr("score") = py::float_(std::nan(""));
      } else {
        rec.attr("score") = add(rec.attr("score"), score);
      }
      rec.attr("time") = add(rec.attr("time"), t);
      rec.attr("cv_id") = add(rec.attr("cv_id"), py::int_(1));
      rec.attr("cv_scores").attr("append")(score);
      if (!ct.is_none() && (py::object(rec.attr("max_completion_time")).is_none() ||
                            cmp(ct, rec.attr("max_completion_time"), Py_GT)))
        rec.attr("max_completion_time") = ct;
      rec.attr("cv_ids").attr("append")(r.attr("cv_id"));
      rec.attr("completion_times").attr("append")(ct);
      rec.attr("runtimes").attr("append")(t);
    }
    py::object expected = truth(self.attr("enable_CV")) ? py::object(self.attr("n_splits")) : py::object(py::int_(1));
    py::list out;
    const bool gd = py::object(gatrel.attr("ttype")).equal(TT.attr("GD_RUN"));
    py::object timedout = py::getattr(gatrel, "timedout_tasks", py::int_(0));
    for (py::handle kv : recs.attr("items")()) {
      py::object rec = py::reinterpret_borrow<py::tuple>(kv)[1];
      py::object n = gd ? py::object(rec.attr("cv_id")) : expected;
      if (timedout.equal(py::int_(0))) {
        vk::check(py::object(rec.attr("cv_id")).equal(n),
                  vk::cat(py::str("res.cv_id should be equal to n_splits. Here res.cv_id:"), py::str(rec.attr("cv_id")),
                          py::str(" while n_splits:"), py::str(n)));
        py::object s = rec.attr("score");
        if (PyDict_Check(s.ptr())) {
          if (truth(s.attr("__contains__")("confusion_matrix"))) {
            py::object cm = np.attr("asarray")(s["confusion_matrix"], "dtype"_a = "float64");
            s["confusion_matrix"] = tdiv(cm, cm.attr("sum")());
          } else {
            rec.attr("score") = py::float_(std::nan(""));
          }
        } else {
          rec.attr("score") = tdiv(s, n);
        }
        rec.attr("time") = tdiv(rec.attr("time"), n);
      } else {
        logger(m).attr("info")(vk::cat(py::str(timedout), py::str(" few folds timedout, ignoring mean fold scores")));
        rec.attr("score") = py::float_(std::nan(""));
        rec.attr("time") = py::float_(std::nan(""));
      }
      rec.attr("cv_id") = -1;
      out.append(rec);
    }
    return out;
  }, py::arg("gatrel"), py::arg("results"));

  ps.def("gather_pval_cv_results", [m](py::object self, py::object key, py::object gatrel, py::object results) {
    py::list triples = self.attr("_separate_results")(gatrel, results);
    py::list plain;
    for (py::handle t : triples)
      plain.append(vk::isinstance(t, m.attr("EvalResult")) ? py::reinterpret_borrow<py::object>(t)
                                                           : py::object(py::reinterpret_borrow<py::object>(t)[py::int_(2)]));
    py::list out;
    for (py::handle r : self.attr("gather_generic_cv_results")(gatrel, plain))
      out.append(py::make_tuple(r.attr("params")[key], r));
    return out;
  }, py::arg("key"), py::arg("gatrel"), py::arg("results"));

  ps.def("terminate", [m, TT](py::object self, py::object pending_rpsecs) {
    py::object log = logger(m);
    log.attr("info")(py::str("Terminating prematurely salvaging for useful results from {} pending tasks")
                         .format(py::len(pending_rpsecs)));
    for (py::handle t : pending_rpsecs) {
      py::object saved = t.attr("temp_results");
      if (py::len(saved) == 0) continue;
      vk::check(py::object(t.attr("ttype")).equal(TT.attr("PVAL_RUN")));
      py::object pts = vk::unpack(self.attr("sort_pt_pairs")(t.attr("paramkey"), saved), 4)[3];
      py::list useful;
      for (py::handle pt : pts) useful.append(vk::unpack(pt, 2)[1]);
      if (logs_at(m, py::int_(kInfo)))
        log.attr("info")(py::str("[{}] Found {} useful results").format(t.attr("paramkey"), py::len(useful)));
      self.attr("add_new_results")(useful);
    }
  }, py::arg("pending_rpsecs"));

  ps.def("summary", [m](py::object self, py::object logging) -> py::object {
    py::object best = self.attr("best_N_params");
    if (truth(logging)) logger(m).attr("info")("Total Number of Trials: %d", py::len(best));
    if (py::len(best)) return best;
    py::object nan = m.attr("np").attr("nan");
    py::object r = m.attr("EvalResult")("params"_a = self.attr("get_default_stats")(), "score"_a = nan,
                                        "cv_scores"_a = vk::L1(nan), "time"_a = nan,
                                        "scoring"_a = self.attr("globals")["scoring"]);
    return vk::L1(py::make_tuple(r.attr("score"), r.attr("params"), r));
  }, py::arg("logging") = true);

  ps.def("process_edge_results", [m](py::object self, py::object gatrel, py::object raw_results) {
    py::list edge = self.attr("gather_generic_cv_results")(gatrel, raw_results);
    self.attr("add_new_results")(edge);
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
        py::object best = py::object(py::object(self.attr("best_N_params")[py::int_(0)])[py::int_(1)])[key];
        py::list lst;
        for (py::handle v : entry["range"])
          if (!py::reinterpret_borrow<py::object>(v).equal(best)) lst.append(v);
        K_pts[key] = lst;
        ranges[key] = vk::builtin("list")(entry["range"]);
        continue;
      }
      py::object k = py::reinterpret_borrow<py::object>(key);
      py::list by_value = vk::builtin("sorted")(edge, "key"_a = py::cpp_function([k](py::object r) {
                                                  return py::object(r.attr("params")[k]);
                                                }));
      py::object minval = by_value[0].attr("params")[key], maxval = by_value[py::len(by_value) - 1].attr("params")[key];
      py::object lo_r = find(key, minval), hi_r = find(key, maxval);
      self.attr("calc_cost_model")(key, minval, maxval, lo_r.is_none() ? py::none() : py::object(lo_r.attr("time")),
                                   hi_r.is_none() ? py::none() : py::object(hi_r.attr("time")));
      vk::check(!hi_r.is_none() && !lo_r.is_none());
      ranges[key] = vk::list_of(minval, maxval, lo_r, hi_r);
      py::object km2 = sub(K, py::int_(2));
      py::list pts = self.attr("get_next_K_pts")(key, minval, maxval, km2);
      if (cmp(py::int_(py::len(pts)), km2, Py_GT)) {
        log.attr("error")(vk::cat(py::str("K_pts["), py::str(key), py::str("]: "), py::repr(py::make_tuple(minval, maxval)),
                                  py::str(" -> "), vk::legacy_repr(pts), py::str("; K="), py::str(vk::to_int(K))));
        vk::check(false);
      }
      py::object eps = whole_step(m, self.attr("get_param_epsilon")(key), entry["type"]);
      py::list lst = vk::builtin("list")(pts);
      py::object low = add(minval, eps), high = sub(maxval, eps);
      if (cmp(py::int_(py::len(lst)), K, Py_LT) && cmp(low, maxval, Py_LT) &&
          (py::len(pts) == 0 || cmp(low, pts[0], Py_LT)))
        lst.insert(0, low);
      if (cmp(py::int_(py::len(lst)), K, Py_LT) && cmp(high, minval, Py_GT) &&
          (py::len(pts) == 0 || cmp(high, pts[py::len(pts) - 1], Py_GT)))
        lst.append(high);
      K_pts[key] = lst;
      if (logs_at(m, py::int_(kInfo)))
        log.attr("info")(vk::cat(py::str("["), py::str(key), py::str("] Q-ing GReduce: "), vk::legacy_repr(lst)));
    }
    self.attr("edge_runs_completed") = true;
    return self.attr(vk::mangle(kCls, "__first_search").c_str())(K_pts);
  }, py::arg("gatrel"), py::arg("raw_results"));
}


void result_methods(const py::module_& m, vk::Class& ps) {
  py::object TT = m.attr("TamselTaskType");

  ps.def("process_pval_results", [m](py::object self, py::object results, py::object gatrel) {
    py::object log = logger(m);
    py::object verb = m.attr("LOGL_VERB");
    py::list new_results;
    py::object key = gatrel.attr("paramkey");
    py::object batch = self.attr("gather_pval_cv_results")(key, gatrel, results);
    py::object edge = self.attr("edge_runs_completed");
    py::object saved = gatrel.attr("temp_results");
    if (!truth(edge[key])) {
      if (!truth(self.attr("isnumeric")[key])) {
        edge[key] = true;
      } else {
        py::list all = vk::builtin("list")(batch);
        all.attr("extend")(saved);
        if (py::len(all) > 2) {
          py::list srt = vk::builtin("sorted")(all, "key"_a = vk::builtin("eval")("lambda p: p[0]"));
          py::object lo = srt[0], hi = srt[py::len(srt) - 1];
          if (cmp(value_at(lo), value_at(hi), Py_LT)) {
            py::object t0 = py::object(lo[py::int_(1)]).attr("time"), t1 = py::object(hi[py::int_(1)]).attr("time");
            self.attr("calc_cost_model")(key, value_at(lo), value_at(hi), t0, t1);
            edge[key] = true;
            if (logs_at(m, py::int_(kDebug)))
              log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] cost model in place "),
                                        vk::legacy_repr(vk::list_of(value_at(lo), value_at(hi))), py::str(":"),
                                        vk::legacy_repr(vk::list_of(t0, t1))));
          }
        }
      }
    }
    const py::ssize_t n_saved = py::len(saved);
    if (n_saved && logs_at(m, verb))
      log.attr("log")(verb, vk::cat(py::str("["), py::str(key), py::str(":"), py::str(gatrel.attr("epoch_id")),
                                    py::str("] Have earlier saved results ("), py::str(py::int_(n_saved)),
                                    py::str("): "), vk::legacy_repr(saved)));
    py::list combined = vk::builtin("list")(batch);
    combined.attr("extend")(saved);
    auto four = vk::unpack(self.attr("sort_pt_pairs")(key, combined), 4);
    py::object num_pts = four[0], to_pass = four[1], to_save = four[2], sorted_pts = four[3];
    py::object processed = gatrel.attr("num_processed");
    const bool round = (cmp(num_pts, self.attr("minK"), Py_GE) && processed.equal(py::int_(0))) ||
                       (cmp(num_pts, py::int_(1), Py_GE) && cmp(processed, py::int_(0), Py_GT));
    py::object eval_results = py::none();
    py::object qed = self.attr("num_pval_run_qed");
    if (round) {
      if (truth(self.attr("isnumeric")[key])) vk::check(py::len(to_pass) > 1);
      if (logs_at(m, verb))
        log.attr("log")(verb, vk::cat(py::str("["), py::str(key), py::str(":"), py::str(gatrel.attr("epoch_id")),
                                      py::str("] pts_passed ("), py::str(py::int_(py::len(to_pass))),
                                      py::str("): "), vk::legacy_repr(to_pass)));
      py::object best2 = self.attr("pstate")[key].attr("get_best_pts")(gatrel.attr("epoch_id"));
      auto r = vk::unpack(self.attr("do_grad_reduce")(key, self.attr("param_space")[key]["range"],
                                                      gatrel.attr("def_params"), best2, to_pass), 4);
      vk::check(py::len(r[2]) == py::len(to_pass));
      new_results.attr("extend")(r[2]);
      eval_results = py::make_tuple(r[0], r[1], r[3]);
      const double remain = dbl(gatrel.attr("nr_tasks")) / dbl(self.attr("n_splits")) -
                            (dbl(processed) + static_cast<double>(py::len(new_results)));
      py::object eid = gatrel.attr("epoch_id");
      const bool first = eid.equal(py::str("0.0"));
      if ((first && remain <= 2) || (!first && remain == 0)) {
        if (!truth(gatrel.attr("done"))) qed[key] = sub(qed[key], py::int_(1));
        vk::check(first || py::len(to_save) == 0);
        gatrel.attr("done") = true;
      }
      if (logs_at(m, py::int_(kDebug)))
        log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] Gatrel: "), py::str(vk::to_int(gatrel.attr("nr_tasks"))),
                                  py::str(" tot =? "), py::str(vk::to_int(gatrel.attr("tot_returned"))),
                                  py::str(" returned qed: "), py::str(vk::to_int(qed[key])), py::str(";pts_saved "),
                                  py::str(py::int_(py::len(to_save)))));
    } else if (py::object(gatrel.attr("nr_tasks")).equal(gatrel.attr("tot_returned")) &&
               processed.equal(py::int_(0))) {
      for (py::handle pt : sorted_pts) new_results.append(vk::unpack(pt, 2)[1]);
      py::list pool = vk::builtin("list")(sorted_pts);
      pool.attr("extend")(self.attr("pstate")[key].attr("get_best_pts")(gatrel.attr("epoch_id")));
      py::object best4 = head(best_first(m, pool), 4);
      if (logs_at(m, py::int_(kInfo)))
        log.attr("info")(vk::cat(py::str("["), py::str(key), py::str("] Not enough points ("),
                                 py::str(py::int_(py::len(new_results))), py::str(") for GReduce, falling back to GD")));
      if (!truth(gatrel.attr("done"))) qed[key] = sub(qed[key], py::int_(1));
      gatrel.attr("done") = true;
      eval_results = py::make_tuple(key, truth(self.attr("isnumeric")[key]) ? py::object(py::list()) : py::none(), best4);
    } else {
      to_save = sorted_pts;
    }
    if (py::len(to_save)) {
      gatrel.attr("temp_results") = to_save;
      if (logs_at(m, verb))
        log.attr("log")(verb, vk::cat(py::str("["), py::str(key), py::str(":"), py::str(gatrel.attr("epoch_id")),
                                      py::str("] pts saved for later ("), py::str(py::int_(py::len(to_save))),
                                      py::str("): "), vk::legacy_repr(to_save)));
    } else {
      gatrel.attr("temp_results") = py::list();
    }
    return py::make_tuple(eval_results, new_results);
  }, py::arg("results"), py::arg("gatrel"));

  ps.def("do_grad_reduce", [m](py::object self, py::object key, py::object param_range, py::object def_params,
                               py::object best_pts, py::object results_to_proc) -> py::object {
    py::object log = logger(m);
    const bool talk = logs_at(m, py::int_(kDebug));
    py::list results = vk::builtin("list")(results_to_proc);
    py::list new_results;
    for (py::handle pt : results) new_results.append(py::reinterpret_borrow<py::object>(pt)[py::int_(1)]);
    if (!truth(self.attr("isnumeric")[key]))
      return py::make_tuple(key, py::none(), new_results, head(best_first(m, results), 4));
    results.attr("extend")(best_pts);
    // ranked by score, best first; a NaN score ranks last
    const py::ssize_t n = py::len(results);
    std::vector<double> score(n);
    for (py::ssize_t i = 0; i < n; ++i) score[i] = dbl(score_of(results[i]));
    std::vector<py::ssize_t> order(n);
    for (py::ssize_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](py::ssize_t a, py::ssize_t b) {
      if (std::isnan(score[b])) return !std::isnan(score[a]);
      if (std::isnan(score[a])) return false;
      return score[a] > score[b];
    });
    auto pair_of = [&](py::ssize_t place) { return order[place] / 2; };
    auto pair_pts = [&](py::ssize_t gid) { return vk::list_of(results[2 * gid], results[2 * gid + 1]); };
    py::list empty;
    if (n < 3) return py::make_tuple(key, empty, new_results, py::list(results));
    py::object best_pval = value_at(results[order[0]]);
    py::ssize_t gid1 = pair_of(0), s_ind = pair_of(1) != gid1 ? 1 : 2;
    py::ssize_t gid2 = pair_of(s_ind);
    py::list range1 = pair_pts(gid1), range2 = pair_pts(gid2);
    py::list best_new = vk::builtin("list")(range1);
    best_new.attr("extend")(range2);
    if (talk)
      log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] Best pts: \n\t"), py::str(vk::list_of(range1[0], range1[1])),
                                py::str(",\n\t"), py::str(range2)));
    if (score[order[0]] - score[order[s_ind]] <= dbl(self.attr("score_threshold")))
      return py::make_tuple(key, empty, new_results, best_new);
    auto x = [](py::handle pt) { return dbl(value_at(pt)); };
    auto y = [](py::handle pt) { return dbl(score_of(pt)); };
    if (x(range1[0]) == x(range1[1])) return py::make_tuple(key, empty, new_results, best_new);  // no line
    auto [m1, b1] = vk::pure::line_through(x(range1[0]), x(range1[1]), y(range1[0]), y(range1[1]));
    double m2 = 0;
    bool new_pt = false;
    py::list r2 = range2;
    for (;;) {
      r2 = pair_pts(pair_of(s_ind));
      if (x(r2[0]) == x(r2[1])) break;
      m2 = vk::pure::line_through(x(r2[0]), x(r2[1]), y(r2[0]), y(r2[1])).first;
      if (m2 != 0 || s_ind >= n - 1) break;
      ++s_ind;
      new_pt = true;
    }
    const double b2 = y(r2[1]) - m2 * x(r2[1]);
    if (new_pt && talk)
      log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] non-zero(?) slope is diff: "), vk::legacy_repr(r2)));
    if (talk)
      log.attr("debug")(vk::cat(py::str("["), py::str(key), vk::pct("] (%f)x + (%f); (%f)x + (%f)", m1, b1, m2, b2)));
    if (m1 == m2) {
      log.attr("debug")("[%s] WARN: they are parallel", key);
      return py::make_tuple(key, empty, new_results, best_new);
    }
    double pivot = vk::pure::intersect(m1, b1, m2, b2);
    const double est = pivot * m1 + b1;
    auto top = [&](py::list r) { return std::max(y(r[0]), y(r[1])); };
    if (est < top(range1) && est < top(range2))
      log.attr("debug")("[%s] WARN: Pivot point has lower estimates than the best", key);
    const double lo = dbl(param_range[py::int_(0)]), hi = dbl(param_range[py::int_(1)]);
    py::object pivot_v = py::float_(pivot);
    if (pivot < lo || pivot > hi) {
      if (logs_at(m, py::int_(kDebug)))
        log.attr("debug")(vk::cat(py::str("["), py::str(key),
                                  vk::pct("] Pivot point (X=%f) has is outside the original range... readjusting", pivot)));
      pivot_v = pivot < lo ? py::object(param_range[py::int_(0)]) : py::object(param_range[py::int_(1)]);
    }
    py::list next = self.attr("get_next_K_pts")(key, best_pval, pivot_v, self.attr("K"), "fresh_results"_a = new_results,
                                                "greduce_call"_a = true);
    py::list out;
    if (py::len(next) < 4) {
      if (logs_at(m, py::int_(kDebug)))
        log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] WARN: Have only "), py::str(py::int_(py::len(next))),
                                  py::str(" (<4) points, giving up..")));
    } else {
      out = vk::builtin("sorted")(next);
      if (logs_at(m, py::int_(kDebug)))
        log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] Got "), py::str(py::int_(py::len(next))),
                                  vk::pct(" next pts around (X=%f)", pivot_v)));
    }
    return py::make_tuple(key, out, new_results, best_new);
  }, py::arg("key"), py::arg("param_range"), py::arg("def_params"), py::arg("best_pts"), py::arg("results_to_proc"));

  ps.def("pick_K_lognorm_pts", [m](py::object self, py::object key, py::object minval, py::object maxval,
                                   py::object epsilon, py::object K, py::object ptype, py::object def_vals,
                                   py::object pivot) {
    const bool discrete = is_discrete(ptype);
    double eps = dbl(epsilon), lo = dbl(minval), hi = dbl(maxval), pv = dbl(pivot);
    if (discrete) {
      eps = std::max(1.0, vk::pure::round_half_away(eps));
      lo = vk::pure::round_half_away(lo);
      hi = vk::pure::round_half_away(hi);
      pv = vk::pure::round_half_away(pv);
    }
    py::list final_pts;
    if (lo == hi) return final_pts;
    py::object range = self.attr("param_space")[key]["range"];
    const double rlo = dbl(range[py::int_(0)]), rhi = dbl(range[py::int_(1)]);
    const long long k = K.cast<long long>();
    const double span = hi - lo;
    long long num_pts = k / 2;
    int retries = 0;
    py::object rt = self.attr("rt_obj");
    py::object log = logger(m);
    while (retries < 5) {
      final_pts = py::list();
      std::vector<double> new_pts;
      const bool weighted = !rt.is_none() && static_cast<long long>(span / (2 * eps)) > k / 2;
      if (!weighted) {
        long long to_pick = (pv == lo || pv == hi) ? num_pts : num_pts / 2;
        std::vector<double> geom;
        if (pv > lo) {
          double s = pv - lo == 0 ? eps : pv - lo;
          for (double off : vk::pure::geom_open(s, eps, to_pick)) geom.push_back(pv - off);
          std::sort(geom.begin(), geom.end());
        }
        if (hi > pv) {
          double s = pv == 0 ? eps : pv;
          for (double v : vk::pure::geom_closed(s, hi, to_pick)) geom.push_back(v);
        }
        if (discrete)
          for (double& v : geom) v = std::trunc(v);
        for (size_t i = 0; i < geom.size(); ++i)
          if (i % 2 == 0 || std::fabs(geom[i] - geom[i - 1]) > eps) new_pts.push_back(geom[i]);
      } else {
        new_pts = runtime_weighted_draw(m, self, key, lo, hi, eps, k, discrete, def_vals, pv, span / 5.0 * (retries + 1));
      }
      std::vector<double> hp;
      for (double x : new_pts) {
        hp.push_back(x);
        hp.push_back(x + eps <= rhi ? x + eps : x - eps);
      }
      std::vector<double> kept;
      for (double v : hp)
        if (std::isfinite(v) && v >= rlo && v <= rhi) kept.push_back(v);
      std::sort(kept.begin(), kept.end());
      kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
      py::list hp_py = values_of(kept, discrete);
      py::list flags = self.attr("is_inq")(key, hp_py, py::list(), def_vals);
      long long free = 0;
      for (py::handle f : flags) free += truth(f) ? 0 : 1;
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
    if (logs_at(m, py::int_(kDebug)))
      log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] Retried "), py::str(py::int_(retries)), py::str(" times")));
    const long long picked = static_cast<long long>(py::len(final_pts));
    // whole pairs only: an odd K keeps one value fewer
    const long long keep = k - k % 2;
    if (picked > keep) {
      const double rm = (picked - keep) / 2.0;
      final_pts = final_pts[vk::builtin("slice")(static_cast<long long>(std::floor(rm)),
                                                 picked - static_cast<long long>(std::ceil(rm)))];
    }
    if (logs_at(m, py::int_(kDebug)))
      log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] Next K lognormal points btw ("), vk::legacy_repr(minval),
                                py::str(", "), vk::legacy_repr(maxval), py::str("): "), vk::legacy_repr(final_pts)));
    return final_pts;
  }, py::arg("key"), py::arg("minval"), py::arg("maxval"), py::arg("epsilon"), py::arg("K"), py::arg("ptype"),
     py::arg("def_vals"), py::arg("pivot"));

  ps.def("get_greduce_task", [m, TT](py::object self, py::object key, py::object K_pts, py::object eid,
                                     py::object nxt_eid) -> py::object {
    if (py::len(K_pts) == 0) return py::list();
    py::object task = m.attr("Gatrel")(TT.attr("PVAL_RUN"), key, self.attr("pts_to_rspec_args")(key, K_pts),
                                       self.attr("globals"), self.attr("best_param_set"),
                                       self.attr("get_quorbel")(key, nxt_eid));
    if (logs_at(m, py::int_(kInfo)))
      logger(m).attr("info")(vk::cat(py::str("["), py::str(key), py::str(":"), py::str(eid), py::str("->"), py::str(nxt_eid),
                                     py::str("] Q-ing next GReduce with pts: "), vk::legacy_repr(K_pts)));
    py::object tasks = self.attr("note_evals_queued")(vk::L1(task));
    py::object qed = self.attr("num_pval_run_qed");
    qed[key] = add(qed[key], py::int_(1));
    return tasks;
  }, py::arg("key"), py::arg("K_pts"), py::arg("eid"), py::arg("nxt_eid"));

  ps.def("get_gd_task_parallel", [m, TT](py::object self, py::object key, py::object quorbel, py::object eid,
                                         py::object nxt_eid, py::object epoch_id, py::object best_2_pts,
                                         py::object prev_xnew, py::object best_gd_params) -> py::object {
    py::object log = logger(m);
    py::object shown = best_first(m, quorbel["best_2pts"]);
    if (logs_at(m, py::int_(kInfo)))
      log.attr("info")(vk::cat(py::str("["), py::str(key), py::str(":"), py::str(eid), py::str("->"), py::str(nxt_eid),
                               py::str(":"), py::str(vk::to_int(epoch_id)), py::str("] Q-ing GD from "),
                               vk::legacy_repr(shown[py::int_(0)])));
    const bool first = epoch_id.equal(py::int_(0));
    py::object base = first ? py::object(self.attr("best_param_set")) : best_gd_params;
    py::object GD = TT.attr("GD_RUN");
    py::object probe = m.attr("Gatrel")(GD, key, vk::L1(key), self.attr("globals"), base, quorbel);
    py::object gvals = probe.attr("globals");
    py::object xnew = self.attr("do_gd_process")(
        "key"_a = key, "param_range"_a = gvals["param_space"][key]["range"],
        "best_2_pts"_a = best_2_pts.is_none() ? py::object(probe.attr("best_2pts")) : best_2_pts);
    if (logs_at(m, py::int_(kInfo)))
      log.attr("info")(vk::cat(py::str("["), py::str(key), py::str("]: GD_RUN Epoch: "), py::str(vk::to_int(epoch_id)),
                               py::str(",  xnew: "), py::str(xnew)));
    py::object done = self.attr("param_search_done");
    const double xv = dbl(xnew);
    if (!std::isfinite(xv) || truth(prev_xnew.attr("__contains__")(xnew))) {
      done[key] = true;
      return py::list();
    }
    py::list args;
    if (py::object(gvals["cv"]).is_none())
      args.append(py::make_tuple(xnew, -1));
    else
      for (py::handle f : vk::builtin("range")(self.attr("n_splits"))) args.append(py::make_tuple(xnew, f));
    py::object rspec = m.attr("Gatrel")(GD, key, args, self.attr("globals"), base, quorbel);
    rspec.attr("gd_epoch_id") = add(epoch_id, py::int_(1));
    rspec.attr("original_curr_eid") = eid;
    rspec.attr("original_eid") = nxt_eid;
    rspec.attr("original_quorbel") = quorbel;
    py::list tried = vk::builtin("list")(prev_xnew);
    tried.append(xnew);
    rspec.attr("prev_xnew") = tried;
    if (!first) rspec.attr("best_2pts") = best_2_pts;
    return self.attr("note_evals_queued")(vk::L1(rspec));
  }, py::arg("key"), py::arg("quorbel"), py::arg("eid"), py::arg("nxt_eid"), py::arg("epoch_id") = 0,
     py::arg("best_2_pts") = py::none(), py::arg("prev_xnew") = py::list(), py::arg("best_gd_params") = py::none());

  ps.def("get_best_indiv_params", [m](py::object self) -> py::object {
    py::dict bparams;
    for (py::handle k : self.attr("all_keys")) {
      py::object st = self.attr("pstate")[k];
      py::object pts = st.attr("get_best_pts")(st.attr("get_current_eid")());
      if (py::len(pts) == 0) return py::none();
      bparams[k] = value_at(best_first(m, pts)[py::int_(0)]);
    }
    return bparams;
  });

  ps.def("chk_best_indiv_param_run", [m, TT](py::object self, py::object gatrel) {
    py::list tasks;
    py::object best = self.attr("get_best_indiv_params")();
    if (!best.is_none()) {
      py::object log = logger(m);
      if (logs_at(m, py::int_(kDebug)))
        log.attr("debug")(vk::cat(py::str("["), py::str(gatrel.attr("paramkey")), py::str("] Best params so far: "),
                                  vk::legacy_repr(best)));
      auto kv = vk::unpack(self.attr("eval_cache").attr("get")(best), 2);
      auto qv = vk::unpack(self.attr("eval_queued").attr("get_with_key")(kv[0]), 2);
      if (kv[1].is_none() && qv[1].is_none()) {
        py::list pvals;
        for (py::handle k : self.attr("all_keys")) pvals.append(best[k]);
        if (logs_at(m, py::int_(kDebug)))
          log.attr("debug")(vk::cat(py::str("Best param run queued: "), vk::legacy_repr(best)));
        py::object args = self.attr("pts_to_rspec_args")(py::none(), vk::L1(pvals))[py::int_(0)];
        tasks.append(m.attr("Gatrel")(TT.attr("GENERIC_RUN"), py::none(), args, self.attr("globals"),
                                      self.attr("best_param_set"), py::none()));
      }
    }
    return self.attr("note_evals_queued")(tasks);
  }, py::arg("gatrel"));

  ps.def("all_done", [](py::object self) {
    for (py::handle v : self.attr("param_search_done").attr("values")())
      if (!truth(v)) return false;
    return true;
  });

  ps.def("do_gd_process", [m](py::object self, py::object key, py::object param_range, py::object best_2_pts,
                              py::object learn_rate) -> py::object {
    py::list ranked = best_first(m, best_2_pts);
    py::object p1 = ranked[0], p2 = ranked[1];
    const double x1 = dbl(value_at(p1)), y1 = dbl(score_of(p1)), x2 = dbl(value_at(p2)), y2 = dbl(score_of(p2));
    vk::pure::Step st = vk::pure::descent_step(x1, y1, x2, y2, dbl(learn_rate));
    py::object log = logger(m);
    py::object lo = param_range[py::int_(0)], hi = param_range[py::int_(1)];
    if (!std::isfinite(st.xnew) && logs_at(m, py::int_(kDebug)))
      log.attr("debug")(vk::cat(py::str("WARN: grad is NaN or INF; param_range: "), py::repr(param_range),
                                py::str(", (x1,y1): "), py::repr(py::make_tuple(value_at(p1), score_of(p1))),
                                py::str("; (x2,y2): "), py::repr(py::make_tuple(value_at(p2), score_of(p2)))));
    // only a "discrete" parameter takes whole values: a continuous one may well have an
    // integer bound (a threshold in [0, 1]) and still needs its fractional steps
    py::object entry = self.attr("param_space").attr("get")(key);
    const bool whole = !entry.is_none() && is_discrete(entry.attr("get")("type"));
    py::object xnew = py::float_(st.xnew);
    if (whole && std::isfinite(st.grad)) xnew = py::int_(static_cast<long long>(vk::pure::round_half_away(st.xnew)));
    const double xv = dbl(xnew);
    if (std::isnan(xv) || xv < dbl(lo) || xv > dbl(hi)) xnew = py::float_(std::nan(""));
    if (logs_at(m, py::int_(kDebug)))
      log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] GD with pts "),
                                vk::legacy_repr(vk::list_of(p1, p2)),
                                vk::pct(" grad: %f lr: %f xnew: %f", st.grad, learn_rate, xnew)));
    return xnew;
  }, py::arg("key"), py::arg("param_range"), py::arg("best_2_pts"), py::arg("learn_rate") = 0.1);

  ps.def("is_sig_change", [m](py::object self, py::object key, py::object prev_params, py::object tol_factor) {
    py::object now = self.attr("get_best_param_set")();
    py::dict ret;
    for (py::handle k : self.attr("param_space")) {
      if (!truth(now.attr("__contains__")(k)) || !truth(prev_params.attr("__contains__")(k)) ||
          !truth(self.attr("isnumeric")[k]) || (!key.is_none() && key.equal(k)))
        continue;
      py::object range = self.attr("param_space")[k]["range"];
      py::object span = sub(range[py::int_(1)], range[py::int_(0)]);
      py::object diff = num(PyNumber_Absolute(sub(prev_params[k], now[k]).ptr()));
      if (cmp(diff, mul(tol_factor, span), Py_GT)) {
        ret[k] = now[k];
        if (logs_at(m, py::int_(kDebug)))
          logger(m).attr("debug")(vk::cat(py::str("Detected significant change in "), py::str(k),
                                          vk::pct(" pval (%f -> %f)", prev_params[k], now[k])));
      }
    }
    return ret;
  }, py::arg("key"), py::arg("prev_params"), py::arg("tol_factor") = 0.05);

  ps.def("chk_for_nnrerun_tasks", [m, TT](py::object self, py::object gatrel) {
    py::list tasks;
    py::dict change = self.attr("is_sig_change")(py::none(), gatrel.attr("def_params"));
    if (py::len(change)) {
      py::object best = self.attr("best_param_set");
      for (py::handle k : self.attr("param_space")) {
        if (truth(self.attr("isnumeric")[k])) continue;
        py::object params = m.attr("copy").attr("copy")(best);
        py::list pts;
        for (py::handle v : self.attr("param_space")[k]["range"]) {
          if (py::reinterpret_borrow<py::object>(v).equal(best[k])) continue;
          params[k] = v;
          if (vk::unpack(self.attr("eval_queued").attr("get")(params), 2)[1].is_none()) pts.append(v);
        }
        if (py::len(pts) == 0) continue;
        tasks.append(m.attr("Gatrel")(TT.attr("PVAL_RUN"), k, self.attr("pts_to_rspec_args")(k, pts),
                                      self.attr("globals"), best, self.attr("get_quorbel")(k)));
        py::object qed = self.attr("num_pval_run_qed");
        qed[k] = add(qed[k], py::int_(1));
        self.attr("param_search_done")[k] = false;
      }
      if (py::len(tasks)) logger(m).attr("debug")("Re-running Non-numeric params..");
    }
    return self.attr("note_evals_queued")(tasks);
  }, py::arg("gatrel"));

  ps.def("update_best_param_set", [m, TT](py::object self, py::object tasks) {
    vk::check(truth(self.attr("sync")), "Invalid call for ASYNChronous Tamsel");
    for (py::handle t : tasks) {
      if (py::object(t.attr("ttype")).equal(TT.attr("GD_RUN")) && !py::object(t.attr("gd_epoch_id")).equal(py::int_(0)))
        continue;
      t.attr("def_params") = m.attr("copy").attr("copy")(self.attr("best_param_set"));
    }
  }, py::arg("tasks"));

  ps.def("process_results", [m, TT](py::object self, py::object results, py::object gatrel) -> py::object {
    py::object log = logger(m);
    py::object verb = m.attr("LOGL_VERB");
    if (logs_at(m, verb))
      log.attr("log")(verb, vk::cat(py::str("[PS] Got results: "), py::repr(gatrel), py::str(" : "), vk::legacy_repr(results)));
    py::list new_results;
    py::object eval_results = py::none();
    py::list tasks;
    py::object ttype = gatrel.attr("ttype");
    py::object done = self.attr("param_search_done");
    if (ttype.equal(TT.attr("GENERIC_RUN"))) {
      py::object edge = self.attr("edge_runs_completed");
      if (!truth(self.attr("async_edge_runs")) && !truth(edge))
        return self.attr("process_edge_results")(gatrel, results);
      new_results = self.attr("gather_generic_cv_results")(gatrel, results);
    } else if (ttype.equal(TT.attr("PVAL_RUN"))) {
      auto pr = vk::unpack(self.attr("process_pval_results")(results, gatrel), 2);
      eval_results = pr[0];
      new_results = pr[1];
      if (py::len(new_results) == 0) {
        vk::check(eval_results.is_none(), "No new_results cannot result in GD fallback");
        return py::list();
      }
    } else if (ttype.equal(TT.attr("GD_RUN"))) {
      py::object key = gatrel.attr("paramkey");
      py::list pts = self.attr("gather_pval_cv_results")(key, gatrel, results);
      vk::check(py::len(pts) == 1, vk::cat(py::str("only one model eval result per GD_RUN task, got "),
                                           py::str(py::int_(py::len(pts)))));
      py::object pt = pts[0];
      py::object ynew = pt[py::int_(1)];
      if (logs_at(m, py::int_(kDebug)))
        log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str(":"), py::str(gatrel.attr("epoch_id")),
                                  py::str("] GD results: \n\t"), vk::legacy_repr(ynew.attr("params")), py::str(":"),
                                  vk::legacy_repr(ynew.attr("score"))));
      py::list pool = best_first(m, gatrel.attr("best_2pts"));
      pool.append(pt);
      py::object best2 = head(best_first(m, pool), 2);
      if (cmp(gatrel.attr("gd_epoch_id"), py::int_(5), Py_LE)) {
        tasks.attr("extend")(self.attr("get_gd_task_parallel")(
            key, gatrel.attr("original_quorbel"), gatrel.attr("original_curr_eid"), gatrel.attr("original_eid"),
            "epoch_id"_a = gatrel.attr("gd_epoch_id"), "best_2_pts"_a = best2, "prev_xnew"_a = gatrel.attr("prev_xnew"),
            "best_gd_params"_a = gatrel.attr("def_params")));
      } else {
        done[key] = true;
      }
      eval_results = py::make_tuple(key, py::none(), best2);
      new_results = vk::L1(ynew);
    } else {
      throw std::runtime_error("Received a result from a task type that is not recognized or not supported yet");
    }
    self.attr("add_new_results")(new_results);
    if (eval_results.is_none()) return py::none();
    auto er = vk::unpack(eval_results, 3);
    py::object key = er[0], next = er[1], best_pts = er[2];
    py::object st = self.attr("pstate")[key];
    py::dict sig = self.attr("is_sig_change")(key, gatrel.attr("def_params"));
    const bool best_changed = truth(st.attr("add_best_pts")(gatrel.attr("epoch_id"), best_pts));
    if (truth(self.attr("visual"))) {
      py::object best_all = py::object(self.attr("best_N_params")[py::int_(0)])[py::int_(0)];
      py::object best_pt = py::none();
      if (best_changed)
        best_pt = score_of(best_first(m, st.attr("get_state")(gatrel.attr("epoch_id"))["best_2pts"])[py::int_(0)]);
      self.attr("update_viz")(best_all, key, "best_pt"_a = best_pt);
    }
    gatrel.attr("num_processed") = add(gatrel.attr("num_processed"), py::int_(py::len(new_results)));
    tasks.attr("extend")(self.attr("chk_for_nnrerun_tasks")(gatrel));
    tasks.attr("extend")(self.attr("chk_best_indiv_param_run")(gatrel));
    for (py::handle f : self.attr("is_inq")(key, next, py::list(), self.attr("best_param_set"))) vk::check(!truth(f));
    if (next.is_none()) {
      done[key] = true;
      return tasks;
    }
    if ((py::len(sig) || best_changed) && logs_at(m, py::int_(kDebug)))
      log.attr("debug")(vk::cat(py::str("[PSTATE] Default changed significantly("), py::repr(sig), py::str(") or best_pts("),
                                py::repr(py::bool_(best_changed)), py::str(") changed")));
    py::object qed = self.attr("num_pval_run_qed");
    py::object eid = gatrel.attr("epoch_id");
    for (;;) {
      if (py::len(next) == 0) {
        py::object curr = st.attr("get_current_eid")();
        if (cmp(qed[key], py::int_(0), Py_LT)) {
          log.attr("info")(py::str("CRITICAL!!! {} has num_pval_run_qed = {}").format(key, qed[key]));
          vk::check(false);
        }
        py::object q = self.attr("get_quorbel")(key, curr);
        const bool dup = truth(self.attr("isgd_inq")(key, q["best_2pts"], self.attr("best_param_set")));
        if (py::object(qed[key]).equal(py::int_(0)) && py::len(q["best_2pts"]) > 3 && !dup) {
          py::object nxt = st.attr("get_next_eid")(curr, sig, best_changed);
          tasks.attr("extend")(self.attr("get_gd_task_parallel")(key, q, curr, nxt, "epoch_id"_a = 0,
                                                                 "best_2_pts"_a = py::none(), "prev_xnew"_a = py::list()));
        } else {
          if (logs_at(m, py::int_(kDebug)))
            log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] DID NOT QUEUE GD_RUN "), py::str(curr),
                                      py::str(" in-q:"), py::str(vk::to_int(qed[key])), py::str(" (!= 0)")));
          if (py::object(qed[key]).equal(py::int_(0))) done[key] = true;
        }
        return tasks;
      }
      py::object nxt = st.attr("get_next_eid")(eid, sig, best_changed);
      if (!nxt.equal(eid)) {
        tasks.attr("extend")(self.attr("get_greduce_task")(key, next, eid, nxt));
        return tasks;
      }
      if (logs_at(m, py::int_(kDebug)))
        log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] NOT Q-ing next PVAL_Runs "), py::str(eid)));
      if (!py::object(qed[key]).equal(py::int_(0))) return tasks;
      next = py::list();
    }
  }, py::arg("results"), py::arg("gatrel"));
}

// ------------------------------------------------------------------ live progress plot
void plot_methods(const py::module_& m, vk::Class& ps) {
  ps.def("update_viz", [m](py::object self, py::object best_all, py::object key, py::object best_pt,
                           py::object def_score) {
    self.attr("timeline").attr("append")(sub(m.attr("time").attr("time")(), self.attr("uptime")));
    py::dict fresh;
    if (!best_all.is_none()) fresh["tuned"] = best_all;
    if (!best_pt.is_none() && !key.is_none()) fresh[key] = best_pt;
    for (py::handle kv : self.attr("scorelines").attr("items")()) {
      auto nl = vk::unpack(kv, 2);
      py::list line = nl[1];
      if (!def_score.is_none())
        for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(line)); ++i)
          if (py::object(line[i]).is_none()) line[i] = def_score;
      line.append(truth(fresh.attr("__contains__")(nl[0])) ? py::object(fresh[nl[0]]) : py::object(line[py::len(line) - 1]));
    }
    self.attr("draw_plots")();
  }, py::arg("best_all"), py::arg("key"), py::arg("best_pt") = py::none(), py::arg("def_score") = py::none());

  ps.def("draw_plots", [m](py::object self, py::object final_) {
    py::object cm = vk::mod("matplotlib.cm");
    vk::mod("matplotlib.pyplot");
    py::list names = vk::L1(py::str("tuned"));
    py::object colours = cm.attr("rainbow")(m.attr("np").attr("linspace")(0, 1, py::len(names)));
    py::object ax = self.attr("ax"), fig = self.attr("fig");
    py::object lines = self.attr("scorelines"), timeline = self.attr("timeline");
    if (py::len(ax.attr("lines"))) {
      for (py::handle pair : vk::builtin("zip")(ax.attr("lines"), names)) {
        auto ln = vk::unpack(pair, 2);
        ln[0].attr("set_xdata")(timeline);
        ln[0].attr("set_ydata")(lines[ln[1]]);
      }
    } else {
      for (py::handle pair : vk::builtin("zip")(colours, names)) {
        auto cn = vk::unpack(pair, 2);
        ax.attr("plot")(timeline, lines[cn[1]], "-o", "c"_a = cn[0], "label"_a = cn[1]);
      }
      ax.attr("legend")("loc"_a = "lower right");
      py::object g = self.attr("globals");
      ax.attr("set_title")(py::str("Hyperparameter optimization for {}").format(py::type::of(g["est"]).attr("__name__")));
      ax.attr("set_xlabel")("Time (sec)");
      ax.attr("set_ylabel")(py::str("Scores ({})").format(g["scoring"]));
    }
    py::object tuned = lines["tuned"];
    py::object t = tuned[py::int_(py::len(tuned) - 1)];
    if (truth(lines.attr("__contains__")("default"))) {
      bool complete = true;
      for (py::handle v : lines["default"]) complete = complete && !v.is_none();
      if (complete && !t.is_none()) {
        // limits that lie below and above both values, whatever their sign
        const double d = dbl(lines["default"][py::int_(0)]), tv = dbl(t);
        const double lo = std::min(d, tv), hi = std::max(d, tv);
        const double pad = std::max(std::fabs(hi - lo), std::max(std::fabs(lo), std::fabs(hi))) * 0.005 + 1e-9;
        ax.attr("set_ylim")(vk::list_of(py::float_(lo - pad), py::float_(hi + pad)));
      }
    }
    py::object x = timeline[py::int_(py::len(timeline) - 1)];
    ax.attr("set_xlim")(vk::list_of(py::int_(0), add(x, mul(py::float_(0.1), x))));
    if (truth(final_))
      ax.attr("plot")(x, t, "marker"_a = "o", "markeredgewidth"_a = 5, "fillstyle"_a = "none", "markersize"_a = 25,
                      "color"_a = "red");
    fig.attr("tight_layout")();
    fig.attr("canvas").attr("draw")();
    fig.attr("canvas").attr("flush_events")();
  }, py::arg("final") = false);

  ps.def("show_plots", [](py::object self, py::object def_score, py::object def_params) {
    self.attr("draw_plots")("final"_a = true);
  }, py::arg("def_score"), py::arg("def_params"));
}

}  // namespace

VEK_MODULE(m) {
  // ------------------------------------------------------------------ imports
  m.attr("copy") = vk::mod("copy");
  m.attr("itertools") = vk::mod("itertools");
  m.attr("math") = vk::mod("math");
  m.attr("time") = vk::mod("time");
  m.attr("cmp_to_key") = vk::import_from("functools", "cmp_to_key");
  m.attr("partial") = vk::import_from("functools", "partial");
  m.attr("np") = vk::mod("numpy");
  m.attr("norm") = vk::import_from("scipy.stats", "norm");
  m.attr("sparse") = vk::mod("scipy.sparse");
  m.attr("get_config") = vk::import_from("vek.automl.core", "get_config");
  for (const char* n : {"get_estimator_params", "fix_default_params"})
    m.attr(n) = vk::import_from("vek.automl.models", n);
  m.attr("log") = vk::mod("vek.automl.utils.log");
  for (const char* n : {"LOGL_UI", "LOGL_VERB"}) m.attr(n) = vk::import_from("vek.automl.utils.log", n);
  m.attr("get_xengine_n_jobs") = vk::import_from("vek.automl.xengine", "get_xengine_n_jobs");
  try {
    m.attr("RuntimePrediction") = vk::import_from("vek.automl.runtime_prediction", "RuntimePrediction");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("rt_unavailable") = true;
  }
  m.attr("ParamState") = vk::import_from("vek.automl.tune.quorbel", "ParamState");
  m.attr("Gatrel") = vk::import_from("vek.automl.tune.gatrel", "Gatrel");
  for (const char* n : {"EvalCache", "EvalResult", "score_compare", "round_int"})
    m.attr(n) = vk::import_from("vek.automl.tune.harrik", n);
  m.attr("harrik") = vk::mod("vek.automl.tune.harrik");
  for (const char* n : {"TamselTaskType", "_get_scoring_name"}) m.attr(n) = vk::import_from("vek.automl.tune.pemmet", n);
  m.attr("logger") = m.attr("log").attr("getLogger")(m.attr("__name__"));
  m.attr("g_PIVOT_REACH") = 0.25;

  vk::Class ps(m, kCls, py::tuple(),
               "\n    Manages and keeps the books of the search through the hyper-parameter\n"
               "    space of a single model.\n    ");

  // ------------------------------------------------------------------ construction
  ps.def("__init__", [m](py::object self, py::object param_space, py::object enable_cost_model,
                         py::object param_threshold, py::object score_threshold, py::object K, py::object est,
                         py::object ds_train, py::object cv, py::object enable_CV, py::object n_splits,
                         py::object ds_valid, py::object scoring, py::object random_state, py::object minK,
                         py::object score_sort_threshold, py::object sync) {
    construct(m, self, param_space, enable_cost_model, param_threshold, score_threshold, K, est, ds_train, cv,
              enable_CV, n_splits, ds_valid, scoring, random_state, minK, score_sort_threshold, sync);
  }, py::arg("param_space"), py::arg("enable_cost_model"), py::arg("param_threshold"), py::arg("score_threshold"),
     py::arg("K"), py::arg("est"), py::arg("ds_train"), py::arg("cv"), py::arg("enable_CV"), py::arg("n_splits"),
     py::arg("ds_valid"), py::arg("scoring"), py::arg("random_state") = 7, py::arg("minK") = 3,
     py::arg("score_sort_threshold") = 0.0, py::arg("sync") = false);

  // ------------------------------------------------------------------ parameter space, log
  ps.def("remove_param_from_pspace", [](py::object self, py::object key) {
    py::object space = self.attr("param_space");
    if (truth(space.attr("__contains__")(key))) space.attr("__delitem__")(key);
    py::object ranges = self.attr("key_ranges");
    if (truth(ranges.attr("__contains__")(key))) ranges.attr("__delitem__")(key);
    py::list keys = vk::builtin("sorted")(space);
    self.attr("all_keys") = keys;
    self.attr("globals")["all_keys"] = keys;
    // a parameter that is not searched has nothing left to do: the search can end
    py::object done = self.attr("param_search_done");
    if (truth(done.attr("__contains__")(key))) done[key] = true;
  }, py::arg("key"));

  ps.def("log_cfg", [m](py::object self) {
    py::object log = logger(m);
    log.attr("debug")(vk::pct("Gradient search config - pTH:%f sTH:%f DoP:%d K=%d CV=%r",
                              self.attr("param_threshold"), self.attr("score_threshold"),
                              m.attr("get_xengine_n_jobs")(), self.attr("K"), self.attr("enable_CV")));
    py::object scoring = self.attr("globals")["scoring"];
    log.attr("debug")(vk::pct("n_splits:%d scoring:%s params tuning:%r", self.attr("n_splits"),
                              scoring.is_none() ? py::object(py::str("default")) : scoring,
                              self.attr("all_keys")));
  });

  // ------------------------------------------------------------------ saved state
  ps.def("__getstate__", [](py::object self) {
    static const char* excluded[] = {"__dict__", "__doc__", "__module__", "__weakref__", "func_registry",
                                     "globals", "rt_obj", "R1", "R1_dict"};
    py::list kept;
    for (py::handle name : vk::builtin("dir")(self)) {
      py::object value = py::getattr(self, name);
      if (PyCallable_Check(value.ptr())) continue;
      bool skip = false;
      for (const char* x : excluded) skip = skip || name.equal(py::str(x));
      if (!skip) kept.append(name);
    }
    py::dict state;
    for (py::handle name : kept) state[name] = py::getattr(self, name);
    state["globs"] = without(self.attr("globals"), {"ds_train", "ds_valid"});
    return state;
  });

  ps.def("__setstate__", [m](py::object self, py::object param_search) {
    py::object items = param_search.attr("items")();
    py::object log = logger(m);
    const char* rule = "=====================================";
    log.attr("debug")(rule);
    log.attr("debug")("======= Restoring ParamSearch =======");
    log.attr("debug")(rule);
    const bool talk = logs_at(m, py::int_(kDebug));
    for (py::handle kv : items) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
      if (!py::object(t[0]).equal(py::str("globals"))) {
        py::setattr(self, t[0], t[1]);
        if (talk)
          log.attr("debug")(py::str("restoring [{}]: {} --> {}").format(t[0], py::getattr(self, t[0]), t[1]));
      } else if (talk) {
        log.attr("debug")(py::str("overriden [{}]: {} --> {}").format(t[0], t[1], self.attr("globals")));
      }
    }
    self.attr("globals").attr("update")(param_search["globs"]);
  }, py::arg("param_search"));

  ps.def("set_score_sort_threshold", [m](py::object self, py::object score_sort_threshold) {
    py::object harrik = m.attr("harrik");
    if (cmp(score_sort_threshold, py::float_(0.0), Py_GT)) {
      logger(m).attr("info")(py::str("Score sorting threshold set to: {}").format(score_sort_threshold));
      harrik.attr("g_score_sort_threhold") = score_sort_threshold;
    } else {
      harrik.attr("g_score_sort_threhold") = 0.0;
    }
  }, py::arg("score_sort_threshold"));

  // ------------------------------------------------------------------ task arguments
  ps.def("pts_to_rspec_args", [m](py::object self, py::object key, py::object pts, py::object sync,
                                  py::object relax) {
    py::list folds = fold_ids(self);
    py::list out;
    if (!key.is_none() && !truth(self.attr("isnumeric")[key])) {
      out.append(group_of(pts, folds));
      return out;
    }
    const py::ssize_t n = py::len(pts);
    if (n < 2 || truth(sync)) {
      out.append(group_of(pts, folds));
      return out;
    }
    if (n % 2 == 1 && !truth(relax)) {
      logger(m).attr("error")(vk::cat(py::str("["), py::str(key), py::str("] pts: "), vk::legacy_repr(pts),
                                      py::str(" sync: "), py::repr(sync)));
      vk::check(false);
    }
    auto parts = vk::unpack(self.attr("sort_pt_pairs")(key, pts), 4);
    py::object num_pts = parts[0];
    py::list to_pass = parts[1], to_save = parts[2];
    vk::check(num_pts.equal(py::int_(py::len(to_pass) / 2)));
    vk::check(static_cast<py::ssize_t>(py::len(to_pass) + py::len(to_save)) == n);
    for (py::handle p : to_save) out.append(group_of(vk::L1(p), folds));
    for (size_t i = 0; i + 1 < py::len(to_pass); i += 2)
      out.append(group_of(py::make_tuple(to_pass[i], to_pass[i + 1]), folds));
    return out;
  }, py::arg("key"), py::arg("pts"), py::arg("sync") = false, py::arg("relax") = false);

  // ------------------------------------------------------------------ queue bookkeeping
  ps.def("note_evals_queued", [m](py::object self, py::object tasks) {
    py::object all_keys = self.attr("all_keys");
    py::object queued = self.attr("eval_queued");
    py::object tmp_queued = m.attr("EvalCache")(all_keys);
    py::object log = logger(m);
    const char* dup_text = "Duplicate points found within the same task...";
    // True when the set was met earlier in this call; otherwise it is noted
    auto chk_duplicates_intask = [&](py::handle params) {
      auto kv = vk::unpack(tmp_queued.attr("get")(params), 2);
      if (!kv[1].is_none()) {
        log.attr("debug")(dup_text);
        return true;
      }
      tmp_queued.attr("put_with_key")(kv[0], true);
      return false;
    };
    py::object TT = m.attr("TamselTaskType");
    // registers one set; returns whether it repeats one of this call
    auto note = [&](py::handle task, py::handle params, py::handle group, py::handle value) {
      auto kv = vk::unpack(queued.attr("get")(params), 2);
      if (chk_duplicates_intask(params)) return true;
      if (!kv[1].is_none()) {
        // the set was queued by an earlier call: the search's own checks let it through
        log.attr("debug")(vk::legacy_repr(tasks));
        log.attr("debug")(vk::cat(vk::legacy_repr(task.attr("paramkey")), py::str(":"), vk::legacy_repr(group),
                                  py::str("\n "), vk::legacy_repr(value), py::str("\n "), vk::legacy_repr(params),
                                  py::str("\n")));
        vk::check(false);
      }
      queued.attr("put_with_key")(kv[0], true);
      return false;
    };
    for (py::handle task : tasks) {
      py::object ttype = task.attr("ttype");
      if (ttype.equal(TT.attr("GENERIC_RUN"))) {
        py::dict params;
        py::object prev = py::none();
        for (py::handle pair : task.attr("args")) {
          auto vf = vk::unpack(pair, 2);
          if (truth(num(PyObject_RichCompare(vf[0].ptr(), prev.ptr(), Py_EQ)))) continue;
          prev = vf[0];
          py::ssize_t i = 0;
          for (py::handle v : vf[0]) params[all_keys[py::int_(i++)]] = v;
          note(task, params, pair, vf[0]);
        }
      } else if (ttype.equal(TT.attr("PVAL_RUN"))) {
        py::object params = m.attr("copy").attr("copy")(task.attr("def_params"));
        py::object prev = m.attr("np").attr("nan");
        py::object key = task.attr("paramkey");
        for (py::handle group : task.attr("args")) {
          for (py::handle pair : group) {
            auto vf = vk::unpack(pair, 2);
            if (truth(num(PyObject_RichCompare(vf[0].ptr(), prev.ptr(), Py_EQ)))) continue;
            prev = vf[0];
            params[key] = vf[0];
            note(task, params, group, vf[0]);
          }
        }
      } else if (ttype.equal(TT.attr("GD_RUN"))) {
        py::object params = gd_params(m, task.attr("def_params"), task.attr("paramkey"), task.attr("best_2pts"));
        if (note(task, params, task.attr("best_2pts"), py::none())) log.attr("debug")(dup_text);
      }
    }
    return tasks;
  }, py::arg("tasks"));

  ps.def("isgd_inq", [m](py::object self, py::object key, py::object gd_best_2pts, py::object def_vals) {
    py::object params = gd_params(m, def_vals, key, gd_best_2pts);
    auto kv = vk::unpack(self.attr("eval_queued").attr("get")(params), 2);
    return !kv[1].is_none();
  }, py::arg("key"), py::arg("gd_best_2pts"), py::arg("def_vals"));

  // ------------------------------------------------------------------ lookups, duplicates
  ps.def("is_inq", [m](py::object self, py::object key, py::object pts, py::object pts_picked,
                       py::object def_vals) {
    py::list flags;
    if (pts.is_none()) return flags;
    py::object params = m.attr("copy").attr("copy")(def_vals);
    py::object queued = self.attr("eval_queued");
    for (py::handle v : pts) {
      params[key] = v;
      auto kv = vk::unpack(queued.attr("get")(params), 2);
      const bool picked = truth(pts_picked.attr("__contains__")(v));
      flags.append(!kv[1].is_none() || picked);
    }
    return flags;
  }, py::arg("key"), py::arg("pts"), py::arg("pts_picked"), py::arg("def_vals"));

  ps.def("remove_duplicate_pt_pairs", [m](py::object self, py::object pts) {
    const py::ssize_t n = py::len(pts);
    vk::check(n % 2 == 0);
    py::list out;
    for (py::ssize_t i = 0; i < n - 1; i += 2) {
      py::object a = pts[py::int_(i)], b = pts[py::int_(i + 1)];
      if (cmp(a, b, Py_NE)) {
        out.append(a);
        out.append(b);
      } else {
        if (logs_at(m, py::int_(kDebug)))
          logger(m).attr("debug")(py::str("Dropping equal point pair ({}, {})").format(a, b));
      }
    }
    return out;
  }, py::arg("pts"));

  ps.def("remove_duplicates", [m](py::object self, py::object key, py::object K_pts, py::object def_vals) {
    py::list fresh, dups;
    py::object params = m.attr("copy").attr("copy")(def_vals);
    py::object cache = self.attr("eval_cache");
    for (py::handle v : K_pts) {
      params[key] = v;
      auto kv = vk::unpack(cache.attr("get")(params), 2);
      if (kv[1].is_none())
        fresh.append(v);
      else
        dups.append(py::make_tuple(v, kv[1]));
    }
    if (py::len(dups) && logs_at(m, py::int_(kDebug)))
      logger(m).attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] Removed ("),
                                      py::str(py::int_(py::len(dups))), py::str(") dups: "), vk::legacy_repr(dups)));
    return py::make_tuple(fresh, dups);
  }, py::arg("key"), py::arg("K_pts"), py::arg("def_vals"));

  // ------------------------------------------------------------------ accessors
  ps.def("get_globals", [](py::object self) { return self.attr("globals"); });
  ps.def("get_quorbel", [](py::object self, py::object key, py::object eid) {
    py::object state = self.attr("pstate")[key];
    if (eid.is_none()) eid = state.attr("get_current_eid")();
    return state.attr("get_state")(eid);
  }, py::arg("key"), py::arg("eid") = py::none());
  ps.def("get_param_epsilon", [](py::object self, py::object key) {
    py::object eps = self.attr("param_epsilon");
    vk::check(truth(eps.attr("__contains__")(key)));
    return py::object(eps[key]);
  }, py::arg("key"));
  ps.def("has_custom_epsilon", [](py::object self, py::object key) {
    return truth(py::object(self.attr("param_space")[key]).attr("__contains__")("epsilon"));
  }, py::arg("key"));
  ps.def("get_best_param_set", [](py::object self) { return self.attr("best_param_set"); });

  // ------------------------------------------------------------------ point pairing
  py::object first_item = vk::builtin("eval")("lambda p: p[0]");
  ps.def("sort_pt_pairs", [m, first_item](py::object self, py::object key, py::object pts_to_sort) -> py::object {
    if (!truth(self.attr("isnumeric")[key])) {
      const py::ssize_t n = py::len(pts_to_sort);
      return py::make_tuple(py::int_(std::max<py::ssize_t>(2, n)), pts_to_sort, py::list(), pts_to_sort);
    }
    py::object first = pts_to_sort[py::int_(0)];
    const bool pairs = PyList_CheckExact(first.ptr()) || PyTuple_CheckExact(first.ptr());
    py::list sorted_pts = pairs ? vk::builtin("sorted")(pts_to_sort, "key"_a = first_item)
                                : vk::builtin("sorted")(pts_to_sort);
    py::object epsilon = self.attr("get_param_epsilon")(key);
    py::object log = logger(m);
    py::object verb = m.attr("LOGL_VERB");
    const bool talk = truth(log.attr("isEnabledFor")(verb));
    if (talk) {
      vk::LegacyPrint lp;
      log.attr("log")(verb, py::str("Input pts: ") + py::str(sorted_pts));
      log.attr("log")(verb, vk::cat(py::str("["), py::str(key), py::str("] Epsilon: "), vk::pct("%f", epsilon)));
    }
    py::object reach = num(PyNumber_Multiply(py::float_(1.5).ptr(), epsilon.ptr()));
    py::list to_pass, to_save;
    long num_pts = 0, skip = 1;
    py::ssize_t last_ind = -1;
    py::object prev = m.attr("np").attr("nan");
    const py::ssize_t n = py::len(sorted_pts);
    for (py::ssize_t i = 0; i < n; ++i) {
      py::object p = sorted_pts[i];
      py::object v = pairs ? py::object(p[py::int_(0)]) : p;
      if (skip <= 0) {
        vk::check(!cmp(v, prev, Py_EQ));
        py::object dist = num(PyNumber_Absolute(num(PyNumber_Subtract(v.ptr(), prev.ptr())).ptr()));
        if (cmp(dist, reach, Py_LE)) {
          ++num_pts;
          to_pass.append(sorted_pts[i - 1]);
          to_pass.append(p);
          skip = 2;
          last_ind = i;
        } else {
          to_save.append(sorted_pts[i - 1]);
          last_ind = i - 1;
        }
      }
      --skip;
      prev = v;
    }
    if (last_ind != n - 1) to_save.append(sorted_pts[n - 1]);
    if (talk) {
      vk::LegacyPrint lp;
      log.attr("log")(verb, py::str("Pts_to_pass: ") + py::str(to_pass));
      log.attr("log")(verb, py::str("Pts_to_save: ") + py::str(to_save));
    }
    return py::make_tuple(py::int_(num_pts), to_pass, to_save, sorted_pts);
  }, py::arg("key"), py::arg("pts_to_sort"));

  exploration_methods(m, ps);
  result_methods(m, ps);
  aggregation_methods(m, ps);
  plot_methods(m, ps);
  m.attr(kCls) = ps.obj();
  vk::python_signatures(m);
}
