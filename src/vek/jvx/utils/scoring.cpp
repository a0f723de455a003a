// Scoring of AutoML model adapters for explanations: the metric table, the check of metric
// names and of pulled values, predictions made in the database with the target beside
// them, and the score of a model on a frame proxy computed in the client.
#include "vek.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Gives explanations one number for how well a model predicts the rows of a frame. model_score
// picks a route from scoring, runs _predict or _predict_proba in the database, has
// validate_score_inputs inspect the pulled columns, and calls the metric. QEN_SCORERS, built at
// import from this table, is shared by validate_score_metric and model_score, so a name accepted
// by the first is resolved against the same entries by the second. Inputs that fail validation
// score NaN rather than raising. The neg_ names map to plain error functions, and model_score
// applies the minus sign.
const char* const METRICS[][2] = {
    {"balanced_accuracy", "balanced_accuracy_score"},
    {"accuracy", "accuracy_score"},
    {"f1", "f1_score"},
    {"precision", "precision_score"},
    {"recall", "recall_score"},
    {"roc_auc", "roc_auc_score"},
    {"r2", "r2_score"},
    {"neg_mean_absolute_error", "mean_absolute_error"},
    {"neg_mean_squared_error", "mean_squared_error"},
    {"neg_mean_squared_log_error", "mean_squared_log_error"},
    {"neg_median_absolute_error", "median_absolute_error"},
};

// `a, b = parts` of a list: Python's own unpacking error when it is not a pair.
std::pair<py::object, py::object> pair_of(py::list parts) {
  // f1_weighted arrives as f1 and weighted, while a name with no underscore or with two of them
  // raises ValueError.
  const auto n = py::len(parts);
  if (n < 2) vk::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
  if (n > 2) vk::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  return {parts[0], parts[1]};
}

py::list split_(py::handle text) { return text.attr("split")("_"); }

bool is_str(py::handle x) { return vk::isinstance(x, vk::builtin("str")); }

// The (feature frame, target column) of a frame proxy.
py::object features_of(py::object df, py::object features) {
  return df[py::make_tuple(vk::builtin("slice")(py::none()), features)];
}

py::object unsupported(py::handle scoring) {
  return py::str("Unsupported scoring function {}").attr("format")(scoring);
}

// Errors a score handler turns into its own result: every Exception, never an interrupt.
bool ordinary(const py::error_already_set& e) { return vk::is(e, PyExc_Exception); }

}  // namespace

VEK_MODULE(m) {
  m.attr("np") = vk::mod("numpy");
  m.attr("metrics") = vk::mod("sklearn.metrics");
  m.attr("vector") = vk::mod("vek.core.vector");
  m.attr("QENBaseModel") = vk::import_from("vek.automl.models.qen_base", "QENBaseModel");
  m.attr("get_config") = vk::import_from("vek.automl.core", "get_config");
  py::dict table;
  // Function objects are stored, not names, so a metric missing from sklearn.metrics fails at
  // import instead of during scoring.
  for (const auto& row : METRICS) table[row[0]] = m.attr("metrics").attr(row[1]);
  m.attr("QEN_SCORERS") = table;

  m.def(
      "validate_score_metric",
      [m](py::object score_metric, py::object task, py::object default_classification,
          py::object default_regression) -> py::object {
        if (score_metric.is_none())
          score_metric = vk::eq(task, py::str("classification")) ? default_classification : default_regression;
        py::object scorers = m.attr("QEN_SCORERS");
        // Exact keys come first because several contain underscores themselves: balanced_accuracy
        // would otherwise split into balanced, which is no key.
        if (scorers.contains(score_metric)) return score_metric;
        // The part after the underscore is not checked here; it first matters when model_score
        // passes it on as average.
        auto parts = pair_of(split_(score_metric));
        if (scorers.contains(parts.first)) return score_metric;
        vk::raise(PyExc_ValueError,
                  vk::text(py::str("Unsupported scoring function {}. Available scoring metrics are: {}. Also "
                                   "supports <metric>_<average> (e.g., f1_macro)")
                               .attr("format")(score_metric, scorers.attr("keys")())));
      },
      py::arg("score_metric"), py::arg("task") = "classification", py::arg("default_classification") = "f1_weighted",
      py::arg("default_regression") = "r2",
      "Verify that the scoring metric is supported and, if None, set it to the provided defaults.\n\n"
      "Parameters\n----------\n"
      "score_metric : str or None\n    The metric name: a key of QEN_SCORERS or <metric>_<average>.\n"
      "task : str, default 'classification'\n    'classification' or 'regression'.\n"
      "default_classification : str, default 'f1_weighted'\n    The metric used for classification when None.\n"
      "default_regression : str, default 'r2'\n    The metric used for any other task when None.\n\n"
      "Returns\n-------\nstr\n    The updated metric name.");

  m.def(
      "_predict_proba",
      [m](py::object model, py::object df, py::object features, py::object target) -> py::object {
        py::object qm = model.attr("_qenmodel");
        // The target travels with the predictions as a supplemental column, so y_true and y_pred
        // come from the same pulled rows and line up without any ordering or join.
        py::object res =
            qm.attr("predict_proba")(features_of(df, features), "supplemental_cols"_a = df[target]).attr("pull")();
        // the greatest label is the positive class, as roc_auc_score takes it
        py::object labels = m.attr("np").attr("unique")(res[target].attr("dropna")());
        py::object positive = labels[py::int_(-1)];
        py::object name = py::str("PROBABILITY_OF_") + py::str(positive);
        // A missing column yields None, which validate_score_inputs rejects, so roc_auc ends as
        // NaN.
        py::object proba = res.attr("columns").contains(name) ? py::object(res[name]) : py::object(py::none());
        return py::make_tuple(res[target], proba);
      },
      py::arg("model"), py::arg("df"), py::arg("features"), py::arg("target"));

  m.def(
      "_predict",
      [](py::object model, py::object df, py::object features, py::object target) -> py::object {
        py::object qm = model.attr("_qenmodel");
        py::object res =
            qm.attr("predict")(features_of(df, features), "supplemental_cols"_a = df[target]).attr("pull")();
        return py::make_tuple(res[target], res[py::str("PREDICTION")]);
      },
      py::arg("model"), py::arg("df"), py::arg("features"), py::arg("target"));

  m.def(
      "validate_score_inputs",
      [m](py::object y_true, py::object y_pred, py::object /*scoring*/) -> bool {
        // The task comes from the configuration, not from the caller, and matters only to the
        // fractional label test below.
        py::object task = m.attr("get_config")().attr("task");
        auto has_null = [](py::object s) { return vk::truth(s.attr("isnull")().attr("values").attr("any")()); };
        // Nulls must be ruled out first: the later steps sort the labels and convert them to
        // integers, which fails for NaN.
        if (y_true.is_none() || y_pred.is_none() || has_null(y_true) || has_null(y_pred)) return false;
        bool valid = true;
        if (vk::eq(y_true.attr("size"), py::int_(0)) || vk::eq(y_pred.attr("size"), py::int_(0))) valid = false;
        if (!vk::eq(y_true.attr("shape"), y_pred.attr("shape"))) valid = false;
        py::object sorted = vk::builtin("sorted");
        py::list labels = sorted(vk::builtin("set")(y_true));
        bool any_float = false;
        for (py::handle v : labels)
          if (vk::isinstance(v, vk::builtin("float"))) any_float = true;
        // Float labels are fine for classification when they are whole numbers: 0.0 and 1.0 become
        // 0 and 1, which compare equal. Labels 0.5 and 1.0 also become 0 and 1, which differ from
        // the originals, so classification is refused; for regression the comparison has no
        // effect.
        if (any_float) {
          py::list whole;
          for (py::handle v : labels) whole.append(vk::to_int(v));
          py::list ints = sorted(vk::builtin("set")(whole));
          if (!vk::eq(ints, labels) && vk::eq(task, py::str("classification"))) return false;
        }
        return valid;
      },
      py::arg("y_true"), py::arg("y_pred"), py::arg("scoring"));

  m.def(
      "model_score",
      [m](py::object model, py::object df, py::object features, py::object target,
          py::object scoring) -> py::object {
        vk::check(vk::truth(vk::builtin("issubclass")(vk::builtin("type")(model), m.attr("QENBaseModel"))));
        vk::check(vk::truth(vk::builtin("issubclass")(vk::builtin("type")(df), m.attr("vector").attr("_Vector"))));
        py::object scorers = m.attr("QEN_SCORERS");
        py::object nan = m.attr("np").attr("nan");
        auto predict = [&](const char* which) {
          return pair_of(vk::list_copy(m.attr(which)(model, df, features, target)));
        };
        auto valid = [&](py::object y_true, py::object y_pred) {
          return vk::truth(m.attr("validate_score_inputs")(y_true, y_pred, scoring));
        };

        // Full keys are tried before the split form, so neg_mean_squared_error or roc_auc is never
        // taken for a metric with an average.
        if (is_str(scoring) && scorers.contains(scoring)) {
          // roc_auc ranks rows by score and so needs the probability of the positive class instead
          // of a label. Prediction stands outside the try, so a database error reaches the caller,
          // while an Exception from validation or the metric becomes NaN.
          auto y = predict(vk::eq(scoring, py::str("roc_auc")) ? "_predict_proba" : "_predict");
          py::object score;
          try {
            score = valid(y.first, y.second) ? py::object(scorers[scoring](y.first, y.second)) : nan;
          } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            score = nan;
          }
          // Errors are negated so that a smaller error gives a higher score. With a base of -2.5
          // and a permuted score of -4.0, the importance is 1.5, positive as it would be for a
          // drop in accuracy.
          if (vk::truth(scoring.attr("startswith")("neg_")) && !vk::truth(m.attr("np").attr("isnan")(score)))
            score = -score;
          return score;
        }
        // f1_macro calls f1_score with average set to macro. Here the prediction runs inside the
        // try, so its Exceptions also surface as the ValueError for an unsupported scoring
        // function.
        if (is_str(scoring) && scorers.contains(split_(scoring)[0])) {
          try {
            auto parts = pair_of(split_(scoring));
            auto y = predict("_predict");
            if (!valid(y.first, y.second)) return nan;
            return scorers[parts.first](y.first, y.second, "average"_a = parts.second);
          } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            vk::raise_during(py::reinterpret_borrow<py::object>(PyExc_ValueError)(unsupported(scoring)), e);
          }
        }
        // A callable gets the PREDICTION column, not probabilities, and its result is returned as
        // is, with no sign change, so for importances it should grow as the model improves.
        if (vk::truth(vk::builtin("callable")(scoring))) {
          auto y = predict("_predict");
          try {
            if (!valid(y.first, y.second)) return nan;
            return scoring(y.first, y.second);
          } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            vk::raise_during(py::reinterpret_borrow<py::object>(PyExc_ValueError)(unsupported(scoring)), e);
          }
        }
        vk::raise(PyExc_TypeError,
                  vk::text(py::str("Score function must be a string or callable. Provided {}").attr("format")(scoring)));
      },
      py::arg("model"), py::arg("df"), py::arg("features"), py::arg("target"), py::arg("scoring"),
      "Compute the score (scoring) on the provided model and dataset, X being the feature\n"
      "columns of df and y its target column.\n\n"
      "Parameters\n----------\n"
      "model : QENBaseModel\n    The fitted AutoML model adapter.\n"
      "df : DataFrame\n    The data proxy holding the feature and target columns.\n"
      "features : list of str\n    The names of the feature columns.\n"
      "target : str\n    The name of the target column.\n"
      "scoring : str or callable\n    A key of QEN_SCORERS, <metric>_<average>, or a function of\n"
      "    (y_true, y_pred).\n\n"
      "Returns\n-------\nfloat\n    The score; NaN when the predictions cannot be scored.");

  vk::python_signatures(m);
}
