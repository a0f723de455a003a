// Ranking meta-features: for every (algorithm, ranking) pair four leading subsets of the
// ranking are scored by the subset evaluator in one batch; the four scores, with simple
// meta-features of the dataset, form the pair's meta-feature row (for the subset-size
// meta-model) or, with the share of features the search kept, its training row.
#include "vek.hpp"
#include "pure/fstests.hpp"

#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Measures how well short prefixes of each ranking score and turns the results into rows for a
// meta-model. `ranking_table` does the evaluation and returns a dict keyed by (algorithm, ranking
// name); the two row builders join its scores to the dataset's own values. One builder makes input
// rows for prediction, the other labelled rows for training. Both put the dataset values first and
// the four scores after them, an order that has to stay the same in both.
constexpr const char* kName = "vek.automl.feature_selection.lostrum";

py::object logger() { return vk::modattr("vek.automl.utils.log", "getLogger")(py::str(kName)); }
using vk::now;
py::str secs(const char* fmt, double start) { return py::str(fmt).format(now() - start); }

// The (values, names) pair of the dataset's simple meta-features.
std::pair<py::object, py::object> simple_metafeatures(py::handle ds) {
  py::object got = vk::modattr("vek.automl.metafeatures", "get_simple_FS_lostrum")(ds);
  py::list items;
  for (auto v : py::iter(got)) {
    // Stops at the third item, like Python's unpacking into two names, so even an endless iterable
    // fails at once.
    if (py::len(items) == 2) vk::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    items.append(v);
  }
  if (py::len(items) != 2)
    vk::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(py::len(items)) + ")");
  return {items[0], items[1]};
}

py::dict ranking_table(py::object ds, py::object algos, py::object rankings, py::object evaluator) {
  py::object n = ds.attr("n_features")();
  auto sizes = vk::pure::fs_test_sizes(vk::to_int(n).cast<long long>());
  if (!sizes) {
    // The number itself becomes the exception's argument, as in a failed dict lookup, when there
    // are no test sizes for this feature count.
    PyErr_SetObject(PyExc_KeyError, n.ptr());
    throw py::error_already_set();
  }
  py::object sorted = vk::builtin("sorted");
  // The position in this list ties a case to its score. `get_first_x` moves the cursor of the
  // rankings passed in, so a caller in the middle of a `get_next` walk loses its place.
  py::list cases;
  for (auto a : algos)
    for (int i = 0; i < 4; ++i)
      for (auto r : rankings)
        cases.append(py::make_tuple(a, py::str(r), sorted(r.attr("get_first_x")((*sizes)[i])), i));
  py::object scores = evaluator.attr("get_scores")(cases);
  py::dict found;  // (algorithm, ranking name, test index) -> (score, ids); a later case wins
  for (std::size_t p = 0; p < py::len(cases); ++p) {
    py::tuple c = cases[p];
    // Keyed by test index because the batch runs over the sizes outside the rankings, while the
    // table needs the four tests of a pair side by side.
    found[py::make_tuple(c[0], c[1], c[3])] = py::make_tuple(scores[py::int_(p)], c[2]);
  }
  py::dict table;
  for (auto a : algos)
    for (auto r : rankings) {
      py::str name = py::str(r);
      py::list sc, subsets, lengths;
      for (int i = 0; i < 4; ++i) {
        // Walking the indices 0 to 3 again keeps scores, subsets and lengths parallel: entry i of
        // each belongs to the same test.
        py::tuple e = found[py::make_tuple(a, name, i)];
        sc.append(vk::to_float(e[0]));
        subsets.append(e[1]);
        lengths.append(py::int_(py::len(e[1])));
      }
      py::dict entry;
      entry["scores"] = sc;
      entry["subsets"] = subsets;
      entry["lengths"] = lengths;
      table[py::make_tuple(a, name)] = entry;
    }
  return table;
}

}  // namespace

VEK_MODULE(m) {
  m.def("get_ranking_lostrum", [](py::object ds, py::object algos, py::object rankings, py::object subset_evaluator) {
    return ranking_table(ds, algos, rankings, subset_evaluator);
  }, py::arg("ds"), py::arg("algos"), py::arg("rankings"), py::arg("subset_evaluator"));

  m.def("get_all_metafeatures", [](py::object ds, py::object algos, py::object rankings,
                                   py::object subset_evaluator) {
    py::object log = logger();
    double start = now();
    auto [mf, names] = simple_metafeatures(ds);
    log.attr("info")(secs("Meta: simple meta-features took {0:4.4f} sec", start));
    start = now();
    py::dict table = ranking_table(ds, algos, rankings, subset_evaluator);
    log.attr("info")(secs("Meta: ranking meta-features took {0:4.4f} sec", start));
    py::object np = vk::mod("numpy");
    py::list results;
    for (auto a : algos)
      for (auto r : rankings) {
        py::str name = py::str(r);
        // `+` has to concatenate here, so `mf` must be a list; a numpy array would be added
        // element by element instead.
        py::object row = mf + table[py::make_tuple(a, name)][py::str("scores")];
        // Each row is a matrix of shape (1, number of values); the subset predictor takes its
        // vector back out with index 0.
        results.append(py::make_tuple(a, name, np.attr("array")(row).attr("reshape")(1, -1)));
      }
    return py::make_tuple(results, table);
  }, py::arg("ds"), py::arg("algos"), py::arg("rankings"), py::arg("subset_evaluator"));

  m.def("generate_training_lostrum", [](py::object algos, py::object rankings, py::object ds, py::object best_detail,
                                        py::object subset_evaluator) {
    py::object log = logger();
    const double start1 = now();
    auto [mf, names] = simple_metafeatures(ds);
    log.attr("info")(secs("Meta: simple meta-features took {0:4.4f} sec", start1));
    const double start2 = now();
    py::dict table = ranking_table(ds, algos, rankings, subset_evaluator);
    log.attr("info")(secs("Meta: ranking meta-features took {0:4.4f} sec", start2));
    py::object n = ds.attr("n_features")();
    py::list rows;
    for (auto a : algos)
      for (auto r : rankings) {
        py::str name = py::str(r);
        // `cols` and `vals` are filled in step, and a column added to one needs its value at the
        // same place in the other. The fixed part is three leading columns, four tests, the target
        // and the score.
        py::list cols = vk::list_of(py::str("data_id"), py::str("model"), py::str("ranking"));
        for (auto x : py::iter(names)) cols.append(x);
        for (const char* t : {"test1", "test2", "test3", "test4", "target", "score"}) cols.append(py::str(t));
        py::list vals = vk::list_of(py::int_(0), a, name);
        for (auto x : py::iter(mf)) vals.append(x);
        for (auto x : py::iter(table[py::make_tuple(a, name)][py::str("scores")])) vals.append(x);
        py::object best = best_detail[py::make_tuple(a, name)];
        // `best_detail` holds (length, score) per pair. The target is a share, so that datasets of
        // different width are comparable: 12 kept features of 48 give 0.25. The predictor
        // multiplies by the feature count to get back to a length.
        vals.append(py::object(best[py::int_(0)]) / n);
        vals.append(best[py::int_(1)]);
        py::dict row;
        row["mf"] = vals;
        row["n"] = cols;
        rows.append(row);
      }
    log.attr("info")(secs("generate_lostrum took {0:4.4f} sec", start2));
    return rows;
  }, py::arg("algos"), py::arg("rankings"), py::arg("ds"), py::arg("best_detail"), py::arg("subset_evaluator"));

  vk::python_signatures(m);
}
