// The subset predictor: a stored regression meta-model predicts, for every (algorithm,
// ranking) pair, the share of the dataset's features to keep, from the pair's ranking
// meta-features; the share becomes a prefix of the ranking.
#include "vek.hpp"

#include <algorithm>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Chooses one prefix length per (algorithm, ranking) pair from a regression model instead of
// trying many lengths. `get_subsets` loads the model if needed, has the meta-feature rows
// computed, predicts a share for each row and cuts the ranking accordingly. What it learns on the
// way goes into the dict `_state`, which the feature selection class stores by reference and
// completes with scores later.
constexpr const char* kName = "vek.automl.feature_selection.nevket";

using vk::now;

// Predictions of an in-database meta-model, put back in row order: the rows travel with
// their numbers as the target of a temporary dataset.
py::list predict_in_db(py::object model, py::object matrix, std::size_t rows) {
  py::object np = vk::mod("numpy");
  // The target column holds the row numbers 0 to rows-1. Passed on as a supplementary column it
  // comes back beside the predictions, so the rows can be identified whatever order the table has.
  py::object ds = vk::modattr("vek.automl.dataset", "create_dataset")(matrix, np.attr("arange")(rows));
  py::object target = ds.attr("_get_y_col_name")();
  py::object table = model.attr("predict")(ds.attr("X"), "supp_cols"_a = vk::L1(target));
  py::list preds = vk::list_copy(table[py::str("PREDICTION")]);
  py::list ids = vk::list_copy(table[target]);
  if (py::len(preds) != py::len(ids))
    vk::raise(PyExc_ValueError, "the meta-model returned predictions and row numbers of different lengths");
  std::vector<std::pair<long long, std::size_t>> order;
  for (std::size_t i = 0; i < py::len(ids); ++i) order.emplace_back(vk::to_int(ids[i]).cast<long long>(), i);
  // Row numbers [2, 0, 1] with predictions [a, b, c] give [b, c, a]. Without this step a share
  // could be applied to the wrong pair.
  std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first < b.first; });
  py::list out;
  for (auto& o : order) out.append(preds[o.second]);
  return out;
}

}  // namespace

VEK_MODULE(m) {
  vk::Class sp(m, "SubsetPredictor", py::tuple(),
               "Predicts the feature subset of every (algorithm, ranking) pair with a stored "
               "subset-size meta-model.");
  sp.def("__init__", [](py::object self, py::object path) {
    // The model is loaded on first use, so building a predictor needs no model file.
    self.attr("regressor") = py::none();
    py::dict state;
    for (const char* k : {"predictions", "metafeatures", "metapreds", "metaresults"}) state[k] = py::dict();
    self.attr("_state") = state;
    py::object cfg = vk::modattr("vek.automl.core", "get_config")();
    self.attr("logger") = vk::modattr("vek.automl.utils.log", "getLogger")(py::str(kName));
    self.attr("module") = py::str("FeatureSelection");
    if (vk::eq(cfg.attr("backend"), py::str("zul"))) {
      // With this back end the stored model is selected by the scoring metric, so a caller's path
      // would have no effect and is refused.
      vk::check(path.is_none(), "Path is irrelevant for ZUL");
      py::object scoring = cfg.attr("scoring");
      if (vk::eq(scoring, py::str("accuracy"))) self.attr("regressor_file") = py::str("MM_FS_ACC");
      else if (vk::eq(scoring, py::str("f1"))) self.attr("regressor_file") = py::str("MM_FS_F1");
      else self.attr("regressor_file") = py::str("");
    } else if (path.is_none()) {
      self.attr("regressor_file") = py::str("regressor");
    } else {
      self.attr("regressor_file") = path;
      // A path given by the caller is passed to the loader without a module name, unlike the
      // default file.
      self.attr("module") = py::none();
    }
  }, py::arg("path") = py::none());

  sp.def("get_subsets", [](py::object self, py::object rankings, py::object algorithms, py::object ds,
                           py::object subset_evaluator) {
    if (self.attr("regressor").is_none())
      self.attr("regressor") = vk::modattr("vek.automl.metafeatures", "load_metamodel")(self.attr("regressor_file"),
                                                                                        self.attr("module"));
    py::object model = self.attr("regressor");
    vk::check(!model.is_none());
    py::object log = self.attr("logger");
    log.attr("info")(py::str("Meta: Using Regressor '{0}' from {1}.pklz")
                         .format(vk::builtin("type")(model).attr("__name__"), self.attr("regressor_file")));
    const double start = now();
    py::tuple got = vk::modattr("vek.automl.feature_selection.lostrum", "get_all_metafeatures")(
        ds, algorithms, rankings, subset_evaluator);
    py::list rows = got[0];
    py::dict state = self.attr("_state");
    // This entry is replaced as a whole on each call, while the other three are updated key by
    // key.
    state["metaresults"] = got[1];
    py::object np = vk::mod("numpy");
    py::list vectors;
    // Takes the flat vector out of each one-row matrix, so that `matrix` has one line per pair.
    for (auto row : rows) vectors.append(row[py::int_(2)][py::int_(0)]);
    py::object matrix = np.attr("array")(vectors);
    py::object preds;
    py::object mod_name = vk::builtin("getattr")(model, "__module__", py::str(""));
    // The model's module name decides the route: scikit-learn models predict on the array
    // directly, others go through a temporary dataset.
    if (vk::truth(py::str(mod_name).attr("__contains__")("sklearn.")))
      preds = model.attr("predict")(matrix);
    else
      preds = predict_in_db(model, matrix, py::len(rows));
    py::dict by_name;
    for (auto r : rankings) by_name[py::str(r)] = r;
    py::list result;
    for (std::size_t i = 0; i < py::len(rows); ++i) {
      py::object row = rows[i];
      py::object a = row[py::int_(0)], rname = row[py::int_(1)];
      py::object p = preds[py::int_(i)];
      const long long n = vk::to_int(ds.attr("n_features")()).cast<long long>();
      long long k = vk::to_int(np.attr("round")(p * py::int_(n))).cast<long long>();
      // The model's output is not bounded, so the length is forced into 1 to n. With n = 40, a
      // share of 0.13 gives 5.2 and so 5 features, 1.3 gives 52 and so 40, and -0.1 gives -4 and
      // so 1.
      k = std::max(1LL, std::min(k, n));
      py::object ranking = by_name[rname];
      py::object ids = np.attr("array")(ranking.attr("get_all_IDs")());
      py::list subset = vk::list_copy(ids[py::slice(py::none(), py::int_(k), py::none())]);
      result.append(py::make_tuple(a, rname, subset));
      py::tuple key = py::make_tuple(a, rname);
      state["predictions"][key] = p;
      state["metafeatures"][key] = row[py::int_(2)][py::int_(0)];
      py::dict mp;
      // Stored with ascending ids because the later lookup compares whole subsets with evaluated
      // ones; the subset in `result` stays in ranking order.
      mp["subset"] = vk::builtin("sorted")(subset);
      mp["length"] = py::int_(py::len(subset));
      // Not known yet: the score is filled in once the subset has been evaluated.
      mp["score"] = np.attr("nan");
      state["metapreds"][key] = mp;
    }
    log.attr("info")(py::str("Meta: full meta-learning step took {0:4.3f} sec").format(now() - start));
    return result;
  }, py::arg("rankings"), py::arg("algorithms"), py::arg("ds"), py::arg("subset_evaluator"));

  sp.def("train", [](py::object self, py::object meta_dataset, py::object tune_regressors, py::object save) {
    vk::modattr("vek.automl.feature_selection.train_fs", "train")(self, meta_dataset, tune_regressors, save);
  }, py::arg("meta_dataset"), py::arg("tune_regressors") = false, py::arg("save") = false);

  m.attr("SubsetPredictor") = sp.obj();
  vk::python_signatures(m);
}
