// The tuning driver (Tamsel): checks a tuning run's arguments, subsamples and checks the
// datasets, evaluates the estimator's default parameters, feeds the search (ParamSearch)
// from the engine's task queue under a time budget and a model limit, and returns the
// ranked results. A run can be checkpointed into a state file under __tmpdir__ and resumed
// from it.
#include "vek.hpp"
#include "engine.hpp"
#include "budget.hpp"
#include "tune.hpp"

#include <cmath>
#include <functional>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;
using vk::truth;

namespace {

constexpr const char* kCls = "Tamsel";
constexpr const char* kExists =
    "Tamsel state {} exists.                          Move or delete file before starting tamsel.";

// Read from the module at each call, because the logger is set only while the module initialises.
py::object logger(const py::module_& m) { return m.attr("logger"); }
void info(const py::module_& m, py::handle msg) { logger(m).attr("info")(msg); }
void warn(const py::module_& m, py::handle msg) { logger(m).attr("warning")(msg); }
void debug(const py::module_& m, py::handle msg) { logger(m).attr("debug")(msg); }

py::object now(const py::module_& m) { return vk::wall_time(m); }

using vk::add;
using vk::cmp;
using vk::mul;
using vk::num;
using vk::sub;

bool has(py::handle mapping, const char* key) { return truth(mapping.attr("__contains__")(key)); }
py::object get_or(py::handle mapping, const char* key, py::handle dflt) {
  return mapping.attr("get")(key, dflt);
}
// Compares with True instead of testing truthiness, so a non-empty text, for example, does not
// count as a yes.
bool is_true(py::handle x) { return vk::eq(x, py::bool_(true)); }

// The keys a configuration's back-end options hold a password under.
const char* const kSecretKeys[] = {"pswd", "password"};

// A copy of the back-end options without their password.
py::dict without_secrets(py::handle opts) {
  // The copy is shallow and leaves the live options as they are. saved_config and restore_state
  // both use it, so a configuration is compared with its saved form on equal terms.
  py::dict out;
  for (auto kv : py::reinterpret_borrow<py::dict>(opts)) {
    bool secret = false;
    for (const char* k : kSecretKeys) secret = secret || py::reinterpret_borrow<py::object>(kv.first).equal(py::str(k));
    if (!secret) out[kv.first] = kv.second;
  }
  return out;
}

// Plain data (numbers, texts, containers of them) can go into a state file; live objects
// (a connection, a session pool, a dataset) cannot.
bool plain_data(py::handle v, int depth = 0) {
  // Stops a container that holds itself from recursing without end; data nested deeper than this
  // is treated as not plain and stays out of the state file.
  if (depth > 20) return false;
  // Exact type checks refuse subclasses as well: a numpy float64 derives from Python's float, yet
  // it does not pass here.
  if (v.is_none() || PyBool_Check(v.ptr()) || PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr()) ||
      PyUnicode_CheckExact(v.ptr()) || PyBytes_CheckExact(v.ptr()) || PyComplex_CheckExact(v.ptr()))
    return true;
  if (PyList_CheckExact(v.ptr()) || PyTuple_CheckExact(v.ptr()) || PyAnySet_CheckExact(v.ptr())) {
    for (py::handle x : v)
      if (!plain_data(x, depth + 1)) return false;
    return true;
  }
  // Keys are tested as well as values, since a tuple or frozenset used as a key can contain a live
  // object.
  if (PyDict_CheckExact(v.ptr())) {
    for (auto kv : py::reinterpret_borrow<py::dict>(v))
      if (!plain_data(kv.first, depth + 1) || !plain_data(kv.second, depth + 1)) return false;
    return true;
  }
  return false;
}

// The configuration as a state file keeps it: every attribute that is not callable, in the
// object's order, but the engine options; back-end options without their password; only
// plain data besides the pipe-info object; and no entry whose text or pickle shows the
// password in any form.
py::dict saved_config(const py::module_& m, py::handle cfg) {
  py::dict attrs = cfg.attr("__dict__");
  // Collects the passwords to look for in the entries below. Empty ones are left out: Python finds
  // an empty text in any text, so a single one would drop the whole configuration.
  py::list secrets;
  if (attrs.contains("backend_opts") && PyDict_Check(py::object(attrs["backend_opts"]).ptr())) {
    py::object opts = attrs["backend_opts"];
    for (const char* k : kSecretKeys) {
      py::object pw = get_or(opts, k, py::none());
      if (PyUnicode_Check(pw.ptr()) && py::len(pw)) secrets.append(vk::builtin("str")(pw));
    }
  }
  py::object dumps = m.attr("pickle").attr("dumps");
  py::dict out;
  for (auto kv : attrs) {
    py::object key = py::reinterpret_borrow<py::object>(kv.first);
    py::object val = py::reinterpret_borrow<py::object>(kv.second);
    // Settings skipped here are absent from the saved configuration, so restore_state, which walks
    // the saved keys, does not compare them on a resume.
    if (key.equal(py::str("xengine_opts")) || PyCallable_Check(val.ptr())) continue;
    // The password has to go before the tests that follow; otherwise the options would be dropped
    // as a whole because they show it.
    if (key.equal(py::str("backend_opts")) && PyDict_Check(val.ptr())) val = without_secrets(val);
    // The pipe-info object is exempt from the plain-data rule but not from the password search
    // below.
    if (!key.equal(py::str("pipeinfo")) && !plain_data(val)) continue;
    bool shows = false;
    // Looks in the printed form and in the pickled bytes, because either can hold text that the
    // other does not show. A value that contains the password by chance, such as a directory name,
    // is dropped too.
    if (py::len(secrets)) {
      py::str text = py::repr(val);
      py::bytes raw = dumps(val, -1);
      for (py::handle s : secrets) {
        shows = shows || truth(text.attr("__contains__")(s)) ||
                truth(raw.attr("__contains__")(s.attr("encode")("utf-8")));
      }
    }
    if (!shows) out[key] = val;
  }
  return out;
}

// A deep copy of a task record whose run constants lack the two datasets; the live
// record keeps its own constants dictionary.
py::object saved_task(const py::module_& m, py::handle spec) {
  // Swaps the constants for the stripped dictionary while copying, so deepcopy never walks the
  // datasets. Editing the dictionary in place would not do: quick_run, for one, gives the same
  // constants to several tasks. The task lacks its datasets until the swap is undone.
  py::object g = spec.attr("globals");
  py::dict stripped;
  for (auto kv : py::reinterpret_borrow<py::dict>(g)) {
    py::object k = py::reinterpret_borrow<py::object>(kv.first);
    if (!k.equal(py::str("ds_train")) && !k.equal(py::str("ds_valid"))) stripped[kv.first] = kv.second;
  }
  spec.attr("globals") = stripped;
  py::object out;
  try {
    out = m.attr("copy").attr("deepcopy")(spec);
  } catch (...) {
    // A failed copy must put the constants back too, or the live task would go on without its
    // datasets.
    spec.attr("globals") = g;
    throw;
  }
  spec.attr("globals") = g;
  return out;
}

// The reverse of what saved_task strips: puts the live search's datasets into a restored task's
// own constants. Both keys must exist in `live_globals`, even when a dataset is None, or the
// lookup raises.
void attach_datasets(py::handle spec, py::handle live_globals) {
  py::dict ds;
  ds["ds_train"] = live_globals["ds_train"];
  ds["ds_valid"] = live_globals["ds_valid"];
  spec.attr("globals").attr("update")(ds);
}

// A saved task record had returned all its results before the checkpoint.
bool returned_all(py::handle spec) {
  // tuning_loop and restore_state share this test, so both agree on which buffered results go
  // straight to the search and which tasks are run again.
  return cmp(spec.attr("tot_returned"), spec.attr("nr_tasks"), Py_GE);
}

// Depends on `state_name`, which rename_state changes; a path taken before that call names a
// different file.
std::string state_path(const py::module_& m, py::handle self) {
  return vk::text(m.attr("os").attr("path").attr("join")(self.attr("data_dir"), self.attr("state_name")));
}

// Writes `state` as one pickle next to the state file, then puts it in the file's place:
// a write cut short leaves the last good checkpoint, and a link planted under the file's
// name is replaced, never followed. The file is readable by its owner only.
void write_state(const py::module_& m, py::handle self) {
  py::object os = m.attr("os");
  const std::string path = state_path(m, self);
  // The temporary file is created in the same directory as its target, so the later replace is a
  // rename within one file system and not a copy.
  py::tuple made = m.attr("tempfile").attr("mkstemp")("dir"_a = self.attr("data_dir"), "prefix"_a = ".tune_state_",
                                                      "suffix"_a = ".tmp");
  py::object fd = made[0], tmp = made[1];
  try {
    py::object f = os.attr("fdopen")(fd, "wb");
    try {
      // Pickles the whole accumulated state, not just the entries of the latest save, so the file
      // alone is enough for a resume.
      m.attr("pickle").attr("dump")(self.attr("state"), f, -1);
      // flush moves Python's buffer to the system and fsync moves it to the disk. Both come before
      // the replace, so that the name does not point at data that a crash could still lose.
      f.attr("flush")();
      os.attr("fsync")(f.attr("fileno")());
    } catch (py::error_already_set& e) {
      vk::cleanup_after(e, [&] { f.attr("close")(); });
      throw;
    }
    f.attr("close")();
    // Sets the mode before the file takes its final name, so it does not appear there with wider
    // permissions.
    os.attr("chmod")(tmp, 0600);
    os.attr("replace")(tmp, path);
  } catch (py::error_already_set& e) {
    vk::cleanup_after(e, [&] {
      // After an error the temporary file is removed if it still exists, so failed writes do not
      // pile up in the data directory.
      if (truth(os.attr("path").attr("lexists")(tmp))) os.attr("remove")(tmp);
    });
    throw;
  }
}

// Opens the state file for reading when it can be trusted: a pickle runs code while it
// loads, so only a regular file (not a link) owned by this user and writable by nobody
// else is read.
py::object open_trusted(const py::module_& m, const std::string& path) {
  py::object os = m.attr("os");
  py::object stat = m.attr("stat");
  py::object fd;
  try {
    // With O_NOFOLLOW a link as the last path part makes open fail with ELOOP, which is reported
    // as a PermissionError. Other errors pass through unchanged.
    fd = os.attr("open")(path, py::int_(os.attr("O_RDONLY")) | py::int_(os.attr("O_NOFOLLOW")));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) || !py::object(e.value().attr("errno")).equal(m.attr("errno").attr("ELOOP")))
      throw;
    vk::raise(PyExc_PermissionError, "refusing to load " + path + ": not a regular file");
  }
  try {
    // Asks the open descriptor, not the path, so the tests apply to the very file that is read
    // even if the name is given to another one meanwhile.
    py::object st = os.attr("fstat")(fd);
    // Holds the first reason for a refusal and stays empty if there is none. For the mode test,
    // 0600 has neither write bit set, while 0664 has the group's bit and is refused.
    std::string why;
    if (!truth(stat.attr("S_ISREG")(st.attr("st_mode"))))
      why = "not a regular file";
    else if (!py::object(st.attr("st_uid")).equal(os.attr("getuid")()))
      why = "owned by another user";
    else if (truth(py::int_(st.attr("st_mode")) &
                   (py::int_(stat.attr("S_IWGRP")) | py::int_(stat.attr("S_IWOTH")))))
      why = "writable by group or others";
    if (!why.empty()) vk::raise(PyExc_PermissionError, "refusing to load " + path + ": " + why);
    return os.attr("fdopen")(fd, "rb");
  } catch (py::error_already_set& e) {
    // The descriptor is closed by hand on a refusal; once fdopen succeeds, the returned file
    // object owns it.
    vk::cleanup_after(e, [&] { os.attr("close")(fd); });
    throw;
  }
}

// The arguments of one search, by name.
struct SearchArgs {
  // `_Tamsel__search` fills these by position. All fields have the same type, so a changed order
  // here would still compile and mix up the arguments.
  py::object est, param_space, ds_train, K, cv, enable_CV, ds_valid, enable_cost_model, scoring, default_run,
      metafeatures, resume, time_budget, random_state, solver, total_rounds, samples_per_round, topN,
      score_sort_threshold, max_trials;
};

// ------------------------------------------------------------------ run preparation
py::object run_prepared(const py::module_& m, py::object self, py::object est, py::object train,
                        py::object param_space, py::object K, py::object cv, py::object valid,
                        py::object enable_cost_model, py::object scoring, py::object random_state,
                        py::object default_run, py::object metafeatures, py::object subsample, py::object time_budget,
                        py::object resume, py::object solver, py::object total_rounds, py::object samples_per_round,
                        py::object topN, py::object score_sort_threshold, py::object max_trials) {
  vk::check(!est.is_none());
  // Called just for its error: an unknown scorer name fails here, before any data is split or any
  // model is built. The scorer it returns is not kept.
  if (!scoring.is_none() && vk::isinstance(scoring, m.attr("string_types"))) m.attr("get_scorer")(scoring);

  py::object iterable = m.attr("Iterable");
  bool from_auto = false;
  // "auto" is tested before the iterable case because a Python text is itself iterable. Among
  // integers, 1 is refused and 2 is the smallest accepted fold count.
  if (PyUnicode_Check(cv.ptr()) && cv.equal(py::str("auto"))) {
    cv = train.attr("formulaic_cvfold")();
    from_auto = true;
  } else if (!(cv.is_none() || (vk::isinstance(cv, vk::builtin("int")) && cmp(cv, py::int_(1), Py_GT)) ||
               vk::isinstance(cv, iterable))) {
    vk::raise(PyExc_ValueError, "cv allowed values are [None, \"auto\", int > 1, Iterable]");
  }
  // A cv of None means no cross-validation, whether the caller passed it or "auto" resolved to it;
  // the run then scores on the validation set.
  const bool enable_CV = !cv.is_none();
  if (from_auto && !enable_CV && valid.is_none())
    vk::raise(PyExc_NotImplementedError, "Need validation set split when not provided with cv=auto");

  const bool cv_iterable = vk::isinstance(cv, iterable);
  // A ratio must be a Python float: 0.0 and NaN fail the range test, and 1.0 passes and means the
  // whole dataset. An integer 1 does not enter this branch.
  if (vk::isinstance(subsample, vk::builtin("float"))) {
    if (!(cmp(subsample, py::float_(0.0), Py_GT) && cmp(subsample, py::float_(1.0), Py_LE)))
      vk::raise(PyExc_ValueError, "subsample has to be specified as ratio of dataset between 0.0 and 1.0");
  } else if (PyUnicode_Check(subsample.ptr()) && subsample.equal(py::str("auto")) && !cv_iterable) {
    subsample = train.attr("formulaic_subsample")();
  } else if (subsample.is_none() || cv_iterable) {
    if (cv_iterable) info(m, py::str("Subsampling is not yet supported with Iterable CVs"));
    subsample = py::float_(1.0);
  } else {
    vk::raise(PyExc_ValueError,
              "subsample allowed values are [None, \"auto\", float_value between 0.0 and 1.0]");
  }

  // The ratio is what is kept, so the split gets the rest as test size: 0.25 gives a test_size of
  // 0.75 and training goes on with the first part. A ratio of 1.0 skips the split.
  if (cmp(subsample, py::float_(0.0), Py_GT) && cmp(subsample, py::float_(1.0), Py_LT)) {
    info(m, py::str("Dataset subsampled by {}").format(subsample));
    py::object parts = train.attr("train_test_split")(
        "test_size"_a = sub(py::float_(1.0), subsample),
        "stratify"_a = py::bool_(!truth(m.attr("is_regressor")(est))), "random_state"_a = random_state);
    train = vk::unpack(parts, 2)[0];
  }
  // the expected size is that of the set the run trains on: a split rarely gives exactly
  // the ratio of the rows
  py::object ds_train_size = mul(train.attr("n_instances")(), train.attr("n_features")());
  py::object ds_valid_size = valid.is_none() ? py::object(py::none())
                                             : mul(valid.attr("n_instances")(), valid.attr("n_features")());
  // Runs on the final training set, after the subsampling, because the expected size is compared
  // with the rows times columns that the set reports.
  self.attr("sanity_check_dataset")(train, py::bool_(enable_CV), cv, valid, ds_train_size, ds_valid_size);

  return self.attr("_Tamsel__search")(est, param_space, train, K, cv, py::bool_(enable_CV), valid, enable_cost_model,
                                      scoring, default_run, metafeatures, resume, "time_budget"_a = time_budget,
                                      "random_state"_a = random_state, "solver"_a = solver,
                                      "total_rounds"_a = total_rounds, "samples_per_round"_a = samples_per_round,
                                      "topN"_a = topN, "score_sort_threshold"_a = score_sort_threshold,
                                      "max_trials"_a = max_trials);
}

// ------------------------------------------------------------------ quick engine run
py::object quick_run(const py::module_& m, py::object est, py::object ds_train, py::object ds_valid, py::object cv,
                     py::object enable_CV, py::object n_splits, py::object list_hpset, py::object psearch,
                     py::object taskq, py::object stoptime) {
  // Works on a copy of the search's constants, so the estimator, cache and folds set here do not
  // leak into the tasks the search builds later.
  py::dict consts = vk::builtin("dict")(psearch.attr("globals"));
  py::object all_keys = psearch.attr("all_keys");
  py::object cache = m.attr("EvalCache")(all_keys);
  consts["est"] = est;
  consts["eval_cache"] = cache;
  consts["ds_train"] = ds_train;
  consts["enable_CV"] = enable_CV;
  // With cross-validation the folds are 0 to n_splits - 1; without it the single entry -1 stands
  // in for a fold number. Two sets with 5 folds give two tasks of 5 argument pairs each.
  py::list folds;
  if (truth(enable_CV)) {
    consts["cv"] = cv;
    for (py::handle f : vk::builtin("range")(n_splits)) folds.append(f);
  } else {
    consts["ds_valid"] = ds_valid;
    folds.append(-1);
  }
  py::object generic = m.attr("TamselTaskType").attr("GENERIC_RUN");
  py::list specs;
  for (py::handle hp : list_hpset) {
    py::list values;
    // Values are listed in the order of `all_keys`, without their names, so that order is what
    // ties a value to its parameter. A set that lacks one of the keys raises.
    for (py::handle k : all_keys) values.append(hp[k]);
    py::list args;
    for (py::handle f : folds) args.append(py::make_tuple(values, f));
    specs.append(m.attr("Gatrel")(generic, py::none(), args, consts, py::dict(), py::none()));
  }
  // A passed stop time queues nothing. The loop below then finds an empty queue, and the sets get
  // NaN results instead of an error.
  if (stoptime.is_none() || cmp(stoptime, now(m), Py_GT)) {
    taskq.attr("enqueue")(specs);
  } else if (vk::run_overrun(m.attr("get_config")(), stoptime, now(m)).is_none()) {
    info(m, vk::cat(py::str("Stop time of this tuning passed by "), py::str(sub(now(m), stoptime)),
                    py::str(" secs, nothing queued")));
  } else {
    info(m, vk::cat(py::str("Time budget exceeded by "), py::str(sub(now(m), stoptime)), py::str(" secs")));
  }
  py::list merged;
  // Drains the queue to the end, so it must hold nothing but this call's tasks; the check on the
  // task type inside the loop would catch a task of the search.
  while (!truth(taskq.attr("empty")())) {
    auto got = vk::unpack(taskq.attr("get_next")(), 2);
    py::object raw = got[0], spec = got[1];
    py::object results = vk::unpack(spec.attr("sanitize_result")(raw), 2)[0];
    merged.attr("extend")(psearch.attr("gather_generic_cv_results")(spec, results));
    vk::check(py::object(spec.attr("ttype")).equal(generic));
  }
  py::list out;
  // A single set returns the parameters its result reports, not the ones asked for. run_default
  // relies on this to notice parameters that the evaluation dropped.
  if (py::len(list_hpset) == 1) {
    py::object r = py::len(merged)
                       ? py::object(merged[0])
                       : m.attr("EvalResult")(py::dict(), m.attr("np").attr("nan"), m.attr("np").attr("nan"),
                                              consts["scoring"]);
    out.append(py::make_tuple(r.attr("score"), r.attr("params"), r));
    return out;
  }
  // Results are filed by their parameters and read back per set, so the output follows
  // `list_hpset` and not the order in which the tasks finished.
  for (py::handle r : merged) cache.attr("put")(r.attr("params"), r);
  for (py::handle hp : list_hpset) {
    py::object r = vk::unpack(cache.attr("get")(hp), 2)[1];
    if (r.is_none()) {
      // nothing came back for this set (the stop time had passed): it has no score
      r = m.attr("EvalResult")(py::dict(), m.attr("np").attr("nan"), m.attr("np").attr("nan"), consts["scoring"]);
    }
    out.append(py::make_tuple(r.attr("score"), hp, r));
  }
  return out;
}

// ------------------------------------------------------------------ the search
// One search carries its run state from the set-up through the tuning loop to its results.
struct Search {
  const py::module_& m;
  py::object self;
  SearchArgs a;
  py::object est, ds_train, ds_valid, cv, K, param_space;
  py::object cfg, train_shape, valid_shape, at_est, n_splits, solver;
  py::object psearch;  // unset when the solver is unknown
  py::object saved_state, start_time, stoptime, tqueue;
  py::object def_params = py::dict();
  // These steer the later phases: `resume` falls back to false when nothing was restored,
  // `default_run` becomes true when the default score is NaN, and `early_term` tells results()
  // that the engine has already been replaced.
  bool default_pspace = false, resume = false, default_run = false, early_term = false;

  // Must come before a use of `psearch`, which is a null handle, not None, when the solver matched
  // no branch in set_up.
  void need_search() const {
    if (!psearch) vk::raise(PyExc_UnboundLocalError, "local variable 'psearch' referenced before assignment");
  }

  // An error that leaves the run while tasks are out (an interrupt, a failed checkpoint)
  // stops the queue and drops the engine, so no worker goes on building models for it.
  void abandon(const py::error_already_set& e) {
    // Needs `tqueue` to be set, which holds once set_up has returned true. A queue that reports
    // `stopped` is not stopped again, and one without that attribute counts as running.
    vk::cleanup_after(e, [&] { m.attr("reset_xengine_ctx")(); });
    vk::cleanup_after(e, [&] {
      if (!tqueue.is_none() && !truth(py::getattr(tqueue, "stopped", py::bool_(false)))) tqueue.attr("stop")();
    });
  }
};

// ------------------------------------------------------------------ search set-up
// The state file, the parameter space, parallelism, the search object, resume, the clock and
// the task queue. False when the model has no parameter space to search.
bool set_up(Search& s) {
  const py::module_& m = s.m;
  py::object self = s.self;
  const SearchArgs& a = s.a;
  // 1. the state file of the run
  py::dict search_args;
  // rename_state derives the state file's name from these entries and edits the dictionary in
  // place, hence a separate one. Adding, renaming or removing an entry can change the name and so
  // hide earlier checkpoints from a resume.
  search_args["self"] = self;
  search_args["est"] = a.est;
  search_args["param_space"] = a.param_space;
  search_args["ds_train"] = a.ds_train;
  search_args["K"] = a.K;
  search_args["cv"] = a.cv;
  search_args["enable_CV"] = a.enable_CV;
  search_args["ds_valid"] = a.ds_valid;
  search_args["enable_cost_model"] = a.enable_cost_model;
  search_args["scoring"] = a.scoring;
  search_args["default_run"] = a.default_run;
  search_args["metafeatures"] = a.metafeatures;
  search_args["resume"] = a.resume;
  search_args["time_budget"] = a.time_budget;
  search_args["random_state"] = a.random_state;
  search_args["solver"] = a.solver;
  search_args["total_rounds"] = a.total_rounds;
  search_args["samples_per_round"] = a.samples_per_round;
  search_args["topN"] = a.topN;
  search_args["score_sort_threshold"] = a.score_sort_threshold;
  search_args["max_trials"] = a.max_trials;
  search_args["default_pspace"] = false;
  search_args["early_term"] = false;
  // Has to precede restore_state: it settles the file name, and for a resumed run it switches
  // checkpointing on, without which nothing would be restored.
  self.attr("rename_state")(search_args);

  // 2. argument checks
  if (!truth(a.enable_CV)) vk::check(!a.ds_valid.is_none());
  // K must be even: 4 passes, 5 fails.
  vk::check(vk::eq(num(PyNumber_Remainder(a.K.ptr(), py::int_(2).ptr())), py::int_(0)));

  // 3. parameter space
  s.est = a.est;
  s.ds_train = a.ds_train;
  s.ds_valid = a.ds_valid;
  s.cv = a.cv;
  s.K = a.K;
  py::object est = s.est, ds_train = s.ds_train, ds_valid = s.ds_valid, cv = s.cv, K = s.K;
  py::object param_space = a.param_space;
  py::str est_name = py::type::of(est).attr("__name__");
  // Without a space from the caller the default one is looked up by the estimator's class name. If
  // there is none, the false returned here makes the whole search return None.
  if (param_space.is_none()) {
    param_space = m.attr("get_model_pspace")(est_name, ds_train);
    s.default_pspace = true;
    if (param_space.is_none()) {
      logger(m).attr("error")("Fatal error: unknown model with no hyper parameters and their parameter space defined");
      return false;
    }
  } else {
    param_space = m.attr("replace_ctx_variables")(param_space, ds_train);
  }

  // 4. parallelism
  if (m.attr("get_xengine_ctx")().is_none()) {
    // At least 1, so that an empty space does not bring the job count to zero. Three parameters, 5
    // folds and K = 4 give a peak of 3 * 5 * 4 = 60.
    py::object n_hp = vk::builtin("max")(py::len(param_space), 1);
    py::object cv_jobs = cv.is_none() ? py::object(py::int_(1)) : ds_train.attr("get_n_splits")("cv"_a = cv);
    py::object peak = vk::to_int(mul(mul(n_hp, cv_jobs), K));
    debug(m, vk::cat(py::str("max_jobs: "), py::str(peak), py::str(" n_hp: "), py::str(n_hp), py::str(" cv_jobs: "),
                     py::str(cv_jobs), py::str(" and tune_K: "), py::str(K)));
    m.attr("set_inter_intra_model_parallelism")(est, peak, ds_train);
  } else {
    // An engine that already runs keeps its parallelism and is only cleaned up; the peak is
    // computed for a new one alone.
    m.attr("get_xengine_ctx")().attr("cleanup")();
  }
  s.cfg = m.attr("get_config")();
  py::object kind = s.cfg.attr("xengine");
  // For spark and dask the job count is not read from the engine context, and the log line shows
  // None.
  py::object xe_n_jobs = (kind.equal(py::str("spark")) || kind.equal(py::str("dask")))
                             ? py::object(py::none())
                             : py::object(m.attr("get_xengine_ctx")().attr("n_jobs"));
  py::object model_jobs = py::hasattr(est, "n_jobs") ? py::object(est.attr("n_jobs")) : py::object(py::str("No n_jobs for this model"));
  info(m, py::str("{} Execution Engine n_jobs: {} model_n_jobs: {}").format(kind, xe_n_jobs, model_jobs));

  // 5. space fixes and the settings every set shares
  param_space = m.attr("fix_estimator_params")(est, param_space);
  // These shared settings go onto the estimator before it is cloned below, so the clone is taken
  // from an estimator that already carries them.
  py::object common_params = m.attr("sanity_check_pspace")(param_space);
  if (py::hasattr(est, "set_fixed_params"))
    est.attr("set_fixed_params")(common_params);
  else
    m.attr("set_estimator_params")(est, common_params);
  // a numeric range of zero width has one value: a fixed setting, not a tuned one (the
  // search has no step to take in it)
  py::list fixed;
  for (auto kv : py::dict(common_params)) {
    if (!truth(param_space.attr("__contains__")(kv.first))) continue;
    py::object type = param_space[kv.first].attr("get")("type");
    if (type.equal(py::str("continuous")) || type.equal(py::str("discrete"))) fixed.append(kv.first);
  }
  if (py::len(fixed)) {
    // Copies the space before removing keys, so the dictionary it came from keeps its entries.
    param_space = vk::builtin("dict")(param_space);
    for (py::handle k : fixed) param_space.attr("pop")(k);
    info(m, vk::cat(py::str("Parameters with a range of zero width are fixed settings: "), py::str(fixed)));
  }
  s.param_space = param_space;

  // 6.-8. shapes, the search's own estimator, folds, defaults
  s.train_shape = ds_train.attr("get_shape")();
  s.valid_shape = ds_valid.is_none() ? py::object(py::none()) : py::object(ds_valid.attr("get_shape")());
  s.at_est = m.attr("clone")(est);
  // One split stands for the single train and validation pair when cross-validation is off.
  s.n_splits = py::int_(1);
  if (truth(a.enable_CV))
    s.n_splits = ds_train.attr("get_n_splits")("cv"_a = cv, "stratify"_a = m.attr("is_classifier")(est));
  m.attr("fix_default_params")(est, ds_train);

  // 9.-10. the search object
  s.solver = a.solver;
  py::str at_name = py::type::of(s.at_est).attr("__name__");
  // The metamodel is looked up by the class name of the cloned estimator. When it is None the
  // solver changes to "hypergd" before a search object is built, and the later phases test this
  // updated value, not the caller's.
  if (s.solver.equal(py::str("metalearn"))) {
    self.attr("load_graybox_metamodel")(at_name, "Tamsel");
    if (py::object(self.attr("R1_dict")[at_name]).is_none()) {
      s.solver = py::str("hypergd");
      info(m, py::str("Trained metamodel R1 does not exit. Running HyperGD instead..."));
    }
  }
  if (s.solver.equal(py::str("metalearn"))) {
    // Imported again at the point of use, so an installation without this module fails here only
    // if the metalearn solver is really chosen.
    py::object gbs = vk::import_from("vek.automl.tune.graybox_search", "GrayBoxSearch");
    info(m, vk::cat(py::str("Meta-learning mode with samples_per_round: "), py::str(vk::to_int(a.samples_per_round)),
                    py::str(", topN: "), py::str(vk::to_int(a.topN))));
    s.psearch = gbs(param_space, a.enable_cost_model, self.attr("param_threshold"), self.attr("score_threshold"), K,
                    s.at_est, ds_train, cv, a.enable_CV, s.n_splits, ds_valid, a.scoring, a.random_state,
                    self.attr("R1_dict")[at_name], "total_rounds"_a = a.total_rounds,
                    "samples_per_round"_a = a.samples_per_round, "topN"_a = a.topN);
  } else if (PyUnicode_Check(s.solver.ptr()) && truth(s.solver.attr("__contains__")("hypergd"))) {
    // Reached by a solver text that contains "hypergd"; the synchronous mode in tuning_loop asks
    // for exactly that name. Other solvers leave `psearch` unset.
    s.psearch = m.attr("ParamSearch")(param_space, a.enable_cost_model, self.attr("param_threshold"),
                                      self.attr("score_threshold"), K, s.at_est, ds_train, cv, a.enable_CV,
                                      s.n_splits, ds_valid, a.scoring, a.random_state,
                                      "score_sort_threshold"_a = a.score_sort_threshold, "sync"_a = self.attr("sync"));
  }

  // 11. resume
  s.resume = truth(a.resume);
  s.saved_state = py::dict();
  // Comes after the search object is built, because the saved state is loaded into that live
  // object. An empty answer turns `resume` off, and the tuning loop then starts from the search's
  // own first tasks.
  if (s.resume) {
    s.need_search();
    py::dict arg;
    arg["param_search"] = s.psearch;
    py::object restored = self.attr("restore_state")(arg);
    if (restored.is_none() || py::len(restored) == 0) {
      warn(m, py::str("Resume aborted. Empty or no saved state. Starting from the beginning."));
      s.resume = false;
    } else {
      s.saved_state = restored;
    }
  }

  // 12.-14. time budget, clock, task queue
  py::object time_budget = a.time_budget;
  // None and 0 both mean no limit; `stoptime` is then None, and the time checks are skipped.
  const bool budget = !time_budget.is_none() && !vk::eq(time_budget, py::int_(0));
  info(m, vk::cat(py::str("Time budget is "), budget ? py::str(time_budget) : py::str("Unlimited"), py::str(" secs")));
  s.start_time = now(m);
  // Moves the start back by the time already used: with a budget of 600 s and 200 s spent before
  // the interruption, the stop time is 400 s from now.
  if (has(s.saved_state, "elapsed_time")) s.start_time = sub(s.start_time, s.saved_state["elapsed_time"]);
  s.stoptime = budget ? add(s.start_time, time_budget) : py::object(py::none());
  s.tqueue = m.attr("get_xengine_ctx")().attr("get_taskq")();
  s.early_term = false;
  return true;
}

// ------------------------------------------------------------------ default run
// Evaluates the estimator's default parameter set when the run asks for it (or must do
// with it alone), and enters the result into the search as its default.
void run_default(Search& s) {
  const py::module_& m = s.m;
  py::object self = s.self;
  py::object est = s.est, ds_train = s.ds_train, psearch = s.psearch;
  // Only an explicit request sets this flag and ends the run after the default set. The other
  // reasons in the next condition evaluate the default and then go on.
  s.default_run = is_true(s.a.default_run);
  const bool do_default = s.default_run || py::object(s.cfg.attr("backend")).equal(py::str("zul")) ||
                          s.solver.equal(py::str("metalearn")) || vk::eq(s.param_space, py::dict());
  if (!do_default) return;
  s.need_search();
  psearch = s.psearch;
  m.attr("fix_default_params")(est, ds_train);
  py::object def_params = m.attr("get_estimator_params")(est);
  py::dict hp;
  // Parameters that the estimator does not list get None, so the set has an entry for each key of
  // the search, as quick_run needs.
  for (py::handle k : psearch.attr("all_keys")) hp[k] = def_params.attr("get")(k);
  // a resumed search that holds the default set's result already keeps it: the set is
  // neither evaluated nor registered a second time
  const bool restored_default =
      s.resume && vk::isinstance(py::getattr(psearch, "default_res", py::none()), m.attr("EvalResult"));
  py::object def_result;
  if (restored_default) {
    def_result = psearch.attr("default_res");
  } else {
    try {
      py::object first = self.attr("_Tamsel__quick_xengine_run")(
          est, ds_train, s.ds_valid, s.cv, s.a.enable_CV, s.n_splits, "list_hpset"_a = vk::L1(hp),
          "psearch"_a = psearch, "taskq"_a = s.tqueue, "stoptime"_a = s.stoptime)[py::int_(0)];
      def_result = vk::unpack(first, 3)[2];
    } catch (py::error_already_set& e) {
      s.abandon(e);
      throw;
    }
  }
  py::object def_score = def_result.attr("score");
  // From here on the parameters are those the evaluation reported, which may be fewer than the
  // ones sent.
  def_params = def_result.attr("params");
  s.def_params = def_params;
  py::dict scores, upd;
  scores["scores"] = vk::L1(def_score);
  upd["models_scored"] = scores;
  s.cfg.attr("pipeinfo").attr("push")("ModelTuning", upd);

  py::list missing;
  // Loops over a copy, because removing a parameter from the search can change `all_keys` during
  // the walk.
  for (py::handle k : vk::list_copy(psearch.attr("all_keys"))) {
    if (!truth(def_params.attr("__contains__")(k))) {
      missing.append(k);
      psearch.attr("remove_param_from_pspace")(k);
    }
  }
  if (py::len(missing)) {
    // A default space may hold parameters that do not apply to the task, and they are dropped with
    // a message. In a space given by the caller the same finding is an error.
    if (!s.default_pspace && !vk::eq(s.param_space, py::dict()))
      vk::raise(PyExc_ValueError, "Wrong param(s) " + vk::text(missing) + " in param_space for this algorithm.");
    info(m, vk::cat(py::str("Removed parameters from search space that are irrelevant for given task: "),
                    py::str(missing)));
    info(m, vk::cat(py::str("Corrected Hyperparameter search space is: "), py::str(psearch.attr("param_space"))));
  }
  if (!restored_default) psearch.attr("add_new_results")(vk::L1(def_result), "default_run"_a = true);
  // Setting the flag makes early_result end the run, so no search is started from a default
  // without a score.
  if (truth(m.attr("np").attr("isnan")(def_score))) {
    warn(m, py::str("Default run timedout, cannot proceed with tuning"));
    s.default_run = true;
  }
  py::dict rec;
  rec["param_search"] = psearch;
  rec["def_result"] = def_result;
  // Keeps the set as it was sent, next to the result, which holds the parameters as reported.
  rec["__def_params"] = hp;
  rec["config"] = s.cfg;
  rec["elapsed_time"] = sub(now(m), s.start_time);
  if (s.resume) {
    // the restored work is still to do: it stays in the file as saved tasks
    rec["runqueue"] = s.saved_state["runqueue"];
    // restore_state has already moved the saved tasks into the run queue; leaving them here as
    // well would bring them back twice on the next resume.
    rec["tasks"] = py::none();
    rec["results_buf"] = get_or(s.saved_state, "results_buf", py::none());
  }
  self.attr("save_state")(rec);
}

// ------------------------------------------------------------------ early return
// The record of a run that ends with its default result alone; unset when the run goes on
// to the tuning loop.
py::object early_result(Search& s) {
  const py::module_& m = s.m;
  // Besides the default-only run, the "zul" backend ends here when its stop time has passed. The
  // null object returned otherwise tells search() to go on; py::none() would not do, since it is
  // not null.
  if (!(s.default_run || (py::object(s.cfg.attr("backend")).equal(py::str("zul")) && !s.stoptime.is_none() &&
                          cmp(s.stoptime, now(m), Py_LE))))
    return py::object();
  s.need_search();
  py::object psearch = s.psearch;
  logger(m).attr("info")("Default Params: %r", s.def_params);
  py::object all_evals = psearch.attr("summary")();
  py::object first;
  if (s.resume) {
    // a resumed search holds its earlier results too: the default entry is the one the
    // search keeps as its default, else the best
    py::object d = psearch.attr("get_default_stats")("eval_res"_a = true);
    first = d.is_none() ? py::object(all_evals[py::int_(0)]) : py::object(py::make_tuple(d.attr("score"), d.attr("params"), d));
  } else {
    // A fresh run has evaluated one set at this point, so anything but a single entry means that
    // foreign results got into the search.
    vk::check(py::len(all_evals) == 1, vk::cat(py::str("Should only default evaluation "), py::str(all_evals)));
    first = all_evals[py::int_(0)];
  }
  py::dict at;
  at["all_evals"] = all_evals;
  at["runtime"] = sub(now(m), s.start_time);
  at["def_score"] = first[py::int_(0)];
  at["def_params"] = first[py::int_(1)];
  at["scoring"] = s.a.scoring;
  at["train_data_shape"] = s.train_shape;
  at["validate_data_shape"] = s.valid_shape;
  s.self.attr("_state")["at_results"] = at;
  return at;
}

// ------------------------------------------------------------------ the tuning loop
// Feeds the search from the task queue until it is done, the queue runs dry, or the time
// budget, the model limit or a timed-out task ends it early.
void tuning_loop(Search& s) {
  const py::module_& m = s.m;
  py::object self = s.self;
  s.need_search();
  py::object psearch = s.psearch, stoptime = s.stoptime, start_time = s.start_time;
  // A reference, not a copy: the cleanup below swaps the queue, and abandon() must stop the
  // current one.
  py::object& tqueue = s.tqueue;
  bool& early_term = s.early_term;
  py::object max_trials = s.a.max_trials;
  const bool sync_mode = truth(self.attr("sync")) && s.solver.equal(py::str("hypergd"));
  // Collects the pending tasks before the queue is stopped, because the search needs them to
  // terminate. The engine is then dropped and started anew, and the caller must store the returned
  // queue, as the old one is finished.
  auto timebudget_cleanup = [&]() -> py::object {
    psearch.attr("terminate")(tqueue.attr("get_all_pending_rspecs")());
    tqueue.attr("stop")();
    m.attr("reset_xengine_ctx")();
    py::object xe = m.attr("xengine_init")();
    return xe.attr("get_taskq")();
  };
  auto overrun = [&]() {
    // a stop time of this search earlier than the run's (its turn among the tuned
    // algorithms) ends the search while the run goes on: no overrun of the run
    py::object cfg = m.attr("get_config")(), t = now(m);
    py::object late = vk::run_overrun(cfg, stoptime, t);
    if (late.is_none()) {
      info(m, vk::pct("Stop time of this tuning reached, %.2fs of the run's time budget left",
                      vk::run_time_left(cfg, t)));
      return;
    }
    // the search ends at its budget as it was asked to: news, not a fault, unless it noticed
    // the stop time later than one poll of the task queue (5 s) allows
    py::object text = vk::cat(py::str("Time budget exceeded by "), py::str(py::str("{:.2f}").format(late)), py::str("s"));
    if (cmp(late, py::float_(5.0), Py_GT))
      warn(m, text);
    else
      info(m, text);
  };
  // Publishes the score of the first summary entry as progress. With no results yet it does
  // nothing, since reading the first entry would fail.
  auto best_score_push = [&]() {
    py::object best = psearch.attr("summary")("logging"_a = false);
    if (py::len(best) == 0) return;
    py::dict scores, upd;
    scores["scores"] = vk::L1(py::object(best[py::int_(0)])[py::int_(0)]);
    upd["models_scored"] = scores;
    m.attr("get_config")().attr("pipeinfo").attr("push")("ModelTuning", upd);
  };

  try {
    py::list first_tasks;
    if (!s.resume) {
      // The list is copied, so extending it below does not touch the list the search or the saved
      // state holds.
      first_tasks = vk::list_copy(psearch.attr("init")());
    } else {
      first_tasks = vk::list_copy(s.saved_state["runqueue"]);
      // results fetched before the interruption whose tasks had returned everything are
      // not dispatched again: they go to the search now (a task still pending is run again
      // in full and brings its results anew)
      py::object buffered = get_or(s.saved_state, "results_buf", py::none());
      if (!buffered.is_none()) {
        for (py::handle pair : buffered) {
          auto rs = vk::unpack(pair, 2);
          // The counters still tell the truth here: saved_task copied the buffered tasks
          // separately from the queued ones, and restore_state resets only the latter.
          if (rs[1].is_none() || !returned_all(rs[1])) continue;
          py::object results = vk::unpack(rs[1].attr("sanitize_result")(rs[0]), 2)[0];
          if (py::len(results) == 0) continue;
          py::object next = psearch.attr("process_results")(results, rs[1]);
          if (!next.is_none()) first_tasks.attr("extend")(next);
        }
      }
    }
    {
      py::dict rec;
      // Written before the tasks are queued, so an interruption right after leaves them in the
      // file. The run queue and buffer are set explicitly because save_state keeps the old value
      // of a key that is not given.
      rec["param_search"] = psearch;
      rec["tasks"] = first_tasks;
      rec["config"] = m.attr("get_config")();
      // every task that is not finished is among the first tasks now
      rec["runqueue"] = py::list();
      rec["results_buf"] = py::none();
      self.attr("save_state")(rec);
    }
    tqueue.attr("enqueue")(first_tasks);

    for (;;) {
      // Checked before the fetch, so a round that begins after the stop time does not wait for
      // another result.
      if (!stoptime.is_none() && cmp(now(m), stoptime, Py_GT)) {
        overrun();
        tqueue = timebudget_cleanup();
        early_term = true;
        break;
      }
      py::list results_buf;
      bool timed_out_fetch = false;
      try {
        if (sync_mode) {
          auto got = vk::unpack(tqueue.attr("get_all")("stoptime"_a = stoptime), 2);
          // The batch call reports a timeout by a flag where the single fetch raises; raising here
          // lets one handler deal with both.
          if (truth(got[1])) vk::raise(PyExc_TimeoutError, "");
          results_buf = got[0];
          // Formatting a whole batch is costly, so the text is built only if level 10 is enabled.
          if (truth(logger(m).attr("isEnabledFor")(10))) {
            py::list lines;
            for (py::handle p : results_buf) {
              auto rs = vk::unpack(p, 2);
              lines.append(py::str("{} -- {}").format(rs[1], py::str(rs[0])));
            }
            debug(m, py::str("results buf: {}").format(py::str("\n").attr("join")(lines)));
          }
        } else {
          auto got = vk::unpack(tqueue.attr("get_next")("stoptime"_a = stoptime), 2);
          results_buf.append(py::make_tuple(got[0], got[1]));
        }
      } catch (py::error_already_set& e) {
        // Only a timeout ends the loop normally; other errors reach the outer handler, which
        // abandons the run.
        if (!e.matches(PyExc_TimeoutError)) throw;
        timed_out_fetch = true;
      }
      if (timed_out_fetch) {
        overrun();
        tqueue = timebudget_cleanup();
        early_term = true;
        break;
      }
      {
        // Fetched results are no longer in the queue, so they are saved before they are processed;
        // otherwise an interruption in between would lose them.
        py::dict rec;
        rec["param_search"] = psearch;
        rec["runqueue"] = tqueue.attr("get_all_pending_rspecs")();
        rec["elapsed_time"] = sub(now(m), start_time);
        rec["results_buf"] = results_buf;
        // the tasks of the last checkpoint are queued now: pending, or finished above
        rec["tasks"] = py::none();
        self.attr("save_state")(rec);
      }
      // A pair of two None values, like an empty batch, means that the queue has nothing more to
      // give. Leaving the loop here is expected only if the search is done, hence the warning
      // otherwise.
      bool any_none = false;
      for (py::handle p : results_buf) {
        auto rs = vk::unpack(p, 2);
        any_none = any_none || (rs[0].is_none() && rs[1].is_none());
      }
      if (any_none || py::len(results_buf) == 0) {
        if (!truth(psearch.attr("all_done")()))
          logger(m).attr("warning")("WARNING: No tasks queued but search (%r) is not done.. quiting",
                                    psearch.attr("param_search_done"));
        break;
      }
      py::list new_tasks;
      bool some_timedout = false;
      for (py::handle p : results_buf) {
        auto rs = vk::unpack(p, 2);
        auto clean = vk::unpack(rs[1].attr("sanitize_result")(rs[0]), 2);
        // Noted before the test for empty results, so a task that timed out without any result
        // still ends the tuning below.
        if (truth(clean[1])) some_timedout = true;
        if (py::len(clean[0]) == 0) continue;
        py::object next = psearch.attr("process_results")(clean[0], rs[1]);
        if (!next.is_none()) new_tasks.attr("extend")(next);
      }
      // In synchronous mode the search settles its best set once per batch, after all results are
      // processed and before the follow-up tasks go out.
      if (sync_mode) psearch.attr("update_best_param_set")(new_tasks);
      tqueue.attr("enqueue")(new_tasks);
      {
        py::dict rec;
        // Completes the checkpoint taken after the fetch: with 6 tasks pending then and 2 new ones
        // now, the file holds 6 under "runqueue" and 2 under "tasks", and a resume gets all 8.
        rec["param_search"] = psearch;
        rec["tasks"] = new_tasks;
        rec["elapsed_time"] = sub(now(m), start_time);
        // the buffered results are in the search now
        rec["results_buf"] = py::none();
        self.attr("save_state")(rec);
      }
      // Both are needed: a search that is done may still have tasks out, and an empty queue alone
      // does not prove the search complete.
      if (truth(psearch.attr("all_done")()) && truth(tqueue.attr("empty")())) break;
      // The limit is tested once per round after the results are in, so the final count can exceed
      // it: with a limit of 100, a batch may bring the count from 98 to 104.
      const bool limit = !max_trials.is_none() &&
                         cmp(py::int_(py::len(psearch.attr("summary")("logging"_a = false))), max_trials, Py_GE);
      if (limit || some_timedout) {
        if (some_timedout)
          warn(m, py::str("WARNING: Some tasks timedout, prematurely giving up tuning this algorithm"));
        else
          info(m, py::str("Max Models Limit ({} >= {}) reached")
                      .format(py::len(psearch.attr("summary")("logging"_a = false)), max_trials));
        tqueue = timebudget_cleanup();
        early_term = true;
        break;
      }
      // Reached only by rounds that continue, so the score is not pushed again on the way out.
      best_score_push();
    }
  } catch (py::error_already_set& e) {
    s.abandon(e);
    throw;
  }
}

// ------------------------------------------------------------------ results
// The results record of a finished search: the ranked results and the default set's.
py::object results(Search& s) {
  const py::module_& m = s.m;
  py::object self = s.self, psearch = s.psearch;
  {
    py::dict rec;
    rec["param_search"] = psearch;
    self.attr("save_state")(rec);
  }
  py::object all_evals = psearch.attr("summary")();
  // After an early end the engine has just been restarted by the cleanup, so there is nothing left
  // to clean.
  if (!s.early_term) m.attr("get_xengine_ctx")().attr("cleanup")();
  py::object runtime = sub(now(m), s.start_time);
  py::object d = psearch.attr("get_default_stats")("eval_res"_a = true);
  // If the default set was never evaluated, the record carries an empty parameter set and a NaN
  // score.
  py::object res_params = py::dict(), res_score = m.attr("np").attr("nan");
  if (!d.is_none()) {
    d.attr("paramkey") = "DEFAULT";
    res_params = d.attr("params");
    res_score = d.attr("score");
  }
  py::dict at;
  at["all_evals"] = all_evals;
  at["runtime"] = runtime;
  at["def_score"] = res_score;
  at["def_params"] = res_params;
  at["scoring"] = s.a.scoring;
  at["train_data_shape"] = s.train_shape;
  at["validate_data_shape"] = s.valid_shape;
  self.attr("_state")["at_results"] = at;
  // The checkpoint goes only after the results are stored on the object, so a failure before this
  // point leaves a file to resume from.
  self.attr("clean_up_state")();
  self.attr("visualize")(psearch, at);
  return at;
}

py::object search(const py::module_& m, py::object self, SearchArgs a) {
  Search s{m, std::move(self), std::move(a)};
  // The phases pass their data on through `s` and must run in this order: set_up builds the
  // search, run_default may shrink its space, and early_result decides whether the loop runs at
  // all.
  if (!set_up(s)) return py::none();
  run_default(s);
  if (py::object at = early_result(s)) return at;
  tuning_loop(s);
  return results(s);
}

// ------------------------------------------------------------------ checkpoint state
void rename_state(const py::module_& m, py::object self, py::object search_args) {
  py::object resume = search_args["resume"];
  // Without checkpointing the arguments are not examined and the file name stays as it was.
  if (!truth(resume) && !truth(self.attr("checkpoint"))) return;
  self.attr("checkpoint") = true;
  // "resume" is left out so that a resumed run finds the name its first run used. The datasets are
  // represented by their hash instead. A remaining argument such as the time budget counts, so a
  // changed budget means another file.
  py::list exclude = vk::list_of(py::str("resume"), py::str("ds_train"), py::str("ds_valid"), py::str("self"));
  for (py::handle k : vk::list_copy(search_args.attr("keys")())) {
    try {
      // Tries to hash each value; one that cannot be hashed, such as a dictionary or list, is left
      // out of the name.
      vk::builtin("hash")(search_args[k]);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      exclude.append(k);
    }
  }
  // Describes the estimator by class name and sorted parameters, because the default text of a
  // Python object contains its memory address and would give a new file name in each process.
  py::object est = search_args["est"];
  py::list est_desc = vk::L1(py::make_tuple("est_name", py::type::of(est).attr("__name__")));
  py::object params = m.attr("get_estimator_params")(est);
  for (py::handle name : vk::builtin("sorted")(params)) est_desc.append(py::make_tuple(name, params[name]));
  search_args["est"] = est_desc;
  search_args.attr("update")(py::object(search_args["ds_train"]).attr("get_hash")());
  for (py::handle k : exclude) search_args.attr("pop")(k, py::none());
  // Sorted by key, so the digest does not depend on the order in which the entries were added.
  py::list items = vk::builtin("sorted")(search_args.attr("items")(), "key"_a = m.attr("operator").attr("itemgetter")(0));
  py::str text = py::str(vk::builtin("tuple")(items));
  // The digest only labels a file. Saying so with usedforsecurity lets md5 work on Python builds
  // that otherwise block it.
  py::object digest = m.attr("hashlib").attr("md5")(text.attr("encode")("utf-8"), "usedforsecurity"_a = false);
  // Sixteen hex digits are 64 bits of the digest. They go between the two parts of the initial
  // name, so "tune_state.pklz" becomes "tune_state_" plus the digits plus ".pklz".
  py::str hex = py::str(digest.attr("hexdigest")())[py::slice(0, 16, 1)];
  py::list parts = py::str(self.attr("init_state_name")).attr("split")(".");
  self.attr("state_name") = py::str("{}_{}.{}").format(parts[0], hex, parts[1]);
  py::object path = m.attr("os").attr("path").attr("join")(self.attr("data_dir"), self.attr("state_name"));
  // A fresh run does not overwrite an earlier checkpoint but exits with the message. lexists also
  // counts a link whose target is gone.
  if (truth(m.attr("os").attr("path").attr("lexists")(path)) && !truth(resume)) {
    py::str msg = py::str(kExists).format(path);
    logger(m).attr("error")(msg);
    m.attr("sys").attr("exit")(msg);
  }
  info(m, py::str("Tamsel state filename: {}").format(self.attr("state_name")));
}

void save_state(const py::module_& m, py::object self, py::object state_dict) {
  if (!truth(self.attr("checkpoint"))) return;
  // The entries are replaced in the dictionary that was passed in, so callers build a new record
  // for each save and do not read it afterwards.
  if (has(state_dict, "config")) {
    py::dict saved = saved_config(m, state_dict["config"]);
    state_dict["config"] = saved;
    info(m, py::str("Config: {}").format(saved));
  }
  if (has(state_dict, "results_buf") && !py::object(state_dict["results_buf"]).is_none()) {
    py::list out;
    for (py::handle pair : state_dict["results_buf"]) {
      // The raw result is kept as it is, and only the task loses its datasets. The task may be
      // None for a pair that marks an empty queue.
      auto rs = vk::unpack(pair, 2);
      out.append(py::make_tuple(rs[0], rs[1].is_none() ? py::object(py::none()) : saved_task(m, rs[1])));
    }
    state_dict["results_buf"] = out;
  }
  if (has(state_dict, "runqueue") && !py::object(state_dict["runqueue"]).is_none()) {
    py::list out;
    for (py::handle t : state_dict["runqueue"]) out.append(saved_task(m, t));
    state_dict["runqueue"] = out;
  }
  // Stores the state the search exports, not the object itself; restore_state feeds it to
  // __setstate__ of a newly built search.
  if (has(state_dict, "param_search")) state_dict["param_search"] = py::object(state_dict["param_search"]).attr("__getstate__")();
  if (has(state_dict, "tasks")) {
    py::object tasks = state_dict["tasks"];
    if (!tasks.is_none() && py::len(tasks)) {
      py::list out;
      for (py::handle t : tasks) out.append(saved_task(m, t));
      state_dict["tasks"] = out;
    } else {
      // An empty list and None are saved alike, and restore_state turns both back into an empty
      // list.
      state_dict["tasks"] = py::none();
    }
  }
  // Merges into the accumulated state: a key missing from this record keeps its last value, so a
  // caller must pass None or an empty list to clear one.
  self.attr("state").attr("update")(state_dict);
  write_state(m, self);
}

py::object restore_state(const py::module_& m, py::object self, py::object state_dict) {
  if (!truth(self.attr("checkpoint"))) return py::none();
  py::object os = m.attr("os");
  const std::string path = state_path(m, self);
  // isfile follows links, so a link to a regular file gets past this test and is refused by
  // open_trusted with an error, instead of being taken for a missing file.
  if (!truth(os.attr("path").attr("isfile")(path)) || vk::eq(os.attr("path").attr("getsize")(path), py::int_(0))) {
    info(m, py::str("No restore file found. Starting from beginning."));
    return py::none();
  }
  info(m, py::str("Restoring from: {}").format(path));
  py::object loaded;
  {
    py::object f = open_trusted(m, path);
    bool truncated = false;
    try {
      loaded = m.attr("pickle").attr("load")(f);
    } catch (py::error_already_set& e) {
      // data that ends early is a write cut short; anything else is not a state file
      truncated = e.matches(PyExc_EOFError) ||
                  (e.matches(m.attr("pickle").attr("UnpicklingError")) &&
                   truth(py::str(e.value()).attr("__contains__")("truncated")));
      // The file is closed on the error path before the decision to rethrow. For a truncated file
      // the close below runs again, which Python allows.
      vk::cleanup_after(e, [&] { f.attr("close")(); });
      if (!truncated) throw;
    }
    f.attr("close")();
    if (truncated) {
      warn(m, py::str("Restore file is corrupt. Starting from beginning."));
      return py::none();
    }
  }
  const char* rule = "================================";
  debug(m, py::str(rule));
  debug(m, py::str("======= Restoring State ========"));
  debug(m, py::str(rule));

  // Only saved settings are compared, so entries that saved_config left out cannot block a resume.
  // A saved key that no longer exists in the current configuration raises.
  py::object saved_cfg = loaded["config"];
  py::object current = m.attr("get_config")().attr("__dict__");
  bool changed = false;
  for (py::handle key : saved_cfg) {
    py::object cur = current[key];
    py::object old = saved_cfg[key];
    bool differs;
    // The saved options have no password, so it is removed from the current ones too; a new
    // password alone does not count as a change.
    if (py::reinterpret_borrow<py::object>(key).equal(py::str("backend_opts")) && PyDict_Check(cur.ptr()))
      cur = without_secrets(cur);
    if (py::reinterpret_borrow<py::object>(key).equal(py::str("pipeinfo"))) {
      // a pipe-info object is a live object: the same kind of object is the same setting
      differs = !py::type::of(cur).is(py::type::of(old));
    } else {
      differs = cmp(cur, old, Py_NE);
    }
    // A different `_master` is ignored. Other differences are logged one by one before the exit
    // below, so the user sees them all at once.
    if (differs && !py::reinterpret_borrow<py::object>(key).equal(py::str("_master"))) {
      warn(m, py::str("Global configuration {} has changed {} -> {}").format(key, old, cur));
      changed = true;
    }
  }
  if (changed) m.attr("sys").attr("exit")("Global configuration changed. Change configuration before resuming.");

  if (has(state_dict, "param_search")) {
    debug(m, py::str("param_search: {}").format(loaded["param_search"]));
    // Loads the saved state into the search passed by the caller, so references to that object
    // stay valid. It comes before the tasks are rebuilt, since they take their datasets from its
    // `globals`.
    py::object(state_dict["param_search"]).attr("__setstate__")(loaded["param_search"]);
    for (auto kv : py::reinterpret_borrow<py::dict>(state_dict)) {
      if (py::reinterpret_borrow<py::object>(kv.first).equal(py::str("param_search"))) continue;
      debug(m, py::str("self.state[{}] -> {}").format(kv.first, kv.second));
    }
  }

  for (const char* k : {"tasks", "runqueue"})
    if (get_or(loaded, k, py::none()).is_none()) loaded[k] = py::list();
  py::object runqueue = loaded["runqueue"];
  // Extends the list inside `loaded`, so the tuning loop finds the tasks of both checkpoints under
  // "runqueue" alone.
  runqueue.attr("extend")(loaded["tasks"]);

  py::object live;  // the live search's run constants, looked up at the first task
  auto live_globals = [&]() -> py::object {
    // Looked up on first use, so a restore without any tasks works even if the caller gave no
    // search object.
    if (!live) live = py::object(state_dict["param_search"]).attr("globals");
    return live;
  };
  py::ssize_t i = 0;
  for (py::handle t : runqueue) {
    auto line = [&](const char* when) {
      debug(m, py::str("{} [{}] rspec: {} tot_returned, num_proc, nr_tasks: {} temp_results: {}")
                   .format(when, i, t,
                           vk::list_of(t.attr("tot_returned"), t.attr("num_processed"), t.attr("nr_tasks")),
                           t.attr("temp_results")));
    };
    line("BEFORE");
    // the task is dispatched again in full: it returns and is processed from the start
    t.attr("tot_returned") = 0;
    t.attr("num_processed") = 0;
    t.attr("temp_results") = py::list();
    attach_datasets(t, live_globals());
    line("AFTER ");
    ++i;
  }
  // Read before the entry is rebuilt, so None and a missing key can both be handled. A present
  // entry ends up as a list, and its tasks get their datasets back without a reset of their
  // counters.
  py::object buffered = get_or(loaded, "results_buf", py::none());
  if (has(loaded, "results_buf")) {
    py::list rebuilt;
    if (!buffered.is_none()) {
      for (py::handle pair : buffered) {
        auto rs = vk::unpack(pair, 2);
        if (!rs[1].is_none()) attach_datasets(rs[1], live_globals());
        rebuilt.append(py::make_tuple(rs[0], rs[1]));
      }
    }
    loaded["results_buf"] = rebuilt;
    buffered = rebuilt;
  }
  if (has(state_dict, "param_search")) {
    // queued single-parameter runs per parameter: every task that is not done, of the run
    // queue and of the buffered results that go to the search before anything is fetched
    py::object tt = m.attr("TamselTaskType").attr("PVAL_RUN");
    py::object qed = py::object(state_dict["param_search"]).attr("num_pval_run_qed");
    // Saved counts are discarded and rebuilt from the tasks that really remain, so that they match
    // what will come back.
    for (py::handle k : vk::list_copy(qed)) qed[k] = 0;
    auto count = [&](py::handle t) {
      // Only unfinished single-parameter runs count; a task without a `done` attribute is taken as
      // unfinished.
      if (!py::object(t.attr("ttype")).equal(tt) || truth(py::getattr(t, "done", py::bool_(false)))) return;
      py::object k = t.attr("paramkey");
      qed[k] = add(qed.attr("get")(k, 0), py::int_(1));
    };
    for (py::handle t : runqueue) count(t);
    if (!buffered.is_none()) {
      py::list seen;
      for (py::handle pair : buffered) {
        py::object t = vk::unpack(pair, 2)[1];
        // The same condition as in tuning_loop: a buffered task that had not returned everything
        // is run again from the queue and was counted there, so counting it here would double it.
        if (t.is_none() || !returned_all(t)) continue;
        bool dup = false;
        for (py::handle s : seen) dup = dup || s.is(t);
        if (dup) continue;
        seen.append(t);
        count(t);
      }
    }
  }
  for (int n = 0; n < 3; ++n) debug(m, py::str(rule));
  // Later saves merge into this dictionary, so restored entries that they do not mention stay in
  // the file.
  self.attr("state").attr("update")(loaded);
  return loaded;
}

void clean_up_state(const py::module_& m, py::object self) {
  if (!truth(self.attr("checkpoint"))) return;
  py::object path = m.attr("os").attr("path").attr("join")(self.attr("data_dir"), self.attr("state_name"));
  // lexists together with remove deletes a link itself and leaves its target alone.
  if (truth(m.attr("os").attr("path").attr("lexists")(path))) {
    info(m, py::str("Deleting tamsel state file: {}.").format(path));
    m.attr("os").attr("remove")(path);
  } else {
    info(m, py::str("No state file to clean-up."));
  }
}

}  // namespace

VEK_MODULE(m) {
  // The functions above fetch these by name from the module object at the time of use, so a name
  // missing here shows up only when the code that needs it runs.
  for (const char* n : {"itertools", "logging", "os", "pickle", "sys", "time", "copy", "hashlib", "operator", "stat",
                        "errno", "tempfile"})
    m.attr(n) = vk::mod(n);
  m.attr("Iterable") = vk::import_from("collections.abc", "Iterable");
  m.attr("np") = vk::mod("numpy");
  m.attr("string_types") = vk::import_from("six", "string_types");
  m.attr("get_scorer") = vk::import_from("sklearn.metrics", "get_scorer");
  for (const char* n : {"get_config", "reset_xengine_ctx"}) m.attr(n) = vk::import_from("vek.automl.core", n);
  for (const char* n : {"fix_default_params", "fix_estimator_params", "get_estimator_params", "get_model_pspace",
                        "is_classifier", "is_regressor", "replace_ctx_variables", "sanity_check_pspace",
                        "set_estimator_params", "clone"})
    m.attr(n) = vk::import_from("vek.automl.models", n);
  m.attr("log") = vk::import_from("vek.automl.utils", "log");
  for (const char* n : {"xengine_init", "get_xengine_ctx", "set_inter_intra_model_parallelism"})
    m.attr(n) = vk::import_from("vek.automl.xengine.core", n);
  m.attr("load_metamodel") = vk::import_from("vek.automl.metafeatures.core", "load_metamodel");
  m.attr("ParamSearch") = vk::import_from("vek.automl.tune.ferrow", "ParamSearch");
  for (const char* n : {"EvalCache", "EvalResult"}) m.attr(n) = vk::import_from("vek.automl.tune.harrik", n);
  m.attr("TamselTaskType") = vk::import_from("vek.automl.tune.pemmet", "TamselTaskType");
  m.attr("Gatrel") = vk::import_from("vek.automl.tune.gatrel", "Gatrel");
  // The module is optional: a failed import is accepted here, but an error of another kind still
  // stops the loading.
  try {
    m.attr("GrayBoxSearch") = vk::import_from("vek.automl.tune.graybox_search", "GrayBoxSearch");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  m.attr("logger") = m.attr("log").attr("getLogger")(m.attr("__name__"));

  m.attr("TamselException") = vk::builtin("type")("TamselException", py::make_tuple(vk::builtin("Exception")),
                                                  py::dict("__module__"_a = m.attr("__name__")));

  vk::Class c(m, kCls, py::tuple(),
              "\n    Tunes the hyper-parameters of one estimator on one dataset: the default\n"
              "    parameters first, then the search, under a time budget and a model limit.\n    ");
  // The parameter threshold is a tenth of the score threshold, 0.00001 against 0.0001; the
  // constructor below uses the same two values as its defaults.
  const double Sth = 0.0001;
  c.attr("Sth", py::float_(Sth));
  c.attr("Pth", py::float_(Sth / 10));
  // Sharing is harmless as long as save_state only replaces keys that are already present: on an
  // empty dictionary it changes nothing, and restore_state does not write to its argument.
  py::dict shared_default;  // one dictionary, shared by the calls that omit it

  c.def("__init__", [m](py::object self, py::object score_threshold, py::object param_threshold,
                        py::object shared_dir, py::object metalearn, py::object checkpoint, py::object sync) {
    self.attr("_state") = py::dict();
    py::object cfg = m.attr("get_config")();
    self.attr("visual") = cfg.attr("visual");
    self.attr("score_threshold") = score_threshold;
    self.attr("param_threshold") = param_threshold;
    self.attr("sync") = sync;
    self.attr("shared_dir") = shared_dir;
    if (!shared_dir.is_none()) {
      // Writes the directory into the options of the configuration that get_config returns, so the
      // change is not confined to this object.
      py::object opts = cfg.attr("xengine_opts");
      opts["shared_dir"] = shared_dir;
      cfg.attr("set")("xengine_opts"_a = opts);
    }
    self.attr("metalearn") = metalearn;
    self.attr("preprocessor") = py::dict();
    self.attr("regressor") = py::dict();
    self.attr("TEMP_DIR") = "__tmpdir__";
    py::object path = m.attr("os").attr("path");
    // Fixed from the working directory at construction; a later change of directory does not move
    // the state file.
    self.attr("data_dir") = path.attr("normpath")(path.attr("join")(m.attr("os").attr("getcwd")(), self.attr("TEMP_DIR")));
    // The directory is created only if a shared directory or checkpointing was asked for, so a
    // plain run leaves nothing on the disk.
    if (!shared_dir.is_none() || truth(checkpoint))
      m.attr("os").attr("makedirs")(self.attr("data_dir"), "exist_ok"_a = true);
    self.attr("checkpoint") = checkpoint;
    self.attr("state") = py::dict();
    self.attr("init_state_name") = "tune_state.pklz";
    self.attr("state_name") = "tune_state.pklz";
    self.attr("R1_dict") = py::dict();
  }, py::arg("score_threshold") = Sth, py::arg("param_threshold") = Sth / 10, py::arg("shared_dir") = py::none(),
     py::arg("metalearn") = false, py::arg("checkpoint") = false, py::arg("sync") = false);

  c.def("log_results", [](py::object self) { return py::none(); });

  c.def("stop", [m](py::object self) {
    m.attr("get_xengine_ctx")().attr("stop")();
    return py::none();
  });

  c.def("sanity_check_dataset", [m](py::object self, py::object ds_train, py::object enable_CV, py::object cv,
                                    py::object ds_valid, py::object train_size, py::object valid_size) {
    auto log_shape = [&](py::object ds, const char* label, py::object size) {
      py::object shape = ds.attr("get_shape")();
      logger(m).attr("info")("%s set shape: %s", label, py::str(shape));
      auto rc = vk::unpack(shape, 2);
      // Compares the shape with the size computed by the caller: 1000 rows and 20 columns must
      // match an expected 20000.
      vk::check(vk::eq(mul(rc[0], rc[1]), size));
    };
    ds_train.attr("sanity_check")();
    log_shape(ds_train, "Train", train_size);
    // Without folds there must be a validation set, and it gets the same two checks as the
    // training set. With folds the function does not look at the validation set.
    if (!truth(enable_CV)) {
      vk::check(cv.is_none());
      vk::check(!ds_valid.is_none());
      ds_valid.attr("sanity_check")();
      log_shape(ds_valid, "Valid", valid_size);
      return py::none();
    }
    if (vk::isinstance(cv, m.attr("Iterable")))
      info(m, py::str("CV Enabled with user provided iterable CV"));
    else if (vk::isinstance(cv, vk::builtin("int")))
      info(m, py::str("CV Enabled with {} folds").format(cv));
    else
      info(m, py::str("CV with generator with {} folds").format(ds_train.attr("get_n_splits")(cv)));
    return py::none();
  }, py::arg("ds_train"), py::arg("enable_CV"), py::arg("cv"), py::arg("ds_valid"), py::arg("train_size"),
     py::arg("valid_size"));

  c.def("_Tamsel__quick_xengine_run",
        [m](py::object self, py::object est, py::object ds_train, py::object ds_valid, py::object cv,
            py::object enable_CV, py::object n_splits, py::object list_hpset, py::object psearch, py::object taskq,
            py::object stoptime) {
          return quick_run(m, est, ds_train, ds_valid, cv, enable_CV, n_splits, list_hpset, psearch, taskq, stoptime);
        },
        py::arg("est"), py::arg("ds_train"), py::arg("ds_valid"), py::arg("cv"), py::arg("enable_CV"),
        py::arg("n_splits"), py::arg("list_hpset"), py::arg("psearch"), py::arg("taskq"),
        py::arg("stoptime") = py::none());

  c.def("load_graybox_metamodel", [m](py::object self, py::object filename, py::object module) {
    py::dict r1 = self.attr("R1_dict");
    // Each name is loaded once per object. A stored None also counts as loaded, so a missing
    // metamodel is not looked for again, and set_up reads it as a reason to switch solvers.
    if (r1.contains(filename)) return py::none();
    py::object model = m.attr("load_metamodel")(filename, module);
    r1[filename] = model;
    return py::none();
  }, py::arg("filename"), py::arg("module"));

  c.def("run", [](py::object self, py::object est, py::object train, py::object param_space, py::object K,
                  py::object cv, py::object valid, py::object scoring, py::object shuffle, py::object random_state,
                  py::object subsample, py::object time_budget, py::object resume, py::object solver,
                  py::object score_sort_threshold, py::object max_trials) {
    // The seed must be an integer; None, which many Python libraries take as "random", is refused.
    vk::check(vk::isinstance(random_state, vk::builtin("int")));
    // The public entry point omits the cost model, default run, metafeatures and metalearn round
    // settings, so the defaults of `_run` apply to them: for example 2 rounds, 300 samples per
    // round and a topN of 8.
    return self.attr("_run")("est"_a = est, "train"_a = train, "param_space"_a = param_space, "K"_a = K, "cv"_a = cv,
                             "valid"_a = valid, "scoring"_a = scoring, "shuffle"_a = shuffle,
                             "random_state"_a = random_state, "subsample"_a = subsample, "resume"_a = resume,
                             "solver"_a = solver, "time_budget"_a = time_budget,
                             "score_sort_threshold"_a = score_sort_threshold, "max_trials"_a = max_trials);
  }, py::arg("est"), py::arg("train"), py::arg("param_space") = py::none(), py::arg("K") = 4, py::arg("cv") = 5,
     py::arg("valid") = py::none(), py::arg("scoring") = py::none(), py::arg("shuffle") = true,
     py::arg("random_state") = 7, py::arg("subsample") = py::none(), py::arg("time_budget") = 0,
     py::arg("resume") = false, py::arg("solver") = "hypergd", py::arg("score_sort_threshold") = 0.0,
     py::arg("max_trials") = py::none());

  c.def("_run", [m](py::object self, py::object est, py::object train, py::object param_space, py::object K,
                    py::object cv, py::object valid, py::object enable_cost_model, py::object scoring,
                    py::object shuffle, py::object random_state, py::object default_run, py::object metafeatures,
                    py::object subsample, py::object time_budget, py::object resume, py::object solver,
                    py::object total_rounds, py::object samples_per_round, py::object topN,
                    py::object score_sort_threshold, py::object max_trials) {
    return run_prepared(m, self, est, train, param_space, K, cv, valid, enable_cost_model, scoring, random_state,
                        default_run, metafeatures, subsample, time_budget, resume, solver, total_rounds,
                        samples_per_round, topN, score_sort_threshold, max_trials);
  }, py::arg("est"), py::arg("train"), py::arg("param_space") = py::none(), py::arg("K") = 4, py::arg("cv") = 5,
     py::arg("valid") = py::none(), py::arg("enable_cost_model") = true, py::arg("scoring") = py::none(),
     py::arg("shuffle") = true, py::arg("random_state") = 7, py::arg("default_run") = false,
     py::arg("metafeatures") = py::none(), py::arg("subsample") = py::none(), py::arg("time_budget") = 0,
     py::arg("resume") = false, py::arg("solver") = "hypergd", py::arg("total_rounds") = 2,
     py::arg("samples_per_round") = 300, py::arg("topN") = 8, py::arg("score_sort_threshold") = 0.0,
     py::arg("max_trials") = py::none());

  c.def("rename_state", [m](py::object self, py::object search_args) {
    rename_state(m, self, search_args);
    return py::none();
  }, py::arg("search_args"));

  c.def("clean_up_state", [m](py::object self) {
    clean_up_state(m, self);
    return py::none();
  });

  c.def("restore_state", [m](py::object self, py::object state_dict) { return restore_state(m, self, state_dict); },
        py::arg("state_dict") = shared_default);

  c.def("save_state", [m](py::object self, py::object state_dict) {
    save_state(m, self, state_dict);
    return py::none();
  }, py::arg("state_dict") = shared_default);

  c.def("_Tamsel__search",
        [m](py::object self, py::object est, py::object param_space, py::object ds_train, py::object K, py::object cv,
            py::object enable_CV, py::object ds_valid, py::object enable_cost_model, py::object scoring,
            py::object default_run, py::object metafeatures, py::object resume, py::object time_budget,
            py::object random_state, py::object solver, py::object total_rounds, py::object samples_per_round,
            py::object topN, py::object score_sort_threshold, py::object max_trials) {
          // Positional, so the order has to match the fields of SearchArgs exactly.
          SearchArgs a{est,         param_space, ds_train,    K,           cv,
                       enable_CV,   ds_valid,    enable_cost_model, scoring, default_run,
                       metafeatures, resume,     time_budget, random_state, solver,
                       total_rounds, samples_per_round, topN, score_sort_threshold, max_trials};
          return search(m, self, a);
        },
        py::arg("est"), py::arg("param_space"), py::arg("ds_train"), py::arg("K") = 4, py::arg("cv") = 5,
        py::arg("enable_CV") = true, py::arg("ds_valid") = py::none(), py::arg("enable_cost_model") = true,
        py::arg("scoring") = py::none(), py::arg("default_run") = false, py::arg("metafeatures") = py::none(),
        py::arg("resume") = false, py::arg("time_budget") = 0, py::arg("random_state") = 7,
        py::arg("solver") = "hypergd", py::arg("total_rounds") = 2, py::arg("samples_per_round") = 300,
        py::arg("topN") = 8, py::arg("score_sort_threshold") = 0.0, py::arg("max_trials") = py::none());

  c.def("visualize", [m](py::object self, py::object param_search, py::object at_results) {
    // The setting is read when the plots are due, so a change made to the configuration during the
    // run takes effect.
    if (truth(m.attr("get_config")().attr("visual")))
      param_search.attr("show_plots")(at_results["def_score"], at_results["def_params"]);
    return py::none();
  }, py::arg("param_search"), py::arg("at_results"));

  m.attr(kCls) = c.obj();
  vk::python_signatures(m);
}
