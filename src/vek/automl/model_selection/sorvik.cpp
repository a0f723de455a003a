// Meta-learning inputs of algorithm selection: base meta-features of a row sample, and
// the cross-validated scores, times and feature importances of one small model per
// candidate algorithm, computed on folds sampled once and shared by every algorithm.
#include "vek.hpp"

#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char* kName = "vek.automl.model_selection.sorvik";

bool stratified(py::handle ms_obj) { return vk::eq(ms_obj.attr("task"), py::str("classification")); }

}  // namespace

VEK_MODULE(m) {
  m.def("get_base_metafeatures", [](py::object ms_obj, py::object ds, py::object sample_size, py::object stoptime) {
    py::object groups = ms_obj.attr("config")[py::str("base_metafeatures")];
    py::object get = vk::modattr("vek.automl.metafeatures", "get_metafeatures");
    // past the stop time nothing is read: every meta-feature is NaN
    if (!stoptime.is_none() && vk::now() >= stoptime.cast<double>()) return get(groups, ds, "stoptime"_a = stoptime);
    py::object sample = ds.attr("get_sample")(sample_size, "random_state"_a = ms_obj.attr("random_state"),
                                              "stratify"_a = py::bool_(stratified(ms_obj)));
    // each statistic reads the sample again: a sample cut from the data is written to a table
    // once rather than cut again by every statistic
    if (py::hasattr(sample, "_materialized") && !sample.attr("_qen_X").is(ds.attr("_qen_X")))
      sample = sample.attr("_materialized")();
    // the groups not reached by the stop time are NaN, and the ranking that reads them then
    // keeps the candidates' own order
    return get(groups, sample, "stoptime"_a = stoptime);
  }, py::arg("ms_obj"), py::arg("ds"), py::arg("sample_size") = 5000, py::arg("stoptime") = py::none());

  m.def("get_micromodels", [](py::object ms_obj, py::object ds, py::object micromodels, py::object scoring,
                              py::object ds_valid, py::object cv, py::object sample_size, py::object stoptime) {
    py::object log = vk::modattr("vek.automl.utils.log", "getLogger")(py::str(kName));
    py::bool_ stratify(stratified(ms_obj));
    py::object random_state = ms_obj.attr("random_state");
    py::list sampled_cv;
    py::object train_shape;
    if (cv.is_none()) {
      vk::check(!ds_valid.is_none());
      train_shape = ds.attr("shape");
      py::tuple joined = ds.attr("get_1fold_cv_indices")(ds_valid);
      ds = joined[0];
      cv = joined[1];
    } else {
      py::object n = ds.attr("n_instances")();
      py::object rows = vk::builtin("min")(sample_size, n);
      train_shape = py::make_tuple(rows, ds.attr("n_features")());
    }
    py::object n_splits = ds.attr("get_n_splits")("cv"_a = cv, "stratify"_a = stratify);
    const long long k = vk::to_int(n_splits).cast<long long>();
    // every candidate fits and scores on these parts: a dataset that can keep its parts in
    // tables writes each part once, as it cuts it
    py::dict kw;
    if (py::hasattr(ds, "_materialized")) kw["materialize"] = true;
    for (long long f = 0; f < k; ++f) {
      py::tuple parts = ds.attr("get_sampled_fold")(f, "cv"_a = cv, "size"_a = sample_size, "shuffle"_a = true,
                                                    "random_state"_a = random_state, "stratify"_a = stratify,
                                                    "return_indexes"_a = true, **kw);
      sampled_cv.append(py::make_tuple(parts[0], parts[1]));
    }
    py::object model_list = ms_obj.attr("_models");
    log.attr("info")(py::str("Evaluating predictions for {}").format(py::str(model_list)));
    log.attr("info")(py::str("Sample size: {}").format(sample_size));

    py::object models = vk::mod("vek.automl.models");
    py::list estimators;
    for (auto name : model_list) {
      py::object est = models.attr("get_model")(name);
      py::object params = micromodels[name];
      if (!params.is_none()) {
        models.attr("set_estimator_params")(est, params);
        models.attr("fix_default_params")(est, ds);
      }
      estimators.append(est);
    }
    py::list r = ds.attr("cross_validate")(estimators, "ds_valid"_a = ds_valid, "scoring"_a = scoring,
                                           "cv"_a = sampled_cv, "n_jobs"_a = ms_obj.attr("n_jobs"),
                                           "random_state"_a = ms_obj.attr("random_state"), "stoptime"_a = stoptime);

    py::list metafeatures, names, times, times_names;
    py::dict cv_scores, cv_times, importances;
    py::object np = vk::mod("numpy");
    long long scoring_idx = 0;
    if (vk::truth(scoring.attr("__contains__")(ms_obj.attr("scoring"))))
      scoring_idx = vk::to_int(scoring.attr("index")(ms_obj.attr("scoring"))).cast<long long>();
    py::object Number = vk::modattr("numbers", "Number");
    long long i = 0;
    for (auto name : model_list) {
      py::object res = r[py::int_(i++)];
      py::object scores = res[py::str("scores")];
      py::object est_scores = np.attr("mean")(scores, "axis"_a = 1);
      py::object est_time = np.attr("sum")(res[py::str("times")]);
      cv_times[name] = res[py::str("times")];
      times_names.append(py::str("micromodel_{0}").format(name));
      times.append(est_time);
      py::object feat_imp = res[py::str("feat_importances")];
      if (vk::isinstance(feat_imp, Number)) feat_imp = vk::L1(feat_imp);
      bool any_nan = false;
      // a fold whose model reports no importances (None) counts as a NaN fold
      for (auto f : py::iter(feat_imp))
        if (f.is_none() || vk::truth(np.attr("isnan")(np.attr("asarray")(f, "dtype"_a = "float")).attr("any")())) {
          any_nan = true;
          break;
        }
      if (any_nan)
        importances[name] = np.attr("full")(ds.attr("n_features")(), np.attr("nan"));
      else
        importances[name] = np.attr("mean")(feat_imp, "axis"_a = 0);
      const long long n_metrics = static_cast<long long>(py::len(scoring));
      for (long long j = 0; j < n_metrics; ++j) {
        names.append(py::str("micromodel_{0}_{1}").format(name, j));
        metafeatures.append(est_scores[py::int_(j)]);
        if (j == scoring_idx) cv_scores[name] = scores[py::int_(j)];
      }
    }
    return py::make_tuple(metafeatures, names, times, times_names, cv_scores, cv_times, train_shape, importances);
  }, py::arg("ms_obj"), py::arg("ds"), py::arg("micromodels"), py::arg("scoring"), py::arg("ds_valid") = py::none(),
     py::arg("cv") = 5, py::arg("sample_size") = 5000, py::arg("stoptime") = py::none());

  vk::python_signatures(m);
}
