// The public front end of AutoML: the session functions `init` and `disconnect`, the
// tables of tasks, score metrics and models, the checks and dataset builders that every
// stage shares, the cross-validation choice, the score-metric fixes, adaptive sampling and
// the four single-stage classes FeatureSelection, AlgorithmSelection, ModelSelection and
// ModelTuning (the pipeline class is added last, from pipeline.cpp).
//
// Every imported name is bound in the module dictionary at load and read from it at each
// call, so tests and other modules may rebind them; the functions become Python functions
// with introspectable signatures at the end of the load.
#include "vek.hpp"
#include "checks.hpp"

#ifdef VEK_WITH_PIPELINE
#include "pipeline.hpp"
#endif

namespace py = pybind11;
using namespace pybind11::literals;
using vk::S;

namespace {

// ------------------------------------------------------------------ small helpers

using vk::G;
py::object type_of(py::handle x) { return py::type::of(x); }
py::object logger(const py::module_& m) { return G(m, "log").attr("getLogger")(); }
// Wall-clock seconds as a C++ double. tune subtracts two of these readings to tell how long a run
// has taken.
double now(const py::module_& m) { return G(m, "time").attr("time")().cast<double>(); }

// the truth of a Python value, or of a comparison pybind11 has already made
bool T(bool b) { return b; }
bool T(py::handle x) { return vk::truth(x); }

using vk::contains;

bool is_str(py::handle x) { return py::isinstance<py::str>(x); }
// The string test comes first, so a cv that is an integer, None or another object is not compared
// with the text 'auto' at all.
bool is_auto(py::handle x) { return is_str(x) && vk::eq(x, S("auto")); }
// numbers.Integral takes in numpy integers as well as int, and also bool, since bool is a subclass
// of int. A caller that must turn True away needs a further test, as tune does for K by comparing
// the exact type.
bool integral(const py::module_& m, py::handle x) { return vk::isinstance(x, G(m, "numbers").attr("Integral")); }

// "{}".format(...) of Python
template <typename... Args>
py::str fmt(const char* f, Args&&... args) {
  return py::str(py::str(f).attr("format")(std::forward<Args>(args)...));
}

[[noreturn]] void raise_bare_assertion() {
  // Sets AssertionError with no value, as a bare Python assert does. The Python error must be set
  // before error_already_set is built, because its constructor fetches the pending error.
  PyErr_SetNone(PyExc_AssertionError);
  throw py::error_already_set();
}

// Runs `body` and then `reset_xengine_ctx()`, whether `body` returned or raised: the end of
// a stage's guarded section. A failing reset takes the place of the result or of the
// pending error.
template <typename F>
py::object guarded(const py::module_& m, F&& body) {
  // Declared first and so destroyed last: the run counts as under way until the reset and the
  // end-of-run cleanup below are done, on the failing path too.
  VekIfaceRun run;
  py::object result;
  // The connection is noted before the work begins, because the check after a failure has to
  // compare the session the run started with against the one the process has then.
  py::object conn = vek_iface_run_connection();
  try {
    result = body();
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception. They get the reset and the
    // plain end of run, but no release of frames, no wait for engine calls and no lost-session
    // check.
    const bool failed = vk::is(e, PyExc_Exception);
    // The frames let go of their locals before vek_iface_end_run, so that the datasets and trial
    // models they held are already unreferenced when that call clears what the run left behind.
    if (failed) vek_iface_release_failed_frames(e);
    G(m, "reset_xengine_ctx")();
    vek_iface_end_run(failed);
    // Comes after the cleanup because it may throw an error of its own, which then replaces the
    // pending one. When it returns normally, the rethrow below passes on the error that body
    // raised.
    if (failed) vek_iface_raise_if_session_lost(conn, e);
    throw;
  } catch (...) {
    // Reached by C++ exceptions that are not Python errors: there is no traceback to release, so
    // the engine is reset and the exception travels on unchanged.
    G(m, "reset_xengine_ctx")();
    vek_iface_end_run(false);
    throw;
  }
  // The reset for a successful run stands outside the try block. Inside it, a reset that raised
  // would land in the handler above and be run a second time.
  G(m, "reset_xengine_ctx")();
  vek_iface_end_run(false);
  return result;
}

// ------------------------------------------------------------------ tables and texts

py::list L(std::initializer_list<const char*> items) {
  py::list l;
  for (const char* s : items) l.append(S(s));
  return l;
}

// Fills the tables that the checks, the default metric, the algorithm lists and the documentation
// texts read back from the module by name. Order inside the lists carries meaning: the first
// metric of a task is its default, and the name pairs are searched and printed in the order
// written here.
void build_tables(py::module_ m) {
  py::dict mining;
  // Keyed by class name, because _check_inputs looks a stage up under the name of its Python type.
  // A new stage class needs an entry here before its constructor can pass that check.
  for (const char* cls : {"FeatureSelection", "AlgorithmSelection", "ModelSelection", "ModelTuning", "Pipeline"})
    mining[S(cls)] = L({"classification", "regression"});
  m.attr("_supported_mining_functions") = mining;

  py::dict metrics;
  // The first entry is what _get_default_scoring returns for every classification stage, so
  // reordering this list changes the default metric. The plain f1, precision, recall and roc_auc
  // and the _binary forms are missing from the multi-class list below, so they are refused once a
  // target proves to have more than two classes.
  metrics["binary_classification"] =
      L({"balanced_accuracy", "accuracy", "f1", "precision", "recall", "roc_auc", "f1_micro", "f1_macro",
         "f1_weighted", "f1_binary", "recall_micro", "recall_macro", "recall_weighted", "recall_binary",
         "precision_micro", "precision_macro", "precision_weighted", "precision_binary"});
  metrics["multi_classification"] =
      L({"balanced_accuracy", "accuracy", "f1_micro", "f1_macro", "f1_weighted", "recall_micro", "recall_macro",
         "recall_weighted", "precision_micro", "precision_macro", "precision_weighted"});
  metrics["regression"] = L({"neg_mean_squared_error", "r2", "neg_mean_absolute_error", "neg_median_absolute_error"});
  m.attr("_supported_score_metric") = metrics;

  py::dict algos;
  algos["binary_classification"] =
      L({"vekDT", "vekGLM", "vekGLMRidge", "vekNN", "vekRF", "vekSVMGaussian", "vekSVMLinear", "vekNB"});
  // vekGLM and vekGLMRidge are absent here: tuning 'glm' on a target with three classes is
  // refused, while the same call with two classes goes ahead.
  algos["multi_classification"] = L({"vekDT", "vekNN", "vekRF", "vekSVMGaussian", "vekSVMLinear", "vekNB"});
  algos["regression"] = L({"vekGLM", "vekGLMRidge", "vekNN", "vekSVMGaussian", "vekSVMLinear"});
  m.attr("_supported_algorithm_list") = algos;

  // A list of (external, internal) pairs instead of a dictionary, since it is searched in both
  // directions: 'dt' leads to 'vekDT' and back.
  py::list pairs;
  const char* names[][2] = {{"dt", "vekDT"},
                            {"glm", "vekGLM"},
                            {"glm_ridge", "vekGLMRidge"},
                            {"nn", "vekNN"},
                            {"rf", "vekRF"},
                            {"svm_gaussian", "vekSVMGaussian"},
                            {"svm_linear", "vekSVMLinear"},
                            {"nb", "vekNB"}};
  for (auto& p : names) pairs.append(py::make_tuple(S(p[0]), S(p[1])));
  m.attr("_model_name_mappings") = pairs;
}

// Turns the tables into the strings that go into the class documentation. It must run after
// build_tables, whose module attributes it reads, and before the first call of decorate.
void build_texts(py::module_ m) {
  py::list ext;
  for (auto pair : G(m, "_model_name_mappings")) ext.append(pair[py::int_(0)]);
  // The external names joined in table order: 'dt, glm, glm_ridge, nn' and so on.
  m.attr("_algo_list") = S(", ").attr("join")(ext);

  py::dict flist;
  for (auto item : py::dict(G(m, "_supported_mining_functions")))
    flist[item.first] = fmt("{}", S(", ").attr("join")(item.second));
  m.attr("_mining_flist") = flist;

  const std::string guide = "https://scikit-learn.org/0.20/modules/model_evaluation.html";
  const std::string ref =
      "More information on scoring metrics can be found here:\n"
      "\t`Classification metrics <" + guide + "#classification-metrics>`_,\n"
      "\t`Regression metrics <" + guide + "#regression-metrics>`_.\n"
      "\n"
      "\tNote: Scoring variations like ``recall_macro`` is equivalent to "
      "``sklearn.metrics.recall_score(..., average='macro')``\n"
      "\tscore_metric='f1', 'precision' or 'recall' takes the minority class of the training target (its "
      "least frequent label; on a tie, the smallest) as the positive class.";
  m.attr("_score_ref") = S(ref);

  py::dict metrics = G(m, "_supported_score_metric");
  // sorted() over a dictionary gives its keys, so the tasks come out as binary_classification,
  // multi_classification, regression, whatever the insertion order.
  py::list tasks = vk::builtin("sorted")(metrics);
  py::list defaults, lists;
  for (auto t : tasks) {
    py::list names = metrics[t];
    // For regression this gives 'regression is *neg_mean_squared_error*'. It takes the same first
    // element that _get_default_scoring takes, so text and behaviour stay together when the table
    // changes.
    defaults.append(fmt("{} is *{}*", t, names[py::int_(0)]));
    lists.append(fmt("{} -- {}", t, S(", ").attr("join")(names)));
  }
  py::str sep("\n\n\t");
  py::object text = vk::cat(S("Defaults for: "), S(", ").attr("join")(defaults), sep, sep.attr("join")(lists), sep,
                            G(m, "_score_ref"));
  // The parts are separated by a blank line and one tab. def_model_tuning doubles those tabs
  // before it puts the text into a method's documentation, which is indented one level deeper.
  m.attr("_score_list") = text;
}

// ------------------------------------------------------------------ documentation texts

// the support matrix of the stage classes: algorithms {0}, tasks {1}, metrics {2}
#define SUPPORT_MATRIX                                          \
  "**Support Matrix**:\n"                                       \
  "\n"                                                          \
  "    *In-database algorithms*: {0}\n"                         \
  "\n"                                                          \
  "    *Mining functions*: {1}\n"                               \
  "\n"                                                          \
  "    *Scoring metrics per target type*: {2}\n"

// the parameters of every stage constructor
#define STAGE_PARAMETERS                                                                   \
  "Parameters\n"                                                                           \
  "----------\n"                                                                           \
  "mining_function : 'classification' (default) or 'regression'\n"                         \
  "score_metric : str or None; the metric to optimise, None for the task's default\n"      \
  "parallel : int or None; the degree of parallelism (1 to 8), None for the platform's default\n"

// The fields {0}, {1} and {2} are filled by decorate through str.format. Any literal brace added
// to this text, or to the other class texts that decorate formats, must be doubled, or the
// formatting fails while the module loads.
const char* kFeatureSelectionDoc =
    "Feature selection: the smallest set of feature columns worth keeping for one algorithm.\n"
    "\n"
    "Features are ranked on a sample of the training data and subsets grown along each\n"
    "ranking are scored by cross-validation (or on a hold-out set); the smallest subset whose\n"
    "score stays within the tolerance of the best one is returned.\n"
    "\n"
    SUPPORT_MATRIX
    "\n"
    "Example::\n"
    "\n"
    "    fs = vek.automl.FeatureSelection(mining_function='classification',\n"
    "                                     score_metric='accuracy')\n"
    "    selected = fs.reduce('dt', X, y)\n"
    "    X_reduced = X[:, selected]\n";

const char* kAlgorithmSelectionDoc =
    "Algorithm selection: ranks the supported algorithms for a training set.\n"
    "\n"
    "The ranking is predicted by meta-learning from the characteristics of the data set and\n"
    "the task; no algorithm is tuned.\n"
    "\n"
    SUPPORT_MATRIX
    "\n"
    "Example::\n"
    "\n"
    "    asel = vek.automl.AlgorithmSelection(mining_function='classification',\n"
    "                                         score_metric='accuracy')\n"
    "    ranked = asel.select(X, y, k=3)\n";

const char* kModelSelectionDoc =
    "Model selection: ranks the algorithms, tunes the best ones and returns the best model.\n"
    "\n"
    SUPPORT_MATRIX
    "\n"
    "Example::\n"
    "\n"
    "    ms = vek.automl.ModelSelection(mining_function='classification',\n"
    "                                   score_metric='accuracy')\n"
    "    model, algorithm = ms.select(X, y, k=2)\n";

// Differs from the other class texts in its third field: {2} receives the default search spaces
// built by _get_default_pspace in place of a pointer to the scoring metrics.
const char* kModelTuningDoc =
    "Model tuning: tunes the hyper-parameters of one algorithm and refits the best set.\n"
    "\n"
    "**Support Matrix**:\n"
    "\n"
    "    *In-database algorithms*: {0}\n"
    "\n"
    "    *Mining functions*: {1}\n"
    "\n"
    "Default param_space used per mining_function, per supported algorithm:\n"
    "\n"
    "{2}\n"
    "\n"
    "Example::\n"
    "\n"
    "    mt = vek.automl.ModelTuning(mining_function='classification',\n"
    "                                score_metric='accuracy')\n"
    "    result = mt.tune('dt', X, y)\n"
    "    model = result['best_model']\n";

// The single field takes the list of metrics per task. It is filled on the constructor function
// itself, separately from the class text.
const char* kModelTuningInitDoc =
    "A model-tuning stage.\n"
    "\n"
    STAGE_PARAMETERS
    "\n"
    "**Supported score_metric per target type**\n"
    "\n"
    "{0}\n";

// Used as it stands by the three stages made through make_stage; it has no replacement fields and
// is not passed through dyn_docstring.
const char* kInitDoc =
    "A stage of AutoML.\n"
    "\n"
    STAGE_PARAMETERS;

const char* kReduceDoc =
    "The names of the feature columns worth keeping for one algorithm.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "algo_name : str; the algorithm (dt, glm, glm_ridge, nn, rf, svm_gaussian, svm_linear, nb)\n"
    "X : frame proxy of the training features\n"
    "y : frame proxy of the training target\n"
    "case_id : str or None; the case-id column of X, used for sampling and splits\n"
    "cv : 'auto' (default), an int number of folds, or None to score on X_valid and y_valid\n"
    "adaptive_sampling : bool; shrink the training data by adaptive sampling first\n"
    "X_valid, y_valid : validation features and target, used when cv is None\n"
    "time_budget : seconds for the feature selection, None for no limit\n"
    "\n"
    "Returns\n"
    "-------\n"
    "the list of selected column names, usable to select columns of X\n";

const char* kAlgoSelectDoc =
    "The best k algorithms for the data, with their predicted scores.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : frame proxy of the training features\n"
    "y : frame proxy of the training target\n"
    "case_id : str or None; the case-id column of X, used for sampling and splits\n"
    "k : int or None; the number of algorithms to return, None for all\n"
    "cv : 'auto' (default), an int number of folds, or None to score on X_valid and y_valid\n"
    "X_valid, y_valid : validation features and target, used when cv is None\n"
    "time_budget : seconds for the ranking, None for no limit\n"
    "\n"
    "Returns\n"
    "-------\n"
    "a list of (algorithm name, predicted score) pairs, best first\n";

const char* kModelSelectDoc =
    "The best tuned model among the top-ranked algorithms.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : frame proxy of the training features\n"
    "y : frame proxy of the training target\n"
    "case_id : str or None; the case-id column of X, used for sampling and splits\n"
    "k : int or None; the number of top-ranked algorithms to tune, None for all\n"
    "solver : 'fast' (default) or 'exhaustive'\n"
    "cv : 'auto' (default), an int number of folds, or None to score on X_valid and y_valid\n"
    "adaptive_sampling : bool; shrink the training data by adaptive sampling first\n"
    "X_valid, y_valid : validation features and target, used when cv is None\n"
    "time_budget : seconds for ranking, sampling and selection, None for no limit\n"
    "\n"
    "Returns\n"
    "-------\n"
    "the pair (best in-database model, algorithm name)\n";

// This text holds literal braces in the description of param_space and is attached without
// formatting. Passing it through dyn_docstring would make str.format read those braces as fields.
const char* kTuneDoc =
    "Tunes the hyper-parameters of one algorithm and refits it with the best set found.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "algo_name : str; the algorithm (dt, glm, glm_ridge, nn, rf, svm_gaussian, svm_linear, nb),\n"
    "    in any letter case\n"
    "X : frame proxy of the training features\n"
    "y : frame proxy of the training target\n"
    "case_id : str or None; the case-id column of X, used for sampling and splits\n"
    "param_space : 'default' for the algorithm's predefined space, or a dictionary of server\n"
    "    setting names to {'type': ..., 'range': [...]}\n"
    "K : int; the number of values (in pairs) tried per hyper-parameter and iteration, an\n"
    "    even number from 4 to 16\n"
    "cv : 'auto' (default), an int number of folds, or None to score on X_valid and y_valid\n"
    "adaptive_sampling : bool; shrink the training data by adaptive sampling first\n"
    "X_valid, y_valid : validation features and target, used when cv is None\n"
    "time_budget : seconds for sampling and tuning together, None for no limit\n"
    "\n"
    "Returns\n"
    "-------\n"
    "a dictionary: 'best_model', the refitted in-database model, and 'all_evals', the list of\n"
    "(score, parameter set) pairs of every evaluation, best first\n";

}  // namespace

namespace {

// ------------------------------------------------------------------ shared functions

void def_metrics(py::module_ m) {
  // Turns a metric name into something sklearn can score with. The result is the name itself, a
  // function of sklearn.metrics (when force_callable is true), or a partial of that function when
  // an average or a positive class has to be bound. A name for which sklearn.metrics has no
  // function gives None where a callable was needed.
  m.def("_supported_sklearn_metrics", [m](py::object metric, py::object pos_class, py::object force_callable) {
    vk::check(is_str(metric), S("Metric name should be a string, instead ") + py::str(type_of(metric)));
    py::list score_ending = L({"balanced_accuracy", "accuracy", "f1", "precision", "recall", "roc_auc", "r2"});
    py::list pos_class_metrics = L({"f1", "precision", "recall"});
    py::list averaging = L({"micro", "macro", "weighted", "binary"});
    py::list error_ending = L({"neg_mean_squared_error", "neg_mean_absolute_error", "neg_median_absolute_error"});
    py::dict score_opts;
    py::object score_base;
    bool averaged = false;
    for (auto a : averaging)
      if (T(metric.attr("endswith")(a))) averaged = true;
    if (averaged) {
      // Names with an averaging suffix are taken apart at the underscore: 'recall_macro' gives the
      // parts 'recall' and 'macro', hence the function recall_score with average='macro'.
      py::list parts = metric.attr("split")("_");
      score_base = py::object(parts[py::int_(0)]) + S("_score");
      py::object avg = parts[py::int_(1)];
      score_opts["average"] = avg;
      // A positive label has a meaning for the binary average alone; for micro, macro and weighted
      // it is cleared, and pos_label=None is what gets bound.
      if (vk::cmp(avg, S("binary"), Py_NE)) pos_class = py::none();
    } else if (contains(score_ending, metric)) {
      score_base = metric + S("_score");
    } else if (contains(error_ending, metric)) {
      // Drops the four characters of 'neg_': 'neg_mean_squared_error' becomes
      // 'mean_squared_error', the name of the function in sklearn.metrics.
      score_base = metric[py::slice(4, py::ssize_t(py::len(metric)), 1)];
    } else {
      score_base = metric;
    }
    py::object skm = G(m, "sklearn").attr("metrics");
    py::object getattr = vk::builtin("getattr");
    py::object result = T(force_callable) ? getattr(skm, score_base, py::none()) : metric;
    // Here a plain name or function is no longer enough. 'f1' with pos_class='yes' becomes
    // partial(f1_score, pos_label='yes'), even when force_callable is false, whereas 'accuracy'
    // with the same pos_class keeps the result chosen above.
    if (py::len(score_opts) || (!pos_class.is_none() && contains(pos_class_metrics, metric))) {
      py::object fn = getattr(skm, score_base, py::none());
      score_opts["pos_label"] = pos_class;
      result = fn.is_none() ? py::object(py::none()) : G(m, "partial")(fn, **score_opts);
    }
    return result;
  }, py::arg("metric"), py::arg("pos_class") = py::none(), py::arg("force_callable") = false);
}

void def_cv(py::module_ m) {
  // Checks how cv and the validation data go together, before any dataset is built. Accepted are:
  // both validation parts with cv None or 'auto', or neither part with cv 'auto' or an integer
  // from 2 to 10. Other types of cv, a list for instance, are left to _auto_cv, which raises
  // TypeError.
  m.def("_check_cv_and_valid", [m](py::object X_valid, py::object y_valid, py::object cv) {
    if (is_str(cv) && !vk::eq(cv, S("auto")))
      vk::raise(PyExc_ValueError, "if cv is string, it should only be exactly 'auto'");
    if (!cv.is_none() && integral(m, cv) && (T(cv <= py::int_(1)) || T(cv > py::int_(10))))
      vk::raise(PyExc_TypeError, "When cv is an int, cv can only be a positive integer 0 < cv <= 10");
    // A float is refused even when it is whole, as 5.0 is: numbers.Integral does not cover it, so
    // the range test above has not looked at it.
    if (vk::isinstance(cv, vk::builtin("float")))
      vk::raise(PyExc_TypeError, vk::text(S("cv should be an integer or 'auto' or None, got ") + py::str(type_of(cv))));
    const bool xv = !X_valid.is_none(), yv = !y_valid.is_none();
    if (xv && yv) {
      if (!(cv.is_none() || is_auto(cv)))
        vk::raise(PyExc_ValueError, "cv should be None when X_valid and y_valid are not None");
    } else if (xv != yv) {
      vk::raise(PyExc_ValueError, "X_valid and y_valid should both be given or None.");
    } else if (cv.is_none()) {
      vk::raise(PyExc_ValueError, "cv cannot be None if X_valid and y_valid are None");
    }
    return py::none();
  }, py::arg("X_valid"), py::arg("y_valid"), py::arg("cv"));

  // Settles how the run will be scored and returns the three values every later step uses.
  // Afterwards either cv is a number of folds, or cv is None and ds_valid holds a validation set,
  // cut from ds if the caller gave none. The returned ds may therefore be smaller than the one
  // passed in.
  m.def("_auto_cv", [m](py::object ds, py::object ds_valid, py::object cv, py::object random_state,
                        py::object auto_cv_lim_instance, py::object auto_cv_lim_total) {
    py::object log = G(m, "log").attr("getLogger")(m.attr("__name__"));
    if (is_auto(cv)) {
      // Under 'auto', validation data given by the caller win over folding, whatever the size of
      // the training set.
      if (!ds_valid.is_none()) {
        cv = py::none();
      } else {
        cv = py::int_(5);
        py::object n = ds.attr("n_instances")();
        // Three tests can turn the five folds off. With the default limits, 10000 rows do so by
        // count; 3000 rows with 40 features do so by size, as 120000 exceeds 100000, while 3000
        // rows with 20 features (60000) keep the folds; and 4 rows are too few to give each of
        // five folds one.
        if (T(n >= auto_cv_lim_instance)) {
          cv = py::none();
          log.attr("info")(S("Disabling cv-folding. Dataset instances exceeds threshold ") + py::str(auto_cv_lim_instance));
        } else if (T(n * ds.attr("n_features")() > auto_cv_lim_total)) {
          cv = py::none();
          log.attr("info")(S("Disabling cv-folding. Dataset size(instances*features) exceeds threshold ") +
                           py::str(auto_cv_lim_total));
        } else if (T(n < py::int_(5))) {
          cv = py::none();
          log.attr("info")(S("Disabling cv-folding. Dataset has too few instances: ") + py::str(n));
        }
      }
    } else if (!(cv.is_none() || integral(m, cv))) {
      vk::raise(PyExc_TypeError, vk::text(S("cv should be an integer or 'auto' or None, got ") + py::str(type_of(cv))));
    }
    // The task comes from the configuration, not from an argument, so the configuration must
    // already hold the caller's task when this function runs.
    const bool stratify = vk::eq(G(m, "get_config")().attr("task"), S("classification"));
    const bool folds = !cv.is_none() && integral(m, cv);
    if (stratify && (folds || (cv.is_none() && ds_valid.is_none()))) {
      // A class needs one row per fold to appear in each of them, so the bar is the number of
      // folds; for the hold-out cut it is 5, in line with the 20 percent put aside.
      py::object threshold = folds ? cv : py::object(py::int_(5));
      py::dict counts = ds.attr("class_counts")("return_dict"_a = true);
      py::ssize_t rare = 0;
      for (auto item : counts)
        if (T(py::reinterpret_borrow<py::object>(item.second) < threshold)) ++rare;
      // Warns when at least two classes are left after the rare ones are taken away. With five
      // folds and counts 50, 30 and 3, one class is rare and two remain, so the warning is logged;
      // with counts 50 and 3 a single class would remain and nothing is logged.
      if (rare > 0 && T(ds.attr("n_classes")() - py::int_(rare) >= py::int_(2)))
        log.attr("warning")(fmt("Class counts are: {}. Dataset has {} classe(s) with fewer than {} instances which "
                                "will be dropped in AutoML.",
                                ds.attr("class_counts")(), py::int_(rare), threshold));
    }
    // Covers both ways to arrive without folds: one of the size tests above, or cv=None from the
    // caller. One fifth of the rows is put aside, with the class shares kept for classification,
    // and random_state makes the cut repeatable.
    if (cv.is_none() && ds_valid.is_none()) {
      py::tuple parts = ds.attr("train_test_split")("test_size"_a = 0.2, "random_state"_a = random_state,
                                                    "stratify"_a = stratify);
      ds = parts[0];
      ds_valid = parts[1];
      // every step of the run reads the two parts again and again: each is written once to a
      // table of its rows, which those reads scan instead of cutting the whole data anew
      if (py::hasattr(ds, "_materialized")) ds = ds.attr("_materialized")();
      if (py::hasattr(ds_valid, "_materialized")) ds_valid = ds_valid.attr("_materialized")();
    }
    py::object nv = ds_valid.is_none() ? py::object(py::none()) : ds_valid.attr("n_instances")();
    log.attr("info")(vk::cat(S("cv: "), py::str(cv), S("; ds instances: "), py::str(ds.attr("n_instances")()),
                             S("; ds_valid instances: "), py::str(nv)));
    return py::make_tuple(ds, ds_valid, cv);
  }, py::arg("ds"), py::arg("ds_valid"), py::arg("cv"), py::arg("random_state") = G(m, "g_random_state"),
     py::arg("auto_cv_lim_instance") = 10000, py::arg("auto_cv_lim_total") = 100000);
}

void def_pspace(py::module_ m) {
  // Builds the text of the default search spaces, task by task and model by model.
  // get_model_pspace answers for the backend and task that the configuration holds, so both are
  // switched during the loops and put back before the text is joined.
  m.def("_get_default_pspace", [m]() {
    py::dict result;
    py::object backend = G(m, "get_config")().attr("backend");
    py::object task = G(m, "get_config")().attr("task");
    // During module load init has not been called yet, so another backend may be configured; it is
    // changed only if it differs and then restored from the value kept above.
    const bool switched = vk::cmp(backend, S("zul"), Py_NE);
    if (switched) G(m, "get_config")().attr("set")("backend"_a = "zul");
    for (auto t : G(m, "_supported_mining_functions")[S("ModelTuning")]) {
      G(m, "get_config")().attr("set")("task"_a = t);
      py::dict spaces;
      for (auto pair : G(m, "_model_name_mappings")) {
        py::object space;
        try {
          space = G(m, "get_model_pspace")(pair[py::int_(1)]);
        } catch (py::error_already_set& e) {
          // An ordinary error means that the model has no space for this task, so it is left out
          // of the text. An interrupt or an exit request does not derive from Exception and goes
          // on to the caller.
          if (!vk::is(e, PyExc_Exception)) throw;
          continue;
        }
        // a model that the registry knows no default space for, for this task
        if (space.is_none()) continue;
        spaces[pair[py::int_(0)]] = fmt("``{}``", space);
      }
      py::list entries;
      for (auto name : vk::builtin("sorted")(spaces)) entries.append(fmt("**{}** :\n\n\t{}", name, spaces[name]));
      result[t] = S("\n\n\t").attr("join")(entries);
    }
    if (switched) G(m, "get_config")().attr("set")("backend"_a = backend);
    G(m, "get_config")().attr("set")("task"_a = task);
    py::list out;
    for (auto t : vk::builtin("sorted")(result)) out.append(fmt("**{}** :\n\n\t{}", t, result[t]));
    return S("\n\n").attr("join")(out);
  });
}

void def_checks(py::module_ m) {
  // Runs twice in the life of a stage: in the constructor without y, and at the start of each run
  // with it. The metric can thus be accepted first and refused later: 'f1' passes at construction
  // under the binary list, then raises ValueError when the run's target has three classes.
  m.def("_check_inputs", [m](py::object class_name, py::object mining_function, py::object score_metric,
                             py::object parallel, py::object y, py::object time_budget) {
    if (!py::hasattr(mining_function, "lower"))
      vk::raise(PyExc_AttributeError, vk::text(fmt("mining_function should be 'classification' or 'regression', "
                                                   "got {!r} of {}", mining_function, type_of(mining_function))));
    py::object task = mining_function.attr("lower")();
    py::dict mining = G(m, "_supported_mining_functions");
    // The class name is that of the object's own type, so a subclass under a new name is not found
    // in the table and does not get past this step.
    vk::check(contains(mining, class_name));
    py::object tasks = mining[class_name];
    if (!contains(tasks, task))
      vk::raise(PyExc_ValueError,
                vk::text(fmt("{} does not support mining_function {}, possible options are {}", class_name, task, tasks)));
    py::object refined = task;
    if (vk::eq(task, S("classification"))) {
      // An identity test against the marker object, so that a target column's own comparison
      // operator is not called. Without a target the binary list applies, which contains every
      // metric of the multi-class list.
      if (y.is(G(m, "_default")))
        refined = S("binary_classification");
      else
        refined = T(y.attr("nunique")() > py::int_(2)) ? S("multi_classification") : S("binary_classification");
    }
    py::object supported = G(m, "_supported_score_metric")[refined];
    if (!score_metric.is_none() && !contains(supported, score_metric))
      vk::raise(PyExc_ValueError,
                vk::text(fmt("{} does not support score_metric {}, possible options are {}", refined, score_metric,
                             vk::builtin("sorted")(vk::builtin("set")(supported)))));
    if (!parallel.is_none()) {
      py::object cap = G(m, "max_n_jobs");
      // The type test stands first, so a string or a float is reported with the same message
      // instead of failing in the comparison. With max_n_jobs at 8, the values 1 to 8 pass.
      if (!integral(m, parallel) || !(T(parallel > py::int_(0)) && T(parallel <= cap)))
        vk::raise(PyExc_ValueError,
                  vk::text(fmt("parallel = {} is not supported; a valid number between 1 and {}", parallel, cap)));
    }
    if (!time_budget.is_none()) {
      // The type is tested before the comparison with zero, so that a string budget gives this
      // message and not Python's own complaint about comparing a string with an integer.
      if (!vk::isinstance(time_budget, G(m, "numbers").attr("Number")))
        vk::raise(PyExc_TypeError, "time_budget should be of type int, float or None");
      if (T(time_budget <= py::int_(0)))
        vk::raise(PyExc_ValueError, "time_budget should be a positive integer or float or None");
    }
    return py::none();
  }, py::arg("class_name"), py::arg("mining_function"), py::arg("score_metric"), py::arg("parallel"),
     py::arg("y") = G(m, "_default"), py::arg("time_budget") = py::none());
}

void def_scoring(py::module_ m) {
  // Decides which label counts as positive for f1, precision and recall. The result is the metric
  // name, or a scorer with pos_label bound to the least frequent label. For other metrics, or
  // without a dataset, the name comes back unchanged. Callers must therefore accept both a string
  // and a callable.
  m.def("_fix_spl_scoring_metrics", [m](py::object score_metric, py::object ds) {
    py::object get_vek_scorers = vk::import_from("vek.automl.models.vek_scorers", "get_vek_scorers");
    bool special = false;
    for (const char* name : {"f1", "precision", "recall"})
      if (vk::eq(score_metric, S(name))) special = true;
    if (!ds.is_none() && special) {
      py::object ycol = ds.attr("_get_y_col_name")();
      py::object y = ds.attr("_get_combined_qen_df")()[vk::L1(ycol)];
      // The counting is done by crosstab on the frame, and the rows with the lowest count are
      // chosen and sorted there too; pull then fetches just those rows. Counts of 90 for 'no' and
      // 10 for 'yes' leave the single row 'yes'.
      py::object counts = y.attr("crosstab")(ycol);
      py::object count = counts[S("count")];
      py::object least = count.attr("min")();
      // the least frequent labels, smallest first: a tie goes to the smallest label
      py::object rows = counts[vk::richcmp(count, least, Py_EQ)][vk::L1(ycol)].attr("sort_values")("by"_a = ycol);
      py::object pulled = rows.attr("pull")();
      py::object pos_label = pulled.attr("iloc")[py::make_tuple(0, 0)];
      // A numpy scalar is turned into the plain Python value, so that the comparison, the warning
      // and the bound pos_label work with an ordinary int, float or str.
      if (py::hasattr(pos_label, "item")) pos_label = pos_label.attr("item")();
      // sklearn's own default for pos_label is 1, so a rarest label of 1 needs no special scorer
      // and the metric stays a plain string.
      if (vk::cmp(pos_label, py::int_(1), Py_NE)) {
        G(m, "ut").attr("_warn")(vk::cat(S("Setting positive label for "), py::str(score_metric),
                                         S(" computation to minory class "), py::str(type_of(pos_label)), S(": "),
                                         py::str(pos_label)));
        return G(m, "partial")(get_vek_scorers(score_metric), "pos_label"_a = pos_label);
      }
    }
    logger(m).attr("info")(S("Optimizing for score metric: ") + py::str(score_metric));
    return score_metric;
  }, py::arg("score_metric"), py::arg("ds"));

  // The first metric in the task's list: balanced_accuracy for classification,
  // neg_mean_squared_error for regression. The binary list can stand for both kinds of
  // classification because both lists begin with the same metric; keep it so when editing the
  // tables.
  m.def("_get_default_scoring", [m](py::object mining_function) {
    py::object key = vk::eq(mining_function, S("classification")) ? S("binary_classification") : mining_function;
    return G(m, "_supported_score_metric")[key][py::int_(0)];
  }, py::arg("mining_function"));

  // The internal names of the algorithms that fit the task and, when y is given, its number of
  // distinct values. Two or fewer select the binary list, three or more the multi-class list,
  // which lacks the two GLM models.
  m.def("_get_supported_algorithm_list", [m](py::object mining_function, py::object y) {
    py::object key = mining_function;
    if (vk::eq(mining_function, S("classification"))) {
      if (y.is(G(m, "_default")))
        key = S("binary_classification");
      else
        key = T(y.attr("nunique")() > py::int_(2)) ? S("multi_classification") : S("binary_classification");
    }
    return G(m, "_supported_algorithm_list")[key];
  }, py::arg("mining_function"), py::arg("y") = G(m, "_default"));
}

void def_names(py::module_ m) {
  // Resolves the degree of parallelism. None becomes 1 on Windows, otherwise the limit reported by
  // ut where _check_tolby is true, otherwise 4. A given number is lowered with a warning where it
  // is too high: 8 against a limit of 2 becomes 2, and on Windows anything other than 1 becomes 1.
  m.def("_get_default_parallel", [m](py::object parallel) -> py::object {
    py::object ut = G(m, "ut");
    const bool windows = vk::eq(G(m, "os").attr("name"), S("nt"));
    if (parallel.is_none()) {
      if (vk::eq(G(m, "os").attr("name"), S("nt"))) return py::int_(1);
      if (T(ut.attr("_check_tolby")())) return ut.attr("__get_tolby_dop")();
      return py::int_(4);
    }
    if (T(ut.attr("_check_tolby")())) {
      py::object dop_limit = ut.attr("__get_tolby_dop")();
      if (T(parallel > dop_limit)) {
        ut.attr("_warn")(fmt("Parallelism exceeds the DOP limit {0} ", dop_limit) +
                         fmt("(reverting to parallel={0})", dop_limit));
        parallel = dop_limit;
      }
    }
    if (windows && vk::cmp(parallel, py::int_(1), Py_NE)) {
      ut.attr("_warn")(S("Parallelism is not supported on Windows (reverting parallel=1)"));
      parallel = py::int_(1);
    }
    return parallel;
  }, py::arg("parallel"), py::pos_only());

  // From the public name to the internal one, with the argument in any letter case: 'DT' and 'dt'
  // both give 'vekDT'. An unknown name gives None rather than an error, so the caller has to deal
  // with that, as tune does when it looks the result up among the supported models.
  m.def("_get_internal_model_name", [m](py::object model_name) -> py::object {
    for (auto pair : G(m, "_model_name_mappings"))
      if (vk::eq(model_name.attr("lower")(), pair[py::int_(0)])) return pair[py::int_(1)];
    return py::none();
  }, py::arg("model_name"));

  // The opposite direction, with an exact match on case. The stages use it to hand public names
  // back to the user; for a name outside the table the result is None.
  m.def("_get_external_model_name", [m](py::object model_name) -> py::object {
    for (auto pair : G(m, "_model_name_mappings"))
      if (vk::eq(pair[py::int_(1)], model_name)) return pair[py::int_(0)];
    return py::none();
  }, py::arg("model_name"));
}

void def_session(py::module_ m) {
  // Stops the construction of a stage inside an embedded parallel call, as flagged on the kesper
  // module. An absent flag counts as false.
  m.def("_check_embed_parallel", []() {
    py::object kesper = vk::import_from("vek.embed", "kesper");
    py::object flag = vk::builtin("getattr")(kesper, "__embedded_parallel__", py::none());
    if (T(flag))
      vk::raise(PyExc_RuntimeError,
                "AutoML is not supported to run with vek.group_apply, vek.row_apply, or vek.index_apply");
    return py::none();
  });

  // Serves as the test that init has been called, since init is what sets the backend to 'zul'.
  // The stages, _vek_automl_init and disconnect all pass through it.
  m.def("_check_backend", [m]() {
    if (vk::cmp(G(m, "get_config")().attr("backend"), S("zul"), Py_NE))
      vk::raise(PyExc_RuntimeError, "vek.automl.init should be called before using it's submodules");
    return py::none();
  });

  // Writes a stage's task, metric and parallelism into the shared configuration, then reads them
  // back. The configuration is one for the process, so each stage writes its own values again at
  // the start of a run; otherwise the run would use those of whichever stage was built or run
  // last.
  m.def("_vek_automl_init", [m](py::object mining_function, py::object score_metric, py::object parallel) {
    G(m, "_check_backend")();
    py::object cfg = G(m, "get_config")();
    py::dict update;
    update["task"] = mining_function;
    update["xengine"] = G(m, "_xengine");
    py::object opts = cfg.attr("xengine_opts");
    // The options object of the configuration is updated in place, and only when the number
    // differs, so that the other engine options are kept.
    if (vk::cmp(opts[S("n_jobs")], parallel, Py_NE)) opts.attr("update")(py::dict("n_jobs"_a = parallel));
    update["xengine_opts"] = opts;
    // Without a metric the key is left out altogether, so the scoring already in the configuration
    // stays as it is and is not part of the comparison below.
    if (!score_metric.is_none()) update["scoring"] = score_metric;
    G(m, "get_config")().attr("set")(**update);
    cfg = G(m, "get_config")();
    py::object log = logger(m);
    log.attr("debug")(fmt("Setting config:: {}", update));
    py::object stored = cfg.attr("__dict__");
    bool mismatch = false;
    for (auto item : update) {
      py::object value = stored[item.first];
      if (vk::cmp(value, item.second, Py_NE)) {
        log.attr("error")(fmt("Value mismatch: {}: {} != {}", item.first, value, item.second));
        mismatch = true;
      }
    }
    // Every differing key is logged before this exit. sys.exit raises SystemExit, which does not
    // derive from Exception, so handlers for ordinary errors let it through.
    if (mismatch) vk::mod("sys").attr("exit")(-1);
    return py::none();
  }, py::arg("mining_function"), py::arg("score_metric"), py::arg("parallel"));
}

void def_datasets(py::module_ m) {
  // Builds the dataset for training and validation data alike. X and y must both be frames derived
  // from _Vector, and y must have exactly one column; with a case_id, that column is handed over
  // separately from the features.
  m.def("_check_and_get_ds", [m](py::object X, py::object y, py::object case_id) {
    py::object base = G(m, "vector").attr("_Vector");
    py::object issubclass = vk::builtin("issubclass");
    if (!(T(issubclass(type_of(X), base)) && T(issubclass(type_of(y), base))))
      vk::raise(PyExc_TypeError,
                vk::text(fmt("Input X and y are of invalid type {} or {}", type_of(X), type_of(y))));
    py::list targets = y.attr("_desc")[S("name")];
    if (py::len(targets) != 1)
      vk::raise(PyExc_ValueError, vk::text(fmt("y should be one column, the target: it has {} ({})",
                                               py::len(targets), S(", ").attr("join")(targets))));
    py::object case_col = py::none();
    if (!case_id.is_none()) {
      if (!vk::isinstance(case_id, py::tuple(G(m, "string_types"))))
        vk::raise(PyExc_TypeError, "case_id should be a string type");
      if (!contains(X.attr("columns"), case_id))
        vk::raise(PyExc_ValueError, vk::text(fmt("case_id column name {} not in data frame", case_id)));
      // The column is taken before the drop, since the remaining X no longer has it. Left among
      // the features, a row identifier would be used for training and ranking.
      case_col = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), case_id)];
      X = X.attr("drop")(case_id);
    }
    return G(m, "ZULDataset")(X, y, case_col);
  }, py::arg("X"), py::arg("y"), py::arg("case_id"));

  // Gives the validation dataset, or None when scoring is by folds. With cv None both parts are
  // required; with 'auto' they are used if both are there. In stage_split, _check_cv_and_valid
  // runs first and has already refused one part without the other.
  m.def("_check_and_get_ds_valid", [m](py::object X_valid, py::object y_valid, py::object case_id, py::object cv,
                                       py::object X) -> py::object {
    auto build = [&]() -> py::object {
      py::object sorted = vk::builtin("sorted");
      // Names are compared sorted, so a different column order is accepted and a missing or extra
      // column is not. The comparison is made while both frames still hold the case-id column, so
      // X_valid needs that column as well.
      if (vk::cmp(sorted(X_valid.attr("columns")), sorted(X.attr("columns")), Py_NE))
        vk::raise(PyExc_ValueError, "X and X_valid have different feature columns");
      return G(m, "_check_and_get_ds")(X_valid, y_valid, case_id);
    };
    if (cv.is_none()) {
      if (X_valid.is_none() || y_valid.is_none())
        vk::raise(PyExc_ValueError, "When cv is disabled, X_valid and y_valid should be provided");
      return build();
    }
    if (is_auto(cv) && !X_valid.is_none() && !y_valid.is_none()) return build();
    if (!X_valid.is_none() || !y_valid.is_none())
      logger(m).attr("error")(S("Warning: Ignoring X_valid, y_valid when cv is not None"));
    return py::none();
  }, py::arg("X_valid"), py::arg("y_valid"), py::arg("case_id"), py::arg("cv"), py::arg("X"));

  // Requires a text policy when the data hold a long text column. Tune calls it after 'default'
  // has been replaced by None, so such data cannot be tuned with the default space: param_space
  // has to name the policy.
  m.def("_check_txtpolicy_needs", [](py::object ds, py::object param_space) {
    py::object desc = ds.attr("_get_combined_qen_df")().attr("_get_desc")();
    bool text = false;
    // A column counts as text when its display size is unknown or above 4000; a column of exactly
    // 4000 does not.
    for (auto size : desc[S("display_size")])
      if (size.is_none() || T(py::reinterpret_borrow<py::object>(size) > py::int_(4000))) text = true;
    if (text) {
      bool policy = false;
      if (!param_space.is_none())
        for (auto key : param_space)
          if (vk::eq(key.attr("upper")(), S("KULM_TEXT_POLICY_NAME"))) policy = true;
      if (!policy)
        vk::raise(PyExc_ValueError, "Missing text mining policy in param_space, create and add a text mining policy");
    }
    return py::none();
  }, py::arg("ds"), py::arg("param_space"));

  // Shrinks the data for the given algorithm, or passes them through. The result has four parts in
  // both cases: training data, validation data, cv and the sampling details, which are None when
  // sampling is off. The sampler may change cv and the validation data too, so they travel
  // together with the dataset.
  m.def("_adaptive_sample", [m](py::object adaptive_sampling, py::object algo_name, py::object score_metric,
                                py::object ds, py::object ds_valid, py::object cv, py::object stoptime) -> py::tuple {
    // Only a real bool passes; 1, 'yes' or a numpy bool raise TypeError instead of being read by
    // their truth value.
    if (!py::isinstance<py::bool_>(adaptive_sampling))
      vk::raise(PyExc_TypeError, "adaptive_sampling should be of type bool");
    if (!T(adaptive_sampling)) return py::make_tuple(ds, ds_valid, cv, py::none());
    // The algorithm arrives under its public name and is mapped to the internal one. A model
    // object of that kind is what the sampler scores its samples with.
    py::object est = G(m, "get_model")(G(m, "_get_internal_model_name")(algo_name), "random"_a = false);
    py::tuple out = ds.attr("get_calvet")(est, "cv"_a = cv, "ds_valid"_a = ds_valid,
                                          "random_state"_a = G(m, "g_random_state"), "scoring"_a = score_metric,
                                          "cv_threshold"_a = 0.05, "delay"_a = 1, "min_samples_per_class"_a = 1000,
                                          "sample_points_list"_a = py::list(), "sample_valid_points_list"_a = py::list(),
                                          "return_extra_info"_a = true, "stoptime"_a = stoptime);
    py::object subset = out[0];
    // The sample size is a fraction of the data, so 0.25 is logged as 25.00%.
    logger(m).attr("info")(S("Adaptive sample size is ") +
                           vk::pct("%.2f", subset.attr("get_sample_size")() * py::int_(100)) + S("%"));
    return py::make_tuple(subset, out[1], out[2], out[3]);
  }, py::arg("adaptive_sampling"), py::arg("algo_name"), py::arg("score_metric"), py::arg("ds"),
     py::arg("ds_valid") = py::none(), py::arg("cv") = 5, py::arg("stoptime") = py::none());

  m.def("init", [m](py::object user, py::object password, py::object dsn, py::object encoding, py::object nencoding,
                    py::object parallel, py::object tarvex_wallet) {
    // With assertions on, any value but None is refused here. With them off, the check is skipped
    // and the value goes on into the engine options below.
    if (vk::asserts_enabled() && !parallel.is_none())
      vk::raise(PyExc_AssertionError,
                vk::text(fmt("init takes no parallel (got {!r}): each stage and Pipeline has its own parallel "
                             "argument, the degree of parallelism of its run (1 to {})",
                             parallel, G(m, "max_n_jobs"))));
    py::dict opts;
    opts["user"] = user;
    opts["pswd"] = password;
    opts["dsn"] = dsn;
    opts["encoding"] = encoding;
    opts["nencoding"] = nencoding;
    opts["tarvex_wallet"] = tarvex_wallet;
    py::object xengine = G(m, "_xengine");
    py::dict xopts("n_jobs"_a = G(m, "_get_default_parallel")(parallel));
    G(m, "set_config")("xengine"_a = xengine, "xengine_opts"_a = xopts,
                       "loglevel"_a = G(m, "logging").attr("ERROR"), "backend"_a = "zul", "test_name"_a = "VEK-AutoML",
                       "backend_opts"_a = opts);
    // Confirms that the configuration took the backend before the caller goes on to build a stage.
    G(m, "_check_backend")();
    return py::none();
  }, "Starts an AutoML session: the back end, its connection options and the default degree\n"
     "of parallelism are written into the AutoML configuration, which opens the session pool.\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "user, password, dsn : the login and the data source name of the AutoML sessions\n"
     "encoding, nencoding : the encodings of character and national character strings\n"
     "parallel : None only (AssertionError otherwise); the degree of parallelism is the parallel\n"
     "    argument of each stage (AlgorithmSelection, FeatureSelection, ModelSelection,\n"
     "    ModelTuning) and of Pipeline, 1 to 8\n"
     "tarvex_wallet : bool; log in through the wallet\n",
     py::arg("user"), py::arg("password"), py::arg("dsn"), py::arg("encoding") = "UTF-8",
     py::arg("nencoding") = "UTF-8", py::arg("parallel") = py::none(), py::arg("tarvex_wallet") = false);

  m.def("_warm_model_builds", []() {
    // The first model build of a server session loads the server's model code, which takes
    // seconds; a fit under a short time budget, whose last step is a model build, has no
    // room for that. So an AutoML connection builds a tiny model at once and drops it; a
    // build that fails here only leaves that cost to the first real one.
    try {
      py::object vek = vk::mod("vek");
      // Two rows with different targets, A=1 with T=0 and A=2 with T=1, so that the classifier
      // sees two classes. The rows come from a query on DUAL, so no user table is needed.
      py::object frame =
          vek.attr("sync")("query"_a = "SELECT 1 AS \"A\", 0 AS \"T\" FROM DUAL UNION ALL SELECT 2, 1 FROM DUAL");
      py::object model = vek.attr("dt")();
      model.attr("fit")(frame[py::list(py::make_tuple("A"))], frame[S("T")]);
    } catch (py::error_already_set& e) {
      // Ordinary errors are swallowed because the warm-up is optional; an interrupt or an exit
      // request still goes through.
      if (!e.matches(PyExc_Exception)) throw;
    }
    return py::none();
  }, "Builds and drops a tiny model, so that the session's first real build is not slowed by\n"
     "the loading of the server's model code.");

  m.def("disconnect", [m]() {
    // Without a session from init this raises RuntimeError and fini is not called.
    G(m, "_check_backend")();
    G(m, "fini")();
    return py::none();
  }, "Ends the AutoML session and closes its session pool.");

  m.def("dyn_docstring", [](py::args sub) {
    // The inner function keeps the tuple of values, so the decorator can be applied after this
    // call has returned.
    py::tuple values = sub;
    return py::cpp_function([values](py::object obj) {
      // Formatting replaces the text for good: the fields are used up, and a second application
      // finds none left to fill. The object must have a text, since None has no format method, and
      // its __doc__ must be writable.
      obj.attr("__doc__") = obj.attr("__doc__").attr("format")(*values);
      return obj;
    }, py::name("dec"));
  }, "Fills the replacement fields of the documentation text of the decorated object with\n"
     "the given values, as str.format does.");
}

// ------------------------------------------------------------------ stage classes

// The constructor shared by the four stages.
void stage_init(const py::module_& m, py::object self, py::object mining_function, py::object score_metric,
                py::object parallel, bool keeps_ads_info) {
  // The refusals come first and the attributes after them, so an object whose arguments are
  // rejected has not changed the shared configuration. _check_inputs also ensures that
  // mining_function has a lower method before it is called below.
  G(m, "_check_embed_parallel")();
  if (G(m, "zul").attr("__dbconn__").is_none())
    vk::raise(PyExc_ValueError, "automl connection is not enabled");
  py::object cls_name = type_of(self).attr("__name__");
  G(m, "_check_inputs")(cls_name, mining_function, score_metric, parallel);
  // the task is kept (and written) in lower case, the form every later check and the
  // configuration's readers compare with
  py::object task = mining_function.attr("lower")();
  if (score_metric.is_none()) score_metric = G(m, "_get_default_scoring")(task);
  self.attr("mining_function") = task;
  self.attr("score_metric") = score_metric;
  // Takes the seven characters of '_binary' off: 'f1_binary' (9 characters) is kept as 'f1'. From
  // then on it follows the rules of plain f1, including the search for the rarest class in
  // _fix_spl_scoring_metrics.
  if (!score_metric.is_none() && T(score_metric.attr("endswith")("_binary")))
    self.attr("score_metric") = score_metric[py::slice(0, py::ssize_t(py::len(score_metric)) - 7, 1)];
  // The resolved number is stored, not the argument, so that the checks and the configuration of
  // later runs see the same value, for example 4 for None on a platform without a limit.
  self.attr("parallel") = G(m, "_get_default_parallel")(parallel);
  self.attr("random_state") = G(m, "g_random_state");
  if (keeps_ads_info) self.attr("_ads_info") = py::none();
  G(m, "_vek_automl_init")(self.attr("mining_function"), self.attr("score_metric"), self.attr("parallel"));
  // Holds the engine object that does the actual work; each run puts a new one here, made with
  // that run's settings.
  self.attr("super") = py::none();
}

// The checks that open every stage run: back end, training dataset, settings against the
// target and the budget. Returns the training dataset.
py::object stage_checks(const py::module_& m, const py::object& self, const py::object& X, const py::object& y,
                        const py::object& case_id, const py::object& time_budget) {
  G(m, "_check_backend")();
  py::object ds = G(m, "_check_and_get_ds")(X, y, case_id);
  // This time with y, so the metric is tested against the real number of classes, and with the
  // budget, which the constructor does not know.
  G(m, "_check_inputs")(type_of(self).attr("__name__"), self.attr("mining_function"), self.attr("score_metric"),
                        self.attr("parallel"), y, "time_budget"_a = time_budget);
  return ds;
}

// The validation data and the cross-validation choice. Returns (ds, ds_valid, cv).
py::tuple stage_split(const py::module_& m, const py::object& self, const py::object& ds, const py::object& X,
                      const py::object& case_id, const py::object& cv, const py::object& X_valid,
                      const py::object& y_valid) {
  // The order matters: the combination of arguments is settled before the validation frames are
  // built, and _auto_cv needs the finished validation dataset to decide between folds and a
  // hold-out set.
  G(m, "_check_cv_and_valid")(X_valid, y_valid, cv);
  py::object ds_valid = G(m, "_check_and_get_ds_valid")(X_valid, y_valid, case_id, cv, X);
  return G(m, "_auto_cv")("ds"_a = ds, "ds_valid"_a = ds_valid, "cv"_a = cv,
                          "random_state"_a = self.attr("random_state"));
}

// The metric of this run for the training target, written into the configuration with
// the stage's task and parallelism. Returns the metric.
py::object stage_configure(const py::module_& m, const py::object& self, const py::object& ds) {
  // self.score_metric stays the name the user chose; the scorer with the bound label is returned
  // for this run alone. The next run may bring another target, and its rarest label is then worked
  // out anew.
  py::object score_metric = G(m, "_fix_spl_scoring_metrics")(self.attr("score_metric"), ds);
  G(m, "_vek_automl_init")(self.attr("mining_function"), score_metric, self.attr("parallel"));
  return score_metric;
}

// The front part of the selection stages: checks, datasets, cross-validation choice, then
// metric and configuration. Returns (ds, ds_valid, cv, score_metric).
py::tuple stage_front(const py::module_& m, py::object self, py::object X, py::object y, py::object case_id,
                      py::object cv, py::object X_valid, py::object y_valid, py::object time_budget) {
  py::object ds = stage_checks(m, self, X, y, case_id, time_budget);
  G(m, "_check_columns")(ds, self.attr("mining_function"));
  py::tuple chosen = stage_split(m, self, ds, X, case_id, cv, X_valid, y_valid);
  // Uses the training dataset as it is after the split, so when a hold-out set was cut off, the
  // rarest label is looked for among the remaining training rows.
  py::object score_metric = stage_configure(m, self, chosen[0]);
  return py::make_tuple(chosen[0], chosen[1], chosen[2], score_metric);
}

// Turns a number of seconds into a fixed point on the clock: 60 seconds asked for at time 1000
// give 1060. Steps that share the value share one budget, and where the call stands decides which
// steps count against it.
py::object stoptime_of(const py::module_& m, const py::object& time_budget) {
  if (time_budget.is_none()) return py::none();
  return G(m, "time").attr("time")() + time_budget;
}

// Creates a class with the shared constructor and returns it for the caller to add its run method.
// keeps_ads_info says whether objects get the _ads_info attribute, which is true for the stages
// that can sample adaptively.
py::object make_stage(py::module_ m, const char* name, const char* doc, bool keeps_ads_info, const char* init_doc) {
  vk::Class c(m, name, py::tuple(), doc);
  c.def("__init__", [m, keeps_ads_info](py::object self, py::object mining_function, py::object score_metric,
                                        py::object parallel) {
    stage_init(m, self, mining_function, score_metric, parallel, keeps_ads_info);
  }, init_doc, py::arg("mining_function") = "classification", py::arg("score_metric") = py::none(),
     py::arg("parallel") = py::none());
  return c.obj();
}

void def_feature_selection(py::module_ m) {
  vk::Class c(make_stage(m, "FeatureSelection", kFeatureSelectionDoc, true, kInitDoc));
  c.def("reduce", [m](py::object self, py::object algo_name, py::object X, py::object y, py::object case_id,
                      py::object cv, py::object adaptive_sampling, py::object X_valid, py::object y_valid,
                      py::object time_budget) {
    // The name is checked against the task first, before datasets are built or rows counted.
    vek_iface_check_algo_name(m, algo_name, self.attr("mining_function"), "algo_name");
    py::tuple front = stage_front(m, self, X, y, case_id, cv, X_valid, y_valid, time_budget);
    py::object ds = front[0], ds_valid = front[1], score_metric = front[3];
    cv = front[2];
    self.attr("super") = G(m, "DefaultFeatureSelection")(
        "use_meta_learning"_a = true, "train_sample_size"_a = G(m, "g_sample_size"), "valid_sample_size"_a = 1000,
        "random_state"_a = self.attr("random_state"));
    return guarded(m, [&]() -> py::object {
      // Sampling runs within guarded because it trains models through the engine; a failure here
      // must reset the engine just as one in the selection does.
      py::tuple sampled = G(m, "_adaptive_sample")(adaptive_sampling, algo_name, score_metric, ds,
                                                   "ds_valid"_a = ds_valid, "cv"_a = cv);
      ds = sampled[0];
      ds_valid = sampled[1];
      self.attr("_ads_info") = sampled[3];
      py::object info = self.attr("_ads_info");
      if (!info.is_none() && contains(info, S("final_sample_pt"))) {
        py::object pt = info[S("final_sample_pt")];
        // When sampling settled on fewer rows than the dataset has, the engine's training sample
        // is set to that size in place of g_sample_size. With a final point of 2000 and 20000
        // rows, it becomes 2000.
        if (T(pt < ds.attr("n_instances")()))
          self.attr("super").attr("extended_fs").attr("train_sample_size") = pt;
      }
      // Taken after the sampling, so that the whole budget belongs to the feature selection.
      py::object stoptime = stoptime_of(m, time_budget);
      // The first element of the engine's result holds the positions of the chosen columns. They
      // are turned into names below, using the column order of the dataset that was searched.
      py::object subset = self.attr("super").attr("reduce")(
          ds, G(m, "_get_internal_model_name")(algo_name), "score_diff"_a = 0, "ds_valid"_a = ds_valid, "cv"_a = cv,
          "min_features"_a = 1, "stoptime"_a = stoptime)[py::int_(0)];
      py::object names = ds.attr("feature_names")();
      py::list result;
      for (auto pos : subset) result.append(names[pos]);
      return result;
    });
  }, kReduceDoc, py::arg("algo_name"), py::arg("X"), py::arg("y"), py::arg("case_id") = py::none(),
     py::arg("cv") = "auto", py::arg("adaptive_sampling") = true, py::arg("X_valid") = py::none(),
     py::arg("y_valid") = py::none(), py::arg("time_budget") = py::none());
  m.attr("FeatureSelection") = c.obj();
}

void def_algorithm_selection(py::module_ m) {
  vk::Class c(make_stage(m, "AlgorithmSelection", kAlgorithmSelectionDoc, false, kInitDoc));
  c.def("select", [m](py::object self, py::object X, py::object y, py::object case_id, py::object k, py::object cv,
                      py::object X_valid, py::object y_valid, py::object time_budget) {
    py::tuple front = stage_front(m, self, X, y, case_id, cv, X_valid, y_valid, time_budget);
    py::object ds = front[0], ds_valid = front[1];
    cv = front[2];
    self.attr("super") = G(m, "DefaultModelSelection")("sorvik"_a = true, "model_list"_a = py::list(),
                                                       "random_state"_a = self.attr("random_state"),
                                                       "sample_size"_a = G(m, "g_sample_size"));
    return guarded(m, [&]() -> py::object {
      // The clock starts after checks and splitting, so the time spent on them does not shorten
      // the ranking.
      py::object stoptime = stoptime_of(m, time_budget);
      py::object ranked = self.attr("super").attr("predict")(ds, "ds_valid"_a = ds_valid, "cv"_a = cv,
                                                             "stoptime"_a = stoptime);
      py::int_ n(py::len(ranked));
      // k is limited by the number of models ranked: with 6 in the ranking, k=10 and k=None both
      // return 6, while 0 or a negative number raises ValueError.
      if (k.is_none() || T(k > n))
        k = n;
      else if (T(k < py::int_(1)))
        vk::raise(PyExc_ValueError, "k can either be None (all models) or greater than 1");
      py::list result;
      // The engine reports internal names with its scores; the user gets public names, so 'vekRF'
      // is returned as 'rf' and can be passed straight to the other stages.
      for (auto x : ranked[py::slice(py::none(), k, py::none())])
        result.append(py::make_tuple(G(m, "_get_external_model_name")(x[py::int_(0)]), x[py::int_(1)]));
      return result;
    });
  }, kAlgoSelectDoc, py::arg("X"), py::arg("y"), py::arg("case_id") = py::none(), py::arg("k") = 3,
     py::arg("cv") = "auto", py::arg("X_valid") = py::none(), py::arg("y_valid") = py::none(),
     py::arg("time_budget") = py::none());
  m.attr("AlgorithmSelection") = c.obj();
}

void def_model_selection(py::module_ m) {
  vk::Class c(make_stage(m, "ModelSelection", kModelSelectionDoc, true, kInitDoc));
  c.def("select", [m](py::object self, py::object X, py::object y, py::object case_id, py::object k,
                      py::object solver, py::object cv, py::object adaptive_sampling, py::object X_valid,
                      py::object y_valid, py::object time_budget) {
    if (!vk::eq(solver, S("fast")) && !vk::eq(solver, S("exhaustive")))
      vk::raise(PyExc_ValueError, vk::text(fmt("solver should be 'fast' or 'exhaustive', got {!r}", solver)));
    py::tuple front = stage_front(m, self, X, y, case_id, cv, X_valid, y_valid, time_budget);
    py::object ds = front[0], ds_valid = front[1], score_metric = front[3];
    cv = front[2];
    self.attr("super") = G(m, "DefaultModelSelection")("sorvik"_a = true, "model_list"_a = py::list(),
                                                       "random_state"_a = self.attr("random_state"),
                                                       "sample_size"_a = G(m, "g_sample_size"));
    return guarded(m, [&]() -> py::object {
      const bool exhaustive = vk::eq(solver, S("exhaustive"));
      // 3 is the default of k, and a caller who left it out cannot be told from one who wrote 3,
      // so 3 is accepted with the exhaustive solver and then replaced by 'all'.
      if (exhaustive && !(k.is_none() || vk::eq(k, py::int_(3))))
        vk::raise(PyExc_ValueError, "Invalid parameter combination, k != None with 'exhaustive' solver");
      if (vk::isinstance(k, G(m, "numbers").attr("Number")) && !T(k > py::int_(0)))
        vk::raise(PyExc_ValueError, "Invalid parameter k, k > 0 or None");
      // From here on -1 stands for all models. It is set after the test for positive k, which
      // would otherwise refuse it.
      if (exhaustive || k.is_none()) k = py::int_(-1);
      // One deadline, fixed before the ranking, is given to both the ranking and the selection, so
      // a long ranking leaves less time for tuning.
      py::object stoptime = stoptime_of(m, time_budget);
      py::list algos;
      if (T(adaptive_sampling)) {
        py::object ranked = self.attr("super").attr("predict")(ds, "ds_valid"_a = ds_valid, "cv"_a = cv,
                                                               "stoptime"_a = stoptime);
        // The marker -1 must not reach the slice: in Python [:-1] drops the last element, so 'all'
        // would lose the lowest-ranked model.
        py::object top = vk::eq(k, py::int_(-1)) ? ranked : ranked[py::slice(py::none(), k, py::none())];
        for (auto x : top) algos.append(x[py::int_(0)]);
        // The sample is sized with the best-ranked algorithm alone and then serves all the
        // candidates.
        py::tuple sampled = G(m, "_adaptive_sample")(
            adaptive_sampling, G(m, "_get_external_model_name")(algos[py::int_(0)]), score_metric, ds,
            "ds_valid"_a = ds_valid, "cv"_a = cv);
        ds = sampled[0];
        ds_valid = sampled[1];
        cv = sampled[2];
        self.attr("_ads_info") = sampled[3];
        // The candidates in algos have already been ranked and cut to k, so the engine is told to
        // go through that list. Without sampling, algos stays empty and the solver is the one the
        // user asked for.
        solver = S("exhaustive");
      }
      py::object best = self.attr("super").attr("select")(ds, "ds_valid"_a = ds_valid, "cv"_a = cv, "k"_a = k,
                                                          "solver"_a = solver, "algos"_a = algos,
                                                          "stoptime"_a = stoptime);
      py::object model = best.attr("get_model")();
      // The class name of the winning model object is the internal name of the algorithm, and the
      // table turns it into the public one.
      return py::make_tuple(model, G(m, "_get_external_model_name")(type_of(best).attr("__name__")));
    });
  }, kModelSelectDoc, py::arg("X"), py::arg("y"), py::arg("case_id") = py::none(), py::arg("k") = 3,
     py::arg("solver") = "fast", py::arg("cv") = "auto", py::arg("adaptive_sampling") = true,
     py::arg("X_valid") = py::none(), py::arg("y_valid") = py::none(), py::arg("time_budget") = py::none());
  m.attr("ModelSelection") = c.obj();
}

// Runs one tuning from the checks to the final fit. The data are split and perhaps sampled, the
// driver searches the parameter space on them, and the best set is fitted once more on the larger
// data kept in combined. All steps after the configuration run within guarded.
py::object tune(const py::module_& m, py::object self, py::object algo_name, py::object X, py::object y,
                py::object case_id, py::object param_space, py::object K, py::object cv, py::object adaptive_sampling,
                py::object X_valid, py::object y_valid, py::object time_budget) {
  // the configuration is written before the cross-validation choice
  const double started = now(m);
  py::object ds_train = stage_checks(m, self, X, y, case_id, time_budget);
  // a text column is the text policy's affair (below)
  py::object column_notes = G(m, "_check_columns")(ds_train, self.attr("mining_function"), true);
  // _auto_cv reads the task from the configuration, so this has to happen before stage_split. The
  // rarest label is therefore found on the whole training set, hold-out rows included.
  py::object score_metric = stage_configure(m, self, ds_train);
  self.attr("super") = G(m, "DefaultModelTuning")("shared_dir"_a = py::none(), "metalearn"_a = false,
                                                  "checkpoint"_a = false, "sync"_a = false);
  return guarded(m, [&]() -> py::object {
    py::object log = logger(m);
    py::tuple chosen = stage_split(m, self, ds_train, X, case_id, cv, X_valid, y_valid);
    ds_train = chosen[0];
    py::object ds_valid = chosen[1];
    cv = chosen[2];
    // Remembers the training data as they were before sampling. When folds are used, the final fit
    // goes to this dataset and not to the sample the search ran on.
    py::object combined = ds_train;
    // Counted before the sampling replaces ds_train; the number goes into the warning for a run
    // without any score.
    py::object train_rows = ds_train.attr("n_instances")();

    py::object supported = G(m, "_get_supported_algorithm_list")(self.attr("mining_function"), "y"_a = y);
    py::object internal = G(m, "_get_internal_model_name")(algo_name);
    // Catches unknown names too: these map to None, which is in none of the lists. The message
    // gives the public names that fit this target, so glm is missing from it when there are three
    // classes.
    if (!contains(supported, internal)) {
      py::list ext;
      for (auto name : supported) ext.append(G(m, "_get_external_model_name")(name));
      vk::raise(PyExc_ValueError, vk::text(fmt("model {} is not a valid model, supported models: {}", algo_name,
                                               S(",").attr("join")(ext))));
    }
    py::object est = G(m, "get_model")(internal, "random"_a = false);

    // None is how the driver is told to use the model's own space, but a caller must ask for that
    // with the word 'default'; None passed from outside is refused.
    if (vk::eq(param_space, S("default"))) {
      param_space = py::none();
    } else if (param_space.is_none() || !py::isinstance<py::dict>(param_space)) {
      vk::raise(PyExc_ValueError, "param_space should be a dictionary");
    } else {
      py::list fixed_params;
      // Settings that the model fixes itself cannot be searched. They are removed from the ranges,
      // and one message names them all after the loop.
      for (auto name : est.attr("fixed_settings")) {
        if (contains(param_space, name)) {
          fixed_params.append(name);
          param_space.attr("__delitem__")(name);
        }
      }
      if (py::len(fixed_params))
        log.attr("error")(S("Warning: Ignoring param_space ranges for") +
                          fmt(" {} hyperparameter(s) already fixed for {}", fixed_params, algo_name));
    }
    // The exact type is compared, so True and numpy integers do not pass. What remains is 4, 6, 8,
    // 10, 12, 14 and 16, because the values are tried in pairs.
    if (!type_of(K).is(vk::builtin("int")) || T(K < py::int_(4)) || T(K > py::int_(16)) ||
        T(K.attr("__mod__")(py::int_(2))))
      vk::raise(PyExc_ValueError, "K should be an integer and vary between 4 and 16 and must be a multiple of 2");
    G(m, "_check_txtpolicy_needs")(ds_train, param_space);

    // Unlike in the selection stages, the clock starts before the sampling, which gets the
    // deadline as well.
    py::object stoptime = stoptime_of(m, time_budget);
    py::tuple sampled = G(m, "_adaptive_sample")(adaptive_sampling, algo_name, score_metric, ds_train,
                                                 "ds_valid"_a = ds_valid, "cv"_a = cv, "stoptime"_a = stoptime);
    ds_train = sampled[0];
    ds_valid = sampled[1];
    cv = sampled[2];
    self.attr("_ads_info") = sampled[3];
    // Without folds the validation rows were needed just for scoring; they join the training rows
    // for the final fit, so that the returned model learns from both.
    if (cv.is_none()) combined = ds_train.attr("concat")(ds_valid);
    log.attr("info")(S("Tuning on scoring metric: ") + py::str(self.attr("score_metric")));

    // The driver takes a duration and not a deadline, so it gets what the sampling left: of 60
    // seconds with 15 used, 45 remain.
    py::object budget = stoptime.is_none() ? py::object(py::none()) : stoptime - G(m, "time").attr("time")();
    py::object results;
    try {
      results = self.attr("super").attr("run")(
          est, ds_train, "param_space"_a = param_space, "K"_a = K, "cv"_a = cv, "valid"_a = ds_valid,
          "scoring"_a = score_metric, "random_state"_a = self.attr("random_state"), "subsample"_a = py::none(),
          "resume"_a = false, "solver"_a = "hypergd", "time_budget"_a = budget, "score_sort_threshold"_a = 0.0,
          "max_trials"_a = py::none());
    } catch (py::error_already_set& e) {
      // This one exception type carries the results gathered so far in its first argument, and the
      // run goes on with them as if the search had returned them. Any other error leaves through
      // guarded.
      if (!e.matches(G(m, "TamselException"))) throw;
      log.attr("debug")(S("ModelTuning Internal Error, terminated abruptly"));
      results = e.value().attr("args")[py::int_(0)];
    }

    // the driver gives nothing back for a model without a parameter space to search
    if (results.is_none())
      vk::raise(PyExc_RuntimeError, vk::text(fmt("Tuning of {} gave no result: the model has no parameter space "
                                                 "for the task, give one in param_space", algo_name)));
    py::object start_time = G(m, "time").attr("time")();
    py::object evals = results[S("all_evals")];
    // The evaluations come best first, so the first entry holds the winning set: element 0 is its
    // score and element 1 its parameters.
    py::object best_params = evals[py::int_(0)][py::int_(1)];
    G(m, "set_estimator_params")(est, best_params);
    // The size is a fraction, so 1.0 stands for the whole dataset. It is set right before the fit
    // because the dataset may still carry the smaller size from the sampling.
    combined.attr("set_sample_size")(1.0);
    est.attr("fit")(combined.attr("X"), combined.attr("y"));
    py::list all_evals;
    bool scored = false;
    for (auto e : evals) {
      // Just the first two elements of each evaluation are kept, score and parameter set, in the
      // driver's order.
      all_evals.append(py::make_tuple(e[py::int_(0)], e[py::int_(1)]));
      scored = scored || !vek_iface_no_score(e[py::int_(0)]);
    }
    // A search in which no trial got a score still returns a model, so the user is warned instead
    // of stopped. The elapsed time, the row count and the column notes are handed over for the
    // message.
    if (!scored)
      vek_iface_warn_scored_nothing(m, vk::text(fmt("Tuning of {} scored no trial: every score of all_evals is NaN "
                                                    "and best_model is fitted with untuned settings.",
                                                    algo_name)),
                                    time_budget, now(m) - started, train_rows, column_notes);
    py::dict result;
    result["best_model"] = est.attr("get_model")();
    result["all_evals"] = all_evals;
    log.attr("info")(S("Final fit time took: ") + py::repr(G(m, "time").attr("time")() - start_time));
    return result;
  });
}

void def_model_tuning(py::module_ m) {
  // the constructor is documented before the class is made, as in a class body
  vk::Class c(m, "ModelTuning", py::tuple(), kModelTuningDoc);
  // Written out here instead of going through make_stage, because the constructor's text has a
  // field that must be filled on the function before the class text is formatted by decorate.
  c.def("__init__", [m](py::object self, py::object mining_function, py::object score_metric, py::object parallel) {
    stage_init(m, self, mining_function, score_metric, parallel, true);
  }, kModelTuningInitDoc, py::arg("mining_function") = "classification", py::arg("score_metric") = py::none(),
     py::arg("parallel") = py::none());
  py::object score_list = G(m, "_score_list").attr("replace")("\t", "\t\t");
  // The function is taken from the class dictionary, so that the decorator writes to the very
  // object stored there.
  G(m, "dyn_docstring")(score_list)(c.obj().attr("__dict__")[S("__init__")]);
  c.def("tune", [m](py::object self, py::object algo_name, py::object X, py::object y, py::object case_id,
                    py::object param_space, py::object K, py::object cv, py::object adaptive_sampling,
                    py::object X_valid, py::object y_valid, py::object time_budget) {
    return tune(m, self, algo_name, X, y, case_id, param_space, K, cv, adaptive_sampling, X_valid, y_valid,
                time_budget);
  }, kTuneDoc, py::arg("algo_name"), py::arg("X"), py::arg("y"), py::arg("case_id") = py::none(),
     py::arg("param_space") = "default", py::arg("K") = 4, py::arg("cv") = "auto",
     py::arg("adaptive_sampling") = true, py::arg("X_valid") = py::none(), py::arg("y_valid") = py::none(),
     py::arg("time_budget") = py::none());
  m.attr("ModelTuning") = c.obj();
}

// Fills the three fields of a class text: the algorithm names, the tasks of the class and a third
// value chosen by the caller. The class must already be set on the module, since it is looked up
// by name.
void decorate(py::module_ m, const char* cls, py::object third) {
  G(m, "dyn_docstring")(G(m, "_algo_list"), G(m, "_mining_flist")[S(cls)], third)(G(m, cls));
}

}  // namespace

VEK_MODULE(m) {
  // 1. imports, in order
  for (const char* name : {"random", "time", "logging"}) m.attr(name) = vk::mod(name);
  m.attr("mp") = vk::mod("multiprocessing");
  for (const char* name : {"sys", "os", "numbers"}) m.attr(name) = vk::mod(name);
  m.attr("pd") = vk::mod("pandas");
  m.attr("np") = vk::mod("numpy");
  m.attr("partial") = vk::modattr("functools", "partial");
  m.attr("cx") = vk::mod("cx_Tarvex");
  m.attr("string_types") = vk::modattr("six", "string_types");
  m.attr("confusion_matrix") = vk::import_from("sklearn.metrics", "confusion_matrix");
  m.attr("get_scorer") = vk::import_from("sklearn.metrics", "get_scorer");
  // Importing the package alone need not load its submodules; this import makes sure that sklearn
  // has the metrics attribute that _supported_sklearn_metrics reads.
  vk::mod("sklearn.metrics");
  m.attr("sklearn") = vk::mod("sklearn");
  m.attr("vector") = vk::import_from("vek.core", "vector");
  m.attr("ut") = vk::import_from("vek.core", "util");
  m.attr("mth") = vk::import_from("vek.core", "methods");
  m.attr("zul") = vk::import_from("vek.core", "zul");
  for (const char* name : {"get_config", "set_config", "fini", "reset_xengine_ctx"})
    m.attr(name) = vk::import_from("vek.automl.core", name);
  for (const char* name : {"get_model_pspace", "get_model", "set_estimator_params", "get_supported_model_list"})
    m.attr(name) = vk::import_from("vek.automl.models", name);
  m.attr("DefaultFeatureSelection") = vk::import_from("vek.automl.feature_selection", "FeatureSelection");
  m.attr("DefaultModelSelection") = vk::import_from("vek.automl.model_selection", "ModelSelection");
  m.attr("DefaultModelTuning") = vk::import_from("vek.automl.tune", "Tamsel");
  m.attr("TamselException") = vk::import_from("vek.automl.tune.tamsel", "TamselException");
  m.attr("ZULDataset") = vk::import_from("vek.automl.dataset", "ZULDataset");
  m.attr("log") = vk::import_from("vek.automl.utils", "log");
  m.attr("model_score") = vk::import_from("vek.automl.models", "model_score");

  // 2. the notebook probe: the shell's own accessor among the built-in names
  m.def("get_ipython", []() {
    py::object builtins = vk::mod("builtins");
    // IPython puts get_ipython among the built-in names of its shells. Outside of one, the call
    // fails with a bare AssertionError, which a prober can catch.
    if (!py::hasattr(builtins, "get_ipython")) raise_bare_assertion();
    return builtins.attr("get_ipython")();
  });

  // 3, 4. tables and the texts made from them
  build_tables(m);
  build_texts(m);

  // 5. the marker of an argument not given, and the constants
  m.attr("_default") = vk::builtin("object")();
  m.attr("_xengine") = S("threading");
  m.attr("max_n_jobs") = py::int_(8);
  // Must be set before the functions are defined: the defaults written with G(m, ...) in their
  // signatures, this seed and the _default marker among them, are read once at definition.
  // Rebinding g_random_state later affects the calls that look it up, but not the default of
  // _auto_cv.
  m.attr("g_random_state") = py::int_(7);
  m.attr("g_sample_size") = py::int_(5000);

  // 6. functions, in their order
  def_metrics(m);
  def_cv(m);
  def_pspace(m);
  def_checks(m);
  def_scoring(m);
  def_names(m);
  def_session(m);
  def_datasets(m);
  vek_iface_add_checks(m);
  vk::python_signatures(m);
  {
    // any number of positional values, no keywords: a signature of (*sub)
    py::dict ns;
    ns["__builtins__"] = vk::mod("builtins");
    // The implementation is taken from the current module attribute, which is replaced a few lines
    // below by the Python function made here.
    ns["__impl"] = vk::python_impl(G(m, "dyn_docstring"));
    // Defining the function through exec gives it a real Python signature. Its globals are the
    // dictionary ns, so __impl and the built-in names have to be in there for the call to work.
    vk::builtin("exec")(S("def dyn_docstring(*sub):\n    return __impl(*sub)\n"), ns);
    py::object f = ns["dyn_docstring"];
    // The new function takes over the documentation of the implementation and names this module as
    // its home, so help() shows it like the other functions of the module.
    f.attr("__doc__") = ns["__impl"].attr("__doc__");
    f.attr("__module__") = m.attr("__name__");
    f.attr(vk::IMPL) = ns["__impl"];
    m.attr("dyn_docstring") = f;
  }

  // 7. the stage classes, each documented from the tables as it is made
  py::str metric_ref("refer to ``score_metric`` of :py:meth:`vek.automl.ModelTuning.tune`");
  def_feature_selection(m);
  decorate(m, "FeatureSelection", metric_ref);
  def_algorithm_selection(m);
  decorate(m, "AlgorithmSelection", metric_ref);
  def_model_selection(m);
  decorate(m, "ModelSelection", metric_ref);
  def_model_tuning(m);
  // The default spaces are worked out at load, which needs the model registry imported above and
  // the name tables. The text stays as it was at load, even if the spaces are changed later.
  decorate(m, "ModelTuning", G(m, "_get_default_pspace")());

#ifdef VEK_WITH_PIPELINE
  vek_iface_add_pipeline(m);
#endif
}
