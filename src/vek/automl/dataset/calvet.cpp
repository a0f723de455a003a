// Adaptive balanced sampling: the smallest training sample at which an estimator's
// cross-validated score stops improving and, in hold-out mode, the smallest validation
// sample at which the score of one fitted copy stops changing.
//
// Five module functions and no state: `get_points_list` and `sample_point_list_handler`
// give the candidate sizes, `run_sample_iterations` runs one pass over them, `run_calvet`
// drives both passes, `visualize_ads` draws the sampling curve. The stopping rule itself
// is pure C++ (pure/sampling.hpp). Every function takes the AutoML logger when it runs.
#include "vek.hpp"
#include "pure/sampling.hpp"

#include <cmath>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using vk::S;

namespace {

py::object logger() { return vk::modattr("vek.automl.utils.log", "getLogger")(); }
// Reads a name from the module when it is needed, so a function replaced on the Python module is
// the one that gets called. Calls between the module's own functions go this way too.
py::object G(const py::module_& m, const char* name) { return m.attr(name); }
double now() { return vk::modattr("time", "time")().cast<double>(); }
// A stoptime of None means no time limit. Otherwise it is a clock time in seconds, comparable with
// time.time(), and not a duration.
bool past(const py::object& stoptime) { return !stoptime.is_none() && now() > stoptime.cast<double>(); }
py::object np() { return vk::mod("numpy"); }
py::object nan() { return py::float_(std::nan("")); }
py::object class_name(const py::object& o) { return py::type::of(o).attr("__name__"); }
py::str str(py::handle x) { return py::str(x); }

// None is tested first because len of None raises. The length is used instead of truth because a
// numpy array of several items has no single truth value.
bool empty_or_none(const py::object& x) { return x.is_none() || py::len(x) == 0; }

// the caller's sizes as an integer array, fractions truncated, order and duplicates kept
py::object as_sizes(const py::object& x) { return np().attr("array")(x).attr("astype")(np().attr("int64")); }

// Mixes six logarithmic with six linear steps, so that small sizes are tried densely and large
// ones still evenly. From 10 to 1000 the first give 10, 25, 63, 158, 398, 1000 and the second 10,
// 208, 406, 604, 802, 1000. Together, sorted and without the shared ends, that makes ten sizes.
py::object get_points_list(py::object ds, py::object cv, py::object bottom, py::object top) {
  py::object log = logger();
  // Without cross-validation there are no folds to fill, so the lower bound is compared with 0.
  py::object n_splits = cv.is_none() ? py::object(py::int_(0)) : ds.attr("get_n_splits")("cv"_a = cv);
  // A class with fewer rows than folds couldn't appear in each of them. This check comes before
  // the shortcut below, so such a bottom raises even when sampling would be skipped.
  if (bottom < n_splits)
    vk::raise(PyExc_ValueError, vk::text(vk::cat(S("Balanced Sampling: min_samples_per_class: "), str(bottom),
                                                 S(" should be not smaller than cv_splits: "), str(n_splits))));
  if (bottom >= top) {
    log.attr("info")(vk::cat(S("Balanced Sampling: top_limit: "), str(top), S(" < bottom_limit: "), str(bottom),
                             S(", sampling process will be skipped")));
    // A single size equal to the top limit is what run_calvet recognises as nothing to search.
    return np().attr("array")(vk::L1(top));
  }
  // the logarithmic spacing has no value at a bottom of 0 or less
  if (!(bottom > py::int_(0)))
    vk::raise(PyExc_ValueError, vk::text(vk::cat(S("Balanced Sampling: min_samples_per_class: "), str(bottom),
                                                 S(" should be positive"))));
  py::object n = np();
  py::object logs = n.attr("logspace")(n.attr("log10")(bottom), n.attr("log10")(top), 6);
  py::object lins = n.attr("linspace")(bottom, top, 6);
  py::object all = n.attr("sort")(n.attr("concatenate")(py::make_tuple(logs, lins)));
  // Rounding can make neighbouring sizes equal when the range is narrow. unique removes these and
  // returns the rest in ascending order.
  return n.attr("unique")(n.attr("round")(all)).attr("astype")(n.attr("int64"));
}

// Settles both lists of sizes. Sizes from the caller are just turned into integers, so [100.7, 50]
// becomes [100, 50] and the limits in get_points_list aren't applied to them. Missing or empty
// lists are computed from the dataset's own top limit.
py::tuple sample_point_list_handler(const py::module_& m, py::object ds, py::object ds_valid, py::object cv,
                                    py::object min_samples, py::object points, py::object valid_points,
                                    py::object random_state) {
  py::object deepcopy = vk::modattr("copy", "deepcopy");
  // Works on copies, so the caller's lists stay as they were.
  py::object train = deepcopy(points), valid = deepcopy(valid_points);
  py::object gpl = G(m, "get_points_list");
  if (!empty_or_none(train))
    train = as_sizes(train);
  else
    train = gpl(ds, cv, min_samples, ds.attr("get_ads_top_limit")("cv"_a = cv, "random_state"_a = random_state));
  // Validation sizes are needed in hold-out mode alone. In the other cases the copy of the
  // caller's value is returned unchanged. The validation set isn't split, hence None for cv in the
  // calls below.
  if (!ds_valid.is_none() && cv.is_none()) {
    if (!empty_or_none(valid))
      valid = as_sizes(valid);
    else
      valid = gpl(ds_valid, py::none(), min_samples,
                  ds_valid.attr("get_ads_top_limit")("cv"_a = py::none(), "random_state"_a = random_state));
  }
  return py::make_tuple(train, valid);
}

// (training part, test part) sampled at `size` for every fold of `cv`
py::list sampled_folds(const py::object& ds, const py::object& cv, const py::object& size,
                       const py::object& random_state, bool is_clf) {
  // Stratification must be the same here as in get_sampled_fold below, so that the fold count and
  // the folds agree.
  py::object n_splits = ds.attr("get_n_splits")("cv"_a = cv, "stratify"_a = is_clf);
  py::list folds;
  for (py::ssize_t k = 0; k < n_splits.cast<py::ssize_t>(); ++k) {
    // The same random_state goes to each fold and to each later call, which keeps the samples at
    // different sizes comparable.
    py::object pair = ds.attr("get_sampled_fold")(k, "cv"_a = cv, "size"_a = size, "shuffle"_a = true,
                                                  "random_state"_a = random_state, "stratify"_a = is_clf,
                                                  "return_indexes"_a = true);
    py::sequence p = pair;
    // Just the first two items of the answer are kept; these pairs serve as the cv argument of
    // cross_validate.
    folds.append(py::make_tuple(p[0], p[1]));
  }
  return folds;
}

// One pass over the sizes, used in two ways. The training pass cross-validates the model on
// sampled folds; the validation pass scores an already fitted model on samples of ds_valid. Both
// feed the same stopping rule, then the sample is drawn at the chosen size and returned with its
// folds and a record of the trials.
py::tuple run_sample_iterations(const py::module_& m, py::object model, py::object ds_train, py::object ds_valid,
                                py::object random_state, py::object points, py::object scoring, py::object cv,
                                py::object delay, py::object threshold, py::object n_jobs,
                                py::object flag_valid, py::object stoptime) {
  py::object log = logger();
  const bool valid_pass = vk::truth(flag_valid);
  py::str name(valid_pass ? "Balanced Valid Sampling" : "Balanced Sampling");
  py::str pname(valid_pass ? "Balanced Valid Sampling process" : "Balanced Sampling process");
  // The prefix keeps the record keys of the two passes apart, so that run_calvet can merge them
  // into one dict.
  const std::string prefix = valid_pass ? "valid_" : "";
  log.attr("info")(vk::cat(name, S(": model = "), class_name(model), S(" delay = "), str(delay),
                           S(", threshold = "), str(threshold)));
  const py::ssize_t n_points = py::len(points);
  // an empty list would fail only at the final sample, with no size chosen
  if (n_points == 0)
    vk::raise(PyExc_ValueError, vk::text(vk::cat(name, S(": no sample points to try: "), str(points))));
  py::object in_set = valid_pass ? ds_valid : ds_train;
  py::object orig_shape = in_set.attr("get_shape")();
  log.attr("info")(vk::cat(name, S(": Original Dataset shape: {}").attr("format")(orig_shape)));
  // The task comes from the configuration and not from the data. It decides on stratified sampling
  // and on whether classes are counted at all.
  const bool is_clf = vk::eq(G(m, "get_config")().attr("task"), S("classification"));
  py::object orig_counts = py::none();
  if (is_clf) {
    orig_counts = valid_pass ? ds_valid.attr("class_counts")()
                             : ds_train.attr("class_counts")("cv"_a = cv, "random_state"_a = random_state);
    log.attr("info")(vk::cat(name, S(": Original class counts: {}").attr("format")(orig_counts)));
  }
  py::list score_record, score_diff, trials;
  // The same differences as score_diff, held as plain doubles for the stopping rule. Entry i
  // compares the scores of points i and i + 1, so there is one fewer than there are scores.
  std::vector<double> diffs;
  bool conv_valid_to_cv = false;
  log.attr("info")(vk::cat(pname, S(": "), str(py::int_(n_points)), S(" sample points to try to find baseline: "),
                           str(points)));
  const std::size_t d = delay.cast<std::size_t>();
  const double thr = threshold.cast<double>();
  // These outlive the loop. When no stopping condition is met, down is left at the last point, and
  // the final sample uses that size.
  py::object down = py::none(), sampled_ds = py::none(), sampled_cv = py::none();
  for (py::ssize_t idx = 0; idx < n_points; ++idx) {
    down = points[py::int_(idx)];
    log.attr("info")(vk::cat(pname, S(": current points: "), str(down), S("; idx "), str(py::int_(idx + 1)),
                             S(" of total "), str(py::int_(n_points))));
    sampled_cv = py::none();
    py::object score;
    if (valid_pass) {
      // For classification the size counts rows per class, as per_class_sample follows is_clf.
      sampled_ds = ds_valid.attr("get_sample")("size"_a = down, "random_state"_a = random_state,
                                               "stratify"_a = is_clf, "per_class_sample"_a = is_clf,
                                               "valid_sample"_a = true);
      // The clock starts after the sample is drawn, so cv_times covers the scoring alone.
      double start = now();
      // Once the time limit is reached the model isn't scored, and NaN stands for the missing
      // score.
      if (stoptime.is_none() || now() < stoptime.cast<double>())
        score = py::float_(G(m, "model_score")("model"_a = model, "ds"_a = sampled_ds, "scoring"_a = scoring)
                               .cast<double>());
      else
        score = nan();
      py::dict rec;
      rec["current_sample_pt"] = down;
      rec["ds_shape"] = sampled_ds.attr("get_shape")();
      // Single values are wrapped in arrays so that the trials of both passes have the same form.
      rec["cv_scores"] = np().attr("array")(vk::L1(score));
      rec["cv_times"] = np().attr("array")(vk::L1(py::float_(now() - start)));
      rec["model_params"] = model.attr("get_params")();
      trials.append(rec);
    } else {
      // Hold-out mode is turned into a cross-validation with one fold, so that one code path
      // scores both modes. The dataset and cv are replaced together, because the fold indices
      // refer to the new dataset. This happens at the first point only, as cv is no longer None
      // afterwards.
      if (cv.is_none()) {
        vk::check(!ds_valid.is_none(), "ds_valid and cv cannot both be None");
        py::sequence conv = ds_train.attr("get_1fold_cv_indices")(ds_valid);
        ds_train = conv[0];
        cv = conv[1];
        conv_valid_to_cv = true;
      }
      py::list folds = sampled_folds(ds_train, cv, down, random_state, is_clf);
      sampled_cv = folds;
      sampled_ds = ds_train;
      // One estimator and one scorer are passed as lists, so the result is read from entry 0 and
      // its scores are flattened to one value per fold.
      py::sequence res = ds_train.attr("cross_validate")(
          "estimators"_a = vk::L1(model), "ds_valid"_a = ds_valid, "scoring"_a = vk::L1(scoring), "cv"_a = folds,
          "n_jobs"_a = n_jobs, "random_state"_a = random_state, "stoptime"_a = stoptime);
      py::object r0 = res[0];
      py::object scores = np().attr("asarray")(r0["scores"]).attr("flatten")();
      py::dict rec;
      rec["current_sample_pt"] = down;
      py::sequence first = folds[0];
      // The row count is that of the first fold's sampled training part, and not of the whole
      // dataset; visualize_ads uses it as the horizontal position.
      rec["ds_shape"] = py::make_tuple(first[0].attr("shape")[py::int_(0)], ds_train.attr("shape")[py::int_(1)]);
      rec["cv_scores"] = scores;
      rec["cv_times"] = r0["times"];
      rec["model_params"] = model.attr("get_params")();
      trials.append(rec);
      // The plain mean lets one NaN fold make the whole score NaN, so an incomplete trial can't
      // pass as a complete one.
      score = py::float_(np().attr("mean")(scores).cast<double>());
    }
    score_record.append(score);
    // The first point has no predecessor, so differences start with the second. After this step
    // diffs holds idx entries.
    if (idx > 0) {
      double dv = vk::pure::relative_diff(py::float_(score_record[idx - 1]).cast<double>(),
                                          py::float_(score).cast<double>());
      diffs.push_back(dv);
      score_diff.append(py::float_(dv));
      log.attr("info")(vk::cat(pname, S(": current score: "), str(score), S(", current diff: "), str(score_diff[idx - 1])));
    } else {
      log.attr("info")(vk::cat(pname, S(": current score: "), str(score), S(", current diff: N/A")));
    }
    vk::pure::SampleStop stop = vk::pure::sample_stop(diffs, static_cast<std::size_t>(idx), d, thr);
    // A missing score ends the search in one of two ways. If the overall time limit has passed,
    // the top limit is taken as the size, which means no reduction. If there is time left, a task
    // ran out of its own time, and the size before this one is used.
    if (stop == vk::pure::SampleStop::Missing) {
      if (past(stoptime)) {
        log.attr("warning")(S("Timebudget exceeeded during Adaptive Sampling"));
        sampled_ds = valid_pass ? ds_valid : ds_train;
        sampled_cv = cv;
        down = sampled_ds.attr("get_ads_top_limit")("cv"_a = cv, "random_state"_a = random_state);
      } else {
        log.attr("info")(vk::cat(pname, S(": task timed out during Adaptive Sampling")));
        down = points[py::int_(idx - 1)];
        log.attr("warning")(S("Task timed out during Adaptive Sampling"));
      }
      break;
    }
    if (stop == vk::pure::SampleStop::Settled) {
      // Going on to this size brought too little change, so the smaller one before it is enough.
      // With sizes 100, 200 and 400 and the rule met at 400, the choice is 200.
      down = points[py::int_(idx - 1)];
      log.attr("info")(vk::cat(pname, S(": threshold met!")));
      break;
    }
  }
  // the final sample, drawn again at the chosen size
  if (valid_pass) {
    // Drawn again because the loop's last sample may belong to a larger size than the one chosen.
    sampled_ds = ds_valid.attr("get_sample")("size"_a = down, "random_state"_a = random_state, "stratify"_a = is_clf,
                                             "per_class_sample"_a = is_clf, "valid_sample"_a = true);
  } else {
    // In the training pass the dataset itself stays whole, and the reduction lies in the row
    // indices of the folds.
    sampled_cv = sampled_folds(ds_train, cv, down, random_state, is_clf);
    sampled_ds = ds_train;
  }
  // Undoes the conversion to one fold: the training part of fold 0 becomes the dataset and cv is
  // None again, so a hold-out caller gets back the form it passed in. The class counts and the
  // final size below are taken from this result.
  if (conv_valid_to_cv) {
    py::sequence pair = sampled_ds.attr("get_fold")(0, "cv"_a = sampled_cv, "shuffle"_a = true,
                                                    "random_state"_a = random_state, "stratify"_a = is_clf);
    sampled_ds = pair[0];
    sampled_cv = py::none();
  }
  py::object final_counts = py::none();
  if (is_clf) final_counts = sampled_ds.attr("class_counts")("cv"_a = sampled_cv, "random_state"_a = random_state);
  log.attr("info")(vk::cat(name, S(": score_record: "), str(score_record)));
  log.attr("info")(vk::cat(name, S(": score_diff: "), str(score_diff)));
  // Caps the reported size at what the final sample can supply: a chosen 1000 with a top limit of
  // 950 is recorded as 950. The captures are by reference, so it has to run after the fold
  // conversion above.
  auto final_pt = [&]() {
    py::object top = sampled_ds.attr("get_ads_top_limit")("cv"_a = sampled_cv, "random_state"_a = random_state);
    return (top < down) ? top : down;
  };
  py::dict rec;
  auto key = [&](const char* k) { return py::str(prefix + k); };
  rec[key("record_trials")] = score_record;
  rec[key("score_diff")] = score_diff;
  rec[key("final_score")] = score_record[py::len(score_record) - 1];
  rec[key("final_sample_pt")] = final_pt();
  rec[key("original_class_counts")] = orig_counts;
  rec[key("original_dataset_shape")] = orig_shape;
  rec[key("final_class_counts")] = final_counts;
  rec[key("final_dataset_shape")] = sampled_ds.attr("get_shape")();
  rec[key("train_trials")] = trials;
  log.attr("info")(vk::cat(name, S(prefix), S("final_sample_pt: "), str(final_pt())));
  return py::make_tuple(sampled_ds, sampled_cv, rec);
}

// Plots the mean score of each training trial against its sample size and rings the final size. It
// needs the train_trials entries as run_sample_iterations writes them.
void visualize_ads(py::object ads_info, py::object final_size) {
  py::object n = np();
  py::list sample_axis, score_axis;
  for (py::handle t : ads_info["train_trials"]) {
    // Each fold's score is rounded to five decimals before averaging, so the plotted value can
    // differ slightly from the recorded score.
    py::object rounded = n.attr("around")(t["cv_scores"], 5);
    sample_axis.append(t["ds_shape"][py::int_(0)]);
    score_axis.append(n.attr("mean")(rounded));
  }
  py::object cm = vk::mod("matplotlib.cm");
  py::object plt = vk::mod("matplotlib.pyplot");
  py::sequence fa = plt.attr("subplots")();
  py::object fig = fa[0], ax = fa[1];
  py::object colour = vk::modattr("matplotlib", "colormaps")["rainbow"](0);
  (void)cm;
  ax.attr("plot")(sample_axis, score_axis, "-o", "color"_a = colour, "label"_a = "Sample Size Quality");
  py::object final_score = py::none();
  // The first trial of the final size supplies the ring's height, which matters when the caller's
  // list repeats a size.
  for (py::ssize_t i = 0; i < py::len(sample_axis); ++i)
    if (vk::eq(sample_axis[i], final_size)) {
      final_score = score_axis[i];
      break;
    }
  // no trial of that size: a point without a value draws no ring
  ax.attr("plot")(vk::L1(final_size), vk::L1(final_score.is_none() ? nan() : final_score), "marker"_a = "o",
                  "fillstyle"_a = "none", "markeredgewidth"_a = 5, "markersize"_a = 25, "color"_a = "red");
  ax.attr("set_title")("Adaptive Sampling Evaluations");
  ax.attr("set_ylabel")("Sample Score");
  ax.attr("set_xlabel")("Number of Samples");
  ax.attr("legend")("loc"_a = "best");
  fig.attr("tight_layout")();
  // Renders the figure on its canvas. It is neither saved nor closed here.
  fig.attr("canvas").attr("draw")();
}

// Finds the training sample first and the validation sample second, because the second pass needs
// a model fitted on the result of the first. Returns the training set, validation set, cv and an
// info dict.
py::tuple run_calvet(const py::module_& m, py::object ds_train, py::object model, py::object scoring, py::object cv,
                     py::object ds_valid, py::object random_state, py::object min_samples, py::object points,
                     py::object valid_points, py::object delay, py::object threshold, py::object stoptime) {
  py::sequence lists = G(m, "sample_point_list_handler")(ds_train, ds_valid, cv, min_samples, points, valid_points,
                                                          random_state);
  points = lists[0];
  valid_points = lists[1];
  // Records the sizes as settled above and not as the caller gave them. The model is stored by
  // class name, which keeps the estimator itself out of the record.
  py::dict params;
  params["cv"] = cv;
  params["delay"] = delay;
  params["min_samples_per_class"] = min_samples;
  params["model"] = class_name(model);
  params["random_state"] = random_state;
  params["sample_points_list"] = points;
  params["sample_valid_points_list"] = valid_points;
  params["scoring"] = scoring;
  params["stoptime"] = stoptime;
  params["threshold"] = threshold;
  // One size at or above the top limit leaves nothing to search, so the inputs are returned as
  // they came. This info has no final_ entries, so readers must look at flag_sampler_ran first. A
  // single size below the limit does go on: it is scored once and used.
  if (py::len(points) == 1 &&
      py::object(points[py::int_(0)]) >= ds_train.attr("get_ads_top_limit")("cv"_a = cv, "random_state"_a = random_state)) {
    py::dict info;
    info["flag_sampler_ran"] = false;
    info["params"] = params;
    info["run_time"] = 0;
    info["train_trials"] = py::list();
    return py::make_tuple(ds_train, ds_valid, cv, info);
  }
  double start = now();
  py::object log = logger();
  py::object config = G(m, "get_config")();
  py::object n_jobs = G(m, "get_xengine_n_jobs")();
  if (vk::truth(G(m, "get_model_parallelism")(model))) {
    // Without cv one fit runs at a time, so the model may use all the jobs. With cv the folds
    // share them, and the model gets the configured number. set_params changes the caller's model
    // object.
    py::object model_n_jobs = cv.is_none() ? n_jobs : py::object(config.attr("model_n_jobs"));
    model.attr("set_params")("n_jobs"_a = model_n_jobs);
    // An explicit list of folds is logged by its dimensions, as printing it would write out all
    // the row indices.
    py::object desc = py::hasattr(cv, "__iter__") ? py::object(str(G(m, "_cv_dimensions")(cv))) : py::object(str(cv));
    log.attr("info")(vk::cat(S("ADS auto model_n_jobs is "), str(model_n_jobs), S("; n_jobs: "), str(n_jobs),
                             S(" because of cv: "), desc));
  }
  log.attr("info")(vk::cat(S("Balanced Sampling: Get balanced sampling for "), str(params["model"]),
                           S(" algorithm with scoring metric: "), str(scoring), S(", threshold: "), str(threshold),
                           S(", delay: "), str(delay)));
  py::object rsi = G(m, "run_sample_iterations");
  // The call goes through the Python function, so these keywords must match the names given in
  // m.def and not the C++ parameter names.
  py::sequence tr = rsi("model"_a = model, "ds_train"_a = ds_train, "ds_valid"_a = ds_valid,
                        "random_state"_a = random_state, "sample_points_list"_a = points, "scoring"_a = scoring,
                        "cv"_a = cv, "delay"_a = delay, "threshold"_a = threshold, "n_jobs"_a = n_jobs,
                        "flag_valid_sample"_a = false, "stoptime"_a = stoptime);
  py::object sampled_train = tr[0], sampled_cv = tr[1], train_info = tr[2];
  py::object sampled_valid;
  // Stays empty when the validation pass is skipped, and the merge below then adds nothing.
  py::dict valid_info;
  // With no time left the validation set is returned unsampled, and the fit below is avoided.
  if (past(stoptime)) {
    log.attr("info")(S("Timebudget exceeded before Balanced Valid Sampling"));
    sampled_valid = ds_valid;
  } else if (ds_valid.is_none() || !cv.is_none()) {
    sampled_valid = py::none();
  } else {
    // A clone is fitted, so the caller's model isn't trained here. It is fitted once, before the
    // sizes are tried, so differences between the scores come from the validation sample alone.
    py::object model_clone = G(m, "clone")(model);
    model_clone.attr("fit")(sampled_train.attr("X"), sampled_train.attr("y"));
    log.attr("info")(S("Balanced Valid Sampling: Get balanced valid sampling"));
    py::sequence vr = rsi("model"_a = model_clone, "ds_train"_a = py::none(), "ds_valid"_a = ds_valid,
                          "random_state"_a = random_state, "sample_points_list"_a = valid_points,
                          "scoring"_a = scoring, "cv"_a = py::none(), "delay"_a = delay, "threshold"_a = threshold,
                          "n_jobs"_a = n_jobs, "flag_valid_sample"_a = true, "stoptime"_a = stoptime);
    // Entry 1, the folds, is of no use here, since this pass has none.
    sampled_valid = vr[0];
    valid_info = vr[2];
  }
  py::dict info;
  info["flag_sampler_ran"] = true;
  info["params"] = params;
  for (auto kv : py::dict(train_info)) info[kv.first] = kv.second;
  // The keys of the second pass start with valid_, so they add to the training entries without
  // replacing them.
  for (auto kv : valid_info) info[kv.first] = kv.second;
  info["run_time"] = py::float_(now() - start);
  // A curve needs at least two trials, so one point draws nothing.
  if (vk::truth(G(m, "get_config")().attr("visual")) && py::len(info["train_trials"]) > 1)
    G(m, "visualize_ads")(info, sampled_train.attr("shape")[py::int_(0)]);
  return py::make_tuple(sampled_train, sampled_valid, sampled_cv, info);
}

}  // namespace

VEK_MODULE(m) {
  m.doc() = "Adaptive balanced sampling: the smallest sample at which the score settles.";
  // The helpers are bound as module attributes because G looks them up there by name; removing one
  // would fail at the first call that needs it.
  m.attr("get_config") = vk::import_from("vek.automl.core", "get_config");
  for (const char* n : {"clone", "get_model_parallelism", "model_score"})
    m.attr(n) = vk::import_from("vek.automl.models", n);
  m.attr("get_xengine_n_jobs") = vk::import_from("vek.automl.xengine", "get_xengine_n_jobs");
  m.attr("_cv_dimensions") = vk::import_from("vek.automl.dataset", "_cv_dimensions");

  m.def("get_points_list", &get_points_list, py::arg("ds"), py::arg("cv"), py::arg("bottom_limit"),
        py::arg("top_limit"));
  // The module is captured and passed in front of the Python arguments, which gives the function
  // its access to G. get_points_list and visualize_ads look up nothing on the module and are bound
  // directly.
  m.def("sample_point_list_handler",
        [m](py::object ds, py::object ds_valid, py::object cv, py::object mspc, py::object spl, py::object svpl,
            py::object rs) { return sample_point_list_handler(m, ds, ds_valid, cv, mspc, spl, svpl, rs); },
        py::arg("ds"), py::arg("ds_valid"), py::arg("cv"), py::arg("min_samples_per_class"),
        py::arg("sample_points_list"), py::arg("sample_valid_points_list"), py::arg("random_state"));
  m.def("run_sample_iterations",
        [m](py::object model, py::object ds_train, py::object ds_valid, py::object rs, py::object spl,
            py::object scoring, py::object cv, py::object delay, py::object threshold, py::object n_jobs,
            py::object flag, py::object stoptime) {
          return run_sample_iterations(m, model, ds_train, ds_valid, rs, spl, scoring, cv, delay, threshold, n_jobs,
                                       flag, stoptime);
        },
        py::arg("model"), py::arg("ds_train"), py::arg("ds_valid"), py::arg("random_state"),
        py::arg("sample_points_list"), py::arg("scoring"), py::arg("cv"), py::arg("delay"), py::arg("threshold"),
        py::arg("n_jobs"), py::arg("flag_valid_sample"), py::arg("stoptime"));
  m.def("run_calvet",
        [m](py::object ds_train, py::object model, py::object scoring, py::object cv, py::object ds_valid,
            py::object rs, py::object mspc, py::object spl, py::object svpl, py::object delay, py::object threshold,
            py::object stoptime) {
          return run_calvet(m, ds_train, model, scoring, cv, ds_valid, rs, mspc, spl, svpl, delay, threshold,
                            stoptime);
        },
        py::arg("ds_train"), py::arg("model"), py::arg("scoring"), py::arg("cv"), py::arg("ds_valid"),
        py::arg("random_state"), py::arg("min_samples_per_class"), py::arg("sample_points_list"),
        py::arg("sample_valid_points_list"), py::arg("delay"), py::arg("threshold"), py::arg("stoptime"));
  m.def("visualize_ads", &visualize_ads, py::arg("ads_info"), py::arg("final_sample_size"));
  // Stands after the last m.def, so that it sees all the functions defined above.
  vk::python_signatures(m);
}
