// Global permutation importance of an AutoML model adapter on an in-database dataset. The
// table is ranked once by case id; each iteration numbers its rows again by a seeded hash of
// the case id, joins one feature at a time from that order back onto the ranked rows, lets
// the model predict in the database and scores the pulled predictions in the client.
#include "vek.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Measures how much each feature matters to a fitted model by how far the score drops when that
// feature alone is permuted. explain validates its input, samples the dataset, scores it
// unpermuted, then hands over to _permutation_importance, which ranks the table and gives
// parallel_sync one argument list per iteration. Each pi_iteration call returns its drops, index
// and seconds, and the aggregate step turns those tuples into three parallel lists for
// GPIExplanation. The iterations share the ranked frame, the base score and the stop time, and
// differ in index and seed. fit() has to come before explain().
const char* const CLS = "GPIExplainer";
// These names go into the SQL unquoted and later index the frames as plain strings, so their
// spelling must match the column names the database reports.
const char* const RANK_ID = "QEN$_RANKID";
const char* const PERM_ID = "QEN$_PERMID";

py::object fmt(const char* text, py::handle a) { return py::str(text).attr("format")(a); }
py::object fmt(const char* text, py::handle a, py::handle b) { return py::str(text).attr("format")(a, b); }

// Table and case id names are spliced into query text, so both queries pass them through this
// quoting helper first.
py::object dquote(py::module_ m, py::handle name) {
  return m.attr("qencore").attr("util").attr("_dQuote")(name);
}

void info(py::module_ m, py::handle msg) { m.attr("LOGGER").attr("info")(msg); }

py::object now(py::module_ m) { return m.attr("time").attr("time")(); }

py::list names_of(py::handle frame) { return vk::list_copy(frame.attr("_desc")["name"]); }

py::object all_rows() { return vk::builtin("slice")(py::none()); }

}  // namespace

// Imported modules and classes are kept as module attributes, and the lambdas look them up through
// m when they run, so replacing an attribute affects the next call. BaseExplainer is read when the
// class is created.
VEK_MODULE(m) {
  m.attr("time") = vk::mod("time");
  m.attr("np") = vk::mod("numpy");
  m.attr("qencore") = vk::mod("vek.core");
  m.attr("ZULDataset") = vk::import_from("vek.automl.dataset.zul", "ZULDataset");
  m.attr("parallel_sync") = vk::import_from("vek.automl.xengine", "parallel_sync");
  m.attr("GPIExplanation") = vk::import_from("vek.jvx.explanations", "GPIExplanation");
  m.attr("BaseExplainer") = vk::import_from("vek.jvx.explainers.base", "BaseExplainer");
  m.attr("jvxutils") = vk::mod("vek.jvx.utils");
  m.attr("LOGGER") = m.attr("jvxutils").attr("log").attr("getLogger")();

  // One iteration: returns (base score minus the permuted score per feature, iter_idx, seconds).
  m.def(
      "pi_iteration",
      [m](py::object iter_idx, py::object model, py::object table_name, py::object feature_names,
          py::object case_id_name, py::object target_name, py::object base_score, py::object score_metric,
          py::object perm_seed, py::object df_np, py::object np_rankid_name, py::object stoptime) -> py::object {
        py::object start_time = now(m);
        // (an iteration still running at the explanation's stop time ends before its next
        // feature)
        auto stop_check = [&](py::ssize_t done) {
          // A stop time of None means no limit. Reaching the exact stop time already counts as
          // late, because only now < stoptime passes.
          if (!stoptime.is_none() && !(now(m) < stoptime))
            vk::raise(PyExc_TimeoutError,
                      vk::text(fmt("Permutation importance stopped at its stop time: {} of {} features permuted",
                                   py::int_(done), py::int_(py::len(feature_names)))));
        };
        // Checked before the query as well, so an iteration that starts late ends without building
        // its permuted copy.
        stop_check(0);
        py::list ranked = names_of(df_np);
        // The model is scored on every feature of the ranked copy, as for the base score;
        // only the permuted column differs.
        py::list score_features;
        for (py::handle c : ranked)
          if (!vk::eq(c, np_rankid_name) && !vk::eq(c, target_name) && !vk::eq(c, case_id_name))
            score_features.append(c);
        py::object pid_name = py::str(PERM_ID);
        // Numbered by hash, ties broken by the unique case id: exactly 1..N, as the ranks
        // of the ranked copy are, so every row meets exactly one permuted row.
        py::object cid = dquote(m, case_id_name);
        // The seed enters the hash, so a given seed yields the same row order again, and another
        // seed reorders the rows without moving data to the client. Whole rows are numbered, which
        // lets one result serve each feature of the iteration.
        py::object query =
            py::str("SELECT ROW_NUMBER() OVER (ORDER BY QZR_HASH({}, 4294967295, {}), {}) {}, t.* FROM {} t")
                .attr("format")(cid, py::str(perm_seed), cid, pid_name, dquote(m, table_name));
        py::object perm_df = m.attr("qencore").attr("sync")("query"_a = query).attr("materialize")();
        py::list perm_scores;
        for (py::handle feature : feature_names) {
          stop_check(py::len(perm_scores));
          // The feature is left out on the left side because its permuted values arrive from
          // perm_df under the same name. With both suffixes empty, the two sides must not share a
          // column name.
          py::list subset;
          for (py::handle c : ranked)
            if (!vk::eq(c, feature)) subset.append(c);
          py::object df_1 = df_np[py::make_tuple(all_rows(), subset)];
          py::object df_2 = perm_df[py::make_tuple(all_rows(), vk::list_of(feature, pid_name))];
          // Rank k meets the row whose permuted number is k. If ranks 1, 2, 3 hold feature values
          // a, b, c and the hash order numbers those rows 3, 1, 2, the merged values are b, c, a,
          // while the target and the other features stay in place.
          py::object df_p = df_1.attr("merge")(df_2, "left_on"_a = np_rankid_name, "right_on"_a = pid_name,
                                               "suffixes"_a = py::make_tuple("", ""), "nvl"_a = false);
          perm_scores.append(
              m.attr("jvxutils").attr("model_score")(model, df_p, score_features, target_name, score_metric));
        }
        // A positive value means that permuting hurt the score: a base of 0.9 and a permuted score
        // of 0.7 give 0.2. A NaN score carries through to NaN for its feature, and the order
        // follows feature_names.
        py::object pi_result = -m.attr("np").attr("asarray")(perm_scores, "dtype"_a = "float64") + base_score;
        py::object iter_time = now(m) - start_time;
        return py::make_tuple(pi_result, iter_idx, iter_time);
      },
      py::arg("iter_idx"), py::arg("model"), py::arg("table_name"), py::arg("feature_names"), py::arg("case_id_name"),
      py::arg("target_name"), py::arg("base_score"), py::arg("score_metric"), py::arg("perm_seed"), py::arg("df_np"),
      py::arg("np_rankid_name"), py::arg("stoptime") = py::none());

  vk::Class g(m, CLS, py::make_tuple(m.attr("BaseExplainer")),
              "Global Permutation Importance Explainer object.\n\n"
              "Parameters\n----------\n"
              "task : str, default 'classification'\n    'classification' or 'regression'.\n"
              "random_state : int or numpy.random.RandomState, default None\n"
              "    Seeds the explainer's random generator.\n"
              "score_metric : str, default None\n"
              "    'f1_weighted' for classification and 'r2' for regression when None.\n\n"
              "Its attribute _stoptime (None when made) is the wall-clock time by which an\n"
              "explanation must end: an iteration still running then stops before its next\n"
              "feature, and explain raises TimeoutError.");
  // randint excludes its upper bound, so drawn seeds run from 0 to 999999.
  g.attr("RAND_SEED_LOW", py::int_(0));
  g.attr("RAND_SEED_HIGH", py::int_(1000000));
  const std::string aggregate = g.priv("__aggregate_results");
  const std::string columns = g.priv("__get_columns_to_shuffle");

  // Each draw advances the instance's generator. explain draws one seed for sampling, even when
  // sampling is None, and _permutation_importance then draws one per iteration, so adding,
  // removing or reordering draws changes the results for a fixed random_state.
  auto seed = [m](py::object self) {
    py::object cls = m.attr(CLS);
    return self.attr("_random_state").attr("randint")(cls.attr("RAND_SEED_LOW"), cls.attr("RAND_SEED_HIGH"));
  };

  g.def(
      "__init__",
      [m](py::object self, py::object task, py::object random_state, py::object score_metric) {
        vk::builtin("super")(m.attr(CLS), self).attr("__init__")("task"_a = task, "random_state"_a = random_state);
        self.attr("_stoptime") = py::none();
        // The metric is resolved at construction, so a bad name fails here and explain can rely on
        // a concrete metric when None was passed.
        self.attr("_score_metric") = m.attr("jvxutils").attr("validate_score_metric")(score_metric, task);
      },
      py::arg("task") = "classification", py::arg("random_state") = py::none(), py::arg("score_metric") = py::none());

  g.def(
      "explain",
      [m, seed, aggregate, columns](py::object self, py::object ds, py::kwargs kwargs) -> py::object {
        py::object start_time = now(m);
        py::object n_iter = kwargs.attr("get")("n_iter", 10);
        py::object columns_to_shuffle = kwargs.attr("get")("columns_to_shuffle", py::none());
        py::object sampling = kwargs.attr("get")("sampling", py::none());
        py::object utils = m.attr("jvxutils");
        if (!vk::truth(self.attr("_fit_called")))
          vk::raise(utils.attr("JVXException")("GPIExplainer: fit() must be called before explain()."));
        if (!vk::isinstance(ds, m.attr("ZULDataset")))
          vk::raise(PyExc_TypeError, vk::text(fmt("ds must be of type ZULDataset. Provided {}.", vk::builtin("type")(ds))));
        if (!vk::isinstance(n_iter, vk::builtin("int")) || n_iter <= py::int_(0))
          vk::raise(PyExc_ValueError, vk::text(fmt("n_iter must be an integer greater than zero. Provided {} ({})",
                                                   n_iter, vk::builtin("type")(n_iter))));
        // From here on ds is the dataset that went through sampling and the case id check. The
        // base score, the column check and the SQL all use this object, which keeps base and
        // permuted scores on the same rows.
        ds = utils.attr("prepare_and_sample_ds")(ds, sampling, "random_seed"_a = seed(self));
        ds = utils.attr("verify_case_id")(ds);
        py::object selected_features = self.attr(columns.c_str())(ds, columns_to_shuffle);
        py::object base_score;
        // The first prediction doubles as a test that the dataset suits the model. An Exception
        // becomes a JVXException carrying the hint below, while interrupts such as
        // KeyboardInterrupt pass through unchanged.
        try {
          py::object model = self.attr("_model");
          py::object frame = ds.attr("_get_combined_qen_df")();
          py::object features = ds.attr("feature_names")();
          py::object target = ds.attr("_get_y_col_name")();
          base_score = utils.attr("model_score")(model, frame, features, target, self.attr("_score_metric"));
        } catch (py::error_already_set& e) {
          if (!vk::is(e, PyExc_Exception)) throw;
          vk::raise_during(utils.attr("JVXException")(
                               "Failed on a call to predict() with the provided dataset. Please verify that the "
                               "dataset to explain matches the format of the dataset used to train the model."),
                           e);
        }
        py::object pi_results = self.attr("_permutation_importance")(ds, n_iter, base_score, selected_features);
        py::tuple agg = self.attr(aggregate.c_str())(pi_results);
        py::object total_time = now(m) - start_time;
        info(m, py::str("Constructing explanation..."));
        py::object exp = m.attr("GPIExplanation")(selected_features, agg[0], agg[1], agg[2], total_time,
                                                  self.attr("_score_metric"));
        info(m, py::str("Complete"));
        return exp;
      },
      py::arg("ds"),
      "Explain the fitted model on an in-database dataset by permutation importance.\n\n"
      "Parameters\n----------\n"
      "ds : ZULDataset\n    The dataset to explain.\n"
      "n_iter : int, default 10\n    The number of permutation iterations, greater than zero.\n"
      "columns_to_shuffle : list of str, default None\n    The features to permute; all when None.\n"
      "sampling : dict, default None\n"
      "    None for all rows, or {'technique': 'random', 'sampling_fraction': f} to keep the\n"
      "    fraction f of the rows.\n\n"
      "Returns\n-------\nGPIExplanation\n    The importances per iteration, the iteration indexes and times.\n\n"
      "Raises\n------\nTimeoutError\n    The explainer's _stoptime passed before the iterations ended.");

  g.def(
      "_permutation_importance",
      [m, seed](py::object self, py::object ds, py::object n_iter, py::object base_score,
                py::object selected_features) -> py::object {
        py::object rank_id_name = py::str(RANK_ID);
        py::object cid = dquote(m, ds.attr("_get_caseid_col_name")());
        // Ranking by a unique case id gives 1 to N without gaps or ties, which is what the
        // ROW_NUMBER values in pi_iteration are joined to. A repeated id would leave gaps and
        // break the one-to-one match.
        py::object query = py::str("SELECT RANK() OVER (ORDER BY {}) {}, t.* FROM {} t")
                               .attr("format")(cid, rank_id_name, dquote(m, ds.attr("table_name")()));
        py::object df_np = m.attr("qencore").attr("sync")("query"_a = query).attr("materialize")();
        py::list arg_list;
        py::object stoptime = py::getattr(self, "_stoptime", py::none());
        const long n = n_iter.cast<long>();
        for (long i = 0; i < n; ++i) {
          // Drawn here in loop order, before parallel_sync starts, so the seed of iteration i does
          // not depend on how the iterations are scheduled.
          py::object permutation_seed = seed(self);
          py::object model = self.attr("_model");
          py::object table_name = ds.attr("table_name")();
          py::object case_id_name = ds.attr("_get_caseid_col_name")();
          py::object target_name = ds.attr("_get_y_col_name")();
          py::object metric = self.attr("_score_metric");
          // The list is positional and must follow the parameter order of pi_iteration, including
          // stoptime at the end.
          arg_list.append(vk::list_of(py::int_(i), model, table_name, selected_features, case_id_name, target_name,
                                      base_score, metric, permutation_seed, df_np, rank_id_name, stoptime));
        }
        info(m, fmt("Starting permutation importance for {} iterations...", n_iter));
        py::object start_time = now(m);
        py::object pi_results = m.attr("parallel_sync")(m.attr("pi_iteration"), arg_list);
        info(m, fmt("Permutation importance completed in {} seconds...", now(m) - start_time));
        return pi_results;
      },
      py::arg("ds"), py::arg("n_iter"), py::arg("base_score"), py::arg("selected_features"));

  g.def(
      aggregate.c_str(),
      [m](py::object self, py::object pi_results) -> py::object {
        info(m, py::str("Aggregating explanation results..."));
        // Picks one field out of each iteration's tuple, and passes None through when there are no
        // results. Two iterations ([0.2, 0.1], 0, 3.1) and ([0.3, 0.0], 1, 2.9) become importances
        // [[0.2, 0.1], [0.3, 0.0]], indexes [0, 1] and times [3.1, 2.9].
        auto to_list = [](py::object d, int idx) -> py::object {
          if (d.is_none()) return py::none();
          py::list out;
          for (py::handle r : d) out.append(r[py::int_(idx)]);
          return out;
        };
        return py::make_tuple(to_list(pi_results, 0), to_list(pi_results, 1), to_list(pi_results, 2));
      },
      py::arg("pi_results"));

  g.def(
      columns.c_str(),
      [m](py::object self, py::object ds, py::object columns_to_shuffle) -> py::object {
        if (columns_to_shuffle.is_none()) {
          columns_to_shuffle = ds.attr("feature_names")();
        } else {
          // Only a list is accepted. A single name given as a string would otherwise be walked
          // character by character.
          if (!vk::isinstance(columns_to_shuffle, vk::builtin("list")))
            vk::raise(PyExc_TypeError, vk::text(fmt("Selected features subset must be a list of feature names. Provided {}",
                                                    vk::builtin("type")(columns_to_shuffle))));
          py::list invalid;
          for (py::handle c : columns_to_shuffle)
            if (!ds.attr("feature_names")().contains(c)) invalid.append(c);
          if (py::len(invalid) > 0)
            vk::raise(PyExc_ValueError,
                      vk::text(fmt("Selected feature subset {} contains invalid features. Must be one or more of {}",
                                   columns_to_shuffle, ds.attr("feature_names")())));
        }
        info(m, fmt("Features to permute: {}", columns_to_shuffle));
        return columns_to_shuffle;
      },
      py::arg("ds"), py::arg("columns_to_shuffle"));
  m.attr(CLS) = g.obj();

  vk::python_signatures(m);
}
