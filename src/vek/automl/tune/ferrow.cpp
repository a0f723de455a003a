// The hyper-parameter search of one estimator (ParamSearch): the module, its construction and
// whole state, the register of queued evaluations, the encoding of chosen values into task
// arguments, queue lookups and duplicate removal, the saved state, the configuration log and
// the accessors. The search's other stages are added by the units named in ferrow.hpp.
#include "ferrow.hpp"

#include <cmath>

namespace ferrow {
namespace {

// Builds the Python class that keeps one search's state and turns chosen values into tasks.
// Construction fills per-parameter tables on the object and a globals dictionary that tasks
// receive. Values pass through remove_duplicates (finished results, eval_cache) and is_inq (queued
// sets, eval_queued), then pts_to_rspec_args groups them as (value, fold) pairs. note_evals_queued
// has to register one batch of tasks before the next is filtered, or a repeated set fails its
// check. Some settings live in module globals and numpy's global random state, so searches in one
// process share them.
void construct(const py::module_& m, py::object self, py::object param_space, py::object enable_cost_model,
               py::object param_threshold, py::object score_threshold, py::object K, py::object est,
               py::object ds_train, py::object cv, py::object enable_CV, py::object n_splits,
               py::object ds_valid, py::object scoring, py::object random_state, py::object minK,
               py::object score_sort_threshold, py::object sync) {
  py::object log = logger(m);
  log.attr("info")("Starting Hyperparameter Optimization with parameters: %s", param_space);
  // The deep copy lets remove_param_from_pspace delete entries later without changing the caller's
  // dictionary.
  py::object space = m.attr("copy").attr("deepcopy")(param_space);
  self.attr("param_space") = space;
  self.attr("default_res") = py::none();
  // The sorted order is a contract: a corner-grid point is a plain tuple whose position i belongs
  // to all_keys[i], and note_evals_queued decodes it that way.
  py::list all_keys = vk::builtin("sorted")(space);
  self.attr("all_keys") = all_keys;
  self.attr("best_param_set") = py::dict();
  py::dict key_ranges;
  // The attribute and the local name refer to one dictionary, so the entries filled in further
  // down show up on the object too.
  self.attr("key_ranges") = key_ranges;
  self.attr("best_N_params") = py::list();
  self.attr("enable_cost_model") = enable_cost_model;
  log.attr("debug")(truth(enable_cost_model) ? "Cost model enabled" : "Cost model disabled");
  self.attr("cost_model") = py::dict();
  self.attr("set_score_sort_threshold")(score_sort_threshold);
  self.attr("sync") = sync;
  if (truth(sync)) {
    // This sets a global of the harrik module, so it also holds for other searches in the process
    // and is not reset when sync is false.
    m.attr("harrik").attr("g_score_precision_digits") = 6;
    log.attr("warning")("Tamsel mode: Synchronous");
  }
  py::object model_name = py::type::of(est).attr("__name__");
  py::object rt_obj = py::none();
  // Three conditions gate the predictor: an asynchronous search, a back end other than zul, and a
  // successful import of RuntimePrediction at module load.
  if (!truth(sync) && !py::object(m.attr("get_config")().attr("backend")).equal(py::str("zul")) &&
      py::hasattr(m, "RuntimePrediction")) {
    // without the predictor module the search goes on without run-time predictions
    py::object rt = m.attr("RuntimePrediction")("model"_a = model_name);
    // The predictor is kept only if its list of trained models contains the estimator's class
    // name; otherwise rt_obj stays None.
    if (truth(rt.attr("get_trained_model_list")().attr("__contains__")(model_name))) rt_obj = rt;
  }
  self.attr("rt_obj") = rt_obj;
  py::dict rt_dict;
  rt_dict["mfs_df"] = py::none();
  rt_dict["current_model"] = model_name;
  self.attr("rt_dict") = rt_dict;
  // Sparse training data overrides a predictor that was found above, so this test has to come
  // after rt_obj is set.
  if (truth(m.attr("sparse").attr("issparse")(ds_train.attr("X")))) {
    self.attr("rt_obj") = py::none();
    log.attr("info")("Runtime prediction is disabled: sparse matrices not supported.");
  }
  if (self.attr("rt_obj").is_none()) log.attr("info")("Runtime prediction is disabled.");

  // With this flag true, init starts from get_edge_greduce_tasks; a false value would select the
  // corner grid instead.
  self.attr("async_edge_runs") = true;
  self.attr("edge_runs_completed") = false;
  py::dict edge;
  self.attr("edge_runs_completed") = edge;
  for (py::handle name : all_keys) {
    edge[name] = false;
    // The list is a fresh copy, so later changes to key_ranges leave the range in param_space
    // alone. A numeric parameter gets its two ends, a categorical one its full list of values.
    key_ranges[name] = vk::builtin("list")(space[name]["range"]);
  }
  log.attr("debug")("Asynchronous Edge/Init Runs mode");
  log.attr("info")(vk::pct("GReduce Reduction with reach: %f", m.attr("g_PIVOT_REACH")));

  self.attr("param_threshold") = param_threshold;
  self.attr("score_threshold") = score_threshold;
  self.attr("K") = K;
  // The first exploration relies on K being at least 4 and checks it again before it sizes its
  // value lists.
  vk::check(cmp(K, py::int_(4), Py_GE));
  self.attr("minK") = minK;
  // minK must lie between 2 and K, both included; with the default minK of 3, the smallest
  // permitted K of 4 passes.
  vk::check(cmp(py::int_(2), minK, Py_LE) && cmp(minK, K, Py_LE));
  self.attr("enable_CV") = enable_CV;
  self.attr("cv") = cv;
  self.attr("n_splits") = n_splits;
  // In this mode __first_search takes its second base set from get_init_edge_pt, one set shared by
  // the parameters.
  self.attr("bootstrap_mode") = "minval";
  log.attr("info")(vk::pct("Tamsel Bootstrap Mode: %s", self.attr("bootstrap_mode")));
  self.attr("random_state") = random_state;
  // This seeds numpy's global generator, from which get_init_edge_pt and get_init_rand_pt draw.
  // Building another search, or drawing numbers elsewhere in between, changes the samples that
  // follow.
  m.attr("np").attr("random").attr("seed")(random_state);
  log.attr("info")(vk::pct("Random State is set to %d ", random_state));

  py::dict pstate, done, qed, isnumeric, eps;
  self.attr("pstate") = pstate;
  self.attr("param_search_done") = done;
  self.attr("num_pval_run_qed") = qed;
  self.attr("isnumeric") = isnumeric;
  self.attr("param_epsilon") = eps;
  // The tables are filled together so that they share the same keys. qed counts the tasks created
  // for a parameter, and done tells whether its search has ended.
  for (py::handle name : all_keys) {
    py::object entry = space[name];
    done[name] = false;
    pstate[name] = m.attr("ParamState")(name, score_threshold, py::list());
    qed[name] = 0;
    py::object type = entry["type"];
    const bool discrete = type.equal(py::str("discrete"));
    const bool numeric = discrete || type.equal(py::str("continuous"));
    isnumeric[name] = numeric;
    // Categorical parameters get no step, so get_param_epsilon fails its check for them; callers
    // test isnumeric first.
    if (!numeric) continue;
    py::object range = entry["range"];
    // The step is the width of the range times param_threshold: a range of 10 to 210 with a
    // threshold of 0.05 gives 200 * 0.05 = 10.
    py::object step = num(PyNumber_Multiply(num(PyNumber_Subtract(py::object(range[py::int_(1)]).ptr(),
                                                                  py::object(range[py::int_(0)]).ptr()))
                                                .ptr(),
                                            param_threshold.ptr()));
    if (discrete) {
      // For a discrete parameter a custom epsilon replaces the computed step, but it still goes
      // through the rounding and the lower limit below.
      if (truth(entry.attr("__contains__")("epsilon"))) {
        log.attr("debug")(py::str("Key ({}) has custom epsilon {}").format(name, entry["epsilon"]));
        step = entry["epsilon"];
      }
      py::object r = m.attr("round_int")(step);
      // A discrete step below 1 could not reach another whole value, so it is raised to 1: a range
      // of 0 to 10 with a threshold of 0.01 gives 0.1, which ends as 1.
      step = cmp(r, py::int_(1), Py_GT) ? r : py::object(py::int_(1));
    }
    eps[name] = step;
  }
  log.attr("debug")(vk::pct("Param Epsilon: %r", eps));
  py::object eval_cache = m.attr("EvalCache")(all_keys);
  self.attr("eval_cache") = eval_cache;
  // This second cache is separate because a set is marked when it is queued, well before its
  // result can appear in eval_cache.
  self.attr("eval_queued") = m.attr("EvalCache")(all_keys);

  // This dictionary is passed to the tasks that the search creates. It holds the same eval_cache
  // object as the search, so both see the same results.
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
    // The time axis starts with one entry and so does every score line, which keeps their lengths
    // equal from the start. None stands for a score that is not there yet.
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

}  // namespace
}  // namespace ferrow

using namespace ferrow;

// The imports are stored as module attributes, and the methods look most of them up through m when
// they run. They must be in place before the units register their methods, since
// exploration_methods reads TamselTaskType at once.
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
    // The predictor is optional. If this import fails the attribute is never set, and construct
    // detects that with hasattr.
    m.attr("RuntimePrediction") = vk::import_from("vek.automl.runtime_prediction", "RuntimePrediction");
  } catch (py::error_already_set& e) {
    // Only an import error means that the predictor is absent; any other failure inside that
    // module still stops the load.
    if (!e.matches(PyExc_ImportError)) throw;
    m.attr("rt_unavailable") = true;
  }
  m.attr("ParamState") = vk::import_from("vek.automl.tune.quorbel", "ParamState");
  m.attr("Gatrel") = vk::import_from("vek.automl.tune.gatrel", "Gatrel");
  for (const char* n : {"EvalCache", "EvalResult", "score_compare", "round_int"})
    m.attr(n) = vk::import_from("vek.automl.tune.harrik", n);
  m.attr("harrik") = vk::mod("vek.automl.tune.harrik");
  for (const char* n : {"TamselTaskType", "_get_scoring_name"}) m.attr(n) = vk::import_from("vek.automl.tune.pemmet", n);
  // The logger helper reads this attribute on each call, so replacing it on the module redirects
  // the methods' messages.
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

  // The threshold is written into the harrik module, not into the object, so the latest call in
  // the process wins. Zero and negative values are both stored as 0.0.
  ps.def("set_score_sort_threshold", [m](py::object self, py::object score_sort_threshold) {
    py::object harrik = m.attr("harrik");
    if (cmp(score_sort_threshold, py::float_(0.0), Py_GT)) {
      logger(m).attr("info")(py::str("Score sorting threshold set to: {}").format(score_sort_threshold));
      harrik.attr("g_score_sort_threhold") = score_sort_threshold;
    } else {
      harrik.attr("g_score_sort_threhold") = 0.0;
    }
  }, py::arg("score_sort_threshold"));

  // ------------------------------------------------------------------ queue bookkeeping
  ps.def("note_evals_queued", [m](py::object self, py::object tasks) {
    // The tasks are expanded back into full parameter sets, which are then marked in eval_queued.
    // A repeat within this call is logged and accepted, while a set left by an earlier call fails
    // the check. The tasks are returned unchanged.
    py::object all_keys = self.attr("all_keys");
    py::object queued = self.attr("eval_queued");
    // This temporary cache separates the two kinds of repeat. Sets of this call also land in
    // eval_queued at once, so that cache alone could not tell them from older ones.
    py::object tmp_queued = m.attr("EvalCache")(all_keys);
    py::object log = logger(m);
    const char* dup_text = "Duplicate points found within the same task...";
    // True when the set was met earlier in this call; otherwise it is noted
    auto chk_duplicates_intask = [&](py::handle params) {
      // The lookup returns the cache key together with the stored value, and the key is reused for
      // the store below.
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
      // This test must come before the one on eval_queued. Otherwise a set that two tasks of one
      // batch share, such as the bootstrap set itself reached through two parameters, would end in
      // the failed check.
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
        // A pair is a point and a fold. Since group_of puts the folds of one point next to each
        // other, comparing with the previous point is enough to register it once: with three
        // folds, two of three pairs are skipped.
        for (py::handle pair : task.attr("args")) {
          auto vf = vk::unpack(pair, 2);
          if (truth(num(PyObject_RichCompare(vf[0].ptr(), prev.ptr(), Py_EQ)))) continue;
          prev = vf[0];
          py::ssize_t i = 0;
          // The point's values are matched to parameter names by position, in the order of
          // all_keys.
          for (py::handle v : vf[0]) params[all_keys[py::int_(i++)]] = v;
          note(task, params, pair, vf[0]);
        }
      } else if (ttype.equal(TT.attr("PVAL_RUN"))) {
        // The base set is copied because the loop overwrites the task's own parameter in it, and
        // def_params has to stay as it was.
        py::object params = m.attr("copy").attr("copy")(task.attr("def_params"));
        // NaN equals nothing, so the first value is registered whatever it is. With None as the
        // start, a first value of None would be skipped.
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
        // A gradient step has no value yet, so it is identified by its base set, the parameter it
        // moves and the two best points it starts from.
        py::object params = gd_params(m, task.attr("def_params"), task.attr("paramkey"), task.attr("best_2pts"));
        if (note(task, params, task.attr("best_2pts"), py::none())) log.attr("debug")(dup_text);
      }
    }
    return tasks;
  }, py::arg("tasks"));

  ps.def("isgd_inq", [m](py::object self, py::object key, py::object gd_best_2pts, py::object def_vals) {
    // The set is built by the same helper that note_evals_queued uses for a GD_RUN, so the two
    // agree on the cache key. The helper ranks the points first, so their order in the argument
    // matters only where the ranking leaves ties.
    py::object params = gd_params(m, def_vals, key, gd_best_2pts);
    auto kv = vk::unpack(self.attr("eval_queued").attr("get")(params), 2);
    return !kv[1].is_none();
  }, py::arg("key"), py::arg("gd_best_2pts"), py::arg("def_vals"));

  // ------------------------------------------------------------------ task arguments
  ps.def("pts_to_rspec_args", [m](py::object self, py::object key, py::object pts, py::object sync,
                                  py::object relax) {
    // The result is a list of groups, each holding (point, fold) pairs. Categorical values, single
    // points and synchronous calls give one group; other numeric values are split into pairs and
    // singles. With folds 0 and 1, the pair 3, 5 becomes (3,0), (3,1), (5,0), (5,1).
    py::list folds = fold_ids(self);
    py::list out;
    // The None test comes first because a corner-grid call has no key, and isnumeric could not be
    // indexed with it.
    if (!key.is_none() && !truth(self.attr("isnumeric")[key])) {
      out.append(group_of(pts, folds));
      return out;
    }
    const py::ssize_t n = py::len(pts);
    // An empty list also ends here and gives one empty group, not an empty list. __first_search
    // compares with exactly that shape to recognise that nothing is left to run.
    if (n < 2 || truth(sync)) {
      out.append(group_of(pts, folds));
      return out;
    }
    // Points are meant to travel in pairs, so an odd count is an error unless the caller sets
    // relax, as it does after cached values were taken out.
    if (n % 2 == 1 && !truth(relax)) {
      logger(m).attr("error")(vk::cat(py::str("["), py::str(key), py::str("] pts: "), vk::legacy_repr(pts),
                                      py::str(" sync: "), py::repr(sync)));
      vk::check(false);
    }
    auto parts = vk::unpack(self.attr("sort_pt_pairs")(key, pts), 4);
    py::object num_pts = parts[0];
    py::list to_pass = parts[1], to_save = parts[2];
    // These checks guard the split: the reported number of pairs must match the list, and no point
    // may be lost or added between the two lists.
    vk::check(num_pts.equal(py::int_(py::len(to_pass) / 2)));
    vk::check(static_cast<py::ssize_t>(py::len(to_pass) + py::len(to_save)) == n);
    // Points set aside by the pairing still run, each as a group of its own and ahead of the
    // pairs.
    for (py::handle p : to_save) out.append(group_of(vk::L1(p), folds));
    for (size_t i = 0; i + 1 < py::len(to_pass); i += 2)
      out.append(group_of(py::make_tuple(to_pass[i], to_pass[i + 1]), folds));
    return out;
  }, py::arg("key"), py::arg("pts"), py::arg("sync") = false, py::arg("relax") = false);

  // ------------------------------------------------------------------ lookups, duplicates
  ps.def("is_inq", [m](py::object self, py::object key, py::object pts, py::object pts_picked,
                       py::object def_vals) {
    // The flags run parallel to pts, so callers can filter by index. A value is flagged if its
    // full set is marked as queued or if it is in pts_picked; None for pts gives an empty list.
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

  // A pair is dropped when its own two members are equal; equal values in different pairs stay.
  // For example 1, 2, 3, 3, 2, 1 becomes 1, 2, 2, 1. The input length must be even, and the result
  // stays even.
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
        if (vk::logs_at(logger(m), kDebug))
          logger(m).attr("debug")(py::str("Dropping equal point pair ({}, {})").format(a, b));
      }
    }
    return out;
  }, py::arg("pts"));

  // Values whose full set already has a result in eval_cache are split off. They come back as
  // (value, result) pairs, which __first_search adds to the task's temp_results so that they still
  // count. Sets that are queued but unfinished are not caught here; is_inq covers those.
  ps.def("remove_duplicates", [m](py::object self, py::object key, py::object K_pts, py::object def_vals) {
    py::list fresh, dups;
    // One copy of the base set is reused for the lookups, with just this parameter changed, so the
    // caller's def_vals is untouched.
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
    if (py::len(dups) && vk::logs_at(logger(m), kDebug))
      logger(m).attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] Removed ("),
                                      py::str(py::int_(py::len(dups))), py::str(") dups: "), vk::legacy_repr(dups)));
    return py::make_tuple(fresh, dups);
  }, py::arg("key"), py::arg("K_pts"), py::arg("def_vals"));

  // ------------------------------------------------------------------ saved state
  ps.def("__getstate__", [](py::object self) {
    static const char* excluded[] = {"__dict__", "__doc__", "__module__", "__weakref__", "func_registry",
                                     "globals", "rt_obj", "R1", "R1_dict"};
    py::list kept;
    // The attributes come from dir, which also lists those of the class, hence the filter:
    // callables such as methods are left out, then the names in the list above.
    for (py::handle name : vk::builtin("dir")(self)) {
      py::object value = py::getattr(self, name);
      if (PyCallable_Check(value.ptr())) continue;
      bool skip = false;
      for (const char* x : excluded) skip = skip || name.equal(py::str(x));
      if (!skip) kept.append(name);
    }
    py::dict state;
    for (py::handle name : kept) state[name] = py::getattr(self, name);
    // The globals are saved under another name and without the two data sets, which keeps the
    // training and validation data out of the saved state.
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
    const bool talk = vk::logs_at(logger(m), kDebug);
    for (py::handle kv : items) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
      // An entry called globals is not assigned, because it would replace the live dictionary and
      // the data sets in it.
      if (!py::object(t[0]).equal(py::str("globals"))) {
        py::setattr(self, t[0], t[1]);
        if (talk)
          log.attr("debug")(py::str("restoring [{}]: {} --> {}").format(t[0], py::getattr(self, t[0]), t[1]));
      } else if (talk) {
        log.attr("debug")(py::str("overriden [{}]: {} --> {}").format(t[0], t[1], self.attr("globals")));
      }
    }
    // The saved values are merged into the existing dictionary, so ds_train and ds_valid of this
    // object survive. The object must therefore already have its globals when the state is
    // restored.
    self.attr("globals").attr("update")(param_search["globs"]);
  }, py::arg("param_search"));

  // ------------------------------------------------------------------ parameter space, log, accessors
  ps.def("remove_param_from_pspace", [](py::object self, py::object key) {
    py::object space = self.attr("param_space");
    // A key that is missing from either dictionary is tolerated, so removing a parameter twice
    // does no harm.
    if (truth(space.attr("__contains__")(key))) space.attr("__delitem__")(key);
    py::object ranges = self.attr("key_ranges");
    if (truth(ranges.attr("__contains__")(key))) ranges.attr("__delitem__")(key);
    py::list keys = vk::builtin("sorted")(space);
    // The new list must go to both places: the search reads it from the object, while tasks read
    // it from the globals.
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

  // The caller gets the live dictionary, not a copy, so a change to it reaches the search and the
  // tasks that hold it.
  ps.def("get_globals", [](py::object self) { return self.attr("globals"); });

  ps.def("get_quorbel", [](py::object self, py::object key, py::object eid) {
    py::object state = self.attr("pstate")[key];
    // Without an eid the parameter's current one is used.
    if (eid.is_none()) eid = state.attr("get_current_eid")();
    return state.attr("get_state")(eid);
  }, py::arg("key"), py::arg("eid") = py::none());

  ps.def("get_param_epsilon", [](py::object self, py::object key) {
    py::object eps = self.attr("param_epsilon");
    // The check fails for an unknown name and for a categorical parameter, since construct stores
    // steps for numeric ones alone.
    vk::check(truth(eps.attr("__contains__")(key)));
    return py::object(eps[key]);
  }, py::arg("key"));

  ps.def("has_custom_epsilon", [](py::object self, py::object key) {
    // The answer comes from the presence of the entry in param_space, not from its value; an
    // unknown key raises the lookup's own error.
    return truth(py::object(self.attr("param_space")[key]).attr("__contains__")("epsilon"));
  }, py::arg("key"));

  ps.def("get_best_param_set", [](py::object self) { return self.attr("best_param_set"); });

  // The other units extend the same class object, so their methods and the ones above can call
  // each other through self.
  exploration_methods(m, ps);
  point_methods(m, ps);
  result_methods(m, ps);
  summary_methods(m, ps);
  m.attr(kCls) = ps.obj();
  vk::python_signatures(m);
}
