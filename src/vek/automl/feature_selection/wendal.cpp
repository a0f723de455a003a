// Extended feature selection: `ExtendedFS` finds, for a training set and candidate
// algorithms, the smallest feature subset whose score stays within a tolerance of the best.
//
// A run ranks the features of a sample by the simple rankings of the meta-feature module and
// their average, defines the subsets to evaluate (prefixes grown geometrically along every
// ranking, or one subset per algorithm and ranking predicted by the subset predictor), has
// the subset evaluator score them and keeps the winner. `_state` records every run for the
// pipeline and the plots. The growth schedule and the selection rule are pure C++
// (pure/fsubsets.hpp). The rankings, the predictor, the evaluator and the meta-feature
// functions are looked up in their modules when a run needs them.
#include "vek.hpp"
#include "pure/fsubsets.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using vk::S;

namespace {

// Drives a feature selection run: `run_wendal` settles whether meta-learning is usable, builds one
// subset evaluator, and passes it with the rankings through defining, scoring and choosing. The
// steps communicate through return values and through `_state`: the defining step creates the
// entries, the evaluating step fills in their scores, and the curve plot reads them, so they must
// run in that order. Steps are called through the Python object or class rather than as C++
// functions, so a replaced method takes effect. Subsets are compared by equality of their id
// lists, which is why ids are sorted before they are stored or evaluated.
constexpr const char* kGrellin = "vek.automl.feature_selection.grellin";
constexpr const char* kNevket = "vek.automl.feature_selection.nevket";
constexpr const char* kLostrum = "vek.automl.feature_selection.lostrum";
constexpr const char* kEvaluator = "vek.automl.feature_selection.evaluator";
constexpr const char* kMeta = "vek.automl.metafeatures.core";

using vk::now;
py::object nan() { return py::float_(std::nan("")); }
py::object np() { return vk::mod("numpy"); }
template <typename... A>
py::object fmt(const char* f, A&&... a) {
  return py::str(f).attr("format")(std::forward<A>(a)...);
}
void info(const py::object& log, const py::object& text) { log.attr("info")(text); }
py::object sorted(py::handle x) { return vk::builtin("sorted")(x); }
py::object item(py::handle seq, py::ssize_t i) { return py::reinterpret_borrow<py::object>(seq)[py::int_(i)]; }
py::object pylen(py::handle x) { return py::int_(py::len(x)); }
// True once the clock time `stoptime` (None: none) has come.
bool passed(const py::object& stoptime) { return !stoptime.is_none() && now() >= stoptime.cast<double>(); }
// Looked up at each use, so the static methods called through it are the ones currently on the
// Python class.
py::object the_class(const py::module_& m) { return m.attr("ExtendedFS"); }
py::object new_predictor() { return vk::modattr(kNevket, "SubsetPredictor")(); }

// ---------------------------------------------------------------- construction

void init(const py::module_& m, py::object self, py::object use_meta_learning, py::object train_sample_size,
          py::object valid_sample_size, py::object random_state, py::object growth_factor) {
  py::object config = m.attr("get_config")();
  // Task and scoring are copied at construction; a later change of the configuration does not
  // reach an existing object.
  self.attr("task") = config.attr("task");
  self.attr("scoring") = config.attr("scoring");
  self.attr("use_meta_learning") = use_meta_learning;
  self.attr("train_sample_size") = train_sample_size;
  self.attr("valid_sample_size") = valid_sample_size;
  // Off by default. A caller who wants training rows for the meta-model sets it before the run,
  // and the rows then appear in `lostrum`.
  self.attr("enable_lostrum") = py::bool_(false);
  self.attr("lostrum") = py::dict();
  self.attr("_state") = py::dict();
  self.attr("random_state") = random_state;
  // Without meta-learning there is no predictor; `train` creates one when it is needed.
  self.attr("subset_predictor") = vk::truth(use_meta_learning) ? new_predictor() : py::none();
  self.attr("growth_factor") = growth_factor;
  self.attr("logger") = m.attr("log").attr("getLogger")(m.attr("__name__"));
}

// ---------------------------------------------------------------- plots

void plot_features_change(py::object, py::object, py::object ax, py::object before, py::object after) {
  py::tuple cats = py::make_tuple(S("Before"), S("After"));
  py::object bars = ax.attr("bar")(cats, vk::list_of(before, after), 0.35, "alpha"_a = 0.4, "color"_a = "b");
  item(bars, 1).attr("set_color")("r");
  ax.attr("set_ylabel")("Number of Features");
  ax.attr("set_xticklabels")(cats, "rotation"_a = 0);
  ax.attr("set_title")("Feature Selection");
  py::list labels = vk::list_of(py::str(before), py::str(after));
  py::list patches = vk::list_copy(ax.attr("patches"));
  // The axes may hold a different number of patches than there are labels, so only the common part
  // is labelled.
  const py::ssize_t n = std::min(py::len(patches), py::len(labels));
  for (py::ssize_t i = 0; i < n; ++i) {
    py::object p = patches[i];
    py::object height = p.attr("get_height")();
    // Half the width is added to the left edge to centre the text: a bar from -0.175 with width
    // 0.35 is labelled at 0.
    py::object x = p.attr("get_x")() + p.attr("get_width")() / py::int_(2);
    ax.attr("text")(x, height + py::float_(0.1), labels[i], "ha"_a = "center", "va"_a = "bottom");
  }
}

// The curves of one algorithm: per ranking, the sizes and scores of its evaluated subsets.
// With meta-learning the predicted point joins the four test points of the pair; the
// predictor's stored lists are copied first, so drawing never changes the record.
void plot_ranking_curves(py::object self, py::object, py::object ax, py::object model_name, py::object best) {
  py::object cm = vk::mod("matplotlib.cm");
  py::list labels, curves;
  py::object state = self.attr("_state");
  if (vk::truth(self.attr("use_meta_learning"))) {
    py::object sorvik = state["sorvik"];
    py::object results = sorvik["metaresults"], preds = sorvik["metapreds"];
    for (py::handle key : results) {
      py::object k = py::reinterpret_borrow<py::object>(key);
      if (!vk::eq(item(k, 0), model_name)) continue;
      labels.append(item(k, 1));
      py::object rec = results[k], pred = preds[k];
      py::list lengths = vk::list_copy(rec["lengths"]), scores = vk::list_copy(rec["scores"]);
      lengths.append(pred["length"]);
      scores.append(pred["score"]);
      // Sorting the (length, score) pairs puts the predicted point at its place among the test
      // points; appended last, it would make the line run backwards.
      py::list points = sorted(vk::builtin("zip")(lengths, scores));
      py::list xs, ys;
      for (py::handle p : points) {
        xs.append(item(p, 0));
        ys.append(item(p, 1));
      }
      curves.append(py::make_tuple(xs, ys));
    }
  } else {
    // Needs a finished evaluation: until then an entry has no "lengths", and its "scores" is a
    // single NaN rather than a list.
    py::object tests = state["growing_tests"];
    for (py::handle key : tests) {
      py::object k = py::reinterpret_borrow<py::object>(key);
      if (!vk::eq(item(k, 0), model_name)) continue;
      labels.append(item(k, 1));
      py::object rec = tests[k];
      curves.append(py::make_tuple(rec["lengths"], rec["scores"]));
    }
  }
  // One colour per curve, spread evenly over the colour map.
  py::object colors = cm.attr("rainbow")(np().attr("linspace")(0, 1, py::len(curves)));
  for (py::ssize_t i = 0; i < py::len(curves); ++i) {
    py::object c = curves[i];
    ax.attr("plot")(item(c, 0), item(c, 1), "-o", "alpha"_a = 0.8, "c"_a = item(colors, i), "label"_a = labels[i]);
  }
  // `best` is a (size, score) pair, drawn as a large hollow ring so that the curve point beneath
  // stays visible.
  ax.attr("plot")(item(best, 0), item(best, 1), "marker"_a = "o", "markeredgewidth"_a = 5, "fillstyle"_a = "none",
                  "markersize"_a = 25, "color"_a = "red");
  ax.attr("set_title")("Feature Search Evaluations");
  ax.attr("set_ylabel")("Sample Score");
  ax.attr("set_xlabel")("Number of Features Included in Evaluation");
  ax.attr("legend")("loc"_a = "best");
}

// ---------------------------------------------------------------- rankings on a sample

// The rankings of a sample of `ds`; once the clock time `stoptime` (None: none) has come no
// further ranking is computed, and a list cut short is returned as it is, without their
// average.
py::list compute_rankings(const py::module_& m, py::object self, py::object ds, py::object stoptime) {
  py::object log = self.attr("logger");
  const double start = now();
  // An empty list tells the caller that nothing was ranked; `run_wendal` checks the clock again
  // before it uses the result.
  if (passed(stoptime)) return py::list();
  // Only class labels can be stratified, so for other tasks the sample is drawn without it.
  const bool stratify = vk::eq(self.attr("task"), S("classification"));
  py::object sample = ds.attr("get_sample")(self.attr("train_sample_size"), "random_state"_a = self.attr("random_state"),
                                            "stratify"_a = stratify);
  // every ranking reads the sample again: a sample cut from the data is written to a table
  // once rather than cut again by each of them
  if (py::hasattr(sample, "_materialized") && !sample.attr("_qen_X").is(ds.attr("_qen_X")))
    sample = sample.attr("_materialized")();
  info(log, fmt("(R) Starting to compute rankings, datasize {}x{}", sample.attr("n_instances")(),
                sample.attr("n_features")()));
  py::object get = vk::modattr(kMeta, "get_simple_rankings");
  // The keyword is passed only when there is a stop time.
  py::object simple = stoptime.is_none() ? get(sample) : get(sample, "stoptime"_a = stoptime);
  py::object feature_ranking = vk::modattr(kGrellin, "FeatureRanking");
  py::list rankings;
  // Sorting by name fixes the order of the rankings, and with it the order of the subsets and of
  // ties further on, whatever order the dict has.
  for (py::handle name : sorted(simple)) {
    py::object pair = simple[py::reinterpret_borrow<py::object>(name)];
    py::object runtime = item(pair, 1);
    rankings.append(feature_ranking("name"_a = name, "values"_a = item(pair, 0), "runtime"_a = runtime));
    info(log, fmt("(R) {0:20} Ranking took {1:4.4f} sec", name, runtime));
  }
  // This early return also skips the record in `_state` and the push to the pipeline information,
  // both of which rely on the average being there.
  if (passed(stoptime)) return rankings;
  rankings.append(vk::modattr(kGrellin, "AVGRanking")(vk::list_copy(rankings)));
  const double elapsed = now() - start;
  info(log, fmt("(R) Rankings: {}", rankings));
  info(log, fmt("(R) {0}x Ranking took {1:4.4f} sec", pylen(rankings), elapsed));
  // A deep copy, because later steps move the cursors and may reorder `ranking` to bring required
  // features to the front; the record has to show the rankings as computed.
  py::object computed = vk::modattr("copy", "deepcopy")(rankings);
  self.attr("_state")["rankings_computed"] = computed;
  py::dict by_name;
  for (py::handle r : computed)
    by_name[r.attr("name")] = py::dict("runtime"_a = r.attr("runtime"), "ranking"_a = r.attr("ranking"));
  // The ids in the ranking are positions in these column names, so both must come from the same
  // sample. The key is the class name that the average ranking takes as its own name.
  py::dict imp("feat_imps"_a = by_name[S("AVGRanking")]["ranking"], "feat_names"_a = sample.attr("columns"));
  m.attr("get_config")().attr("pipeinfo").attr("push")("FeatureSelection", py::dict("important_features"_a = imp));
  return rankings;
}

// ---------------------------------------------------------------- evaluation subsets

py::tuple triple(py::handle algo, py::handle ranking_name, py::handle ids) {
  return py::make_tuple(algo, ranking_name, ids);
}

py::list get_growing_subsets(py::object rankings, py::object n_features, py::object growing_factor, py::object algo,
                             py::object min_features) {
  py::list out;
  const bool by_ids = PyList_Check(min_features.ptr());
  // Grown subsets stop at n - 1 features, because the full set is added separately after the loop.
  // With n = 1 the loop does not run and only the full set is produced.
  py::object limit = n_features - py::int_(1);
  for (py::handle rh : rankings) {
    py::object r = py::reinterpret_borrow<py::object>(rh);
    py::str name(r);
    r.attr("reset_counter")();
    // A list holds feature ids that have to be in each subset: they move to the front, and their
    // number becomes the minimum. A plain number is the minimum itself.
    py::object m = by_ids ? r.attr("prioritize_min_features")(min_features) : min_features;
    // Starts one short of the minimum, because the first pass of the loop appends before anything
    // is emitted. For m = 3 two ids are taken and the first subset that can be emitted has three;
    // for m = 1 the walk starts empty. The call also sets the cursor `get_next` continues from.
    py::list subset = vk::list_copy(r.attr("get_first_x")(m - py::int_(1)));
    if (vk::eq(growing_factor, py::int_(0))) vk::raise(PyExc_ZeroDivisionError, "float division by zero");
    vk::pure::GrowthWalk walk(py::float_(growing_factor).cast<double>());
    while (pylen(subset) < limit) {
      py::object next = r.attr("get_next")();
      subset.append(item(next, 0));
      py::object score = item(next, 1);
      const bool zero = vk::eq(score, py::int_(0));
      // A score of 0 matters to the walk only beyond the minimum size, so required features with a
      // zero score do not count as such.
      const bool above = zero && pylen(subset) > m;
      const vk::pure::GrowthWalk::Step step = walk.after_append(zero, above);
      // A copy is stored, since `subset` goes on growing and all emitted triples would otherwise
      // share one list.
      if (step != vk::pure::GrowthWalk::Step::Skip) out.append(triple(algo, name, vk::list_copy(subset)));
      if (step == vk::pure::GrowthWalk::Step::EmitAndStop) break;
    }
    // Added for each ranking, also when the walk stopped early, so that the complete feature set
    // is among the candidates. The final choice relies on the longest candidate as its reference.
    out.append(triple(algo, name, r.attr("get_all_IDs")()));
  }
  return out;
}

py::list get_all_subsets(py::object rankings, py::object n_features, py::object algo) {
  py::list out;
  for (py::handle r : rankings) {
    py::str name(r);
    // Exhaustive counterpart to the geometric growth, with one prefix per length: 3 rankings of 10
    // features give 30 subsets per algorithm.
    for (py::handle k : vk::builtin("range")(1, n_features + py::int_(1)))
      out.append(triple(algo, name, r.attr("get_first_x")(k)));
  }
  return out;
}

py::list define_evaluation_subsets(const py::module_& m, py::object self, py::object ds, py::object algos,
                                   py::object rankings, py::object subset_evaluator, py::object min_features) {
  py::object log = self.attr("logger");
  const double start = now();
  if (PyList_Check(min_features.ptr())) {
    // Required features arrive as column names, while rankings work with ids, so the names are
    // translated to column positions. A number is passed on unchanged.
    py::list positions;
    py::ssize_t i = 0;
    for (py::handle c : ds.attr("columns")) {
      if (min_features.contains(c)) positions.append(py::int_(i));
      ++i;
    }
    // Comparing the counts catches an unknown name and also a name given twice, since each column
    // adds at most one position.
    vk::check(py::len(min_features) == py::len(positions),
              "Not all minimum features were found                 in the dataset features.");
    min_features = positions;
  }
  py::list all;
  py::dict growing;
  py::object state = self.attr("_state");
  // Stored while still empty; the dict is shared, so entries added below show up in `_state`. It
  // is replaced on each call and stays empty with meta-learning.
  state["growing_tests"] = growing;
  const bool meta = vk::truth(self.attr("use_meta_learning"));
  if (!meta) {
    py::object grow = the_class(m).attr("_get_growing_subsets");
    for (py::handle a : algos) {
      info(log, fmt("(D) FS using heuristic - {0}", a));
      py::list produced = grow(rankings, ds.attr("n_features")(), self.attr("growth_factor"), a, min_features);
      for (py::handle t : produced) all.append(t);
      for (py::handle r : rankings) {
        py::str name(r);
        py::list subsets;
        for (py::handle t : produced)
          if (vk::eq(item(t, 0), a) && vk::eq(item(t, 1), name)) subsets.append(sorted(item(t, 2)));
        growing[py::make_tuple(a, r)] = py::dict("subsets"_a = subsets, "scores"_a = nan());
      }
    }
  } else {
    info(log, fmt("(D) FS sorvik1 - predict subset size - {0}", algos));
    for (py::handle t : self.attr("subset_predictor").attr("get_subsets")(rankings, algos, ds, subset_evaluator))
      all.append(t);
  }
  // ids ascending; longest subsets first, equal lengths in production order
  std::vector<py::tuple> triples;
  std::vector<py::ssize_t> lengths;
  for (py::handle t : all) {
    py::object ids = sorted(item(t, 2));
    // Lengths are kept apart so that the sort compares plain integers instead of calling into
    // Python.
    lengths.push_back(py::len(ids));
    triples.push_back(triple(item(t, 0), item(t, 1), ids));
  }
  std::vector<std::size_t> order(triples.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });
  py::list result;
  // The three sets serve the log line only.
  py::set algo_set, ranking_set, size_set;
  for (std::size_t i : order) {
    result.append(triples[i]);
    algo_set.add(item(triples[i], 0));
    ranking_set.add(item(triples[i], 1));
    size_set.add(py::int_(lengths[i]));
  }
  info(log, fmt("(D) define_evaluation_subsets meta {0} took {1:4.4f} sec", self.attr("use_meta_learning"),
                now() - start));
  info(log, fmt("(D) testing {0} subsets ({1} models, {2} rankings) sizes = {3}", pylen(result), pylen(algo_set),
                pylen(ranking_set), sorted(size_set)));
  py::object predictor = self.attr("subset_predictor");
  // Stored by reference: scores written to this entry by `evaluate_subsets` also appear in the
  // predictor's own `_state`. An object whose meta-learning was switched off still has a
  // predictor, so the entry exists then too.
  if (!predictor.is_none()) state["sorvik"] = predictor.attr("_state");
  return result;
}

// ---------------------------------------------------------------- evaluation and choice

py::int_ choose_best_subset(py::object all_subset_scores, py::object score_diff, py::object logger) {
  py::list cands = vk::list_copy(all_subset_scores);
  // Same exception and text as Python's `max` on an empty sequence, raised before the candidates
  // are indexed.
  if (py::len(cands) == 0) vk::raise(PyExc_ValueError, "max() arg is an empty sequence");
  std::vector<vk::pure::SubsetCandidate> c;
  for (py::handle x : cands) {
    py::object ids = item(x, 1);
    c.push_back({py::float_(item(x, 2)).cast<double>(), static_cast<std::size_t>(py::len(ids)), vk::text(item(x, 0)),
                 vk::text(ids)});
  }
  // the tolerance is read only when scores are compared
  std::size_t longest = 0;
  // The strict comparison keeps the first of several equally long candidates.
  for (std::size_t i = 1; i < c.size(); ++i)
    if (c[i].length > c[longest].length) longest = i;
  // If the longest candidate has no score, 0.0 is passed and `score_diff` is not even converted,
  // so a value that is not a number raises no error in that case.
  const double diff = std::isnan(c[longest].score) ? 0.0 : py::float_(score_diff).cast<double>();
  const vk::pure::SubsetChoice choice = vk::pure::choose_subset(c, diff);
  if (choice.kept_all) {
    info(logger, S("The run for complete feature subset did not finish. Keeping all features..."));
    return py::int_(choice.chosen);
  }
  py::object b = cands[choice.best], ch = cands[choice.chosen];
  info(logger, fmt("best score {0:4.4f}, len {1} -> chosen score {2:4.4f}, len {3}, score_diff = {4}", item(b, 2),
                   pylen(item(b, 1)), item(ch, 2), pylen(item(ch, 1)), score_diff));
  // The result is an index into the sequence passed in; callers look the candidate up there, so
  // they must not reorder it in between.
  return py::int_(choice.chosen);
}

py::tuple evaluate_subsets(const py::module_& m, py::object self, py::object test_subsets, py::object score_diff,
                           py::object subset_evaluator) {
  py::object log = self.attr("logger");
  py::object results = subset_evaluator.attr("get_scores")(test_subsets);
  // `results` follows the order of `test_subsets`, but the choice is made from the evaluator's own
  // records of (algorithm, ids, score). These can include subsets that were not in this batch,
  // such as the prefixes scored for the meta-features.
  py::list all = vk::list_copy(subset_evaluator.attr("execution_results").attr("values")());
  py::object idx = the_class(m).attr("_choose_best_subset")(all, score_diff, log);
  py::object best = all[idx];
  py::object best_algo = item(best, 0), best_ids = item(best, 1);
  py::list best_ranking;
  // Several rankings can lead to the same subset, so all of their names are collected. If none
  // matches, the winner is not one of the test subsets and is credited to "MetaFeatures".
  for (py::handle t : test_subsets)
    if (vk::eq(item(t, 0), best_algo) && vk::eq(item(t, 2), best_ids)) best_ranking.append(item(t, 1));
  if (py::len(best_ranking) == 0) best_ranking.append(S("MetaFeatures"));
  info(log, fmt("(E) Final reduce result = len {0}, {4} score {1:3.3f} from ranking(s) {2} and model {3}",
                pylen(best_ids), item(best, 2), best_ranking, best_algo, self.attr("scoring")));
  py::object state = self.attr("_state");
  // An index into `all_subset_scores`, so the two entries are only valid together.
  state["best_id"] = idx;
  state["all_subset_scores"] = all;
  state["best_ranking_from"] = best_ranking;
  if (vk::truth(self.attr("use_meta_learning"))) {
    py::object preds = state["sorvik"]["metapreds"];
    for (py::handle key : preds) {
      py::object k = py::reinterpret_borrow<py::object>(key);
      py::object entry = preds[k];
      py::object algo = item(k, 0), subset = entry["subset"];
      // Replaces the NaN that the predictor stored with the score of the record for the same
      // algorithm and the same ids. Without a match the NaN stays.
      for (py::handle rec : all)
        if (vk::eq(item(rec, 0), algo) && vk::eq(item(rec, 1), subset)) entry["score"] = item(rec, 2);
    }
  } else {
    py::object tests = state["growing_tests"];
    for (py::handle key : tests) {
      py::object k = py::reinterpret_borrow<py::object>(key);
      py::object entry = tests[k];
      py::object algo = item(k, 0);
      py::list scores, lengths;
      // Both lists go into the entry first and are filled through the shared reference. The plot
      // pairs them by position, which holds when each subset has exactly one record.
      entry["scores"] = scores;
      entry["lengths"] = lengths;
      for (py::handle ids : entry["subsets"]) {
        lengths.append(pylen(ids));
        for (py::handle rec : all)
          if (vk::eq(item(rec, 0), algo) && vk::eq(item(rec, 1), ids)) scores.append(item(rec, 2));
      }
    }
  }
  return py::make_tuple(best, results);
}

py::dict get_detailed_best(const py::module_& m, py::object self, py::object algos, py::object rankings,
                           py::object all_subsets, py::object results, py::object score_diff) {
  py::dict targets;
  py::object choose = the_class(m).attr("_choose_best_subset");
  for (py::handle a : algos) {
    for (py::handle r : rankings) {
      py::str name(r);
      py::list cands;
      py::ssize_t i = 0;
      for (py::handle t : all_subsets) {
        // `i` counts all subsets, also those of other pairs, because `results` is aligned with the
        // whole list. Moving the increment into the condition would attach scores to the wrong
        // subsets.
        if (vk::eq(item(t, 1), name) && vk::eq(item(t, 0), a)) cands.append(triple(a, item(t, 2), item(results, i)));
        ++i;
      }
      // Applies the rule of the overall choice to one pair's subsets; a pair without subsets ends
      // in the ValueError for empty candidates.
      py::object chosen = cands[choose(cands, score_diff, self.attr("logger"))];
      // The (length, score) order is what the training rows expect: the first part divided by the
      // feature count becomes the target.
      targets[py::make_tuple(a, name)] = py::make_tuple(pylen(item(chosen, 1)), item(chosen, 2));
    }
  }
  return targets;
}

// ---------------------------------------------------------------- run and training

py::tuple run_wendal(py::object self, py::object ds_train, py::object algos, py::object score_diff,
                     py::object ds_valid, py::object cv, py::object min_features, py::object stoptime) {
  py::object log = self.attr("logger");
  // A list is required since the algorithms are iterated several times and the first one is the
  // fallback result.
  vk::check(PyList_Check(algos.ptr()));
  if (vk::truth(self.attr("enable_lostrum")) && vk::truth(self.attr("use_meta_learning")))
    info(log, S("Run metadata collection with meta-learning enabled!"));
  if (vk::truth(self.attr("use_meta_learning"))) {
    py::object predictor = self.attr("subset_predictor");
    if (!stoptime.is_none()) {
      info(log, S("*****Feature Selection sorvik is disabled when timebudget is provided"));
      predictor.attr("regressor") = py::none();
      // The switch is made on the object, so later runs stay with grown subsets even without a
      // stop time. Dropping the regressor keeps a previously loaded model from lingering.
      self.attr("use_meta_learning") = py::bool_(false);
    } else {
      // Loaded here rather than lazily in the predictor, because a missing model can still be
      // answered by falling back to grown subsets; the predictor itself would fail its check.
      predictor.attr("regressor") =
          vk::modattr(kMeta, "load_metamodel")(predictor.attr("regressor_file"), predictor.attr("module"));
      if (predictor.attr("regressor").is_none()) {
        info(log, S("*****Feature Selection meta-model not available. Turning off meta-learning. "
                    "This might increase runtime.*****"));
        self.attr("use_meta_learning") = py::bool_(false);
      }
    }
  }
  // One evaluator serves the whole run, so what it recorded while the meta-features were computed
  // is available when the winner is chosen.
  py::object evaluator = vk::modattr(kEvaluator, "SubsetEvaluator")(
      ds_train, "ds_valid"_a = ds_valid, "cv"_a = cv, "train_sample_size"_a = self.attr("train_sample_size"),
      "valid_sample_size"_a = self.attr("valid_sample_size"), "random_state"_a = self.attr("random_state"),
      "stoptime"_a = stoptime);
  py::object rankings = self.attr("_compute_rankings")(ds_train, "stoptime"_a = stoptime);
  // Rankings cut short by the stop time do not get further than this check. The return below
  // leaves the entries for subsets and scores in `_state` untouched, so they may be absent or
  // belong to an earlier run.
  if (passed(stoptime)) {
    // past the stop time no subset is tried: every feature is kept, unscored
    info(log, S("Stop time reached as the features were ranked: no subset is tried, all features are kept"));
    py::list all;
    const long n = ds_train.attr("n_features")().cast<long>();
    for (long i = 0; i < n; ++i) all.append(py::int_(i));
    return py::make_tuple(all, py::float_(std::nan("")), py::list(algos)[0]);
  }
  py::object test_subsets = self.attr("_define_evaluation_subsets")(ds_train, algos, rankings, evaluator, min_features);
  py::object evaluated = self.attr("_evaluate_subsets")(test_subsets, score_diff, evaluator);
  // Repeats the checks of Python's two-name unpacking, because `_evaluate_subsets` may be replaced
  // on the Python side.
  py::list pair = vk::list_copy(evaluated);
  if (py::len(pair) > 2) vk::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (py::len(pair) < 2)
    vk::raise(PyExc_ValueError, vk::text(fmt("not enough values to unpack (expected 2, got {})", pylen(pair))));
  py::object best = pair[0], results = pair[1];
  if (vk::truth(self.attr("enable_lostrum"))) {
    // Needs the positional `results` of the evaluation, so it can only run after it. The rows
    // compare each pair's best length with the scores of its four test prefixes.
    py::object detail = self.attr("get_detailed_best")(algos, rankings, test_subsets, results, score_diff);
    self.attr("lostrum") =
        vk::modattr(kLostrum, "generate_training_lostrum")(algos, rankings, ds_train, detail, evaluator);
  }
  // Taken last, so the statistics also cover the evaluations made for the training rows.
  self.attr("_state")["subset_evaluator"] = evaluator.attr("get_stats")();
  // Records are ordered (algorithm, ids, score), but the caller gets (ids, score, algorithm), the
  // same order as in the early return above.
  return py::make_tuple(item(best, 1), item(best, 2), item(best, 0));
}

void train(py::object self, py::object meta_dataset, py::object tune_regressors, py::object save) {
  // Lets an object built without meta-learning train a model. `use_meta_learning` is not changed
  // by this, so its runs go on growing subsets.
  if (self.attr("subset_predictor").is_none()) self.attr("subset_predictor") = new_predictor();
  self.attr("subset_predictor").attr("train")(meta_dataset, "save"_a = save, "tune_regressors"_a = tune_regressors);
}

}  // namespace

VEK_MODULE(m) {
  m.doc() = "Extended feature selection: the smallest feature subset within a score tolerance of the best.";
  m.attr("np") = np();
  m.attr("log") = vk::mod("vek.automl.utils.log");
  // Kept as a module attribute and read from there at each use, so replacing it on the module
  // affects new objects and later runs.
  m.attr("get_config") = vk::import_from("vek.automl.core", "get_config");

  vk::Class c(m, "ExtendedFS", py::tuple(),
              "Feature selection along simple rankings and their average: subsets grown geometrically or\n"
              "predicted by the subset-size meta-model, scored by the subset evaluator, the smallest subset\n"
              "within `score_diff` of the best kept. `_state` records every run.");
  c.def("__init__",
        [m](py::object self, py::object uml, py::object tss, py::object vss, py::object rs, py::object gf) {
          init(m, self, uml, tss, vss, rs, gf);
        },
        py::arg("use_meta_learning") = true, py::arg("train_sample_size") = 5000,
        py::arg("valid_sample_size") = 1000, py::arg("random_state") = 7, py::arg("growth_factor") = 1.2);
  c.def("plot_features_change", &plot_features_change, py::arg("fig"), py::arg("ax"), py::arg("before"),
        py::arg("after"));
  c.def("plot_ranking_curves", &plot_ranking_curves, py::arg("fig"), py::arg("ax"), py::arg("model_name"),
        py::arg("best"));
  c.def("_compute_rankings",
        [m](py::object self, py::object ds, py::object stoptime) { return compute_rankings(m, self, ds, stoptime); },
        py::arg("ds"), py::arg("stoptime") = py::none());
  c.def("_define_evaluation_subsets",
        [m](py::object self, py::object ds, py::object algos, py::object rankings, py::object ev, py::object mf) {
          return define_evaluation_subsets(m, self, ds, algos, rankings, ev, mf);
        },
        py::arg("ds"), py::arg("algos"), py::arg("rankings"), py::arg("subset_evaluator"), py::arg("min_features"));
  // Static on the Python side as well: the callers fetch it from the class and pass no instance.
  c.def_staticmethod("_get_growing_subsets", &get_growing_subsets, py::arg("rankings"), py::arg("n_features"),
                     py::arg("growing_factor"), py::arg("algo"), py::arg("min_features"));
  c.def_staticmethod("_get_all_subsets", &get_all_subsets, py::arg("rankings"), py::arg("n_features"),
                     py::arg("algo"));
  c.def("_evaluate_subsets",
        [m](py::object self, py::object ts, py::object sd, py::object ev) { return evaluate_subsets(m, self, ts, sd, ev); },
        py::arg("test_subsets"), py::arg("score_diff"), py::arg("subset_evaluator"));
  c.def_staticmethod("_choose_best_subset", &choose_best_subset, py::arg("all_subset_scores"), py::arg("score_diff"),
                     py::arg("logger"));
  c.def("get_detailed_best",
        [m](py::object self, py::object algos, py::object rankings, py::object all, py::object results,
            py::object sd) { return get_detailed_best(m, self, algos, rankings, all, results, sd); },
        py::arg("algos"), py::arg("rankings"), py::arg("all_subsets"), py::arg("results"), py::arg("score_diff"));
  // `min_features` is either a count, by default 1, or a list of column names that have to be
  // kept. `stoptime` is a clock time, not a duration, and setting it turns meta-learning off.
  c.def("run_wendal", &run_wendal, py::arg("ds_train"), py::arg("algos"), py::arg("score_diff") = 0,
        py::arg("ds_valid") = py::none(), py::arg("cv") = 5, py::arg("min_features") = 1,
        py::arg("stoptime") = py::none());
  c.def("train", &train, py::arg("meta_dataset"), py::arg("tune_regressors") = false, py::arg("save") = false);
  m.attr("ExtendedFS") = c.obj();
  vk::python_signatures(m);
}
