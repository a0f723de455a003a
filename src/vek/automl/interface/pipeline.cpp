// Pipeline: the whole AutoML run (algorithm selection, adaptive sampling, feature
// selection, tuning) through the inner pipeline of vek.automl.pipeline, with a prior-only
// baseline, result and trial tables, feature impact, predictions and printed reports.
//
// Everything the class uses of the interface module (checks, tables, bound modules) is read
// from the module dictionary when a method runs, so tests and other modules may rebind it.
#include "pipeline.hpp"
#include "budget.hpp"
#include "checks.hpp"

#include <algorithm>
#include <exception>

namespace py = pybind11;
using namespace py::literals;

namespace {

// Implements the Python pipeline class as free functions that take the interface module and the
// Python object, which vek_iface_add_pipeline binds as methods at the end. State lives in
// attributes of that Python object, in the inner pipeline's `_state`, and in the shared AutoML
// config, whose `pipeinfo` receives the progress pushes. Construction checks the arguments and
// builds the inner pipeline and the feature-impact explainer, so it must come before a fit. A fit
// runs under `guarded`: it prepares the data, scores the prior baseline, runs the inner pipeline,
// then collects trials and feature impacts. The report methods read what the fit stored, and
// prediction sets the engine up again before it delegates to the inner pipeline.
constexpr const char* CLS = "Pipeline";
constexpr const char* NOT_FITTED = "No summary to print. Have you called fit?";

// -------------------------------------------------------------------- small helpers

using vk::G;
using vk::S;
py::object type_text(py::handle x) { return py::str(py::type::of(x)); }
py::object config(const py::module_& m) { return G(m, "get_config")(); }
py::object now(const py::module_& m) { return G(m, "time").attr("time")(); }

// The AutoML logger (getLogger without a name), and the logger named after this module.
py::object automl_logger(const py::module_& m) { return G(m, "log").attr("getLogger")(); }
py::object module_logger(const py::module_& m) { return G(m, "log").attr("getLogger")(m.attr("__name__")); }

// Two overloads rather than a C++ default for `status`: without one, the argument is left out of
// the Python call, so the default of the receiver's own `push` applies.
void push(py::object info, const char* stage, py::object update) { info.attr("push")(stage, update); }
void push(py::object info, const char* stage, py::object update, int status) {
  info.attr("push")(stage, update, status);
}

// Builds the nested dict that the progress object takes for a stage. For example,
// progress_update("models_queued") gives a dict whose "progress" entry is a dict with the single
// key "models_queued".
py::dict progress_update(const char* key) {
  py::dict inner;
  inner[key] = vk::L1(S("Starting"));
  py::dict out;
  out["progress"] = inner;
  return out;
}

// `getattr(obj, name)` where any Exception counts as absence (an interrupt still propagates).
bool lookup(py::handle obj, py::handle name, py::object& out) {
  try {
    // `out` is assigned after the attribute has been found, so on a false return it still holds
    // what the caller put there and says nothing about the attribute.
    out = py::getattr(obj, name);
    return true;
  } catch (py::error_already_set& e) {
    if (!vk::is(e, PyExc_Exception)) throw;
    return false;
  }
}

// Python's `key in container`.
bool has(py::handle container, py::handle key) {
  // The C API reports a failed membership test as -1 with the Python error indicator set. It has
  // to be turned into a C++ exception here, since going on with the indicator set would make a
  // later Python call fail in a confusing place.
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
bool has(py::handle container, const char* key) { return has(container, py::str(key)); }

bool is_text(py::handle x) { return py::isinstance<py::str>(x); }

// The text form of a value in a trial name: text unchanged, anything else through format().
py::object name_text(py::handle x) {
  // The callers join the result to suffixes such as "_HT" with Python's +, which raises TypeError
  // unless both sides are text. That is why a value of another type goes through format(): an
  // integer 3 becomes "3".
  if (is_text(x)) return py::reinterpret_borrow<py::object>(x);
  return vk::builtin("format")(x, "");
}

// The explicit start value 0 makes an empty sequence of times count as 0.
py::object sum_of(py::handle seq) { return vk::builtin("sum")(seq, py::int_(0)); }

// Reads `_state` from the inner pipeline at each call instead of keeping a reference, so that a
// caller gets the state of the latest inner fit even if the inner object has replaced it.
py::object state(py::handle self) { return self.attr("pipeline").attr("_state"); }

// The order of the seven values must stay that of trial_columns(): the report functions build
// their tables from these tuples by position, so a swap here would put values under the wrong
// heading without an error.
py::tuple trial(py::object name, py::object n_rows, py::object n_cols, py::object mean, py::object params,
                py::object scores, py::object cpu) {
  return py::make_tuple(name, n_rows, n_cols, mean, params, scores, cpu);
}

// -------------------------------------------------------------------- failures and clean-up

// The report of a failed guarded section of a named run: the driver's message for a database
// error, else the exception's text, pushed as "exception" and logged as a warning.
void report_failure(const py::module_& m, py::object self, const py::error_already_set& e) {
  // A run without a name reports nothing here; its exception still reaches the caller through
  // `guarded`. `init` sets `ui_mode` before it enters its guarded section, so the attribute exists
  // even when the constructor is what failed.
  if (!vk::truth(self.attr("ui_mode"))) return;
  py::object text;
  if (vk::isinstance(e.value(), G(m, "cx").attr("DatabaseError"))) {
    // For a database error the first element of `args` is the driver's error object, and its
    // `message` attribute holds the text, so that is used instead of str() of the exception.
    py::object err = e.value().attr("args")[py::int_(0)];
    text = S("Database error: {}").attr("format")(err.attr("message"));
  } else {
    text = py::str(e.value());
  }
  py::dict update;
  update["exception"] = text;
  push(config(m).attr("pipeinfo"), "exception", update, 2);
  automl_logger(m).attr("warning")(text);
}

}  // namespace

// Clears the local variables held by the frames of a failed call. As long as the exception is
// kept, its traceback keeps those frames, and with them the objects they refer to, so the garbage
// collection in vek_iface_end_run could not free them. `guarded` therefore calls this before its
// clean-up. An error raised without Python frames has no trace, hence the test before
// clear_frames.
void vek_iface_release_failed_frames(const py::error_already_set& e) {
  try {
    vk::clear_error_frames(e.value());
    if (e.trace()) vk::modattr("traceback", "clear_frames")(py::reinterpret_borrow<py::object>(e.trace()));
  } catch (py::error_already_set&) {
    // the failure itself is what the caller must see
  }
}

// Marks the begin of a run, matched by the destructor. If `run_begins` raises, the object was
// never constructed and C++ does not run the destructor, so a run that did not begin is not ended
// either.
VekIfaceRun::VekIfaceRun() { vk::modattr("vek.automl.xengine.core", "run_begins")(); }

VekIfaceRun::~VekIfaceRun() {
  // Saves the pending Python error, if there is one, and puts it back when the destructor ends, so
  // that `run_ends` is called with a clear error indicator. Both kinds of failure are swallowed
  // below because an exception that leaves a destructor terminates the process.
  py::error_scope keep;  // an error on its way out stays the one raised
  try {
    vk::modattr("vek.automl.xengine.core", "run_ends")();
  } catch (py::error_already_set&) {
  } catch (const std::exception&) {
  }
}

// Gives the connection as it stands when a run starts, or None when it cannot be obtained. None is
// a valid result: vek_iface_raise_if_session_lost then has nothing to compare with and returns at
// once.
py::object vek_iface_run_connection() {
  try {
    return vk::modattr("vek.core.methods", "_get_conn")();
  } catch (py::error_already_set& e) {
    if (!vk::is(e, PyExc_Exception)) throw;
    return py::none();
  }
}

// Decides whether a failure came from a lost session, and if so raises ConnectionError in place of
// the failure `e`. When the session still stands it returns normally, and the caller goes on to
// rethrow the original exception.
void vek_iface_raise_if_session_lost(py::handle conn, const py::error_already_set& e) {
  // A failure that is already a ConnectionError tells the caller enough and is not wrapped a
  // second time.
  if (conn.is_none() || vk::is(e, PyExc_ConnectionError)) return;
  bool lost = false;
  py::object sid = py::getattr(conn, "session_id", py::none());
  try {
    // The comparison is by identity: a connection object other than the one the run started with
    // means another session, and the temporary tables of the first are not visible there. The ping
    // is made just when the object is the same, to learn whether the server still answers on it.
    lost = !vk::modattr("vek.core.methods", "_get_conn")().is(conn);
    if (!lost) conn.attr("ping")();
  } catch (py::error_already_set& ping_error) {
    // An interrupt that arrives during the check is not evidence of a lost session, so it
    // propagates. Any ordinary exception, from getting the connection or from the ping, counts as
    // lost.
    if (!vk::is(ping_error, PyExc_Exception)) throw;
    lost = true;
  }
  if (!lost) return;
  py::object text = py::str(
      "The run lost its server session {}: the session ended while the run went on (ended from "
      "outside, or its link to the server was lost), and its temporary tables, the run's data "
      "among them, went with it. Connect again and push the data again.").attr("format")(sid);
  py::object err = vk::builtin("ConnectionError")(text);
  // Has the effect of Python's `raise ... from`: the first failure stays readable as the cause in
  // the traceback. PyErr_SetObject then sets the error indicator, which the error_already_set
  // constructed next picks up.
  err.attr("__cause__") = e.value();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
  throw py::error_already_set();
}

void vek_iface_end_run(bool failed, py::handle wait) {
  // Takes a pending Python error out of the interpreter for the duration of the clean-up, since
  // Python code must not be called with the indicator set. The restore at the end hands the same
  // three references back, so this function neither loses nor replaces an error on its way out.
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  // Calls one function of a module and swallows its failure, the import and the lookup included,
  // so that one failed step does not prevent the next. A `None` argument means a call without
  // arguments, which leaves the bound to the callee's own default.
  auto quietly = [](const char* module, const char* name, py::handle arg) {
    try {
      py::object f = vk::modattr(module, name);
      if (arg.is_none())
        f();
      else
        f(arg);
    } catch (py::error_already_set&) {
    } catch (const std::exception&) {
    }
  };
  // The wait for engine calls comes before the collection, so that objects those calls release
  // while they finish can be collected too. A run that ended well skips the wait.
  if (failed) quietly("vek.automl.xengine.core", "quiesce", wait);
  quietly("gc", "collect", py::none());
  PyErr_Clear();
  PyErr_Restore(t, v, tb);
}

namespace {

// Ends a run in a fixed order. The last push must go to the run's own progress object, so it comes
// before that object is replaced in the config by a plain PipelineInfoBase. The engine context is
// reset after that, so any later use, such as a prediction, has to initialise the engine again.
void clean_up(const py::module_& m, bool failed = false, py::handle wait = py::none()) {
  py::object base = vk::import_from("vek.automl.utils.rondix", "PipelineInfoBase");
  push(config(m).attr("pipeinfo"), "Clean-up", py::dict(), 2);
  config(m).attr("set")("pipeinfo"_a = base());
  G(m, "reset_xengine_ctx")();
  vek_iface_end_run(failed, wait);
}

// Runs `body` as a guarded section: an Exception is reported (named runs) and, with `always`
// false, cleaned up after; with `always` true the clean-up runs on every exit. The exception
// that leaves is the very one raised, unless the handling itself failed. `wait` (if given)
// is the bound of the failed run's wait for its engine calls, as the body left it.
template <typename F>
void guarded(const py::module_& m, py::object self, bool always, F&& body, const py::object* wait = nullptr) {
  // Declared first, and so destroyed last: `run_ends` is called after the clean-up on each way out
  // of this function, with or without an exception.
  VekIfaceRun run;
  // Taken before the body runs, because the check after a failure compares it with the connection
  // of that later moment.
  py::object conn = vek_iface_run_connection();
  try {
    body();
  } catch (py::error_already_set& e) {
    // Separates ordinary errors from interrupts such as KeyboardInterrupt, which derive from
    // BaseException alone. An interrupt is not reported to the progress object, and it leaves
    // without clean-up when `always` is false, as in the constructor.
    const bool exception = vk::is(e, PyExc_Exception);
    if (exception) vek_iface_release_failed_frames(e);
    if (!exception && !always) throw;
    // An error raised while the failure is being reported is held back until the clean-up has run,
    // then raised instead of the original one. Letting it out at once would leave the engine
    // context and the progress object of the failed run in place.
    std::exception_ptr failure;
    if (exception) {
      try {
        report_failure(m, self, e);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // `wait` is a pointer so that the value is read here, after the body: a fit sets it in its own
    // handler, just before it raises. An interrupt passes false for `failed`, so the clean-up then
    // does not wait for the engine calls.
    clean_up(m, exception, wait ? py::handle(*wait) : py::handle(py::none()));
    if (failure) std::rethrow_exception(failure);
    if (exception) vek_iface_raise_if_session_lost(conn, e);
    throw;
  } catch (...) {
    // Reached by C++ exceptions that carry no Python error, such as a failed pybind11 cast. These
    // are cleaned up after whatever `always` says, but they are neither reported nor checked
    // against the session.
    clean_up(m);
    throw;
  }
  // On success the constructor (`always` false) leaves its progress object in the config for the
  // first fit to continue with, while a fit cleans up after itself.
  if (always) clean_up(m);
}

// -------------------------------------------------------------------- construction

void init(const py::module_& m, py::object self, py::object mining_function, py::object parallel,
          py::object score_metric, py::object random_state, py::object n_algos_tuned, py::object algo_list,
          py::object sorvik, py::object adaptive_sampling, py::object optimization, py::object pipe_name,
          py::object feature_impact_opts) {
  self.attr("pipe_name") = pipe_name;
  self.attr("ui_mode") = py::bool_(!pipe_name.is_none());
  self.attr("n_algos_tuned") = n_algos_tuned;
  // The progress object is put in the config before the guarded section begins, so that a failed
  // argument check of a named run is already recorded in it by report_failure.
  if (!pipe_name.is_none()) {
    py::object info_cls = vk::import_from("vek.automl.utils.vek_info", "VEKPipelineInfo");
    config(m).attr("set")("pipeinfo"_a = info_cls("name"_a = pipe_name, "n_algos"_a = n_algos_tuned,
                                                  "json_name"_a = py::none()));
  }
  self.attr("pipeinfo") = config(m).attr("pipeinfo");
  push(self.attr("pipeinfo"), "Initialization", progress_update("models_queued"), 1);

  guarded(m, self, false, [&] {
    // Gives the result attributes a value before any fit, so that reading one yields None. An
    // attribute missing from the object would go to `__getattr__` instead, which searches the
    // inner pipeline and may raise.
    for (const char* a : {"selected_features_", "ranked_models_", "train_score_", "cv_scores_", "selected_model_",
                          "selected_model_params_", "tuning_trials_", "timings_"})
      self.attr(a) = py::none();
    self.attr("random_state") = random_state;
    self.attr("adaptive_sampling") = adaptive_sampling;
    // An exact bool is required: 0, 1 or a NumPy bool is refused, because PyBool_Check accepts
    // nothing but Python's own True and False.
    if (!PyBool_Check(adaptive_sampling.ptr()))
      vk::raise(PyExc_TypeError, "bool type expected for adaptive_sampling, received: " + vk::text(type_text(adaptive_sampling)));
    self.attr("sorvik") = sorvik;
    self.attr("optimization") = optimization;
    // Testing against the abstract type Integral admits NumPy integers as well as int, since NumPy
    // registers its integer types there.
    if (!vk::isinstance(optimization, G(m, "numbers").attr("Integral")))
      vk::raise(PyExc_TypeError, "int type expected for optimization, received: " + vk::text(type_text(optimization)));
    if (!pipe_name.is_none() && !is_text(pipe_name))
      vk::raise(PyExc_TypeError, "pipe_name has to be a str type or None, received: " + vk::text(type_text(pipe_name)));
    vek_iface_check_count(m, n_algos_tuned, "n_algos_tuned");
    G(m, "_check_embed_parallel")();
    if (G(m, "zul").attr("__dbconn__").is_none()) vk::raise(PyExc_ValueError, "automl connection is not enabled");
    G(m, "_check_inputs")(py::type::of(self).attr("__name__"), mining_function, score_metric, parallel);
    // the task as the stage objects keep it: lower case, whatever case the caller wrote
    mining_function = mining_function.attr("lower")();
    self.attr("task") = mining_function;
    self.attr("mining_function") = mining_function;
    py::object metric = score_metric;
    // The suffix is dropped before the metric is stored, so the rest of the class sees one
    // spelling: "f1_binary" becomes "f1". The `_check_inputs` call above has seen the name as the
    // caller wrote it.
    if (!metric.is_none() && vk::truth(metric.attr("endswith")("_binary")))
      metric = metric.attr("replace")("_binary", "");
    self.attr("score_metric") = metric;
    self.attr("parallel") = G(m, "_get_default_parallel")(parallel);
    G(m, "_vek_automl_init")("mining_function"_a = mining_function, "score_metric"_a = metric,
                             "parallel"_a = self.attr("parallel"));
    py::list models;
    // Yields an empty list for both None and an empty `algo_list`, and either one selects all
    // supported models in the else branch. Names that come back have passed the check, which
    // establishes that each has an internal name, so the conversion in the loop below does not
    // append None.
    py::list names = vek_iface_check_algo_list(m, algo_list, mining_function);
    if (py::len(names)) {
      for (py::handle name : names) models.append(G(m, "_get_internal_model_name")(name));
    } else {
      models = G(m, "get_supported_model_list")();
    }
    self.attr("model_list") = models;
    // every fit starts again from the constructor's model list (a multiclass run drops models
    // for itself only)
    self.attr("_model_list_init") = vk::list_copy(models);
    py::object inner_cls = vk::import_from("vek.automl.pipeline", "Pipeline");
    self.attr("pipeline") = inner_cls("random_state"_a = self.attr("random_state"), "model_list"_a = self.attr("model_list"),
                                      "subsample"_a = self.attr("adaptive_sampling"), "sorvik"_a = self.attr("sorvik"),
                                      "optimization"_a = self.attr("optimization"));
    py::object gfi = vk::import_from("vek.jvx", "GlobalFeatureImportance");
    py::dict opts("enable"_a = true, "n_iterations"_a = 3, "sampling"_a = "auto", "cap_max_features"_a = "auto");
    self.attr("feature_impact_opts") = opts;
    // `opts` is the same dict object that was just stored on the pipeline, so this change shows
    // there too. It comes before the user's options are merged, which lets those win: with
    // optimization 10 the default is 1 iteration, with 3 it stays 3, and a given n_iterations of 5
    // replaces either.
    if (vk::eq(optimization, py::int_(10))) opts["n_iterations"] = 1;
    if (!feature_impact_opts.is_none()) {
      if (!py::isinstance<py::dict>(feature_impact_opts))
        vk::raise(PyExc_TypeError, "Invalid type for feature_impact_opts, " + vk::text(type_text(feature_impact_opts)) +
                                       " expected dict");
      py::list unknown;
      // Gathers the unknown keys first so that the error can name them together. Nothing is merged
      // until the whole dict has been found to hold known keys.
      for (py::handle k : feature_impact_opts)
        if (!opts.contains(k)) unknown.append(k);
      if (py::len(unknown) > 0) vk::raise(PyExc_ValueError, "Invalid feature impact options: " + vk::text(py::str(unknown)));
      opts.attr("update")(feature_impact_opts);
    }
    self.attr("feature_impact_explainer") = gfi("mining_function"_a = mining_function, "score_metric"_a = metric,
                                                "random_state"_a = random_state, "parallel"_a = parallel);
    self.attr("feature_impacts_") = py::none();
  });
}

// Answers attribute reads that normal lookup could not, as Python calls `__getattr__` in that case
// alone. The inner pipeline is asked first, then its trained model if there is one. This is how a
// caller reaches inner attributes and methods, such as `is_fitted`, on the outer object.
py::object getattr_delegated(py::object self, py::object attr) {
  py::object cls_name = py::type::of(self).attr("__name__");
  const std::string name = vk::text(attr);
  // Special names are refused at once and not delegated. Python's copy and pickle protocols probe
  // for names such as `__deepcopy__`, and an answer from the inner object would make them act on
  // the wrong object.
  if (vk::truth(attr.attr("startswith")("__")) && vk::truth(attr.attr("endswith")("__")))
    vk::raise(PyExc_AttributeError, vk::text(S("{} object has no attribute '{}'.").attr("format")(cls_name, attr)));
  py::object reason = S("");
  // Reads the instance dict directly because `self.pipeline` would re-enter this function whenever
  // the attribute is not set yet, for example after a constructor that failed early, and recurse
  // without end.
  py::dict own = self.attr("__dict__");
  if (own.contains("pipeline") && !own["pipeline"].is_none()) {
    py::object inner = own["pipeline"], found, trained;
    if (lookup(inner, attr, found)) return py::getattr(inner, attr);
    if (lookup(inner, S("trained_model"), trained) && !trained.is_none() && lookup(trained, attr, found))
      return py::getattr(inner.attr("trained_model"), attr);
    // The hint about fit is added when the inner pipeline offers `is_fitted` and that returns
    // false. The call through `self` is itself delegated here and ends, because the lookup just
    // before has shown that the inner pipeline has the attribute.
    if (lookup(inner, S("is_fitted"), found) && !vk::truth(self.attr("is_fitted")())) reason = S("Have you called fit?");
  }
  vk::raise(PyExc_AttributeError, vk::text(S("{} object has no attribute '{}'; {}").attr("format")(cls_name, attr, reason)));
}

// -------------------------------------------------------------------- model list, metrics, baseline

void update_model_list(const py::module_& m, py::object self, py::object y) {
  // Narrows the model list of the current fit to what the number of classes allows. It works on
  // the inner pipeline's list, which `fit` has just reset to the constructor's, so a later fit on
  // a two-class target has the dropped models back.
  py::object inner = self.attr("pipeline");
  py::object current = inner.attr("model_list");
  py::object refined = self.attr("mining_function");
  // More than two distinct target values make the task multiclass; two or fewer count as binary.
  // With 3 labels the filter below applies, with 2 the list stays whole.
  if (vk::eq(refined, S("classification")))
    refined = S((y.attr("nunique")() > py::int_(2)) ? "multi_classification" : "binary_classification");
  py::object kept = current;
  if (vk::eq(refined, S("multi_classification"))) {
    py::list l;
    // A substring test, so it removes each model with "GLM" in its internal name: both vekGLM and
    // vekGLMRidge go, while vekRF stays.
    for (py::handle name : current)
      if (!has(name, "GLM")) l.append(name);
    kept = l;
  }
  if (py::len(kept) == py::len(current)) return;
  py::list removed;
  for (py::handle name : current)
    if (!kept.contains(name)) removed.append(name);
  py::object text = py::str(removed) + S(" models were dropped because they do not support multiclass classification.");
  py::dict update;
  update["exception"] = S("WARNING: ") + text;
  push(config(m).attr("pipeinfo"), "exception", update);
  // Both objects get the new list: the inner pipeline trains from it, and fit_run takes the number
  // of models to tune from the outer one. The lists are replaced rather than edited in place,
  // which leaves the previous list object as it was.
  inner.attr("model_list") = kept;
  self.attr("model_list") = kept;
}

// Builds the list of metrics to report, with the pipeline's own metric in front. `score_metric`
// must be set by then; `fit` fills in the task's default before this is called.
py::list compute_metrics(const py::module_& m, py::object self, py::object ds, py::object score_metrics,
                         py::object pos_class) {
  vk::check(vk::isinstance(score_metrics, vk::builtin("list")),
            "Score metrics must be a list of metric names, instead " + vk::text(type_text(score_metrics)) + " was passed.");
  vk::check(vk::isinstance(ds, G(m, "ZULDataset")),
            "Held-out dataset must be an ZULDataset, instead " + vk::text(type_text(ds)) + " was passed.");
  py::object task = self.attr("mining_function");
  py::object refined = task;
  if (vk::eq(task, S("classification")))
    refined = S((ds.attr("n_classes")() > py::int_(2)) ? "multi_classification" : "binary_classification");
  py::object supported = G(m, "_supported_score_metric")[refined];
  // An empty list asks for all supported metrics of the task. The parameter is rebound, not
  // filled, because its default is one list object shared by all calls.
  if (vk::eq(score_metrics, py::list())) {
    score_metrics = supported;
  } else if (vk::asserts_enabled()) {
    // This check of the names depends on assertions being enabled; without them the names go on to
    // the metric lookup as they are.
    bool all_known = true;
    for (py::handle sc : score_metrics)
      if (!has(supported, sc)) all_known = false;
    vk::check(all_known, "Unsupported score_metrics were provided " + vk::text(py::str(score_metrics)) + ".");
  }
  py::object own = self.attr("score_metric");
  py::object metric_of = G(m, "_supported_sklearn_metrics");
  py::list results;
  results.append(metric_of(own, "pos_class"_a = pos_class));
  // Skips the pipeline's own metric, which is already the first entry, so it is not listed twice:
  // with own metric "f1", the request ["accuracy", "f1"] gives f1, then accuracy.
  for (py::handle sc : score_metrics)
    if (!vk::eq(sc, own)) results.append(metric_of(sc, "pos_class"_a = pos_class));
  if (vk::eq(task, S("classification"))) results.append(S("confusion_matrix"));
  return results;
}

// Scores a constant prediction derived from the training target, as a floor to compare the run
// against. The prior comes from `ds` in both cases, while the score is taken on the validation
// data when there is any. The positive class is returned as well, because fit_run passes it on to
// the metrics.
py::tuple baseline_scores(const py::module_& m, py::object self, py::object ds, py::object ds_valid) {
  py::object logger = module_logger(m);
  py::object pos_class = py::none(), prior = py::none(), score_func = py::none();
  py::object task = self.attr("mining_function"), metric = self.attr("score_metric");
  const bool roc_auc = vk::eq(metric, S("roc_auc"));
  if (vk::eq(task, S("classification"))) {
    py::object counts = ds.attr("class_counts")("return_dict"_a = true);
    // Sorts (label, count) pairs by count, then label, both descending. With counts a: 30 and b:
    // 70 the order is b, a, so the prior is b and the positive class a. On a tie of 50 each the
    // order is again b, a, which makes the smaller label the positive class.
    py::list sorted = vk::builtin("sorted")(counts.attr("items")(), "key"_a = vk::modattr("operator", "itemgetter")(1, 0),
                                            "reverse"_a = true);
    // roc_auc needs a score per row and not a label, so a constant 1.0 is predicted; a constant
    // ranks no row above another. The other metrics get the most frequent label.
    prior = roc_auc ? py::object(py::float_(1.0)) : py::object(sorted[0][py::int_(0)]);
    // A positive class is defined for exactly two classes; with one class or more than two it
    // stays None.
    if (py::len(sorted) == 2) pos_class = sorted[1][py::int_(0)];
    // With a single class roc_auc is undefined, so no function is looked up and the baseline stays
    // NaN.
    if (!(roc_auc && py::len(sorted) <= 1))
      score_func = G(m, "_supported_sklearn_metrics")(metric, "pos_class"_a = pos_class, "force_callable"_a = true);
  } else if (vk::eq(task, S("regression"))) {
    // For regression the prior is the mean of the training target, whose values are pulled to the
    // client to compute it.
    prior = G(m, "np").attr("mean")(ds.attr("_qen_y").attr("pull")());
    score_func = G(m, "_supported_sklearn_metrics")(metric, "force_callable"_a = true);
  }
  py::object eval = ds_valid.is_none() ? ds : ds_valid;
  py::object y_pred = G(m, "np").attr("full")(eval.attr("_qen_y").attr("shape"), prior).attr("ravel")();
  py::object y_true = eval.attr("_qen_y").attr("pull")();
  py::object score = G(m, "np").attr("nan");
  if (!score_func.is_none()) {
    // The baseline is information and must not stop a fit, so a metric that raises gives NaN. An
    // interrupt still passes through.
    try {
      score = vk::to_float(score_func(y_true, y_pred));
    } catch (py::error_already_set& e) {
      if (!vk::is(e, PyExc_Exception)) throw;
      score = G(m, "np").attr("nan");
    }
  }
  // Metrics with "neg_" in their name follow the convention that greater is better, so the
  // computed value changes sign: an error of 4.0 is given as -4.0.
  if (is_text(metric) && has(metric, "neg_") && !vk::truth(G(m, "np").attr("isnan")(score)))
    score = score.attr("__neg__")();
  logger.attr("info")(S("Baseline score when predicting priors: ") + py::str(score));
  return py::make_tuple(score, pos_class);
}

// -------------------------------------------------------------------- feature impact

py::object fs_ranking_importances(const py::module_&, py::object self, py::object ds) {
  py::object columns = ds.attr("columns");
  py::dict f_rank;
  // The result of last resort: each column with importance 0. It is returned at the end when
  // neither a ranking nor usable model importances are found.
  for (py::handle c : columns) f_rank[c] = py::int_(0);
  py::object fs = state(self)["feature_selection"];
  // Any link of this chain may be missing: no feature selection, no "extFS" entry, or no rankings.
  // Each step then yields None, and the function moves on to the best model's importances.
  py::object ext = fs.is_none() ? py::none() : fs.attr("get")("extFS", py::none());
  py::object computed = (ext.is_none() || !vk::truth(ext)) ? py::none() : ext.attr("get")("rankings_computed", py::none());
  py::dict by_name;
  if (!computed.is_none() && vk::truth(computed))
    for (py::handle r : computed) by_name[r.attr("name")] = r;
  // rankings cut short by the run's stop time have no average: the best model's importances
  // stand in for it
  if (has(by_name, "AVGRanking")) {
    py::dict out;
    // Each pair holds a column position and its importance, so the position is turned into a name:
    // with columns a, b, c the pair (2, 0.4) becomes c: 0.4. Columns that the ranking leaves out
    // are absent from the result.
    for (py::handle pair : by_name["AVGRanking"].attr("ranking")) {
      py::sequence p = py::reinterpret_borrow<py::sequence>(pair);
      out[columns[p[0]]] = p[1];
    }
    return out;
  }
  py::object importances = state(self)["best"]["feature_importances"];
  if (!importances.is_none()) {
    py::list values = vk::isinstance(importances, vk::modattr("collections.abc", "Mapping"))
                          ? vk::list_copy(importances.attr("values")())
                          : vk::list_copy(importances);
    // The values are matched to the columns by position, which makes sense just when there is one
    // per column. With another count, a mapping over part of the columns for instance, the names
    // could not be assigned, and the zeros are returned.
    if (py::len(values) == py::len(columns)) {
      py::dict out;
      py::ssize_t i = 0;
      for (py::handle c : columns) out[c] = values[i++];
      return out;
    }
  }
  return f_rank;
}

void compute_feature_impact(const py::module_& m, py::object self, py::object ds, py::object models,
                            py::object selected_features, py::object stoptime) {
  py::object list_t = vk::builtin("list");
  vk::check(vk::isinstance(models, list_t) && vk::isinstance(selected_features, list_t),
            "Feature impact analysis requires a list of models and selected features per model.");
  if (vk::asserts_enabled())
    vk::check(py::len(models) > 0 && py::len(models) == py::len(selected_features),
              "Feature impact analysis: List of models and selected features should be non-empty and contain the "
              "same number of elements.");
  py::object logger = module_logger(m);
  py::object overall_start = now(m);
  py::object opts = self.attr("feature_impact_opts");
  py::object n_iter = opts["n_iterations"], sampling = opts["sampling"], cap = opts["cap_max_features"];
  py::object info = config(m).attr("pipeinfo");
  py::object timings = self.attr("timings_");
  py::object n_rows = ds.attr("n_instances")();
  // Permuting the values of one row changes nothing, so at least two rows are needed; below that a
  // warning is pushed and no model is explained.
  if (n_rows > py::int_(1)) {
    push(info, "FeatureImpact", progress_update("models_queued"), 1);
    py::list impacts;
    // The list is attached to the object before it is filled, so the explanations already made
    // remain available when the loop ends early.
    self.attr("feature_impacts_") = impacts;
    // in a run with a budget, each explanation ends by the time the run must wind up: the
    // models are fitted, and their explanations are optional
    py::object explainer = self.attr("feature_impact_explainer");
    // None when the run has no budget; stop_at then does nothing, and an explanation runs without
    // a time limit.
    py::object wind_up = vk::run_wind_up_time(config(m));
    auto stop_at = [&](py::object t) {
      if (!wind_up.is_none()) explainer.attr("super").attr("_stoptime") = t;
    };
    py::object zip = vk::builtin("zip")(models, selected_features);
    for (py::handle pair : zip) {
      py::object model = pair[py::int_(0)], features = pair[py::int_(1)];
      // Once the stop time has come, no further explanation is started. An explanation already
      // under way is bounded separately, by the wind-up time.
      if (!stoptime.is_none() && !(now(m) < stoptime)) continue;
      py::object n_features = py::int_(py::len(features));
      py::object max_features;
      if (is_text(cap) && vk::eq(cap, S("auto"))) {
        // The automatic limit is the smallest of the number of features, a fifth of the rows
        // rounded down, and 25. With 40 features and 100 rows that is 20; with 1000 rows it is 25.
        max_features = vk::builtin("min")(n_features, n_rows.attr("__floordiv__")(5), 25);
      } else if (vk::isinstance(cap, vk::builtin("int"))) {
        // A limit outside 0 to the number of features is not an error: it is logged and all
        // features are used. With 10 selected features, a cap of 12 gives 10 and a cap of 4 stays
        // 4.
        if (cap < py::int_(0) || cap > n_features) {
          max_features = n_features;
          logger.attr("info")(vk::cat(S("Invalid cap_max_features "), py::str(cap), S(" for JVX,"),
                                      S(" defaulting to all features "), py::str(n_features)));
        } else {
          max_features = cap;
        }
      } else {
        vk::raise(PyExc_TypeError, "feature impact:cap_max_features has invalid type " + vk::text(type_text(cap)));
      }
      py::object model_cls = py::type::of(model).attr("__name__");
      logger.attr("info")(vk::cat(S("Feature impact computation for "), py::str(model_cls), S(" with max "),
                                  py::str(max_features), S(" features "), S("over "), py::str(n_iter),
                                  S(" iterations and sampling "), py::str(sampling)));
      // Needs `feature_importances_` from the current fit, which collect_results sets before it
      // calls here, and an entry in it for each selected feature.
      py::object importances = self.attr("feature_importances_");
      py::list ranking;
      for (py::handle f : features) ranking.append(py::make_tuple(f, importances[f]));
      // Descending by importance. Python's sort is stable even when reversed, so features of equal
      // importance keep their order in the selection, and the cut below gives the same result from
      // run to run.
      py::list ranked = vk::builtin("sorted")(ranking, "key"_a = vk::modattr("operator", "itemgetter")(1),
                                              "reverse"_a = true);
      py::list capped;
      const py::ssize_t keep = max_features.cast<py::ssize_t>();
      for (py::ssize_t i = 0; i < keep && i < static_cast<py::ssize_t>(py::len(ranked)); ++i) capped.append(ranked[i][py::int_(0)]);
      const bool was_capped = py::len(capped) < py::len(features);
      logger.attr("info")(vk::cat(S("Input features length is "), py::str(n_features), S(" "),
                                  was_capped ? vk::cat(S("limited to top "), py::str(py::int_(py::len(capped))),
                                                       S(" important ones"))
                                             : S("not caped")));
      py::object start = now(m);
      py::object impact;
      // The explainer lives as long as the pipeline, so the stop time is set just around this call
      // and cleared on success as well as on failure. If it stayed, it would apply to later
      // explanations too.
      stop_at(wind_up);
      try {
        impact = explainer.attr("explain")(model, ds.attr("_get_combined_qen_df")(), ds.attr("_get_y_col_name")(),
                                           "case_id"_a = ds.attr("_get_caseid_col_name")(), "n_iter"_a = n_iter,
                                           "selected_features"_a = capped, "sampling"_a = sampling);
        stop_at(py::none());
      } catch (py::error_already_set& e) {
        stop_at(py::none());
        // Only a timeout in a run with a budget is tolerated, because the models are already
        // fitted and the explanations made so far are of use. Other errors, and a timeout without
        // a budget, go to the caller.
        if (wind_up.is_none() || !e.matches(PyExc_TimeoutError)) throw;
        logger.attr("warning")(vk::cat(S("Feature impact for "), py::str(model_cls),
                                       S(" given up: the run has spent its time budget and the overrun it may take ("),
                                       py::str(e.value()), S("); feature_impacts_ holds "),
                                       py::str(py::int_(py::len(impacts))), S(" explanation(s)")));
        break;
      }
      py::dict scored("model_name"_a = model_cls, "impact"_a = impact);
      push(info, "FeatureImpact", py::dict("models_scored"_a = scored));
      impacts.append(impact);
      py::object taken = now(m) - start;
      py::object model_name = G(m, "_get_external_model_name")(model_cls);
      logger.attr("info")(vk::cat(S("Feature impact for "), py::str(model_name), S(" took "), py::str(taken)));
      // Written to the outer object's `timings_`, which collect_results made as a copy, so these
      // keys do not enter the inner pipeline's state.
      timings[S("feature_impact_") + py::str(model_name)] = taken;
    }
  } else {
    py::dict update;
    update["exception"] = S("WARNING: Feature impact cannot be calculated when dataset has less than 2 rows");
    push(info, "exception", update);
  }
  timings["total_feature_impact"] = now(m) - overall_start;
  push(info, "FeatureImpact", progress_update("models_completed"), 2);
}

// -------------------------------------------------------------------- fit: results and trials

void collect_results(const py::module_& m, py::object self, py::object ds, py::object score_metric,
                     py::object stoptime) {
  // Copies the outcome of the finished inner fit to the attributes a user reads and turns the
  // records of each stage into uniform trial tuples. It must run after the inner fit, because it
  // reads the stages' entries in `_state`. The feature impact comes last, as it needs the
  // importances and timings stored here.
  py::object inner = self.attr("pipeline");
  py::object mean = G(m, "np").attr("mean");
  self.attr("classes_") = inner.attr("classes_");
  self.attr("selected_features_") = inner.attr("selected_features");
  self.attr("selected_features_names_") = inner.attr("selected_features_names");
  self.attr("feature_importances_") = self.attr("_extract_fs_ranking_importances")(ds);
  self.attr("ranked_models_") = state(self)["ranked_models"];
  self.attr("selected_model_") = state(self)["best"]["model"];
  self.attr("selected_model_params_") = state(self)["best"]["model_params"];

  py::list ms_trials;
  self.attr("model_selection_trials_") = ms_trials;
  py::object ms = state(self)["model_selection"];
  if (has(ms, "metafeatures_micromodels_cvscores")) {
    py::object cvscores = ms["metafeatures_micromodels_cvscores"];
    for (py::handle key : cvscores.attr("keys")()) {
      py::object shape = ms["metafeatures_micromodels_train_shape"];
      // The shape belongs to the stage and is the same for each algorithm, while parameters,
      // scores and times are looked up by the algorithm's key. The suffix tells the stages apart
      // in the joint table: vekDT becomes vekDT_AS.
      ms_trials.append(trial(name_text(key) + S("_AS"), shape[py::int_(0)], shape[py::int_(1)], mean(cvscores[key]),
                             ms["metafeatures_micromodels_params"][key], cvscores[key],
                             sum_of(ms["metafeatures_micromodels_cvtimes"][key])));
    }
  }

  py::list ads_trials;
  self.attr("adaptive_sampling_trials_") = ads_trials;
  if (has(state(self), "adaptive_sampling")) {
    py::object ads = state(self)["adaptive_sampling"];
    auto add = [&](py::object trials) {
      for (py::handle t : trials) {
        py::object shape = t["ds_shape"];
        ads_trials.append(trial(name_text(self.attr("selected_model_")) + S("_ADS"), shape[py::int_(0)],
                                shape[py::int_(1)], mean(t["cv_scores"]), t["model_params"], t["cv_scores"],
                                sum_of(t["cv_times"])));
      }
    };
    // Training trials come first, then the validation trials when the stage recorded them; both
    // take the same form.
    add(ads["train_trials"]);
    if (has(ads, "valid_trials")) add(ads["valid_trials"]);
  }

  py::list fs_trials;
  self.attr("feature_selection_trials_") = fs_trials;
  py::object fs = state(self)["feature_selection"];
  // no subset was scored when the run's stop time came as the features were ranked
  if (!fs.is_none() && has(fs, "extFS") && has(fs["extFS"], "all_subset_scores")) {
    for (py::handle rec : fs["extFS"]["all_subset_scores"]) {
      // Each record must have exactly eight fields, as they are read by position: name parts at 0
      // and 5, mean score at 2, fold scores at 3, times at 4, parameters at 6, shape at 7. Another
      // length raises the same message as a Python unpacking would, instead of shifting fields
      // silently.
      py::tuple r = py::tuple(vk::builtin("tuple")(rec));
      if (py::len(r) != 8)
        vk::raise(PyExc_ValueError, py::len(r) > 8 ? "too many values to unpack (expected 8)"
                                                   : "not enough values to unpack (expected 8, got " +
                                                         std::to_string(py::len(r)) + ")");
      py::object shape = r[7];
      fs_trials.append(trial(name_text(r[0]) + S("_") + name_text(r[5]) + S("_FS"), shape[py::int_(0)],
                             shape[py::int_(1)], r[2], r[6], r[3], sum_of(r[4])));
    }
  }

  py::list ht_trials;
  self.attr("tuning_trials_") = ht_trials;
  py::object at = state(self)["tamsel_0"]["at_results"];
  // A tuning record has three fields: the mean score, the parameters and an object with the fold
  // scores. The shape is taken from the stage, since it is not part of the record.
  for (py::handle rec : at["all_evals"]) {
    py::tuple r = py::tuple(vk::builtin("tuple")(rec));
    if (py::len(r) != 3)
      vk::raise(PyExc_ValueError, py::len(r) > 3 ? "too many values to unpack (expected 3)"
                                                 : "not enough values to unpack (expected 3, got " +
                                                       std::to_string(py::len(r)) + ")");
    py::object cv_scores = r[2].attr("cv_scores");
    ht_trials.append(trial(name_text(self.attr("selected_model_")) + S("_HT"), at["train_data_shape"][py::int_(0)],
                           at["train_data_shape"][py::int_(1)], r[0], r[1], cv_scores, py::float_(0.0)));
  }

  // Adding lists makes a new one, so the per-stage lists stay separate from the joint list. The
  // order is that of the stages.
  self.attr("all_trials_") = ms_trials + ads_trials + fs_trials + ht_trials;
  self.attr("train_score_") = state(self)["best"]["score"];
  self.attr("cv_scores_") = state(self)["best"]["cv_scores"];
  // A copy, because the feature-impact code adds its own times to this dict.
  self.attr("timings_") = vk::builtin("dict")(state(self)["timings"]);
  self.attr("cv_") = state(self)["cv"];
  self.attr("n_jobs_") = config(m).attr("xengine_opts")["n_jobs"];
  self.attr("num_total_trials_") = inner.attr("total_evals");

  py::object opts = self.attr("feature_impact_opts");
  // Past the stop time the explanation settings are cut to the cheapest. Just the two values
  // changed here are saved, and the next fit puts them back before it starts.
  if (!stoptime.is_none() && (now(m) > stoptime)) {
    // this run only: the next fit gets the values back
    self.attr("_feature_impact_opts_uncut") =
        py::dict("n_iterations"_a = opts["n_iterations"], "sampling"_a = opts["sampling"]);
    opts["n_iterations"] = 1;
    opts["sampling"] = "auto";
  }
  if (vk::truth(opts["enable"])) {
    py::list models;
    for (py::handle top : inner.attr("top_k_tuned_models")) models.append(top["fitted_model"]);
    // `selected_features` holds positions, so indexing the array of names with them gives the
    // selected names: names a, b, c with positions 0 and 2 give a and c.
    py::object names = G(m, "np").attr("array")(ds.attr("feature_names")())[inner.attr("selected_features")].attr("tolist")();
    py::list features;
    // The same list of names is repeated for each tuned model, because the feature-impact method
    // expects one feature list per model and checks that the counts agree.
    for (size_t i = 0; i < py::len(models); ++i) features.append(names);
    py::object explainer = self.attr("feature_impact_explainer");
    // The explainer was made in the constructor, before a missing metric was replaced by the
    // default and adjusted to the data. It is therefore updated here, on the object itself and on
    // its `super` object.
    explainer.attr("_score_metric") = score_metric;
    explainer.attr("super").attr("_score_metric") = score_metric;
    self.attr("_compute_feature_impact")(ds, models, features, stoptime);
  }
}

// -------------------------------------------------------------------- fit

// The run of a fit once its inputs are checked: the prior scores, the inner pipeline's
// stages within the budget, the results.
void fit_run(const py::module_& m, py::object self, py::object ds, py::object ds_valid, py::object cv, py::object X,
             py::object X_valid, py::object score_metric, py::object time_budget, py::object stoptime, double started,
             py::object column_notes) {
  py::object inner = self.attr("pipeline");
  // Called through the Python object, like the other underscore methods here, so that a
  // replacement of the bound method takes effect.
  py::tuple baseline = self.attr("_get_baseline_scores")(ds, ds_valid);
  py::object baseline_score = baseline[0], pos_class = baseline[1];

  py::object base_cls = vk::import_from("vek.automl.utils.rondix", "PipelineInfoBase");
  // The clean-up of an earlier fit leaves a plain PipelineInfoBase in the config. A named pipeline
  // that is fitted again therefore needs a new progress object, or the pushes below would not be
  // recorded under its name.
  if (vk::truth(self.attr("ui_mode")) && vk::isinstance(config(m).attr("pipeinfo"), base_cls)) {
    py::object info_cls = vk::import_from("vek.automl.utils.vek_info", "VEKPipelineInfo");
    py::object info = info_cls("name"_a = self.attr("pipe_name"), "n_algos"_a = self.attr("n_algos_tuned"),
                               "json_name"_a = py::none());
    config(m).attr("set")("pipeinfo"_a = info);
    self.attr("pipeinfo") = info;
    push(info, "Initialization", progress_update("models_queued"), 1);
  }
  push(config(m).attr("pipeinfo"), "Prior scores", py::dict("scores"_a = vk::L1(baseline_score), "pos_class"_a = pos_class),
       1);
  py::object metrics = self.attr("_compute_metrics")(ds, "pos_class"_a = pos_class);
  push(config(m).attr("pipeinfo"), "Available score_metrics", metrics);
  self.attr("train_shape_") = X.attr("shape");
  self.attr("validation_shape_") = X_valid.is_none() ? py::none() : py::object(X_valid.attr("shape"));
  py::object n_models = py::int_(py::len(self.attr("model_list")));
  // The number of models to tune cannot exceed the number available, counted after the multiclass
  // filter: 8 models and n_algos_tuned 1 give 1, while 2 models and n_algos_tuned 5 give 2.
  py::object k = (n_models < self.attr("n_algos_tuned")) ? n_models : self.attr("n_algos_tuned");
  // the inner run gets what is left of the budget (never nothing, which would be none)
  py::object left = time_budget;
  // For a budget of 60 s of which checks and prior scores took 5, the inner run gets 55. If the
  // stop time has already passed, the difference is zero or negative, and the tiny floor is passed
  // in its place.
  if (!stoptime.is_none()) left = vk::builtin("max")(stoptime - now(m), py::float_(1e-6));
  inner.attr("fit")(ds, "ds_valid"_a = ds_valid, "cv"_a = cv, "k"_a = k, "time_budget"_a = left);
  collect_results(m, self, ds, score_metric, stoptime);
  if (vek_iface_no_score(self.attr("train_score_")))
    vek_iface_warn_scored_nothing(
        m,
        vk::text(S("The fit scored no trial of its chosen algorithm {}: train_score_ is NaN and the model keeps its "
                   "default settings.")
                     .attr("format")(self.attr("selected_model_"))),
        time_budget, now(m).cast<double>() - started, ds.attr("n_instances")(), column_notes);
}

py::object fit(const py::module_& m, py::object self, py::object X, py::object y, py::object case_id,
               py::object X_valid, py::object y_valid, py::object cv, py::object time_budget) {
  // Read before the guarded section, so that the budget and the overrun message also cover the
  // time spent there.
  const double called = now(m).cast<double>();
  // the bound of the wait for the engine calls of a fit that failed (None: the engine's)
  py::object wind_up = py::none();
  guarded(m, self, true, [&] {
    py::object inner = self.attr("pipeline");
    // each run starts from the constructor's model list, and gets back the feature-impact
    // options that a run past its budget cut for itself
    py::list models = vk::list_copy(self.attr("_model_list_init"));
    self.attr("model_list") = models;
    inner.attr("model_list") = models;
    py::dict own = self.attr("__dict__");
    // Asks the instance dict and not the attribute, since reading a missing attribute would be
    // delegated to the inner pipeline. The saved values are deleted after use, so they are
    // restored once and do not undo later changes by the user.
    if (own.contains("_feature_impact_opts_uncut")) {
      self.attr("feature_impact_opts").attr("update")(own["_feature_impact_opts_uncut"]);
      own.attr("__delitem__")("_feature_impact_opts_uncut");
    }

    G(m, "_check_backend")();
    py::object ds = G(m, "_check_and_get_ds")(X, y, case_id);
    G(m, "_check_inputs")(py::type::of(self).attr("__name__"), self.attr("mining_function"), self.attr("score_metric"),
                          self.attr("parallel"), y, "time_budget"_a = time_budget);
    // The notes are not used right away: they travel to fit_run, which shows them as a likely
    // reason if the chosen algorithm ends without a score.
    py::object column_notes = G(m, "_check_columns")(ds, self.attr("mining_function"));
    if (self.attr("score_metric").is_none())
      self.attr("score_metric") = G(m, "_get_default_scoring")(self.attr("mining_function"));
    // The combination of validation data and `cv` is checked before the validation dataset is
    // built from it. `_auto_cv` then settles all three together, so from here on `ds`, `ds_valid`
    // and `cv` must be used as it returned them.
    G(m, "_check_cv_and_valid")(X_valid, y_valid, cv);
    py::object ds_valid = G(m, "_check_and_get_ds_valid")(X_valid, y_valid, case_id, cv, X);
    py::tuple split = G(m, "_auto_cv")("ds"_a = ds, "ds_valid"_a = ds_valid, "cv"_a = cv,
                                       "random_state"_a = inner.attr("random_state"));
    ds = split[0];
    ds_valid = split[1];
    cv = split[2];
    // The adjusted metric is kept in a local variable and handed to the engine and the explainer,
    // while the attribute keeps the unadjusted name for later fits and reports.
    py::object score_metric = G(m, "_fix_spl_scoring_metrics")(self.attr("score_metric"), ds);
    self.attr("_vek_update_model_list")(y);
    G(m, "_vek_automl_init")(self.attr("mining_function"), score_metric, self.attr("parallel"));
    inner.attr("subsample") = self.attr("adaptive_sampling");
    // the budget counts from the call: the checks and the prior scores take their share
    py::object stoptime = time_budget.is_none() ? py::none() : py::object(py::float_(called) + time_budget);
    // the steps of the run get shares of the budget; an overrun is the run's alone
    vk::RunStoptime run_budget(config(m), stoptime, time_budget);
    // Both guards are local to the body, so they are gone before `guarded` starts its clean-up.
    // They are destroyed in reverse order, the hard stop first.
    vk::HardStop hard_stop(stoptime, time_budget, automl_logger(m));
    try {
      fit_run(m, self, ds, ds_valid, cv, X, X_valid, score_metric, time_budget, stoptime, called, column_notes);
    } catch (py::error_already_set& e) {
      // A failure is turned into a timeout just when the hard stop has fired, as cancelled
      // statements then surface as errors of many kinds. Otherwise the exception is genuine and
      // passes unchanged, as does an interrupt.
      if (!hard_stop.fired() || !vk::is(e, PyExc_Exception)) throw;
      // the run is past its hard end: all its engine work stops (the calls still under way
      // have their statements cancelled), and the fit waits for them only until that end
      vk::modattr("vek.automl.xengine.core", "stop_all_work")();
      // The clean-up may wait for the engine calls until the hard end, but at least half a second:
      // 3 s before the end gives 3, past the end gives 0.5. The value leaves through `wind_up`, to
      // which `guarded` holds a pointer.
      wind_up = py::float_(std::max(0.5, hard_stop.end() - now(m).cast<double>()));
      vk::raise_from(PyExc_TimeoutError,
                     vk::text(S("The fit did not end within its time budget of {} s: the server statements still "
                                "running {:.1f} s after it were cancelled. A table that the run reads may be locked "
                                "by another session, or the budget leaves no time to build the model once.")
                                  .attr("format")(time_budget, now(m) - stoptime)),
                     e.value());
    }
  }, &wind_up);
  // the overrun as the caller sees it: from the call to the return, clean-up included
  if (!time_budget.is_none()) {
    // Reached after a successful fit only, since a failure leaves through `guarded`. For a budget
    // of 60 s and a fit of 63.5 s the message says 3.50 s over; it is a warning when that is more
    // than the allowed overrun, and otherwise an info line.
    const double took = now(m).cast<double>() - called, budget = time_budget.cast<double>();
    if (took > budget) {
      py::object text = S("Time budget exceeded by {:.2f} s: the fit took {:.2f} s of its {} s")
                            .attr("format")(took - budget, took, time_budget);
      automl_logger(m).attr(took - budget > vk::allowed_overrun(budget) ? "warning" : "info")(text);
    }
  }
  return self;
}

// -------------------------------------------------------------------- prediction

py::object prepare_scoring(const py::module_& m, py::object self, py::object X, py::object case_id) {
  // Common first part of both prediction methods: it checks the backend, wraps X as a dataset and
  // initialises the engine. The last is needed each time, because the clean-up of the fit has
  // reset the engine context.
  py::object score_metric = self.attr("score_metric");
  G(m, "_check_backend")();
  // The dataset builder takes a target column, and prediction has none, so the first column of X
  // fills that place, as `X[:, 0]` would in Python.
  py::object first = X[py::make_tuple(vk::builtin("slice")(py::none()), py::int_(0))];
  py::object ds_test = G(m, "_check_and_get_ds")(X, first, case_id);
  G(m, "_vek_automl_init")(self.attr("mining_function"), score_metric, self.attr("parallel"));
  return ds_test;
}

// -------------------------------------------------------------------- reports

py::list trial_columns() {
  // The headings for the tuples made by trial(), in the same order. The reports select columns by
  // these texts, so a renamed heading must be changed there as well, and in the default sort
  // column of `_print_trials`.
  return vk::list_of(S("Algorithm"), S("#Samples"), S("#Features"), S("Mean Validation Score"), S("Hyperparameters"),
                     S("All Validation Scores"), S("CPU Time"));
}

// Guards the reports against a pipeline without results. Like a Python assert it depends on
// assertions being enabled; without them, a report on an unfitted pipeline goes on to read the
// attributes.
void check_fitted(py::object self) {
  if (vk::asserts_enabled()) vk::check(vk::truth(self.attr("pipeline").attr("is_fitted")()), NOT_FITTED);
}

bool in_ipython(const py::module_& m) {
  try {
    // The result does not matter, just whether the call succeeds: any ordinary exception, from the
    // lookup or from the call, means that the output goes to a plain terminal.
    G(m, "get_ipython")();
    return true;
  } catch (py::error_already_set& e) {
    if (!vk::is(e, PyExc_Exception)) throw;
    return false;
  }
}

// Shows `table` under the report display options: as HTML in a notebook, else as text.
void show(const py::module_& m, py::object table, bool ipython, py::dict html_kw) {
  // The options tuple is unpacked into alternating names and values, the form pandas expects. The
  // context is entered and left by hand, with the exit on both paths, so that the user's own
  // display settings come back even when the output fails.
  py::object ctx = G(m, "pd").attr("option_context")(*m.attr("_pipeline_display_options"));
  ctx.attr("__enter__")();
  try {
    if (ipython) {
      // Imported in this branch alone, so a plain Python session does not need IPython for the
      // reports. `html_kw` is used here as well and has no effect on the printed text.
      py::object display = vk::import_from("IPython.core.display", "display");
      py::object html = vk::import_from("IPython.core.display", "HTML");
      display(html(table.attr("to_html")(**html_kw)));
    } else {
      vk::builtin("print")(table);
    }
  } catch (...) {
    ctx.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  ctx.attr("__exit__")(py::none(), py::none(), py::none());
}

void print_trials(const py::module_& m, py::object self, py::object max_rows, py::object sort_column) {
  check_fitted(self);
  py::object df = G(m, "pd").attr("DataFrame")(self.attr("all_trials_"), "columns"_a = trial_columns());
  df = df.attr("drop")("All Validation Scores", "axis"_a = 1);
  // Best scores first. pandas puts NaN last whatever the direction, so trials without a score end
  // up at the bottom.
  df = df.attr("sort_values")("by"_a = sort_column, "ascending"_a = false);
  const bool ipython = in_ipython(m);
  py::dict kw("index"_a = false);
  if (!max_rows.is_none()) kw["max_rows"] = max_rows;
  show(m, df, ipython, kw);
}

void print_times(const py::module_& m, py::object self) {
  check_fitted(self);
  py::object pd = G(m, "pd");
  // Adds up the CPU time of one stage's trials. A stage without trials gives a frame with headings
  // and no rows, whose sum is 0.
  auto cpu = [&](const char* attr) {
    py::object df = pd.attr("DataFrame")(self.attr(attr), "columns"_a = trial_columns());
    return py::object(df["CPU Time"].attr("sum")());
  };
  py::object ms = cpu("model_selection_trials_"), ads = cpu("adaptive_sampling_trials_"),
             fs = cpu("feature_selection_trials_"), ht = cpu("tuning_trials_");
  py::object total = ms + ads + fs + ht;
  // CPU time divided by elapsed time: 120 s of CPU work in 30 s is a speedup of 4. A stage that
  // took no time gives NaN instead of a division by zero.
  auto speedup = [&](py::object cputime, py::object walltime) -> py::object {
    if (!vk::eq(walltime, py::int_(0))) return vk::modattr("operator", "truediv")(cputime, walltime);
    return G(m, "np").attr("nan");
  };
  py::object t = self.attr("timings_");
  py::list rows;
  const std::pair<const char*, const char*> stages[] = {{"Algorithm Selection", "model_selection"},
                                                        {"Adaptive Sampling", "adaptive_sampling"},
                                                        {"Feature Selection", "feature_selection"},
                                                        {"Hyperparameter Optimization", "tamsel"},
                                                        {"Overall", "total_fit"}};
  // Matched to `stages` by index, so the two arrays must keep the same order and length. The last
  // entry sets the CPU time of the four stages against the time of the whole fit.
  py::object cpus[] = {ms, ads, fs, ht, total};
  for (int i = 0; i < 5; ++i)
    rows.append(vk::list_of(S(stages[i].first), t[stages[i].second], speedup(cpus[i], t[stages[i].second])));
  py::object df = pd.attr("DataFrame")(rows, "columns"_a = vk::list_of(S("Module"), S("Runtime"),
                                                                          S("Speedup over single thread")));
  show(m, df, in_ipython(m), py::dict("index"_a = false));
}

void print_summary(const py::module_& m, py::object self) {
  check_fitted(self);
  py::list rows;
  // Adds a label and its value as one row; the table is printed without index and header in a
  // notebook, so the label column serves as the heading.
  auto row = [&](const char* label, py::object value) { rows.append(py::make_tuple(S(label), value)); };
  row("Training Dataset size", self.attr("train_shape_"));
  row("Validation Dataset size", self.attr("validation_shape_"));
  row("CV", self.attr("cv_"));
  row("Optimization Metric", self.attr("score_metric"));
  row("Selected Features", self.attr("selected_features_names_"));
  row("Selected Algorithm", self.attr("selected_model_"));
  row("Time taken", self.attr("timings_")["total_fit"]);
  row("Selected Hyperparameters", self.attr("selected_model_params_"));
  row("AutoML version", py::none());
  row("Python version", G(m, "sys").attr("version"));
  py::object df = G(m, "pd").attr("DataFrame")(rows);
  show(m, df, in_ipython(m), py::dict("index"_a = false, "header"_a = false));
  // Goes through the bound method, with the default sort order, to show the best trials below the
  // summary.
  self.attr("_print_trials")("max_rows"_a = 10);
}

// -------------------------------------------------------------------- documentation

const char* kPipelineDoc =
    "AutoML pipeline: algorithm selection, adaptive sampling, feature selection and\n"
    "hyper-parameter tuning of in-database models in one call.\n\n"
    "Parameters\n----------\n"
    "mining_function : str, default 'classification'\n    'classification' or 'regression'.\n"
    "parallel : int, default None\n    Degree of parallelism of the AutoML engine, 1 to 8.\n"
    "score_metric : str, default None\n    The metric to optimise (see Score metrics); the task's default when None.\n"
    "random_state : int, default 7\n    Seed of the run.\n"
    "n_algos_tuned : int, default 1\n    Number of algorithms tuned.\n"
    "algo_list : list of str, default []\n"
    "    Algorithms to consider, of dt, glm, glm_ridge, nn, rf, svm_gaussian, svm_linear, nb\n"
    "    (regression: glm, glm_ridge, nn, svm_gaussian, svm_linear); all of the task when empty.\n"
    "sorvik : bool, default False\n    Meta-learning on.\n"
    "adaptive_sampling : bool, default True\n    Class balancing and adaptive sampling on.\n"
    "optimization : int, default 10\n    10 the fast mode, 3 the accurate mode.\n"
    "pipe_name : str, default None\n"
    "    Names the run and writes its progress as JSON files: progress.json, leaderboard.json\n"
    "    and feature_importance.json, in the current working directory (as it is when the\n"
    "    Pipeline is made, and for each later fit as it is at that fit; files of these names\n"
    "    there are overwritten; the directory is logged at info level, logger\n"
    "    vek.automl.utils.vek_info). The tuned models of the\n"
    "    leaderboard stay in the schema under their leaderboard names while the Pipeline or\n"
    "    the model object (get_model()) is held, and at the latest until the session ends;\n"
    "    to keep one beyond the session, give it a name of your own (model_name = '...').\n"
    "feature_impact_opts : dict, default None\n"
    "    Overrides of 'enable', 'n_iterations', 'sampling' and 'cap_max_features'.\n\n";

// Follows the text of metric_doc, which ends without a line break; the two breaks at the start end
// that line and leave a blank one before the heading.
const char* kPipelineFittedDoc =
    "\n\nFitted attributes (set by fit)\n------------------------------\n"
    "selected_model_ : the internal name of the chosen algorithm (vekDT, vekGLM, vekGLMRidge,\n"
    "    vekNN, vekRF, vekSVMGaussian, vekSVMLinear, vekNB for dt, glm, glm_ridge, nn, rf,\n"
    "    svm_gaussian, svm_linear, nb).\n"
    "selected_model_params_ : its tuned settings.\n"
    "ranked_models_ : the algorithms as algorithm selection ranked them, best first.\n"
    "selected_features_ : the positions of the selected feature columns of X (without case_id).\n"
    "selected_features_names_ : their names.\n"
    "feature_importances_ : feature name to importance, from the feature-selection rankings (or\n"
    "    the best model's own importances).\n"
    "feature_impacts_ : the explanations of the tuned models by permutation importance (feature\n"
    "    impact), one per model.\n"
    "train_score_ : the chosen model's score in score_metric, cross-validated or on the hold-out\n"
    "    rows; NaN when no trial of it scored (fit then warns why).\n"
    "cv_scores_ : its scores per fold.\n"
    "classes_ : the class labels (classification).\n"
    "model_selection_trials_, adaptive_sampling_trials_, feature_selection_trials_,\n"
    "tuning_trials_ : the trials of each stage, as (algorithm, rows, features, mean score,\n"
    "    settings, scores, CPU time).\n"
    "all_trials_ : the trials of the four stages, in this order.\n"
    "num_total_trials_ : the number of evaluations of the run.\n"
    "timings_ : the seconds of each stage ('model_selection', 'adaptive_sampling',\n"
    "    'feature_selection', 'tamsel', 'total_fit').\n"
    "cv_ : the number of folds, or None for a hold-out set.\n"
    "n_jobs_ : the degree of parallelism of the run.\n"
    "train_shape_, validation_shape_ : the shapes of X and X_valid (None without).\n";

// Begins with one line break, because the text before it already ends with its own; together they
// leave one blank line.
const char* kPipelineProgressDoc =
    "\nProgress of a long run\n----------------------\n"
    "A fit reports its steps (the algorithm ranking, the sample sizes tried, the feature\n"
    "subsets, each tuning trial, the time budget's stop times) through Python's logging, at\n"
    "info level, to the logger vek.automl and its children (vek.automl.<module>). Without a\n"
    "logging set-up only warnings are shown; to follow a fit on standard error:\n\n"
    "    import logging\n"
    "    logging.basicConfig(format='%(asctime)s %(name)s %(message)s')\n"
    "    logging.getLogger('vek.automl').setLevel(logging.INFO)\n\n"
    "A Pipeline made with pipe_name also keeps progress.json up to date as the fit goes (the\n"
    "run's status and percentage done, each stage's status, the tuning of each algorithm, the\n"
    "best score so far over time), rewritten whole after each step, with leaderboard.json and\n"
    "feature_importance.json beside it (see pipe_name): another program can read them while\n"
    "the fit runs.\n";

// The score metrics of each task, from the interface's table; the first is the default.
py::object metric_doc(const py::module_& m) {
  std::string out = "Score metrics (score_metric)\n----------------------------\n";
  // The table is read when the class is created, so it must already be in the module by then, and
  // a later change to it does not alter the docstring. Each entry needs at least one metric, as
  // the first is shown as the default.
  for (auto item : py::dict(G(m, "_supported_score_metric"))) {
    out += vk::text(item.first) + " (default " + vk::text(item.second[py::int_(0)]) + "):\n    " +
           vk::text(S(", ").attr("join")(item.second)) + "\n";
  }
  out += "f1, precision and recall take the minority class of the training target (its least\n"
         "frequent label; on a tie, the smallest) as the positive class.";
  return S(out);
}

}  // namespace

void vek_iface_add_pipeline(py::module_& m) {
  // Kept as a module attribute and read by `show` at each report, so a changed tuple takes effect
  // with the next one. The values must stay in pairs of option name and setting.
  m.attr("_pipeline_display_options") =
      py::make_tuple("display.max_rows", 20, "display.max_colwidth", 1000, "display.width", py::none(),
                     "display.precision", 4);
  // one shared default of algo_list and of score_metrics; neither is ever changed
  py::list no_algos, no_metrics;

  const std::string doc =
      std::string(kPipelineDoc) + vk::text(metric_doc(m)) + kPipelineFittedDoc + kPipelineProgressDoc;
  vk::Class p(m, CLS, py::tuple(), doc.c_str());

  // The lambdas here capture the module object by value, which holds a reference to it, so the
  // dictionary that the functions read at call time stays alive as long as the methods do.
  p.def("__init__",
        [m](py::object self, py::object mining_function, py::object parallel, py::object score_metric,
            py::object random_state, py::object n_algos_tuned, py::object algo_list, py::object sorvik,
            py::object adaptive_sampling, py::object optimization, py::object pipe_name,
            py::object feature_impact_opts) {
          init(m, self, mining_function, parallel, score_metric, random_state, n_algos_tuned, algo_list, sorvik,
               adaptive_sampling, optimization, pipe_name, feature_impact_opts);
        },
        py::arg("mining_function") = "classification", py::arg("parallel") = py::none(),
        py::arg("score_metric") = py::none(), py::arg("random_state") = 7, py::arg("n_algos_tuned") = 1,
        py::arg("algo_list") = no_algos, py::arg("sorvik") = false, py::arg("adaptive_sampling") = true,
        py::arg("optimization") = 10, py::arg("pipe_name") = py::none(), py::arg("feature_impact_opts") = py::none());

  p.def("__repr__", [](py::object) { return S("AutoML Pipeline"); });
  p.def("__getattr__", [](py::object self, py::object attr) { return getattr_delegated(self, attr); }, py::arg("attr"));

  // The helpers with a leading underscore are bound as methods too, because `fit` and the
  // functions it calls reach them through `self` and not as direct C++ calls.
  p.def("_vek_update_model_list", [m](py::object self, py::object y) { update_model_list(m, self, y); }, py::arg("y"));
  p.def("_compute_metrics",
        [m](py::object self, py::object ds, py::object score_metrics, py::object pos_class) {
          return compute_metrics(m, self, ds, score_metrics, pos_class);
        },
        py::arg("ds"), py::arg("score_metrics") = no_metrics, py::arg("pos_class") = py::none());
  p.def("_get_baseline_scores",
        [m](py::object self, py::object ds, py::object ds_valid) { return baseline_scores(m, self, ds, ds_valid); },
        py::arg("ds"), py::arg("ds_valid"));
  p.def("_extract_fs_ranking_importances",
        [m](py::object self, py::object ds) { return fs_ranking_importances(m, self, ds); }, py::arg("ds"));
  p.def("_compute_feature_impact",
        [m](py::object self, py::object ds, py::object models, py::object selected_features, py::object stoptime) {
          compute_feature_impact(m, self, ds, models, selected_features, stoptime);
        },
        py::arg("ds"), py::arg("models"), py::arg("selected_features"), py::arg("stoptime"));
  p.def("fit",
        [m](py::object self, py::object X, py::object y, py::object case_id, py::object X_valid, py::object y_valid,
            py::object cv, py::object time_budget) {
          return fit(m, self, X, y, case_id, X_valid, y_valid, cv, time_budget);
        },
        py::arg("X"), py::arg("y"), py::arg("case_id") = py::none(), py::arg("X_valid") = py::none(),
        py::arg("y_valid") = py::none(), py::arg("cv") = "auto", py::arg("time_budget") = py::none(),
        "Runs the AutoML pipeline on in-database data; returns the pipeline.\n\n"
        "Parameters\n----------\n"
        "X, y : frame proxies of the features and the target.\n"
        "case_id : str, default None\n    A column of X identifying the rows.\n"
        "X_valid, y_valid : validation data, default None.\n"
        "cv : 'auto', int or None, default 'auto'\n"
        "time_budget : number of seconds, default None.\n"
        "    Counted from the call. The steps end at their shares of it; past it the steps left\n"
        "    are skipped (an algorithm not tuned keeps its default settings), and the model is\n"
        "    built on all the training rows or, when its trials show that they would take\n"
        "    longer than the time left, on a sample small enough for it (at least 500 rows),\n"
        "    so that a fit overruns its budget by about a tenth of it, at least 5 s; an\n"
        "    overrun is logged as the fit\n"
        "    returns. A feature impact still running near the end of that overrun is given\n"
        "    up (feature_impacts_ keeps the explanations done). Past twice that overrun\n"
        "    (a table of the run locked by another session, a server too slow to build the\n"
        "    model once), the server statements still running are cancelled and the fit\n"
        "    raises TimeoutError.");
  p.def("predict",
        [m](py::object self, py::object X, py::object case_id) {
          py::object ds_test = prepare_scoring(m, self, X, case_id);
          return self.attr("pipeline").attr("predict")(ds_test);
        },
        py::arg("X"), py::arg("case_id") = py::none(),
        "Predictions of the fitted pipeline for the rows of X, scored in the database by the\n"
        "selected model. case_id names X's case-id column, which is not a feature (None: no\n"
        "such column).");
  p.def("predict_proba",
        [m](py::object self, py::object X, py::object case_id) {
          py::object ds_test = prepare_scoring(m, self, X, case_id);
          // The task is compared in lower case, and the check comes after the dataset is prepared,
          // so an error in X or `case_id` is reported before the wrong task is.
          if (!vk::eq(py::str(self.attr("mining_function")).attr("lower")(), S("classification")))
            vk::raise(PyExc_TypeError, "Only classification algorithm could call predict_proba function");
          return self.attr("pipeline").attr("predict_proba")(ds_test);
        },
        py::arg("X"), py::arg("case_id") = py::none(),
        "Class probabilities of the fitted pipeline for the rows of X: one column per class of classes_,\n"
        "scored in the database by the selected model. case_id names X's case-id column, which is\n"
        "not a feature (None: no such column).");
  p.def("_print_summary", [m](py::object self) { print_summary(m, self); },
        "Prints information about the last fit() call.");
  p.def("_print_times", [m](py::object self) { print_times(m, self); },
        "Prints timing and speedup information about the last fit() call.");
  p.def("_print_trials",
        [m](py::object self, py::object max_rows, py::object sort_column) { print_trials(m, self, max_rows, sort_column); },
        py::arg("max_rows") = py::none(), py::arg("sort_column") = "Mean Validation Score",
        "Prints all trials executed by the AutoML Pipeline in the last fit() call.");
  m.attr(CLS) = p.obj();
}
