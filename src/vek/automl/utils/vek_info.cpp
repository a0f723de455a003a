// The pipeline-info object of a tracked AutoML run.
//
// `VEKPipelineInfo` records the progress of one pipeline run: every stage pushes its steps,
// scores, feature importances, warnings and errors to it, and it keeps three documents in
// one directory up to date, each rewritten whole after a change: "progress.json",
// "leaderboard.json" and "feature_importance.json".
//
// The task queue's threads push beside the pipeline's own thread, so `push` and `getinfo`
// run under one re-entrant lock per object. Files are written to a temporary file that then
// replaces the old one: a failed write never leaves a half-written or empty document. A
// copy made by pickling (engine workers receive the configuration) keeps every field but
// writes no file, so it can never overwrite the run's documents with stale state.
#include "vek.hpp"
#include "pure/progress.hpp"

#include <cmath>
#include <limits>

namespace py = pybind11;
using namespace pybind11::literals;
using vk::S;

namespace {

// The order of these names carries meaning. The entry at index i pairs with kStageTypes[i] and
// with weight i of stage_weights, and a failure is put down to the first unfinished stage in this
// order. Each name also needs a "_push_<name>" method, because push finds its handler by that
// name. The loops that pair the tables run to 6, so a new stage changes them too.
const char* const kStages[] = {"Initialization", "AlgorithmSelection", "AdaptiveSampling",
                               "FeatureSelection", "ModelTuning", "FeatureImpact"};
const char* const kStageTypes[] = {"initialization", "algorithm_selection", "adaptive_sampling",
                                   "feature_selection", "hyperparameter_tuning", "feature_impact"};
// Both spellings of a model, such as "vekRF" and "RF", lead to the same type, so a ranking may use
// either. A model key absent from this table raises KeyError when the leaderboard entry is built.
const char* const kModelTypes[][2] = {
    {"vekDT", "dt"}, {"vekGLM", "glm"}, {"vekGLMRidge", "glm_ridge"}, {"vekNB", "nb"},
    {"vekNN", "nn"}, {"vekRF", "rf"}, {"vekSVMGaussian", "svm_gaussian"}, {"vekSVMLinear", "svm_linear"},
    {"DT", "dt"}, {"GLM", "glm"}, {"GLM Ridge", "glm_ridge"}, {"NB", "nb"},
    {"NN", "nn"}, {"RF", "rf"}, {"SVM Gaussian", "svm_gaussian"}, {"SVM Linear", "svm_linear"}};
// Holds just the models whose short name differs from their type; update_leaderboard falls back to
// the type for the rest, so "vekRF" gives "rf" and "vekGLMRidge" gives "glmr".
const char* const kBriefNames[][2] = {{"vekGLMRidge", "glmr"}, {"vekSVMGaussian", "svmg"},
                                      {"vekSVMLinear", "svml"}, {"GLM Ridge", "glmr"},
                                      {"SVM Gaussian", "svmg"}, {"SVM Linear", "svml"}};
// Metrics with these names go to the "results" list of a leaderboard entry, the others to
// "metrics".
const char* const kResultNames[] = {"confusion_matrix", "confusion_matrix_labels", "lift"};
constexpr const char* kVersion = "1.0.0";
// the mark of a copy made by pickling: it writes no file
constexpr const char* kReplica = "_replica_no_files";

double now() { return vk::modattr("time", "time")().cast<double>(); }
py::object deepcopy(py::handle x) { return vk::modattr("copy", "deepcopy")(x); }
py::object np() { return vk::mod("numpy"); }
py::str str(py::handle x) { return py::str(x); }
// Codes are looked up in the object's own table, so a code that init did not enter there raises
// KeyError.
py::object status_word(const py::object& self, int code) { return self.attr("stage_status")[py::int_(code)]; }
// The returned dict is the live one inside overall_progress, not a copy: what callers write
// through it is what the next save puts into progress.json.
py::dict items_of(const py::object& self) { return self.attr("overall_progress")["progressItems"]; }
// Goes through the Python attribute instead of the C++ function, so a subclass that overrides the
// method is honoured.
py::object call(const py::object& self, const char* name) { return self.attr(name)(); }

// NaN test of any value: what cannot be read as a float is no NaN
bool is_nan(py::handle x) {
  if (x.is_none()) return false;
  // Converts as float() does, so the text "nan" counts as NaN, while a list or the text "abc"
  // fails and is answered with false.
  PyObject* f = PyNumber_Float(x.ptr());
  if (!f) {
    // The failed conversion leaves a pending Python error, which would otherwise surface at some
    // unrelated later call.
    PyErr_Clear();
    return false;
  }
  double d = PyFloat_AsDouble(f);
  Py_DECREF(f);
  return std::isnan(d);
}

// numpy's bool_ is not registered as a numbers.Number, hence the second test. Complex values pass
// here; init excludes them itself.
bool is_number(py::handle x) {
  py::object n = np();
  return vk::isinstance(x, vk::modattr("numbers", "Number")) ||
         vk::isinstance(x, py::make_tuple(n.attr("number"), n.attr("bool_")));
}

// JSON text of a document; a numpy scalar is written as the number it holds
py::object json_text(const py::module_& m, py::handle doc) {
  // json calls the hook just for objects it cannot encode itself, such as a numpy int64; plain
  // Python values do not reach it.
  return vk::modattr("json", "dumps")(doc, "default"_a = m.attr("_json_scalar"));
}

// The document replaces the file at `path` in one step: written to a temporary file in the
// same directory first, so a failed write keeps the previous file. The documents are reports
// for readers outside the process: the file gets the mode the user's umask gives a new file
// (the temporary is created, never opened through an existing name or link).
void write_document(const py::module_& m, const py::object& self, const py::object& path, py::handle doc) {
  if (py::hasattr(self, kReplica) && vk::truth(self.attr(kReplica))) return;
  py::object os = vk::mod("os");
  // The text is built before any file exists, so a value that cannot be serialized raises here and
  // leaves the directory untouched.
  py::object text = json_text(m, doc);
  py::object dir = os.attr("path").attr("dirname")(path);
  py::object base = os.attr("path").attr("basename")(path);
  py::object flags = py::int_(os.attr("O_WRONLY").cast<long>() | os.attr("O_CREAT").cast<long>() |
                              os.attr("O_EXCL").cast<long>());
  py::object fd, tmp;
  // Each try draws a new name of the form ".progress.json.<16 hex digits>.tmp". A name already
  // taken is retried up to 100 times; the next collision, or an error of another kind such as a
  // missing directory, goes to the caller.
  for (int tries = 0;; ++tries) {
    tmp = os.attr("path").attr("join")(vk::truth(dir) ? dir : py::object(py::str(".")),
                                       S(".") + base + S(".") + vk::modattr("secrets", "token_hex")(8) + S(".tmp"));
    try {
      fd = os.attr("open")(tmp, flags, 0666);
      break;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileExistsError) || tries >= 100) throw;
    }
  }
  // From here on the temporary file exists, so each failure has to pass through the handler below
  // that removes it.
  try {
    // The file object takes over the descriptor: closing it closes fd, which must not be closed a
    // second time.
    py::object f = vk::builtin("open")(fd, "w");
    try {
      f.attr("write")(text);
    } catch (py::error_already_set&) {
      f.attr("close")();
      throw;
    }
    // Closing flushes the buffered text. It has to come before the replace: a full disk may show
    // up only here, and then the previous document is still in place.
    f.attr("close")();
    os.attr("replace")(tmp, path);
  } catch (py::error_already_set& e) {
    // The existence test covers a temporary that is already gone. The write's failure is then
    // passed on, so a save that did not happen is not silent.
    vk::cleanup_after(e, [&] {
      if (vk::truth(os.attr("path").attr("lexists")(tmp))) os.attr("remove")(tmp);
    });
    throw;
  }
}

// The configuration is read at each save, so a changed path or file name takes effect with the
// next write.
py::object file_path(const py::object& self, const char* key) {
  py::dict cfg = self.attr("config");
  return vk::modattr("os.path", "join")(cfg["path"], cfg[key]);
}

// A held re-entrant lock of the object, released on every way out.
struct Held {
  py::object lock;
  // An object without "_lock" is served without locking: `lock` stays null and the destructor does
  // nothing. If acquire itself raises, the constructor has not finished, the destructor does not
  // run, and no lock is released that was not taken.
  explicit Held(const py::object& self) {
    if (py::hasattr(self, "_lock")) {
      lock = self.attr("_lock");
      lock.attr("acquire")();
    }
  }
  ~Held() {
    if (lock) {
      // Release is a Python call and may run while an exception is unwinding; the pending error is
      // set aside for it and restored afterwards. The handlers below swallow a failed release
      // because an exception leaving a destructor would end the process.
      py::error_scope keep;  // an error on its way out stays the one raised
      try {
        lock.attr("release")();
      } catch (py::error_already_set&) {
      } catch (const std::exception&) {
      }
    }
  }
};

// The order of the assignments matters, since init calls methods on the half-built object.
// _estimate_task_durations reads n_algos and ds_shape; _populate_progressItems reads stages,
// _stage_types, stage_status and progress_template; _update_stage_time_bkdwn reads leaderboard and
// _n_algo_adjust. Each of these must be set before the call that uses it.
void init(const py::module_& m, py::object self, py::object path, py::object name, py::object cv,
          py::object ds_shape, py::object n_algos, py::object json_name) {
  vk::check(vk::eq(vk::modattr("vek.automl.core", "get_config")().attr("backend"), S("zul")),
            "Pipeline progress tracking is only valid for ZUL backend.");
  // A complex number is a Number too, but it has no float value, which algo_adjust needs further
  // down.
  vk::check(is_number(n_algos) && !vk::isinstance(n_algos, vk::builtin("complex")),
            vk::text(vk::cat(S("n_algos has to be numeric, "), str(py::type::of(n_algos)), S(" was provided."))));
  self.attr("path") = path;
  self.attr("cv") = cv;
  self.attr("ds_shape") = ds_shape;
  self.attr("n_algos") = n_algos;
  self.attr("model_tuning") = S("");
  self.attr("ranked_models") = py::list();
  self.attr("experiment_name") = name;
  self.attr("json_name") = json_name;
  // a name modifier that no file name uses; a value neither text nor None is refused here
  (void)(S("_") + (json_name.is_none() ? py::object(S("")) : json_name));
  self.attr("top_score") = py::none();
  self.attr("tuning_metric") = py::none();
  // Lets update_top_score repeat the standing top score once on the metric curve. The repeat
  // clears the flag, and the next "tuning_model" update sets it again, so each tuned model gets at
  // most one such point.
  self.attr("_score_change") = true;
  self.attr("_all_score_metrics") = py::list();
  self.attr("persisted_models") = py::list();
  py::list stages;
  for (const char* s : kStages) stages.append(S(s));
  self.attr("stages") = stages;
  py::dict syn;
  syn["Tamsel"] = "ModelTuning";
  syn["ExtendedFS"] = "FeatureSelection";
  syn["ModelSelection"] = "AlgorithmSelection";
  self.attr("stage_synonyms") = syn;
  py::dict types;
  for (int i = 0; i < 6; ++i) types[kStages[i]] = kStageTypes[i];
  self.attr("_stage_types") = types;
  py::dict mtypes;
  for (const auto& r : kModelTypes) mtypes[r[0]] = r[1];
  self.attr("_model_types") = mtypes;
  py::dict brief;
  for (const auto& r : kBriefNames) brief[r[0]] = r[1];
  self.attr("_brief_model_names") = brief;
  // Completed fraction of each stage, 1.0 once it has finished; push weights these into the
  // overall percentage.
  py::dict sp;
  for (const char* s : kStages) sp[s] = 0.0;
  self.attr("stage_progress") = sp;
  self.attr("stage_est_tasks") = call(self, "_estimate_task_durations");
  py::dict status;
  // The words serve twice: as states of stages and sub-items, and as severities of status details.
  // The warning checks compare a detail's severity with the words of codes 10, 12 and 13, so the
  // severities in the error table have to use the same spelling.
  const std::pair<int, const char*> codes[] = {{0, "queued"},   {1, "running"}, {2, "completed"}, {10, "error"},
                                               {11, "aborted"}, {12, "warning"}, {13, "info"}};
  for (const auto& c : codes) status[py::int_(c.first)] = c.second;
  self.attr("stage_status") = status;
  // A second record of stage states beside progressItems. It holds the status codes passed to push
  // and decides there whether all stages are done; it is not written to progress.json, which shows
  // the states in progressItems.
  py::dict progress;
  for (const char* s : kStages) progress[s] = py::dict("status"_a = "queued", "details"_a = py::list());
  self.attr("progress") = progress;
  // The templates are deep-copied for each use. A shallow copy would make all stages or models
  // share the same inner lists, and one stage's details would appear in the others.
  self.attr("progress_template") =
      py::dict("type"_a = py::none(), "additionalDetail"_a = py::none(), "subItems"_a = py::list(),
               "status"_a = py::none(), "statusDetail"_a = py::list(), "timestamp"_a = py::none());
  // The content of progress.json. progressItems is kept as a dict keyed by stage for lookups and
  // becomes a list only in the copy that is saved.
  py::dict op;
  op["version"] = kVersion;
  op["status"] = py::dict("currentStatus"_a = "running", "errorReason"_a = py::none(), "progressPercentage"_a = 0.0);
  op["statusDetailId"] = py::none();
  op["totalStepsCurrentEstimate"] = 0;
  op["totalStepsEstimate"] = 0;
  op["completedSteps"] = 0;
  op["elapsedRuntime"] = 0;
  op["startTime"] = now();
  op["metricOverTime"] = py::list();
  op["progressItems"] = call(self, "_populate_progressItems");
  self.attr("overall_progress") = op;
  self.attr("tune_template") = py::dict("type"_a = py::none(), "additionalDetail"_a = py::none(),
                                        "status"_a = py::none(), "statusDetail"_a = py::list(),
                                        "timestamp"_a = py::none());
  self.attr("model_template") =
      py::dict("name"_a = py::none(), "algorithm"_a = py::none(), "time"_a = py::none(), "id"_a = py::none(),
               "feature_impact"_a = py::list(), "metrics"_a = py::list(), "results"_a = py::dict());
  self.attr("updated_info") = py::none();
  self.attr("start_time") = now();
  self.attr("leaderboard") =
      py::dict("version"_a = kVersion, "models"_a = py::dict(), "tuningMetricPosLabel"_a = py::none());
  self.attr("feat_imps") = py::dict("version"_a = kVersion, "important_features"_a = py::list());
  self.attr("_n_algo_adjust") = vk::pure::algo_adjust(py::float_(n_algos).cast<double>());
  self.attr("stage_time_bkdwn") = call(self, "_update_stage_time_bkdwn");
  py::dict cfg;
  // With no path given, the working directory of this moment is fixed here, so a later chdir does
  // not move the documents.
  cfg["path"] = path.is_none() ? vk::modattr("os", "getcwd")() : path;
  cfg["progress_fname"] = "progress.json";
  cfg["feat_imp_fname"] = "feature_importance.json";
  cfg["leaderboard_fname"] = "leaderboard.json";
  self.attr("config") = cfg;
  vk::modattr("vek.automl.utils.log", "getLogger")("vek.automl.utils.vek_info")
      .attr("info")("Pipeline run %s writes progress.json, leaderboard.json and feature_importance.json in %s",
                    name, vk::modattr("os.path", "abspath")(cfg["path"]));
  py::object ec = vk::mod("vek.automl.utils.error_codes");
  py::object df = vk::modattr("pandas", "DataFrame")(ec.attr("error_map"), "columns"_a = ec.attr("columns"));
  // populate_error_code compares these messages as text, so entries of other types are turned into
  // strings; assign returns a new frame.
  df = df.attr("assign")("ErrorMessage"_a = df["ErrorMessage"].attr("apply")(vk::builtin("str")));
  self.attr("error_codes") = df;
  self.attr("_lock") = vk::modattr("threading", "RLock")();
}

// While the leaderboard is empty, as during init, the weights rest on the n_algos given by the
// caller. Once it has entries their number replaces n_algos: a run announced with 8 algorithms
// that ranks 3 continues with 3. The result is one weight per stage, in kStages order.
py::dict update_stage_time_bkdwn(py::object self) {
  py::dict models = self.attr("leaderboard")["models"];
  if (py::len(models) > 0) {
    self.attr("n_algos") = py::int_(py::len(models));
    self.attr("_n_algo_adjust") = vk::pure::algo_adjust(static_cast<double>(py::len(models)));
  }
  auto w = vk::pure::stage_weights(self.attr("_n_algo_adjust").cast<double>());
  py::dict out;
  for (int i = 0; i < 6; ++i) out[kStages[i]] = w[i];
  return out;
}

// The insertion order follows `stages`, and that order becomes the order of the list in
// progress.json.
py::dict populate_progress_items(py::object self) {
  py::dict out;
  for (py::handle s : self.attr("stages")) {
    py::dict item = deepcopy(self.attr("progress_template"));
    item["type"] = self.attr("_stage_types")[s];
    item["additionalDetail"] = "Queued up";
    item["status"] = status_word(self, 0);
    item["timestamp"] = now();
    out[s] = item;
  }
  return out;
}

// Estimated amount of work per stage, later handed to advance_fraction to size a step. Without a
// data shape, 1000 rows and 16 features are assumed. With n_algos = 3 the estimates are 3 for
// AlgorithmSelection, 30 for ModelTuning and 3 for FeatureImpact.
py::dict estimate_task_durations(py::object self) {
  py::object n = self.attr("n_algos");
  py::object shape = self.attr("ds_shape");
  double rows = shape.is_none() ? 1000.0 : py::float_(shape[py::int_(0)]).cast<double>();
  double feats = shape.is_none() ? 16.0 : py::float_(shape[py::int_(1)]).cast<double>();
  py::dict out;
  out["Initialization"] = 1.0;
  out["AlgorithmSelection"] = n;
  out["AdaptiveSampling"] = vk::pure::sampling_estimate(rows);
  out["FeatureSelection"] = vk::pure::feature_selection_estimate(feats);
  out["ModelTuning"] = py::int_(10) * n;
  out["FeatureImpact"] = n;
  return out;
}

// Maps "Tamsel" to "ModelTuning", for example. A name without a synonym comes back unchanged, and
// push decides whether it is a stage.
py::object rename_stage(py::object self, py::object stage) {
  py::dict syn = self.attr("stage_synonyms");
  return syn.contains(stage) ? py::object(syn[stage]) : stage;
}

// Keeps the models whose leaderboard name persist_model recorded. The tuning sub-items follow by
// algorithm type: those of dropped models become "aborted", all others "completed".
void cleanup_leaderboard(py::object self) {
  py::dict models = self.attr("leaderboard")["models"];
  py::list persisted = self.attr("persisted_models");
  py::list dropped_types, dropped_keys;
  // Keys are collected first and deleted at the end, because a dict must not change size while it
  // is iterated.
  for (auto kv : models) {
    if (!persisted.contains(kv.second["name"])) {
      dropped_types.append(kv.second["algorithm"]);
      dropped_keys.append(kv.first);
    }
  }
  py::list subs = items_of(self)["ModelTuning"]["subItems"];
  for (py::handle sub : subs)
    sub["status"] = status_word(self, dropped_types.contains(sub["type"]) ? 11 : 2);
  for (py::handle k : dropped_keys) models.attr("__delitem__")(k);
}

// Reads the states shown in progressItems and keeps stage order, so element 0 is the earliest
// unfinished stage. Both callers treat that one as the place of the failure.
py::list queued_or_running(const py::object& self) {
  py::list out;
  py::dict items = items_of(self);
  for (py::handle s : self.attr("stages")) {
    py::object st = items[s]["status"];
    if (vk::eq(st, status_word(self, 0)) || vk::eq(st, status_word(self, 1))) out.append(s);
  }
  return out;
}

// Ends the run. The mere presence of a "status" key in the update, whatever its value, means an
// abort; without it the cause is an error. The first unfinished stage gets the cause and the later
// ones "aborted". With FeatureSelection running, two later stages queued and an empty update, the
// states become error, aborted, aborted, and the reason names FeatureSelection.
void clean_up(py::object self, py::object update) {
  int cause = py::dict(update).contains("status") ? 11 : 10;
  py::list failed = queued_or_running(self);
  py::dict items = items_of(self);
  for (py::ssize_t i = 0; i < py::len(failed); ++i)
    items[failed[i]]["status"] = status_word(self, i == 0 ? cause : 11);
  // With no unfinished stage and no abort the run counts as completed. An abort stays an abort
  // even when each stage has finished.
  py::object current = status_word(self, (py::len(failed) > 0 || cause == 11) ? cause : 2);
  bool warnings = false;
  for (py::handle s : self.attr("stages"))
    for (py::handle sd : items[s]["statusDetail"])
      if (vk::eq(sd["severity"], status_word(self, 12))) warnings = true;
  // Warnings downgrade a completed run only; an error or an abort is the stronger statement and
  // stays.
  if (vk::eq(current, status_word(self, 2)) && warnings) current = status_word(self, 12);
  py::dict st = self.attr("overall_progress")["status"];
  st["currentStatus"] = current;
  if (py::len(failed) == 0)
    st["errorReason"] = vk::eq(current, status_word(self, 12)) ? py::object(S("AutoML pipeline completed with warnings."))
                                                                : py::none();
  else
    st["errorReason"] = vk::cat(S("AutoML pipeline failed in "), failed[0], S(" stages."));
  // The clean-up comes first: it removes entries from the leaderboard and changes tuning sub-items
  // in the progress document, and both saves have to show that.
  call(self, "_cleanup_leaderboard");
  call(self, "_save_leaderboard");
  call(self, "_save_progress");
}

// Takes two kinds of stage. Control words such as "Prior scores" or "Clean-up" are handled at once
// and return early, without touching elapsed time or percentage. Real stages, their synonyms and
// "Unknown" run on to the stage's handler. The object itself is returned, so pushes can be
// chained.
py::object push(py::object self, py::object stage, py::object update, py::object status) {
  Held held(self);
  py::dict items = items_of(self);
  if (vk::eq(stage, S("Unknown"))) {
    // "Unknown" stands for the one stage now running. The check asks for exactly one, so a push
    // with no running stage is refused as well, with an empty list in the message.
    py::list running;
    for (py::handle s : self.attr("stages"))
      if (vk::eq(items[s]["status"], status_word(self, 1))) running.append(s);
    vk::check(py::len(running) == 1,
              vk::text(vk::cat(S("More than one stage cannot be running at the same time: "), str(running))));
    stage = running[0];
  } else if (vk::eq(stage, S("Clean-up"))) {
    clean_up(self, update);
    return self;
  } else if (vk::eq(stage, S("Prior scores"))) {
    self.attr("_update_top_score")(update["scores"]);
    self.attr("leaderboard")["tuningMetricPosLabel"] = update["pos_class"];
    return self;
  } else if (vk::eq(stage, S("Score metrics"))) {
    self.attr("_update_scores")(update);
    return self;
  } else if (vk::eq(stage, S("Available score_metrics"))) {
    self.attr("_all_score_metrics") = vk::builtin("list")(update);
    return self;
  } else if (vk::eq(stage, S("name_experiment"))) {
    self.attr("_name_experiment")(update["name"]);
    return self;
  } else if (vk::eq(stage, S("exception"))) {
    // The report names no stage, so the earliest unfinished one is taken as the place of the
    // failure.
    py::list failed = queued_or_running(self);
    // with no stage queued or running the report goes to the document's top level
    py::object first = py::len(failed) > 0 ? py::object(failed[0]) : py::none();
    self.attr("_populate_error_code")("stage"_a = first, "exception"_a = update["exception"]);
    return self;
  }
  // Renaming precedes the membership test, or a synonym such as "ExtendedFS" would be refused as
  // unknown.
  stage = self.attr("_rename")(stage);
  py::list stages = self.attr("stages");
  vk::check(stages.contains(stage),
            vk::text(S("Unknown stage {} not one of {}").attr("format")(stage, stages)));
  py::dict op = self.attr("overall_progress");
  op["elapsedRuntime"] = now() - self.attr("start_time").cast<double>();
  py::dict prog = self.attr("progress")[stage];
  // A stage marked with a warning keeps that mark through later pushes. An unknown status code
  // raises KeyError before the handler runs.
  if (!vk::eq(prog["status"], status_word(self, 12))) prog["status"] = self.attr("stage_status")[status];
  // The handler is found by name on the object, e.g. "_push_ModelTuning". It runs after the status
  // change, so a handler that raises leaves the new status in place.
  self.attr(py::str("_push_" + vk::text(stage)))(update);
  bool all_done = true;
  for (py::handle s : stages)
    if (!vk::eq(self.attr("progress")[s]["status"], status_word(self, 2))) all_done = false;
  if (all_done) op["status"]["currentStatus"] = status_word(self, 2);
  // Sums fraction times weight over the stages. If the first two weights were 5 and 20, a finished
  // first stage and a half-finished second would give 5 + 10 = 15.
  double pct = 0.0;
  py::dict w = self.attr("stage_time_bkdwn");
  for (auto kv : py::dict(self.attr("stage_progress")))
    pct += kv.second.cast<double>() * py::float_(w[kv.first]).cast<double>();
  op["status"]["progressPercentage"] = pct;
  // The handler may have saved already, but before the percentage was computed; this save brings
  // the new figure into the file.
  call(self, "_save_progress");
  return self;
}

// Turns an error text into an entry with code and severity from the error table. The text is taken
// after its first colon, so "ValueError: bad: x" is matched as " bad: x". A text with no colon, or
// with nothing after it, is matched whole. The entry's detail keeps the full text in either case.
void populate_error_code(py::object self, py::object stage, py::object exception) {
  py::object pd = vk::mod("pandas");
  pd.attr("set_option")("display.max_colwidth", py::none());
  py::list parts = exception.attr("split")(":");
  py::object ex = S(":").attr("join")(parts[py::slice(1, py::len(parts), 1)]);
  if (!vk::truth(ex)) ex = exception;
  py::object df = self.attr("error_codes");
  // a known message that the report holds whole (a warning text with its particulars, e.g.
  // "Not enough unique samples (...) - retry 1/2") is its match; else the closest message
  py::list close;
  for (py::handle known : df["ErrorMessage"].attr("values")) {
    if (!PyUnicode_Check(known.ptr())) continue;
    // Stripped for the containment test, yet the unstripped message is what gets stored, since the
    // row is later found by equality with the table column. The first message contained in the
    // report wins, so table order decides between several.
    py::object core = py::reinterpret_borrow<py::object>(known).attr("strip")();
    if (vk::truth(core) && vk::truth(ex.attr("__contains__")(core))) {
      close.append(known);
      break;
    }
  }
  // With difflib's defaults this gives up to three messages of similarity 0.6 or more, best first;
  // the list stays empty when nothing comes close.
  if (py::len(close) == 0) close = vk::modattr("difflib", "get_close_matches")(ex, df["ErrorMessage"].attr("values"));
  py::object code, severity;
  if (py::len(close) > 0) {
    py::object rows = df[df["ErrorMessage"].attr("__eq__")(close[0])];
    code = vk::to_int(py::list(rows["Code"].attr("tolist")())[0]);
    severity = py::list(rows["Severity"].attr("tolist")())[0];
  } else {
    // The error table has to contain this exact message. Without the row, taking element 0 of the
    // empty list raises.
    py::object rows = df[df["ErrorMessage"].attr("__eq__")(S("Unexpected error. See error detail below"))];
    code = vk::to_int(py::list(rows["Code"].attr("tolist")())[0]);
    // a report its sender marked as a warning stays a warning
    severity = vk::truth(py::str(exception).attr("startswith")("WARNING:")) ? S("warning") : S("error");
  }
  py::dict entry;
  entry["code"] = code;
  entry["severity"] = severity;
  entry["detail"] = str(exception);
  py::list stages = self.attr("stages");
  // A stage keeps one detail per code: a second report with the same code is dropped and the first
  // text stays. With None or an unknown stage the entry goes to the document's top level, where
  // each new one replaces the last.
  if (stages.contains(stage)) {
    py::list details = items_of(self)[stage]["statusDetail"];
    bool seen = false;
    for (py::handle d : details)
      if (vk::eq(d["code"], code)) seen = true;
    if (!seen) details.append(entry);
  } else {
    self.attr("overall_progress")["statusDetailId"] = entry;
  }
  call(self, "_save_progress");
  call(self, "_save_leaderboard");
}

// Takes effect for model names built afterwards; names already on the leaderboard stay as they
// are.
void name_experiment(py::object self, py::object exp_name) {
  vk::check(vk::isinstance(exp_name, vk::builtin("str")), "Experiment name has to be string");
  self.attr("experiment_name") = exp_name;
}

void save_progress(const py::module_& m, py::object self) {
  // Works on a deep copy, because progressItems is turned into a list for the file while the live
  // document has to keep its dict for lookups by stage. The check after the write confirms that it
  // did.
  py::dict doc = deepcopy(self.attr("overall_progress"));
  doc["progressItems"] = vk::builtin("list")(py::dict(doc["progressItems"]).attr("values")());
  write_document(m, self, file_path(self, "progress_fname"), doc);
  vk::check(vk::isinstance(self.attr("overall_progress")["progressItems"], vk::builtin("dict")),
            "progressItems is not dicitionary.");
}

void save_leaderboard(const py::module_& m, py::object self) {
  // The file receives the entries as a list without their model keys; the live leaderboard stays
  // keyed by model.
  py::dict doc = deepcopy(self.attr("leaderboard"));
  doc["models"] = vk::builtin("list")(py::dict(doc["models"]).attr("values")());
  write_document(m, self, file_path(self, "leaderboard_fname"), doc);
}

// Applies the step counts of one stage. "models_queued" raises the step estimate and marks the
// stage running; "models_completed" counts its labels as finished steps and advances the stage's
// fraction; other keys have no effect.
void update_progress(py::object self, py::object stage, py::object task) {
  py::dict op = self.attr("overall_progress");
  py::dict item = items_of(self)[stage];
  for (auto kv : task.attr("items")()) {
    py::sequence pair = py::reinterpret_borrow<py::object>(kv);
    py::object key = pair[0], labels = pair[1];
    if (vk::eq(key, S("models_queued"))) {
      op["totalStepsCurrentEstimate"] = py::object(op["totalStepsCurrentEstimate"]) + py::int_(py::len(labels));
      item["timestamp"] = now();
      item["status"] = status_word(self, 1);
      item["additionalDetail"] = "Running";
    } else if (vk::eq(key, S("models_completed"))) {
      op["completedSteps"] = py::object(op["completedSteps"]) + py::int_(py::len(labels));
      py::dict sp = self.attr("stage_progress");
      // Each label advances the fraction by its own call, starting from the previous result. Two
      // labels therefore add 2 to completedSteps and take two steps. The position of the model
      // being tuned goes into the step, with 0 while none is set.
      for (py::ssize_t i = 0; i < py::len(labels); ++i) {
        item["timestamp"] = now();
        py::object tuning = self.attr("model_tuning");
        double active = vk::eq(tuning, S("")) ? 0.0
                                                : self.attr("ranked_models").attr("index")(tuning).cast<double>();
        sp[stage] = vk::pure::advance_fraction(py::float_(sp[stage]).cast<double>(), active,
                                               py::float_(self.attr("n_algos")).cast<double>(),
                                               py::float_(self.attr("stage_est_tasks")[stage]).cast<double>());
      }
      py::ssize_t n = py::len(labels);
      // A last label "Starting" closes the stage; the same label earlier in the list has no such
      // effect.
      if (n > 0 && vk::eq(labels[py::int_(n - 1)], S("Starting"))) {
        py::list details = item["statusDetail"];
        if (py::len(details) == 0) {
          item["status"] = status_word(self, 2);
          item["additionalDetail"] = vk::cat(str(stage), S(" completed."));
        } else {
          py::set sev;
          for (py::handle d : details) sev.add(d["severity"]);
          // Runs from the mildest severity to the gravest, each match overwriting the one before.
          // A stage with both an info and an error detail thus ends as "error".
          for (int code : {13, 12, 10}) {
            py::object word = status_word(self, code);
            if (sev.contains(word)) {
              item["status"] = word;
              item["additionalDetail"] = vk::cat(str(stage), S(" completed with "), word);
            }
          }
        }
        // The steps rest on estimates, so a finished stage is set to exactly 1.0 and its weight
        // counts in full.
        sp[stage] = 1.0;
        if (vk::eq(stage, S("ModelTuning")))
          for (py::handle sub : item["subItems"])
            if (!vk::eq(sub["status"], status_word(self, 12))) sub["status"] = status_word(self, 2);
        // FeatureImpact is the last stage, so closing it completes the run's overall status as
        // well.
        if (vk::eq(stage, S("FeatureImpact"))) op["status"]["currentStatus"] = status_word(self, 2);
      }
    }
  }
  call(self, "_save_progress");
}

// The handler of one stage: each key of the update, in order, goes to its operation.
void stage_handler(py::object self, const char* stage, py::object update, bool feature_sel, bool tuning,
                   bool impact) {
  // The flags decide which keys a stage accepts: "important_features" needs feature_sel,
  // "tuning_model" needs tuning, and the impact stage refuses "best_model" and "models_queued".
  // Order counts: "tuning_model" has to precede "models_scored" in the same update, or the scores
  // are handled under the previously tuned model. An unknown key raises after the keys before it
  // have been applied.
  for (auto kv : update.attr("items")()) {
    py::sequence pair = py::reinterpret_borrow<py::object>(kv);
    py::object key = pair[0], val = pair[1];
    const bool leaderboard_key = vk::eq(key, S("models_scored")) || (!impact && vk::eq(key, S("best_model")));
    // Queued models are counted only inside a "progress" entry; the key at this level is skipped.
    if (!impact && vk::eq(key, S("models_queued"))) continue;
    if (leaderboard_key) {
      self.attr("_update_leaderboard")(stage, val);
    } else if (vk::eq(key, S("progress"))) {
      self.attr("_update_progress")(stage, val);
    } else if (feature_sel && vk::eq(key, S("important_features"))) {
      self.attr("_store_feat_importance")(val);
    } else if (tuning && vk::eq(key, S("tuning_model"))) {
      self.attr("model_tuning") = val;
      self.attr("_score_change") = true;
    } else {
      vk::raise(PyExc_TypeError, "Unknown AutoML progress state: " + vk::text(key));
    }
  }
}

void push_initialization(py::object self, py::object update) {
  for (auto kv : update.attr("items")()) {
    py::sequence pair = py::reinterpret_borrow<py::object>(kv);
    if (!vk::eq(pair[0], S("progress"))) vk::raise(PyExc_TypeError, "Unknown AutoML progress state: " + vk::text(pair[0]));
    self.attr("_update_progress")("Initialization", pair[1]);
  }
}

// Renames the stored model to its leaderboard name and reads the name back. Only if the two agree,
// ignoring case, is the model recorded as persisted; otherwise cleanup_leaderboard drops its entry
// at the end of the run.
void persist_model(py::object self, py::object vek_model, py::object model_name) {
  py::object proxy = vek_model.attr("get_model")();
  py::object name = self.attr("leaderboard")["models"][model_name]["name"];
  proxy.attr("model_name") = name;
  py::object back = vk::builtin("getattr")(proxy, "model_name", py::none());
  if (!back.is_none() && vk::eq(str(back).attr("lower")(), name.attr("lower")())) {
    py::list(self.attr("persisted_models")).append(name);
    // The model keeps its leaderboard name while the run's results are held (the model
    // object, or this record through the pipeline), and at the latest until the session
    // ends: it is registered for the session under that name, the registration held by both.
    // A model the user renames again is the user's and stays.
    py::object ref = vk::modattr("vek.core.sarnow", "_Sarnow")(back, "model", " ");
    // The list is created with the first persisted model; init does not set it.
    py::object held = py::getattr(self, "_model_refs", py::none());
    if (held.is_none()) {
      held = py::list();
      self.attr("_model_refs") = held;
    }
    py::list(held).append(ref);
    // A model object may refuse new attributes. That is tolerated, since this record already holds
    // the registration; what is not an ordinary Exception, such as KeyboardInterrupt, still passes
    // through.
    try {
      proxy.attr("_vek_run_ref") = ref;
    } catch (py::error_already_set& e) {
      if (!vk::is(e, PyExc_Exception)) throw;
    }
  }
}

// AlgorithmSelection creates the entries, ModelTuning marks the tuned model and may persist it,
// and FeatureImpact adds normalized impacts. For other stages nothing changes and the leaderboard
// is just saved again.
void update_leaderboard(py::object self, py::object stage, py::object scored) {
  py::dict models = self.attr("leaderboard")["models"];
  py::dict mtypes = self.attr("_model_types");
  py::dict brief = self.attr("_brief_model_names");
  py::object scoring_name = vk::modattr("vek.automl.utils.vek_info", "_get_scoring_name");
  if (vk::eq(stage, S("AlgorithmSelection"))) {
    py::object ranked = scored["models"];
    // The ranking is kept because later steps use a model's position in it as the index of its
    // tuning sub-item.
    self.attr("ranked_models") = ranked;
    for (py::handle key : ranked) {
      py::dict entry = deepcopy(self.attr("model_template"));
      models[key] = entry;
      entry["algorithm"] = mtypes[key];
      entry["time"] = now();
      // The first ten hex digits of a hash of the creation time tell apart models of different
      // runs that share an algorithm and an experiment name.
      py::object hash = vk::modattr("hashlib", "md5")(py::repr(entry["time"]).attr("encode")("utf-8"))
                            .attr("hexdigest")()[py::slice(0, 10, 1)];
      // Has to be text by now, since None cannot be joined into the name; a "name_experiment" push
      // sets it.
      py::object exp = self.attr("experiment_name");
      py::object apdx = vk::eq(exp, S("")) ? S("_") + hash : S("_") + exp + S("_") + hash;
      py::object nb = brief.contains(key) ? py::object(brief[key]) : py::object(mtypes[key]);
      // The name is cut at 25 characters, at the cost of the hash. "vekRF" in experiment "sales"
      // gives "rf_sales_" plus all ten digits, 19 characters. "vekGLM" in "customer_churn" needs
      // 19 before the hash, so six digits remain.
      entry["name"] = (nb + apdx)[py::slice(0, 25, 1)];
      entry["id"] = mtypes[key];
      py::object score_name = scoring_name(scored["score_metric"]);
      // The None value marks a metric without a score yet; update_scores skips it when it looks
      // for the model's best.
      py::list(entry["metrics"]).append(py::dict("name"_a = score_name, "value"_a = py::none()));
    }
    // Both calls read the leaderboard filled above: the first adds a sub-item per model, the
    // second recomputes the stage weights for the real number of models.
    call(self, "_populate_tune_progress");
    self.attr("stage_time_bkdwn") = call(self, "_update_stage_time_bkdwn");
  } else if (vk::eq(stage, S("ModelTuning"))) {
    py::list keys = vk::builtin("list")(models.attr("keys")());
    py::object model = self.attr("model_tuning");
    vk::check(keys.contains(model), vk::text(vk::cat(S("Unknown model - "), str(model),
                                                     S(" being tuned, not one of "), str(keys))));
    py::object metric = scoring_name(models[model]["metrics"][py::int_(0)]["name"]);
    // update_scores looks up its results under this metric, so a ModelTuning update with
    // "models_scored" has to come before the first "Score metrics" push.
    self.attr("tuning_metric") = metric;
    vk::check(vk::isinstance(metric, vk::builtin("str")),
              vk::text(vk::cat(S("tuning metric must be string: "), str(py::type::of(metric)))));
    models[model]["time"] = now();
    // a membership test, as for any container: the engine reports its fold results as a list
    if (PySequence_Contains(scored.ptr(), py::str("vek_model").ptr()) == 1)
      self.attr("_persist_model")(scored["vek_model"], scored["best_model"]);
    call(self, "_update_tune_progress");
  } else if (vk::eq(stage, S("FeatureImpact"))) {
    py::object model_name = scored["model_name"];
    py::list raw;
    py::object expl = py::object(scored["impact"].attr("to_dict")())["explanation"];
    for (py::handle x : expl)
      raw.append(py::dict("name"_a = x["name"], "value"_a = x["value"]));
    // Negative impacts count as zero and the rest are scaled to a sum of 1: values 3, 1 and -2
    // give a total of 4 and become 0.75, 0.25 and 0. If no value is positive the divisor is 1, so
    // all become 0 without a division by zero.
    py::object zero = py::float_(0.0);
    py::object total = zero;
    for (py::handle x : raw) total = total + ((py::object(x["value"]) >= zero) ? py::object(x["value"]) : zero);
    py::object divisor = vk::eq(total, zero) ? py::object(py::float_(1.0)) : total;
    py::list impact;
    for (py::handle x : raw)
      impact.append(py::dict("name"_a = x["name"],
                             "value"_a = ((py::object(x["value"]) > zero) ? py::object(x["value"]) : zero) / divisor));
    py::dict entry = models[model_name];
    entry["time"] = now();
    entry["feature_impact"] = impact;
  }
  call(self, "_save_leaderboard");
}

// Takes a list, an array, one number or None, and extends the metric curve. Returns whether the
// last score handled became a new curve point as top score, and the index of the largest score in
// the caller's order. For [0.7, 0.9, 0.8] the scores are handled as 0.7, 0.8, 0.9 and the index is
// 1. An empty list raises in argmax.
py::tuple update_top_score(const py::module_& m, py::object self, py::object scores, py::object overwrite) {
  py::object n = np();
  py::list ordered;
  py::object idx = py::int_(0);
  py::object key = vk::modattr("functools", "cmp_to_key")(m.attr("_score_comp"));
  if (vk::isinstance(scores, vk::builtin("list"))) {
    ordered = vk::builtin("sorted")(scores, "key"_a = key);
    idx = vk::to_int(n.attr("argmax")(scores));
  } else if (vk::isinstance(scores, n.attr("ndarray"))) {
    ordered = vk::builtin("sorted")(scores.attr("tolist")(), "key"_a = key);
    idx = vk::to_int(n.attr("argmax")(scores));
  } else if (is_number(scores) || scores.is_none()) {
    ordered.append(scores);
  } else {
    vk::raise(PyExc_TypeError, "'" + vk::text(py::type::of(scores).attr("__name__")) + "' object is not iterable");
  }
  py::dict op = self.attr("overall_progress");
  py::list mot = op["metricOverTime"];
  bool updated = false;
  for (py::ssize_t i = 0; i < py::len(ordered); ++i) {
    py::object score = ordered[i];
    // The first of several scores is dated to the start of the run, so the curve begins there.
    py::object ts = (py::len(ordered) > 1 && i == 0) ? py::object(op["startTime"]) : py::object(py::float_(now()));
    // Reset for each score, so after the loop the flag speaks for the last one, which is the
    // highest because of the sorting.
    updated = false;
    bool valid = !score.is_none() && !vk::truth(vk::modattr("math", "isnan")(score));
    py::object top = self.attr("top_score");
    // A tie also takes this branch. With overwrite a tie or a very first score gives a curve
    // point; without it a point needs a real improvement, and a first score just sets the
    // baseline.
    if (valid && (top.is_none() || top <= score)) {
      bool change = !top.is_none() && top < score;
      self.attr("top_score") = score;
      if (vk::truth(overwrite) || change) {
        mot.append(py::dict("timestamp"_a = ts, "metricValue"_a = score));
        updated = true;
      }
    } else if (valid && !top.is_none() && vk::eq(self.attr("_score_change"), py::bool_(true))) {
      // The score is below the top, so the curve repeats the standing top to show that time passed
      // without a gain. Clearing the flag stops further repeats for this model.
      self.attr("_score_change") = false;
      mot.append(py::dict("timestamp"_a = ts, "metricValue"_a = top));
    }
  }
  call(self, "_save_progress");
  return py::make_tuple(py::bool_(updated), idx);
}

// The update maps each algorithm to its metrics, and the values under the tuning metric hold one
// result per trial. The index of the best trial, found by _update_top_score, then selects the
// matching value from the other metrics, so their lists and arrays have to be in the same trial
// order.
void update_scores(const py::module_& m, py::object self, py::object update) {
  py::object n = np();
  py::object eval_result = m.attr("EvalResult");
  py::object log = m.attr("logger");
  py::object metric = self.attr("tuning_metric");
  auto is_er = [&](py::handle x) { return vk::isinstance(x, eval_result); };
  auto er_list = [&](py::handle v) {
    // Only the first element is tested; a list is taken to be of one kind. An empty list is no
    // result list and is stored as it is.
    return vk::isinstance(v, vk::builtin("list")) && py::len(v) > 0 && is_er(py::list(py::reinterpret_borrow<py::object>(v))[0]);
  };
  for (auto kv : py::dict(update)) {
    py::object algo = py::reinterpret_borrow<py::object>(kv.first);
    py::dict metrics = py::reinterpret_borrow<py::dict>(kv.second);
    py::object tl = metrics[metric];
    py::list collected;
    for (py::handle e : tl)
      if (is_er(e)) collected.append(e.attr("score"));
    py::sequence res = self.attr("_update_top_score")(collected);
    bool updated = vk::truth(res[0]);
    py::object idx = res[1];
    py::dict entry = self.attr("leaderboard")["models"][algo];
    py::object best = py::none();
    for (py::handle e : entry["metrics"])
      if (vk::eq(e["name"], metric) && !e["value"].is_none())
        best = (best.is_none() || py::object(e["value"]) > best) ? py::object(e["value"]) : best;
    // Minus infinity lets a first real score replace an entry that has none yet.
    if (best.is_none()) best = py::float_(-std::numeric_limits<double>::infinity());
    bool cur = py::object(tl[idx].attr("score")) >= best;
    // The entry is rewritten if the run's top score moved or the model at least equals its own
    // best. With a run top of 0.90 and a model best of 0.80, a trial of 0.85 moves no top but
    // still rewrites the entry; 0.75 leaves it alone.
    if (!updated && !cur) continue;
    // The new lists are attached first and filled through the same objects below, so the previous
    // trial's values are gone as a whole and never mixed with the new ones.
    py::list results, mets;
    entry["results"] = results;
    entry["metrics"] = mets;
    for (auto mv : metrics) {
      py::object name = py::reinterpret_borrow<py::object>(mv.first);
      py::object val = py::reinterpret_borrow<py::object>(mv.second);
      bool to_results = false;
      for (const char* r : kResultNames)
        if (vk::eq(name, S(r))) to_results = true;
      py::list target = to_results ? results : mets;
      if (vk::isinstance(val, n.attr("ndarray"))) {
        py::object el = val[idx];
        if (!is_nan(el)) target.append(py::dict("name"_a = name, "value"_a = el));
      } else if (is_er(val)) {
        if (!is_nan(val.attr("score"))) target.append(py::dict("name"_a = name, "value"_a = val.attr("score")));
      } else if (er_list(val)) {
        if (!to_results) {
          py::object s = val[idx].attr("score");
          if (!is_nan(s)) target.append(py::dict("name"_a = name, "value"_a = s));
        } else {
          py::object s = val[py::int_(0)].attr("score");
          // a failed evaluation scores NaN, not a matrix: warned about below
          py::object cm = PyDict_Check(s.ptr()) ? py::object(s["confusion_matrix"]) : py::none();
          if (vk::isinstance(cm, n.attr("ndarray"))) {
            // Arrays become nested lists because the JSON hook accepts numpy scalars but no
            // arrays. A matrix of zeros holds no counts, so matrix and labels are both written as
            // null.
            py::object mat = cm.attr("tolist")();
            py::object labels = n.attr("asarray")(s["confusion_matrix_labels"]).attr("tolist")();
            if (!vk::truth(n.attr("any")(cm))) mat = labels = py::none();
            results.append(py::dict("name"_a = "confusion_matrix", "value"_a = mat));
            results.append(py::dict("name"_a = "confusion_matrix_labels", "value"_a = labels));
          } else {
            log.attr("warning")(vk::cat(S("score_value is not scalar. It may be float or nan. The type is : "),
                                        str(py::type::of(val))));
          }
        }
      } else {
        target.append(py::dict("name"_a = name, "value"_a = val));
      }
    }
  }
  call(self, "_save_progress");
  call(self, "_save_leaderboard");
}

// Sub-items are appended in leaderboard order, which follows the ranking. update_tune_progress
// relies on that when it uses a ranking position as the index here.
void populate_tune_progress(py::object self) {
  py::list keys = vk::builtin("list")(py::dict(self.attr("leaderboard")["models"]).attr("keys")());
  py::list subs = items_of(self)["ModelTuning"]["subItems"];
  for (py::handle k : keys) {
    py::dict sub = deepcopy(self.attr("tune_template"));
    sub["type"] = self.attr("_model_types")[k];
    sub["status"] = status_word(self, 0);
    sub["timestamp"] = now();
    sub["additionalDetail"] = "Algorithm queued for tuning";
    subs.append(sub);
  }
  call(self, "_save_progress");
}

// With the ranking A, B, C and B being tuned, a normal call gives A completed, B running and C
// unchanged. With `normal` false, B and C become aborted and A is still completed. The bounds
// tests cover a sub-item list that is shorter than the ranking or empty.
void update_tune_progress(py::object self, py::object normal) {
  py::object tuning = self.attr("model_tuning");
  py::ssize_t active = vk::eq(tuning, S("")) ? 0 : self.attr("ranked_models").attr("index")(tuning).cast<py::ssize_t>();
  py::list subs = items_of(self)["ModelTuning"]["subItems"];
  if (vk::truth(normal)) {
    if (active < py::len(subs)) {
      py::object sub = subs[active];
      sub["status"] = status_word(self, 1);
      sub["timestamp"] = now();
      sub["additionalDetail"] = "Algorithm hyperparameters are being tuned";
    }
  } else {
    for (py::ssize_t i = active; i < py::len(subs); ++i) {
      subs[i]["status"] = status_word(self, 11);
      subs[i]["additionalDetail"] = "Algorithm tuning has been aborted";
    }
  }
  for (py::ssize_t i = 0; i < active && i < py::len(subs); ++i) {
    subs[i]["status"] = status_word(self, 2);
    subs[i]["additionalDetail"] = "Algorithm has been tuned";
  }
  call(self, "_save_progress");
}

// Each key of feat_imps is used as an index into feat_names to find the feature's name, so the two
// have to fit together.
void store_feat_importance(const py::module_& m, py::object self, py::object feats) {
  py::object raw = feats["feat_imps"];
  py::object names = feats["feat_names"];
  py::dict imps = vk::builtin("dict")(raw);
  py::list nl, vl;
  for (auto kv : imps) {
    nl.append(names[kv.first]);
    vl.append(kv.second);
  }
  py::object n = np();
  // NaN becomes 0, which keeps it out of the sum and out of the file. The values then turn into
  // shares of the absolute total: 3, -1 and NaN become 0.75, 0.25 and 0. If the total is 0 the
  // division is skipped.
  py::object arr = n.attr("nan_to_num")(n.attr("array")(vl, "dtype"_a = "float64"));
  py::object total = n.attr("sum")(n.attr("abs")(arr));
  if (total > py::float_(0.0)) arr = n.attr("abs")(arr) / total;
  py::list items;
  for (py::ssize_t i = 0; i < py::len(nl); ++i)
    items.append(py::dict("name"_a = nl[i], "value"_a = py::float_(arr[py::int_(i)])));
  self.attr("feat_imps")["important_features"] = items;
  write_document(m, self, file_path(self, "feat_imp_fname"), self.attr("feat_imps"));
}

// Comparison for sorting in ascending order. Tuples compare by their second element. NaN ranks
// below each number and equal to another NaN; without that rule its comparisons would be false
// both ways and the order arbitrary. The sign of the result is what cmp_to_key uses.
py::object score_comp(py::object a, py::object b) {
  py::object tuple = vk::builtin("tuple");
  if (vk::isinstance(a, tuple) && vk::isinstance(b, tuple)) {
    a = a[py::int_(1)];
    b = b[py::int_(1)];
  }
  if (!is_number(a) || !is_number(b)) vk::raise(PyExc_ValueError, "Scores have to be numeric type");
  py::object isnan = vk::modattr("math", "isnan");
  bool na = vk::truth(isnan(a)), nb = vk::truth(isnan(b));
  if (na && nb) return py::int_(0);
  if (na) return py::int_(-1);
  if (nb) return py::int_(1);
  return a - b;
}

}  // namespace

VEK_MODULE(m) {
  m.doc() = "The pipeline-info object of a tracked AutoML run.";
  // These names are module attributes because the functions above fetch EvalResult,
  // _get_scoring_name and logger from the module at each call; a replaced attribute therefore
  // takes effect.
  m.attr("get_config") = vk::import_from("vek.automl.core", "get_config");
  m.attr("EvalResult") = vk::import_from("vek.automl.tune.harrik", "EvalResult");
  m.attr("_get_scoring_name") = vk::import_from("vek.automl.tune.harrik", "_get_scoring_name");
  m.attr("error_codes") = vk::mod("vek.automl.utils.error_codes");
  m.attr("log") = vk::mod("vek.automl.utils.log");
  m.attr("logger") = vk::modattr("vek.automl.utils.log", "getLogger")("vek.automl.utils.vek_info");
  m.attr("JSON_VERSION") = kVersion;
  m.def("_json_scalar", [](py::object o) -> py::object {
    // item() gives the plain Python value, such as an int for an int64. The TypeError for anything
    // else is what json expects from such a hook, and it makes write_document fail before it
    // creates a file.
    if (vk::isinstance(o, np().attr("generic"))) return o.attr("item")();
    vk::raise(PyExc_TypeError, "Object of type " + vk::text(py::type::of(o).attr("__name__")) +
                                   " is not JSON serializable");
    return py::none();
  }, py::arg("o"));

  vk::Class c(m, "VEKPipelineInfo", py::tuple(), "Progress, leaderboard and feature importance of one "
                                                  "tracked AutoML pipeline run.");
  // Methods that need the module's attributes are lambdas holding the module `m`; the others are
  // bound directly. The underscored methods take no lock themselves and count on push, which holds
  // it while it calls them.
  c.def("__init__",
        [m](py::object self, py::object path, py::object name, py::object cv, py::object ds_shape,
            py::object n_algos, py::object json_name) { init(m, self, path, name, cv, ds_shape, n_algos, json_name); },
        py::arg("path") = py::none(), py::arg("name") = py::none(), py::arg("cv") = py::none(),
        py::arg("ds_shape") = py::none(), py::arg("n_algos") = 1, py::arg("json_name") = py::none())
   .def("_update_stage_time_bkdwn", &update_stage_time_bkdwn)
   .def("_populate_progressItems", &populate_progress_items)
   .def("_estimate_task_durations", &estimate_task_durations)
   .def("_rename", &rename_stage, py::arg("stage"))
   .def("_cleanup_leaderboard", [](py::object self) { cleanup_leaderboard(self); })
   .def("push", &push, py::arg("stage"), py::arg("update"), py::arg("status") = 1)
   .def("_populate_error_code", &populate_error_code, py::arg("stage") = py::none(), py::arg("exception") = "")
   .def("_name_experiment", &name_experiment, py::arg("exp_name"))
   .def("_save_progress", [m](py::object self) { save_progress(m, self); })
   .def("_save_leaderboard", [m](py::object self) { save_leaderboard(m, self); })
   .def("_update_progress", &update_progress, py::arg("stage"), py::arg("task"))
   .def("_push_Initialization", &push_initialization, py::arg("update"))
   .def("_push_AlgorithmSelection",
        [](py::object self, py::object u) { stage_handler(self, "AlgorithmSelection", u, false, false, false); },
        py::arg("update"))
   .def("_push_AdaptiveSampling",
        [](py::object self, py::object u) { stage_handler(self, "AdaptiveSampling", u, false, false, false); },
        py::arg("update"))
   .def("_push_FeatureSelection",
        [](py::object self, py::object u) { stage_handler(self, "FeatureSelection", u, true, false, false); },
        py::arg("update"))
   .def("_push_ModelTuning",
        [](py::object self, py::object u) { stage_handler(self, "ModelTuning", u, false, true, false); },
        py::arg("update"))
   .def("_push_FeatureImpact",
        [](py::object self, py::object u) { stage_handler(self, "FeatureImpact", u, false, false, true); },
        py::arg("update"))
   .def("_persist_model", &persist_model, py::arg("vek_model"), py::arg("model_name"))
   .def("_update_leaderboard", &update_leaderboard, py::arg("stage"), py::arg("scored_models"))
   .def("_update_top_score",
        [m](py::object self, py::object scores, py::object overwrite) {
          return update_top_score(m, self, scores, overwrite);
        },
        py::arg("scores"), py::arg("overwrite") = true)
   .def("_update_scores", [m](py::object self, py::object update) { update_scores(m, self, update); },
        py::arg("update"))
   .def("_populate_tune_progress", &populate_tune_progress)
   .def("_update_tune_progress", &update_tune_progress, py::arg("normal") = true)
   .def("_store_feat_importance", [m](py::object self, py::object feats) { store_feat_importance(m, self, feats); },
        py::arg("feats"))
   .def("getinfo", [](py::object self) {
     Held held(self);
     vk::builtin("print")(str(self.attr("updated_info")));
   })
   // a pickled copy keeps its fields but not the lock, and never writes a file
   .def("__getstate__", [](py::object self) {
     // A new dict, so that removing the lock and adding the mark leave the live object as it is.
     // The lock has to go because an RLock cannot be pickled. The copy module uses this method
     // too, so a deepcopy of the object is also a copy that writes no files.
     py::dict d = vk::builtin("dict")(self.attr("__dict__"));
     if (d.contains("_lock")) d.attr("pop")("_lock");
     d[kReplica] = true;
     return d;
   })
   .def("__setstate__", [](py::object self, py::dict state) {
     self.attr("__dict__").attr("update")(state);
     // Unpickling does not run __init__, so the copy needs a lock of its own here.
     self.attr("_lock") = vk::modattr("threading", "RLock")();
   }, py::arg("state"));
  m.attr("VEKPipelineInfo") = c.obj();
  // update_top_score fetches the comparison from the module under this name.
  m.def("_score_comp", &score_comp, py::arg("_a"), py::arg("_b"));
  vk::python_signatures(m);
}
