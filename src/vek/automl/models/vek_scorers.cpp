// Score metrics of the AutoML models: the table of metric functions, the check of true and
// predicted values before a metric is computed, the confusion matrix with its label order,
// and the score of a fitted adapter on an in-database dataset.
#include "tune.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

bool ends_with(py::handle s, const char* suffix) { return py::str(s).attr("endswith")(suffix).cast<bool>(); }

// The distinct values as an ascending Python list; the values must be hashable and comparable with
// each other.
py::object sorted_unique(py::object series) { return vk::builtin("sorted")(vk::builtin("set")(series)); }

}  // namespace

VEK_MODULE(m) {
  m.attr("metrics") = vk::mod("sklearn.metrics");
  m.attr("np") = vk::mod("numpy");
  m.attr("QENBaseModel") = vk::import_from("vek.automl.models.qen_base", "QENBaseModel");
  m.attr("_get_scoring_name") = vk::import_from("vek.automl.tune.harrik", "_get_scoring_name");
  m.attr("get_config") = vk::import_from("vek.automl.core", "get_config");
  m.attr("log") = vk::import_from("vek.automl.utils", "log");

  // A metric function called on true and predicted values. Precision, recall and the F
  // scores are ill-defined for a label that the predictions (or the true values) never
  // hold, and score it 0; scikit-learn warns once per call about it, a flood over the folds
  // of a run. That is an expected outcome of a weak model on a fold: it is scored 0 as
  // before and noted at debug level. A caller's own `zero_division` is kept.
  m.def("_score", [m](py::object fn, py::object y_true, py::object y_pred, py::kwargs kw) -> py::object {
    py::object base = fn;
    py::dict bound;
    // A partial is unwrapped to find the function beneath it, since the test below goes by
    // identity, and to see whether it already binds zero_division.
    if (vk::isinstance(fn, vk::modattr("functools", "partial"))) {
      base = fn.attr("func");
      bound = fn.attr("keywords");
    }
    py::object mt = m.attr("metrics");
    bool quiet = false;
    for (const char* name : {"precision_score", "recall_score", "f1_score", "fbeta_score"})
      quiet = quiet || base.is(mt.attr(name));
    // An explicit zero_division of 0 gives the same score as the default but keeps scikit-learn
    // from warning.
    if (quiet && !kw.contains("zero_division") && !bound.contains("zero_division")) {
      kw["zero_division"] = 0;
      py::object labels = vk::builtin("set")(vk::builtin("list")(y_true));
      py::object predicted = vk::builtin("set")(vk::builtin("list")(y_pred));
      // Labels found on one side only are logged: true labels {0, 1, 2} against predictions {0, 1}
      // report [2]. Sorting by text keeps labels of mixed types from failing to compare.
      if (!labels.equal(predicted))
        m.attr("log").attr("getLogger")(m.attr("__name__")).attr("debug")(
            "Score metric %s is ill-defined for the labels %s missing from the predicted or the true "
            "values; they score 0",
            base.attr("__name__"), vk::builtin("sorted")(labels.attr("symmetric_difference")(predicted), "key"_a = vk::builtin("str")));
    }
    // The call goes to fn and not to the unwrapped base, so that arguments bound in a partial
    // still apply.
    return fn(y_true, y_pred, **kw);
  }, py::arg("fn"), py::arg("y_true"), py::arg("y_pred"));

  // Decides whether a metric can be computed on these values and returns a bool instead of raising
  // for the cases it tests. Callers turn false into NaN, an empty dict or a zero matrix.
  m.def("validate_score_inputs", [m](py::object y_true, py::object y_pred, py::object scoring) {
    py::object name = m.attr("_get_scoring_name")(scoring);
    bool ok = true;
    auto has_null = [](py::object s) { return vk::truth(s.attr("isnull")().attr("any")()); };
    // The None tests must come first, as None has no isnull. Nulls are also ruled out before the
    // labels are sorted further down.
    if (y_true.is_none() || y_pred.is_none() || has_null(y_true) || has_null(y_pred)) {
      ok = false;
    } else {
      if (vk::eq(y_true.attr("size"), py::int_(0)) || vk::eq(y_pred.attr("size"), py::int_(0))) ok = false;
      if (!vk::eq(y_true.attr("shape"), y_pred.attr("shape"))) ok = false;
      if (vk::eq(m.attr("get_config")().attr("task"), py::str("classification"))) {
        py::object np = m.attr("np");
        py::list labels = sorted_unique(y_true);
        py::object preds = sorted_unique(y_pred);
        // These metrics need exactly two distinct true labels; a fold that holds a single class
        // fails here.
        if ((vk::eq(name, py::str("roc_auc")) || ends_with(name, "_binary")) && py::len(labels) != 2) ok = false;
        bool any_float = false;
        for (py::handle l : labels)
          if (vk::isinstance(l, vk::builtin("float"))) any_float = true;
        // Float labels pass only when they are whole numbers: [0.0, 1.0] equals its int form [0,
        // 1], while [0.5, 1.0] becomes [0, 1] and no longer matches.
        if (any_float) {
          py::list ints;
          for (py::handle l : labels) ints.append(vk::builtin("int")(l));
          if (!vk::eq(sorted_unique(ints), labels)) ok = false;
        }
        // True and predicted labels count together: true {0, 1} with predicted {0, 2} makes three.
        // The plain f1, recall and precision then fail, because scikit-learn averages them as
        // binary by default.
        py::object uni = np.attr("union1d")(labels, preds);
        if (py::len(uni) > 2) {
          if (ends_with(name, "binary")) ok = false;
          for (const char* plain : {"f1", "recall", "precision"})
            if (vk::eq(name, py::str(plain))) ok = false;
        }
      }
    }
    // Only a failure of the metric configured for tuning is logged and pushed to the pipeline
    // information. Other metrics fail silently, with just the false result.
    if (!ok && vk::eq(m.attr("get_config")().attr("scoring"), name)) {
      py::object msg = vk::cat(py::str("Tuning score metric "), name, py::str(" could not be computed."));
      m.attr("log").attr("getLogger")(m.attr("__name__")).attr("warning")(msg);
      py::dict update;
      update["exception"] = vk::cat(py::str("WARNING: "), msg);
      m.attr("get_config")().attr("pipeinfo").attr("push")("exception", update);
    }
    return ok;
  }, py::arg("y_true"), py::arg("y_pred"), py::arg("scoring"));

  // Builds the matrix with its labels ordered from the most to the least frequent true value, and
  // returns that order beside it, since rows and columns can't be read without it.
  m.def("_confusion_matrix", [m](py::object y_true, py::object y_pred, py::object confusion_matrix_max_dimension) {
    py::object np = m.attr("np");
    py::dict res;
    auto uc = vk::unpack(np.attr("unique")(y_true, "return_counts"_a = true), 2);
    py::object labels = uc[0], counts = uc[1];
    // Labels that were predicted but never true join with a count of zero, so they sort behind
    // every true label. Without them their predictions would be missing from the matrix.
    py::object extra = np.attr("setdiff1d")(y_pred, y_true);
    if (py::len(extra)) {
      labels = np.attr("append")(labels, extra);
      counts = np.attr("append")(counts, np.attr("zeros")(py::len(extra), "dtype"_a = counts.attr("dtype")));
    }
    // argsort is ascending, so the slice with step -1 turns it round: counts [3, 7, 5] give [0, 2,
    // 1] and then [1, 2, 0], which puts the label seen 7 times first.
    py::object order = np.attr("argsort")(counts)[py::slice(py::none(), py::none(), py::int_(-1))];
    labels = labels[order];
    const py::ssize_t n = py::len(labels);
    // Values that fail the check yield an n by n matrix of zeros, so the shape still fits the
    // labels.
    if (vk::truth(m.attr("validate_score_inputs")(y_true, y_pred, "confusion_matrix")) && n > 0)
      res["confusion_matrix"] = m.attr("metrics").attr("confusion_matrix")(y_true, y_pred, "labels"_a = labels);
    else
      res["confusion_matrix"] = np.attr("zeros")(py::make_tuple(n, n));
    res["confusion_matrix_labels"] = labels;
    return res;
  }, py::arg("y_true"), py::arg("y_pred"), py::arg("confusion_matrix_max_dimension") = 100);

  {
    py::object mt = m.attr("metrics");
    py::dict t;
    t["accuracy"] = mt.attr("accuracy_score");
    t["balanced_accuracy"] = mt.attr("balanced_accuracy_score");
    t["f1"] = mt.attr("f1_score");
    t["precision"] = mt.attr("precision_score");
    t["recall"] = mt.attr("recall_score");
    t["roc_auc"] = mt.attr("roc_auc_score");
    t["confusion_matrix"] = m.attr("_confusion_matrix");
    t["r2"] = mt.attr("r2_score");
    // The neg_ entries hold the plain error functions, which return positive errors;
    // vek_model_score flips the sign. Code that takes a function straight from this table must do
    // so itself.
    t["neg_mean_absolute_error"] = mt.attr("mean_absolute_error");
    t["neg_mean_squared_error"] = mt.attr("mean_squared_error");
    t["neg_mean_squared_log_error"] = mt.attr("mean_squared_log_error");
    t["neg_median_absolute_error"] = mt.attr("median_absolute_error");
    m.attr("VEK_SCORERS") = t;
  }

  // Looks up a metric by its exact table name. Combined names such as f1_macro are not in the
  // table and raise a ValueError here, though vek_model_score accepts them.
  m.def("get_vek_scorers", [m](py::object scoring) -> py::object {
    vk::check(vk::isinstance(scoring, vk::builtin("str")), "scoring should be a string");
    py::dict t = m.attr("VEK_SCORERS");
    if (!t.contains(scoring)) {
      PyErr_SetObject(PyExc_ValueError, vk::cat(py::str("Invalid score metric "), py::str(scoring)).ptr());
      throw py::error_already_set();
    }
    return t[scoring];
  }, py::arg("scoring"));

  // Scores a model by one of three kinds of metric, tried in this order: a table name, a string
  // that joins a table name and an averaging mode, and a callable. Values that fail
  // validate_score_inputs give NaN, or an empty dict for the confusion matrix.
  m.def("vek_model_score", [m](py::object model, py::object ds, py::object scoring) -> py::object {
    vk::check(vk::builtin("issubclass")(vk::builtin("type")(model), m.attr("QENBaseModel")).cast<bool>());
    py::object target_col = ds.attr("_get_y_col_name")();
    py::object np = m.attr("np");
    py::object nan = np.attr("nan");
    // the true values travel as a supplementary column of the scoring query itself
    auto true_pred = [&](bool proba) -> std::pair<py::object, py::object> {
      py::object pred, y_pred = py::none();
      if (!proba) {
        pred = model.attr("predict")(ds.attr("X"), "supp_cols"_a = vk::L1(target_col));
        y_pred = pred[py::str("PREDICTION")];
      } else {
        pred = model.attr("predict_proba")(ds.attr("X"), "supp_cols"_a = vk::L1(target_col));
        py::dict counts = ds.attr("class_counts")("return_dict"_a = true);
        // The first label in descending order is the greatest, which roc_auc takes as the positive
        // class: classes 0 and 1 select PROBABILITY_OF_1. If that column is missing, y_pred stays
        // None and the validation rejects it.
        py::list labels = vk::builtin("sorted")(counts.attr("keys")(), "reverse"_a = true);
        if (py::len(labels)) {
          py::object col = vk::cat(py::str("PROBABILITY_OF_"), py::str(labels[0]));
          if (vk::truth(pred.attr("keys")().attr("__contains__")(col))) y_pred = pred[col];
        }
      }
      return {pred[target_col], y_pred};
    };
    py::dict table = m.attr("VEK_SCORERS");
    if (table.contains(scoring)) {
      // Among the table's metrics, only roc_auc is computed from probabilities; the others use
      // predicted values.
      auto tp = true_pred(vk::eq(scoring, py::str("roc_auc")));
      py::object score = nan;
      const bool ok = vk::truth(m.attr("validate_score_inputs")(tp.first, tp.second, scoring));
      if (ok) score = m.attr("_score")(table[scoring], tp.first, tp.second);
      if (!ok && vk::eq(scoring, py::str("confusion_matrix"))) return py::dict();
      // Errors are negated so that a greater score is better: an absolute error of 2.5 becomes
      // -2.5. The name is tested first, so isnan doesn't meet the dict of a confusion matrix.
      if (py::str(scoring).attr("startswith")("neg_").cast<bool>() && !vk::truth(np.attr("isnan")(score)))
        score = score.attr("__neg__")();
      return score;
    }
    if (vk::isinstance(scoring, vk::builtin("str"))) {
      try {
        py::list parts = scoring.attr("split")("_");
        // The part after the underscore becomes the average argument: "f1_macro" calls the f1
        // function with average "macro". Table names with underscores were already handled above.
        auto sa = vk::unpack(parts, 2);
        vk::check(table.contains(sa[0]), vk::cat(py::str("Invalid scoring function "), scoring));
        auto tp = true_pred(false);
        if (vk::truth(m.attr("validate_score_inputs")(tp.first, tp.second, scoring)))
          return m.attr("_score")(table[sa[0]], tp.first, tp.second, "average"_a = sa[1]);
        return nan;
      } catch (py::error_already_set& e) {
        // Python errors derived from Exception are reported as an unsupported scoring function,
        // including those raised while predicting, so look at the attached context for the real
        // cause. Others, such as KeyboardInterrupt, pass through unchanged.
        if (!vk::is(e, PyExc_Exception)) throw;
        py::object exc = vk::builtin("Exception")(py::str("Unsupported scoring function {}").format(scoring));
        // the caught exception stays attached as the context of the new one
        PyException_SetContext(exc.ptr(), e.value().inc_ref().ptr());
        vk::raise(exc);
      }
    }
    // A callable receives true and predicted values, not an estimator with its data as a
    // scikit-learn scorer would.
    if (vk::truth(vk::builtin("callable")(scoring))) {
      auto tp = true_pred(false);
      if (vk::truth(m.attr("validate_score_inputs")(tp.first, tp.second, scoring)))
        return m.attr("_score")(scoring, tp.first, tp.second);
      return nan;
    }
    PyErr_SetObject(PyExc_Exception, py::str("Unsupported scoring function {}").format(scoring).ptr());
    throw py::error_already_set();
  }, py::arg("model"), py::arg("ds"), py::arg("scoring"));

  // The dataset class is looked up at call time, so this function doesn't require its module while
  // the present one loads.
  m.def("_is_atml_ds", [](py::object ds) {
    return vk::isinstance(ds, vk::modattr("vek.automl.dataset", "ZULDataset"));
  }, py::arg("ds"));

  vk::python_signatures(m);
  // the table holds the module's own (Python) confusion-matrix function
  py::dict(m.attr("VEK_SCORERS"))["confusion_matrix"] = m.attr("_confusion_matrix");
}
