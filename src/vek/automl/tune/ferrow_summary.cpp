// ParamSearch: aggregation, summary and plot. The fold results of each parameter set merged into
// one result, the results of a single-parameter task and the other metrics separated out, the
// salvage of pending results at an early stop, the summary, and the live progress plot.
#include "ferrow.hpp"
#include "pure/searchpts.hpp"

#include <algorithm>
#include <cmath>

namespace ferrow {
// Binds methods to the search class that turn raw fold results into one record per parameter set,
// and that report and draw progress. Results pass first through a separating step, which keeps the
// entries of the metric being tuned and sends each metric's entries back into the merging method
// for storage. That mutual recursion ends at the second level, where the list holds plain results
// and is returned unchanged. The plotting methods share a timeline and a set of score lines on the
// object, which must grow together, one point per update.
void summary_methods(const py::module_& m, vk::Class& ps) {
  py::object TT = m.attr("TamselTaskType");

  // Sums the folds of each parameter set in one pass, then turns the sums into means in a second.
  // With three folds scoring 0.8, 0.6 and 0.7, the record holds 2.1 after the first pass and 0.7
  // after the second. Records come out in the order in which their parameters were first seen.
  ps.def("gather_generic_cv_results", [m, TT](py::object self, py::object gatrel, py::object results) {
    results = self.attr("_separate_results")(gatrel, results);
    py::object cache = self.attr("eval_cache");
    py::object copy = m.attr("copy").attr("copy");
    py::dict recs;
    py::object np = m.attr("np");
    for (py::handle r : results) {
      py::object score = r.attr("score");
      // Folds are grouped by this hash, so the folds of one parameter set may arrive in any order,
      // mixed with those of other sets.
      py::object h = cache.attr("hash_params")(r.attr("params"));
      py::object t = r.attr("time"), ct = r.attr("completion_time");
      if (!truth(recs.attr("__contains__")(h))) {
        py::object rec = copy(r);
        // During the merge cv_id counts folds rather than naming one; the original fold ids are
        // kept in cv_ids.
        rec.attr("cv_id") = 1;
        rec.attr("cv_scores") = vk::L1(score);
        rec.attr("max_completion_time") = ct;
        rec.attr("queue_time") = py::getattr(gatrel, "queue_time", py::none());
        rec.attr("cv_ids") = vk::L1(r.attr("cv_id"));
        rec.attr("completion_times") = vk::L1(ct);
        rec.attr("runtimes") = vk::L1(t);
        rec.attr("key") = gatrel.attr("paramkey");
        rec.attr("ttype") = gatrel.attr("ttype");
        recs[h] = rec;
        continue;
      }
      py::object rec = recs[h];
      if (PyDict_Check(score.ptr())) {
        // line the two matrices up by label on the sorted union of their labels
        py::object old = rec.attr("score");
        if (PyDict_Check(old.ptr()) && py::len(old) && py::len(score)) {
          py::list labels = merged_sorted(old["confusion_matrix_labels"], score["confusion_matrix_labels"]);
          // Spreads a matrix over the merged labels. With labels [a, b] and [b, c] the union is
          // [a, b, c], so the second matrix gets positions [1, 2] and its cell (0, 1) lands at (1,
          // 2). Both results then have the same size and can be added cell by cell.
          auto place = [&](py::object d) {
            std::vector<std::size_t> pos;
            for (py::handle l : d["confusion_matrix_labels"]) pos.push_back(labels.attr("index")(l).cast<std::size_t>());
            auto mat = np.attr("asarray")(d["confusion_matrix"], "dtype"_a = "float64").attr("tolist")()
                           .cast<std::vector<std::vector<double>>>();
            return vk::pure::place_matrix(mat, pos, py::len(labels));
          };
          auto a = place(old), b = place(score);
          for (size_t i = 0; i < a.size(); ++i)
            for (size_t j = 0; j < a.size(); ++j) a[i][j] += b[i][j];
          old["confusion_matrix_labels"] = labels;
          old["confusion_matrix"] = np.attr("asarray")(a);
        } else {
          // a fold that could not be scored leaves no matrix: the set has no score
          rec.attr("score") = py::float_(std::nan(""));
        }
      } else if (PyDict_Check(py::object(rec.attr("score")).ptr())) {
        // A matrix and a plain number cannot be summed, so a set with mixed kinds of score ends as
        // NaN.
        rec.attr("score") = py::float_(std::nan(""));
      } else {
        // NaN is sticky here: once one fold has made the sum NaN, later numeric folds leave it so.
        rec.attr("score") = add(rec.attr("score"), score);
      }
      rec.attr("time") = add(rec.attr("time"), t);
      rec.attr("cv_id") = add(rec.attr("cv_id"), py::int_(1));
      rec.attr("cv_scores").attr("append")(score);
      // Keeps the latest completion time. A fold without one is passed over, and the first real
      // time replaces a stored None.
      if (!ct.is_none() && (py::object(rec.attr("max_completion_time")).is_none() ||
                            cmp(ct, rec.attr("max_completion_time"), Py_GT)))
        rec.attr("max_completion_time") = ct;
      rec.attr("cv_ids").attr("append")(r.attr("cv_id"));
      rec.attr("completion_times").attr("append")(ct);
      rec.attr("runtimes").attr("append")(t);
    }
    // The fold count each record must reach: n_splits under cross-validation, otherwise a single
    // evaluation.
    py::object expected = truth(self.attr("enable_CV")) ? py::object(self.attr("n_splits")) : py::object(py::int_(1));
    py::list out;
    const bool gd = py::object(gatrel.attr("ttype")).equal(TT.attr("GD_RUN"));
    py::object timedout = py::getattr(gatrel, "timedout_tasks", py::int_(0));
    for (py::handle kv : recs.attr("items")()) {
      py::object rec = py::reinterpret_borrow<py::tuple>(kv)[1];
      // A GD_RUN task is averaged over the folds it actually has, so the count check below cannot
      // fail for it.
      py::object n = gd ? py::object(rec.attr("cv_id")) : expected;
      // The timeout count belongs to the whole task, not to one parameter set. If it is not zero,
      // every record of this call gets a NaN score and time, even one with all its folds, while
      // the per-fold lists stay filled.
      if (timedout.equal(py::int_(0))) {
        vk::check(py::object(rec.attr("cv_id")).equal(n),
                  vk::cat(py::str("res.cv_id should be equal to n_splits. Here res.cv_id:"), py::str(rec.attr("cv_id")),
                          py::str(" while n_splits:"), py::str(n)));
        py::object s = rec.attr("score");
        if (PyDict_Check(s.ptr())) {
          if (truth(s.attr("__contains__")("confusion_matrix"))) {
            py::object cm = np.attr("asarray")(s["confusion_matrix"], "dtype"_a = "float64");
            // Summed matrices are divided by their grand total, not by the number of folds, so the
            // cells become shares that add up to 1: a cell of 50 in a total of 200 becomes 0.25.
            s["confusion_matrix"] = tdiv(cm, cm.attr("sum")());
          } else {
            rec.attr("score") = py::float_(std::nan(""));
          }
        } else {
          rec.attr("score") = tdiv(s, n);
        }
        rec.attr("time") = tdiv(rec.attr("time"), n);
      } else {
        logger(m).attr("info")(vk::cat(py::str(timedout), py::str(" few folds timedout, ignoring mean fold scores")));
        rec.attr("score") = py::float_(std::nan(""));
        rec.attr("time") = py::float_(std::nan(""));
      }
      // The fold counter has served its purpose in the check and the means above; -1 now marks the
      // record as a merge of folds. Resetting it earlier would break both.
      rec.attr("cv_id") = -1;
      out.append(rec);
    }
    return out;
  }, py::arg("gatrel"), py::arg("results"));

  // Returns pairs of one parameter's value and the merged record. Entries are reduced to bare
  // results before merging, so the second separation inside the merge passes them through and the
  // metrics are not pushed twice.
  ps.def("gather_pval_cv_results", [m](py::object self, py::object key, py::object gatrel, py::object results) {
    py::list triples = self.attr("_separate_results")(gatrel, results);
    py::list plain;
    for (py::handle t : triples)
      plain.append(vk::isinstance(t, m.attr("EvalResult")) ? py::reinterpret_borrow<py::object>(t)
                                                           : py::object(py::reinterpret_borrow<py::object>(t)[py::int_(2)]));
    py::list out;
    for (py::handle r : self.attr("gather_generic_cv_results")(gatrel, plain))
      out.append(py::make_tuple(r.attr("params")[key], r));
    return out;
  }, py::arg("key"), py::arg("gatrel"), py::arg("results"));

  // Accepts either a list of plain results, returned as it is, or a list of dicts from metric name
  // to entry. For dicts it returns the scoring metric's entries and pushes the merged records of
  // all metrics to the pipeline info as a side effect.
  ps.def("_separate_results", [m](py::object self, py::object gatrel, py::object results) -> py::object {
    py::object name = m.attr("_get_scoring_name")(self.attr("globals")["scoring"]);
    py::object ER = m.attr("EvalResult");
    const bool is_list = PyList_CheckExact(results.ptr());
    // the calls that the engine stopped (a Ctrl+C stops all work) gave no result: left out,
    // as calls given up at the run's stop time are; the run ends by its interrupt
    if (is_list && !truth(vk::import_from("vek.automl.xengine.core", "can_work")())) {
      py::list answered;
      for (py::handle r : results)
        if (!r.is_none()) answered.append(r);
      results = answered;
    }
    if (is_list) {
      // An empty list also counts as all plain and is returned here, which covers the case where
      // every call was stopped.
      bool all = true;
      for (py::handle r : results) all = all && vk::isinstance(r, ER);
      if (all) return results;
    }
    if (!(is_list && py::len(results) && PyDict_Check(py::object(results[py::int_(0)]).ptr()) &&
          truth(py::object(results[py::int_(0)]).attr("__contains__")(name))))
      vk::check(false, vk::cat(py::str("Wrong type for results: "), py::str(results), py::str(", type: "),
                               py::str(py::type::of(results))));
    // The first item fixes the metric names; a later item that lacks one of them raises a key
    // error.
    py::list names = vk::builtin("list")(results[py::int_(0)]);
    py::list kept;
    py::dict per;
    for (py::handle n : names) per[n] = py::list();
    for (py::handle item : results) {
      for (py::handle n : names) {
        py::object e = py::reinterpret_borrow<py::object>(item)[n];
        // The scoring entry is kept in its original form, tuple or not, while the per-metric lists
        // take only the result at index 2 of a tuple.
        if (py::reinterpret_borrow<py::object>(n).equal(name)) kept.append(e);
        per[n].attr("append")(PyTuple_Check(e.ptr()) ? py::object(e[py::int_(2)]) : e);
      }
    }
    py::dict merged;
    for (py::handle n : names) merged[n] = self.attr("gather_generic_cv_results")(gatrel, per[n]);
    py::dict update;
    update[py::type::of(self.attr("globals")["est"]).attr("__name__")] = merged;
    m.attr("get_config")().attr("pipeinfo").attr("push")("Score metrics", update);
    return kept;
  }, py::arg("gatrel"), py::arg("results"));

  ps.def("terminate", [m, TT](py::object self, py::object pending_rpsecs) {
    py::object log = logger(m);
    log.attr("info")(py::str("Terminating prematurely salvaging for useful results from {} pending tasks")
                         .format(py::len(pending_rpsecs)));
    for (py::handle t : pending_rpsecs) {
      py::object saved = t.attr("temp_results");
      // A task that saved nothing is skipped before the type check, so only tasks with partial
      // results have to be PVAL_RUN.
      if (py::len(saved) == 0) continue;
      vk::check(py::object(t.attr("ttype")).equal(TT.attr("PVAL_RUN")));
      // The last of the four returned values holds the pairs, and the second half of each pair is
      // the result to salvage.
      py::object pts = vk::unpack(self.attr("sort_pt_pairs")(t.attr("paramkey"), saved), 4)[3];
      py::list useful;
      for (py::handle pt : pts) useful.append(vk::unpack(pt, 2)[1]);
      if (vk::logs_at(logger(m), kInfo))
        log.attr("info")(py::str("[{}] Found {} useful results").format(t.attr("paramkey"), py::len(useful)));
      self.attr("add_new_results")(useful);
    }
  }, py::arg("pending_rpsecs"));

  ps.def("summary", [m](py::object self, py::object logging) -> py::object {
    py::object best = self.attr("best_N_params");
    if (truth(logging)) logger(m).attr("info")("Total Number of Trials: %d", py::len(best));
    if (py::len(best)) return best;
    py::object nan = m.attr("np").attr("nan");
    // With no trial finished, the caller still gets a one-element list: the default parameters
    // with NaN as score and time.
    py::object r = m.attr("EvalResult")("params"_a = self.attr("get_default_stats")(), "score"_a = nan,
                                        "cv_scores"_a = vk::L1(nan), "time"_a = nan,
                                        "scoring"_a = self.attr("globals")["scoring"]);
    return vk::L1(py::make_tuple(r.attr("score"), r.attr("params"), r));
  }, py::arg("logging") = true);

  // ------------------------------------------------------------------ live progress plot
  ps.def("update_viz", [m](py::object self, py::object best_all, py::object key, py::object best_pt,
                           py::object def_score) {
    // Adds one time point, so each score line must gain exactly one value below, or the x and y
    // data would differ in length when drawn.
    self.attr("timeline").attr("append")(sub(m.attr("time").attr("time")(), self.attr("uptime")));
    py::dict fresh;
    if (!best_all.is_none()) fresh["tuned"] = best_all;
    if (!best_pt.is_none() && !key.is_none()) fresh[key] = best_pt;
    for (py::handle kv : self.attr("scorelines").attr("items")()) {
      auto nl = vk::unpack(kv, 2);
      py::list line = nl[1];
      // Fills earlier gaps once the default score is known: [None, None] with 0.7 becomes [0.7,
      // 0.7].
      if (!def_score.is_none())
        for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(line)); ++i)
          if (py::object(line[i]).is_none()) line[i] = def_score;
      // A line without a new value repeats its last one and runs flat, so it must already hold at
      // least one entry.
      line.append(truth(fresh.attr("__contains__")(nl[0])) ? py::object(fresh[nl[0]]) : py::object(line[py::len(line) - 1]));
    }
    self.attr("draw_plots")();
  }, py::arg("best_all"), py::arg("key"), py::arg("best_pt") = py::none(), py::arg("def_score") = py::none());

  ps.def("draw_plots", [m](py::object self, py::object final_) {
    py::object cm = vk::mod("matplotlib.cm");
    vk::mod("matplotlib.pyplot");
    py::list names = vk::L1(py::str("tuned"));
    py::object colours = cm.attr("rainbow")(m.attr("np").attr("linspace")(0, 1, py::len(names)));
    py::object ax = self.attr("ax"), fig = self.attr("fig");
    py::object lines = self.attr("scorelines"), timeline = self.attr("timeline");
    // The first call creates the line, legend and titles; later calls only replace the line's
    // data. Pairing with the names stops after the first line, so a marker added by a final draw
    // is left alone.
    if (py::len(ax.attr("lines"))) {
      for (py::handle pair : vk::builtin("zip")(ax.attr("lines"), names)) {
        auto ln = vk::unpack(pair, 2);
        ln[0].attr("set_xdata")(timeline);
        ln[0].attr("set_ydata")(lines[ln[1]]);
      }
    } else {
      for (py::handle pair : vk::builtin("zip")(colours, names)) {
        auto cn = vk::unpack(pair, 2);
        ax.attr("plot")(timeline, lines[cn[1]], "-o", "c"_a = cn[0], "label"_a = cn[1]);
      }
      ax.attr("legend")("loc"_a = "lower right");
      py::object g = self.attr("globals");
      ax.attr("set_title")(py::str("Hyperparameter optimization for {}").format(py::type::of(g["est"]).attr("__name__")));
      ax.attr("set_xlabel")("Time (sec)");
      ax.attr("set_ylabel")(py::str("Scores ({})").format(g["scoring"]));
    }
    py::object tuned = lines["tuned"];
    py::object t = tuned[py::int_(py::len(tuned) - 1)];
    if (truth(lines.attr("__contains__")("default"))) {
      bool complete = true;
      for (py::handle v : lines["default"]) complete = complete && !v.is_none();
      if (complete && !t.is_none()) {
        // limits that lie below and above both values, whatever their sign
        const double d = dbl(lines["default"][py::int_(0)]), tv = dbl(t);
        const double lo = std::min(d, tv), hi = std::max(d, tv);
        // The margin is 0.5% of the larger of the gap and the biggest magnitude. For -0.5 and -0.4
        // it is 0.0025, giving limits of about -0.5025 and -0.3975. The tiny constant keeps the
        // limits apart when both values are 0.
        const double pad = std::max(std::fabs(hi - lo), std::max(std::fabs(lo), std::fabs(hi))) * 0.005 + 1e-9;
        ax.attr("set_ylim")(vk::list_of(py::float_(lo - pad), py::float_(hi + pad)));
      }
    }
    py::object x = timeline[py::int_(py::len(timeline) - 1)];
    // Leaves a tenth of the elapsed time free on the right: at 50 seconds the axis ends at 55.
    ax.attr("set_xlim")(vk::list_of(py::int_(0), add(x, mul(py::float_(0.1), x))));
    // The final draw rings the last tuned point with a large hollow red circle.
    if (truth(final_))
      ax.attr("plot")(x, t, "marker"_a = "o", "markeredgewidth"_a = 5, "fillstyle"_a = "none", "markersize"_a = 25,
                      "color"_a = "red");
    fig.attr("tight_layout")();
    fig.attr("canvas").attr("draw")();
    // Lets the window process its events now, so the figure refreshes while the search is still
    // running.
    fig.attr("canvas").attr("flush_events")();
  }, py::arg("final") = false);

  // Redraws the existing lines with the closing marker, without adding a point to the timeline.
  ps.def("show_plots", [](py::object self, py::object def_score, py::object def_params) {
    self.attr("draw_plots")("final"_a = true);
  }, py::arg("def_score"), py::arg("def_params"));
}

}  // namespace ferrow
