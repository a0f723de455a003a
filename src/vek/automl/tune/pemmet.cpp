// The evaluation side of a tuning task: the task kinds (TamselTaskType), the functions that
// fit and score one estimator copy in an engine worker, the factories that bind a task
// task record's run constants into those functions, and the task registry.
#include "vek.hpp"
#include "engine.hpp"
#include "tune.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The logger name used by the evaluation core.
constexpr const char* kModule = "vek.automl.tune.pemmet";

using vk::call_kw;

// The metrics of a run: the pipeline's list when its info object has one (even empty),
// else the task's own metric alone.
py::object metric_list(const py::module_& m, py::handle scoring) {
  // The configuration is looked up on each call, in the process that runs the evaluation, and is
  // not bound into the task by the factories.
  py::object info = m.attr("get_config")().attr("pipeinfo");
  if (py::hasattr(info, "_all_score_metrics")) return info.attr("_all_score_metrics");
  return vk::L1(scoring);
}

// The value of the metric `name` and its fold scores as an EvalResult takes them: a number
// as it is, with no fold scores; a dictionary (a matrix-valued metric) as both; an array of
// fold scores as its mean and the array.
std::pair<py::object, py::object> score_parts(const py::module_& m, py::handle value) {
  py::object v = py::reinterpret_borrow<py::object>(value);
  const bool scalar = vk::truth(m.attr("np").attr("isscalar")(v));
  py::object cv_scores = scalar ? py::object(py::list()) : v;
  // Fold scores 0.8 and 0.9 in an array give 0.85 and the array itself. A dictionary has no mean
  // method, so it has to be kept out of that call.
  py::object mean = (scalar || PyDict_Check(v.ptr())) ? v : v.attr("mean")();
  return {mean, cv_scores};
}

py::object eval_result(const py::module_& m, py::handle params, py::handle name, py::handle value,
                       py::handle cost, py::handle cv_id, py::handle completion_time) {
  // A NaN from a skipped evaluation counts as a scalar and arrives with no fold scores. With cv_id
  // -1 the EvalResult constructor then lists that NaN as its only fold score.
  auto [mean, cv_scores] = score_parts(m, value);
  return m.attr("EvalResult")("params"_a = params, "score"_a = mean, "cv_scores"_a = cv_scores,
                              "time"_a = cost, "scoring"_a = name, "cv_id"_a = cv_id,
                              "completion_time"_a = completion_time);
}

// Completes the requested parameter set from the fitted copy's parameters.
void complete_params(const py::module_& m, py::dict params, py::handle est_obj, py::handle all_keys) {
  // The dictionary is changed in place, so the caller's params hold the completed set afterwards.
  // The core has looked up the cache by then, with the set as it was requested.
  py::object all_params = m.attr("get_estimator_params")(est_obj);
  // This is decided before the loop, which adds entries and would change the length. With 3 of 5
  // names given, a name the estimator does not know is tolerated. With as many entries as
  // all_keys, such a name raises the ValueError below.
  const bool infer_default_run = py::len(params) < py::len(all_keys);
  py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  for (py::handle name : all_keys) {
    if (params.contains(name)) {
      py::object fitted = all_params[name];
      py::object requested = params[name];
      // find gives -1 when the name has no such part. For "hidden_neurons" it gives 6, and the
      // slice builds "hidden_layers". A fitted neuron count of 0 is accepted only if the matching
      // layer count is 0 too, and the requested number then stays in params without the equality
      // check.
      py::object at = py::str(name).attr("find")("_neurons");
      if (at.cast<long>() >= 0 && fitted.equal(py::int_(0))) {
        py::object layers_key = py::object(py::str(name)[vk::builtin("slice")(py::none(), at)]) + py::str("_layers");
        vk::check(py::object(all_params[layers_key]).equal(py::int_(0)));
        continue;
      }
      const bool fitted_str = py::type::of(fitted).is(str_type);
      const bool requested_str = py::type::of(requested).is(str_type);
      // A request such as "auto" or None leaves the choice to the estimator. When the fitted copy
      // holds something other than a string there, that value is recorded in place of the request.
      if (!fitted_str && (requested_str || requested.is_none())) {
        params[name] = fitted;
      } else {
        // In the remaining cases the estimator must hold what was asked for. The comparison is
        // Python equality, so 5 and 5.0 agree.
        vk::check(vk::truth(py::reinterpret_steal<py::object>(
            PyObject_RichCompare(requested.ptr(), fitted.ptr(), Py_EQ))));
      }
    } else if (vk::truth(all_params.attr("__contains__")(name))) {
      // A parameter that was not requested is recorded with the value the fitted copy holds.
      params[name] = all_params[name];
    } else if (!infer_default_run) {
      vk::raise(PyExc_ValueError, "Wrong param " + vk::text(name) + " in param_space for this algorithm.");
    }
  }
}

}  // namespace

VEK_MODULE(m) {
  m.attr("IntEnum") = vk::import_from("enum", "IntEnum");
  m.attr("partial") = vk::import_from("functools", "partial");
  m.attr("time") = vk::mod("time");
  m.attr("np") = vk::mod("numpy");
  m.attr("log") = vk::mod("vek.automl.utils.log");
  for (const char* n : {"get_estimator_params", "is_classifier", "model_score", "set_estimator_params", "clone"})
    m.attr(n) = vk::import_from("vek.automl.models", n);
  m.attr("get_config") = vk::import_from("vek.automl.core", "get_config");
  m.attr("can_work") = vk::import_from("vek.automl.xengine.core", "can_work");
  for (const char* n : {"EvalResult", "_get_scoring_name"}) m.attr(n) = vk::import_from("vek.automl.tune.harrik", n);

  // ------------------------------------------------------------------ TamselTaskType
  // prints its members as "TamselTaskType.PVAL_RUN"; pickled by reference to this module
  m.attr("TamselTaskType") = vk::int_enum(
      m, "TamselTaskType", {{"GENERIC_RUN", 0}, {"PVAL_RUN", 1}, {"GD_RUN", 2}, {"MAX_TTYPES", 3}});

  // ------------------------------------------------------------------ evaluation core
  m.def("_pemmet_core", [m](py::object params, py::object epoch_id, py::object eval_cache, py::object est,
                            py::object ds_train, py::object cv, py::object enable_CV, py::object ds_valid,
                            py::object cv_id, py::object scoring, py::object random_state) -> py::object {
    // The work is done on a clone, so the estimator bound into the task is not altered by one
    // evaluation and can serve the next. The parameters are set before the cache lookup, so the
    // early returns also hand back a copy that complete_params can read, though it has not been
    // fitted.
    py::object th_est = m.attr("clone")(est);
    m.attr("set_estimator_params")(th_est, params);
    py::object clock = m.attr("time").attr("time");
    py::object start_time = clock();
    py::list score_mean;
    py::object log = m.attr("log").attr("getLogger")(kModule);
    py::object name_of = m.attr("_get_scoring_name");
    py::object nan = m.attr("np").attr("nan");

    // get returns the key and the value, and a value of None means that this parameter set has not
    // been stored.
    auto cached = vk::unpack(eval_cache.attr("get")(params), 2);
    py::object eres = cached[1];
    if (!eres.is_none()) {
      py::object score = eres.attr("score");
      vk::LegacyPrint lp;
      log.attr("debug")(vk::cat(py::str("Cached eval found for "), py::str(params), py::str(" == "),
                                vk::builtin("format")(score, "f")));
      // only the metric the cached result was scored with is known; the others are not
      py::object own = name_of(eres.attr("scoring"));
      // If the cached result was scored with f1 and the run asks for f1 and accuracy, the list
      // becomes f1 with the cached score and accuracy with NaN.
      for (py::handle metric : scoring) {
        py::object name = name_of(metric);
        score_mean.append(py::make_tuple(name, name.equal(own) ? score : nan));
      }
      // The time and completion time of the stored evaluation are handed on, not those of this
      // lookup.
      return py::make_tuple(th_est, score_mean, eres.attr("time"), eres.attr("completion_time"));
    }
    // This test comes after the cache lookup, so a stored result is returned even when no work may
    // be done. Otherwise each metric gets NaN, as do cost and completion time, and the result
    // keeps its usual shape.
    if (!vk::truth(m.attr("can_work")())) {
      for (py::handle metric : scoring) score_mean.append(py::make_tuple(name_of(metric), nan));
      return py::make_tuple(th_est, score_mean, nan, nan);
    }

    const bool cv_on = vk::truth(enable_CV);
    // With cross-validation on, a negative cv_id runs all folds in this one call, while zero or
    // above selects a single fold. With it off, the fit uses ds_train and the scores come from
    // ds_valid.
    if (cv_on && vk::truth(py::reinterpret_steal<py::object>(
                     PyObject_RichCompare(cv_id.ptr(), py::int_(0).ptr(), Py_LT)))) {
      try {
        py::object scores_cv = ds_train.attr("cross_val_score")(
            th_est, "cv"_a = cv, "n_jobs"_a = 1, "scoring"_a = scoring, "random_state"_a = random_state);
        py::list names;
        for (py::handle metric : scoring) names.append(name_of(metric));
        py::list paired;
        // Names and scores are paired by position, so cross_val_score has to return its values in
        // the order of the metrics. zip stops at the shorter of the two.
        for (py::handle pair : vk::builtin("zip")(names, scores_cv)) paired.append(pair);
        score_mean = paired;
      } catch (py::error_already_set& e) {
        // A TypeError is only logged. score_mean is assigned after the pairing has finished, so it
        // is still empty here and the callers return an empty dictionary. Other exceptions are
        // passed on.
        if (!e.matches(PyExc_TypeError)) throw;
        vk::LegacyPrint lp;
        log.attr("debug")(vk::pct("%s -- TypeError!", py::str(params)));
      }
    } else {
      py::object train = ds_train, valid = ds_valid;
      if (cv_on) {
        // Classifiers ask for stratified folds. The factories bind one cv and one random_state for
        // a task, so calls that differ only in cv_id split the data with the same settings.
        py::object stratify = m.attr("is_classifier")(th_est);
        auto parts = vk::unpack(ds_train.attr("get_fold")(cv_id, cv, "stratify"_a = stratify, "shuffle"_a = true,
                                                          "random_state"_a = random_state),
                                2);
        train = parts[0];
        valid = parts[1];
      }
      // One fit serves all metrics, and each metric then scores the same fitted copy.
      th_est.attr("fit")(train.attr("X"), train.attr("y"));
      for (py::handle metric : scoring)
        score_mean.append(py::make_tuple(name_of(metric), m.attr("model_score")(th_est, valid, metric)));
    }
    // The cost covers the cache lookup, fitting and scoring, but not the cloning, which came
    // before the clock was started.
    py::object cost = vk::sub(clock(), start_time);
    py::object completion_time = clock();
    // Level 10 is DEBUG in Python's logging. The test avoids formatting the scores when the line
    // would be discarded.
    if (vk::truth(log.attr("isEnabledFor")(10))) {
      vk::LegacyPrint lp;
      log.attr("debug")(py::str("{}, cv_id: {} -- {} {:0.2f} {} {}")
                            .format(py::str(params), cv_id, score_mean, cost, epoch_id,
                                    scoring.is_none() ? py::object(py::str("def")) : scoring));
    }
    return py::make_tuple(th_est, score_mean, cost, completion_time);
  }, py::arg("params"), py::arg("epoch_id"), py::arg("eval_cache"), py::arg("est"), py::arg("ds_train"),
     py::arg("cv") = 5, py::arg("enable_CV") = true, py::arg("ds_valid") = py::none(), py::arg("cv_id") = -1,
     py::arg("scoring") = py::none(), py::arg("random_state") = 7);

  // ------------------------------------------------------------------ whole-set evaluation
  m.def("generic_pemmet", [m](py::object arg_tup, py::object pkeys, py::object all_keys, py::object epoch_id,
                              py::object eval_cache, py::object est, py::object ds_train, py::object cv,
                              py::object enable_CV, py::object ds_valid, py::object scoring,
                              py::object random_state) -> py::object {
    auto a = vk::unpack(arg_tup, 2);
    py::object pvals = a[0], cv_id = a[1];
    // zip would silently drop the surplus of the longer side and evaluate a different set, so both
    // are printed and the call fails.
    if (py::len(pkeys) != py::len(pvals)) {
      vk::builtin("print")(vk::cat(py::str("pkeys: "), py::repr(pkeys), py::str("\n pvals: "), py::repr(pvals)));
      vk::check(false);
    }
    py::dict params;
    // A None value means that the parameter is not set. Keys a and b with values 3 and None give
    // {a: 3}. The estimator uses its default for b, and complete_params fills that in later.
    for (py::handle kv : vk::builtin("zip")(pkeys, pvals)) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
      if (!t[1].is_none()) params[t[0]] = t[1];
    }
    py::object scorings = metric_list(m, scoring);
    auto core = vk::unpack(m.attr("_pemmet_core")(params, epoch_id, eval_cache, est, ds_train, cv, enable_CV,
                                                   ds_valid, cv_id, scorings, random_state),
                           4);
    // This has to come after the core, which supplies the fitted copy, and before the results are
    // built, so that they carry the completed set.
    complete_params(m, params, core[0], all_keys);
    py::dict eval_results;
    for (py::handle entry : core[1]) {
      auto nv = vk::unpack(entry, 2);
      // There is one entry per metric name. The entries share the params dictionary, cost and
      // completion time of the single evaluation.
      eval_results[nv[0]] = eval_result(m, params, nv[0], nv[1], core[2], cv_id, core[3]);
    }
    return eval_results;
  }, py::arg("arg_tup"), py::arg("pkeys"), py::arg("all_keys"), py::arg("epoch_id"), py::arg("eval_cache"),
     py::arg("est"), py::arg("ds_train"), py::arg("cv") = 5, py::arg("enable_CV") = true,
     py::arg("ds_valid") = py::none(), py::arg("scoring") = py::none(), py::arg("random_state") = 7);

  // ------------------------------------------------------------------ one-parameter evaluation
  m.def("greduce_pemmet", [m](py::object arg_tup, py::object key, py::object def_params, py::object epoch_id,
                              py::object eval_cache, py::object est, py::object ds_train, py::object cv,
                              py::object enable_CV, py::object ds_valid, py::object scoring,
                              py::object random_state) -> py::object {
    auto a = vk::unpack(arg_tup, 2);
    py::object pval = a[0], cv_id = a[1];
    // The partial made by the factory holds one def_params for all its calls. Without the copy,
    // the value tried in one call would still be set in the next.
    py::object params = def_params.attr("copy")();
    params[key] = pval;
    py::object scorings = metric_list(m, scoring);
    auto core = vk::unpack(m.attr("_pemmet_core")(params, epoch_id, eval_cache, est, ds_train, cv, enable_CV,
                                                   ds_valid, "cv_id"_a = cv_id, "scoring"_a = scorings,
                                                   "random_state"_a = random_state),
                           4);
    py::dict out;
    for (py::handle entry : core[1]) {
      auto nv = vk::unpack(entry, 2);
      // The key and the tried value stand beside the result, so a caller can tell which value it
      // belongs to. params is recorded as requested here, without the completion that
      // generic_pemmet does.
      out[nv[0]] = py::make_tuple(key, pval, eval_result(m, params, nv[0], nv[1], core[2], cv_id, core[3]));
    }
    return out;
  }, py::arg("arg_tup"), py::arg("key"), py::arg("def_params"), py::arg("epoch_id"), py::arg("eval_cache"),
     py::arg("est"), py::arg("ds_train"), py::arg("cv") = 5, py::arg("enable_CV") = true,
     py::arg("ds_valid") = py::none(), py::arg("scoring") = py::none(), py::arg("random_state") = 7);

  // The evaluation is the same as that of greduce_pemmet. The separate name gives GD_RUN a
  // function of its own in the registry.
  m.def("do_ferrow", [m](py::object arg_tup, py::object key, py::object def_params, py::object epoch_id,
                         py::object eval_cache, py::object est, py::object ds_train, py::object cv,
                         py::object enable_CV, py::object ds_valid, py::object scoring,
                         py::object random_state) -> py::object {
    return m.attr("greduce_pemmet")(arg_tup, key, def_params, epoch_id, eval_cache, est, ds_train, "cv"_a = cv,
                                    "enable_CV"_a = enable_CV, "ds_valid"_a = ds_valid, "scoring"_a = scoring,
                                    "random_state"_a = random_state);
  }, py::arg("arg_tup"), py::arg("key"), py::arg("def_params"), py::arg("epoch_id"), py::arg("eval_cache"),
     py::arg("est"), py::arg("ds_train"), py::arg("cv") = 5, py::arg("enable_CV") = true,
     py::arg("ds_valid") = py::none(), py::arg("scoring") = py::none(), py::arg("random_state") = 7);

  // ------------------------------------------------------------------ factories and registry
  // Every parameter but the task argument is bound by keyword, read from the task now.
  auto bind_common = [](py::dict& kw, py::handle rspec, py::handle gvals) {
    // The epoch comes from the task record and the other values from its run constants. A constant
    // that is absent raises a KeyError here, before an evaluation starts.
    kw["epoch_id"] = rspec.attr("epoch_id");
    for (const char* k : {"eval_cache", "est", "ds_train", "cv", "enable_CV", "ds_valid", "scoring", "random_state"})
      kw[k] = py::reinterpret_borrow<py::object>(gvals)[k];
  };
  // pkeys and all_keys are the same object, so the values in the task argument must follow the
  // order of all_keys. Only arg_tup stays open: the returned partial is called with a pair of
  // values and cv_id.
  m.def("generic_pemmet_task", [m, bind_common](py::object rspec) {
    py::object gvals = rspec.attr("globals");
    py::dict kw;
    kw["pkeys"] = gvals["all_keys"];
    kw["all_keys"] = gvals["all_keys"];
    bind_common(kw, rspec, gvals);
    return call_kw(m.attr("partial"), py::make_tuple(m.attr("generic_pemmet")), kw);
  }, py::arg("rspec"));
  // The name of the evaluation function is resolved on the module when the task is bound. The
  // record supplies the one parameter being varied and its own copy of the base set.
  auto one_param_task = [m, bind_common](const char* fn, py::object rspec) {
    py::object gvals = rspec.attr("globals");
    py::dict kw;
    kw["key"] = rspec.attr("paramkey");
    kw["def_params"] = rspec.attr("def_params");
    bind_common(kw, rspec, gvals);
    return call_kw(m.attr("partial"), py::make_tuple(m.attr(fn)), kw);
  };
  m.def("greduce_pemmet_task", [one_param_task](py::object rspec) { return one_param_task("greduce_pemmet", rspec); },
        py::arg("rspec"));
  m.def("do_ferrow_task", [one_param_task](py::object rspec) { return one_param_task("do_ferrow", rspec); },
        py::arg("rspec"));

  // The registry maps a kind to its factory, not to the evaluation function. The path is
  // registry[ttype](record), which gives a partial, and then partial(arg_tup). MAX_TTYPES has no
  // entry, so looking it up fails with a KeyError.
  m.def("tamsel_task_registry", [m]() {
    py::object tt = m.attr("TamselTaskType");
    py::dict reg;
    reg[tt.attr("GENERIC_RUN")] = m.attr("generic_pemmet_task");
    reg[tt.attr("PVAL_RUN")] = m.attr("greduce_pemmet_task");
    reg[tt.attr("GD_RUN")] = m.attr("do_ferrow_task");
    return reg;
  });

  vk::python_signatures(m);
}
