// ParamSearch: result processing. A finished single-parameter task (intake, pairing, gradient
// reduction, completion), the ranked results, the next-task builders, the run of the
// individually best values, the dispatch of every finished task, point pairing, the
// gradient-descent step, and the re-runs after a significant change.
#include "ferrow.hpp"
#include "pure/searchpts.hpp"

#include <algorithm>
#include <cmath>

namespace ferrow {
// Registers the methods that turn finished tasks into new ones. process_results is the entry
// point: it picks the handler by task type, records the results, updates the parameter's state,
// and then queues a further gradient reduction, a descent step, or nothing. Two records steer this
// for each parameter: num_pval_run_qed counts the open value runs, and param_search_done tells
// all_done when to stop.
void result_methods(const py::module_& m, vk::Class& ps) {
  py::object TT = m.attr("TamselTaskType");

  ps.def("process_pval_results", [m](py::object self, py::object results, py::object gatrel) {
    py::object log = logger(m);
    py::object verb = m.attr("LOGL_VERB");
    py::list new_results;
    py::object key = gatrel.attr("paramkey");
    py::object batch = self.attr("gather_pval_cv_results")(key, gatrel, results);
    py::object edge = self.attr("edge_runs_completed");
    py::object saved = gatrel.attr("temp_results");
    // This block runs until the key is marked, so the cost model is set up once. A non-numeric
    // parameter has no low and high end to compare and is marked straight away.
    if (!truth(edge[key])) {
      if (!truth(self.attr("isnumeric")[key])) {
        edge[key] = true;
      } else {
        py::list all = vk::builtin("list")(batch);
        all.attr("extend")(saved);
        // Earlier saved points count here as well, so the two ends may come from different
        // batches.
        if (py::len(all) > 2) {
          py::list srt = vk::builtin("sorted")(all, "key"_a = vk::builtin("eval")("lambda p: p[0]"));
          py::object lo = srt[0], hi = srt[py::len(srt) - 1];
          // The lowest and highest values must differ for their run times to say how cost changes
          // with the value. If they are equal, the key stays unmarked and a later batch tries
          // again.
          if (cmp(value_at(lo), value_at(hi), Py_LT)) {
            py::object t0 = py::object(lo[py::int_(1)]).attr("time"), t1 = py::object(hi[py::int_(1)]).attr("time");
            self.attr("calc_cost_model")(key, value_at(lo), value_at(hi), t0, t1);
            edge[key] = true;
            if (vk::logs_at(logger(m), kDebug))
              log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] cost model in place "),
                                        vk::legacy_repr(vk::list_of(value_at(lo), value_at(hi))), py::str(":"),
                                        vk::legacy_repr(vk::list_of(t0, t1))));
          }
        }
      }
    }
    const py::ssize_t n_saved = py::len(saved);
    if (n_saved && vk::logs_at(logger(m), verb))
      log.attr("log")(verb, vk::cat(py::str("["), py::str(key), py::str(":"), py::str(gatrel.attr("epoch_id")),
                                    py::str("] Have earlier saved results ("), py::str(py::int_(n_saved)),
                                    py::str("): "), vk::legacy_repr(saved)));
    // Points held back from earlier calls rejoin the new batch, because the missing partner of a
    // saved point may have arrived only now.
    py::list combined = vk::builtin("list")(batch);
    combined.attr("extend")(saved);
    auto four = vk::unpack(self.attr("sort_pt_pairs")(key, combined), 4);
    py::object num_pts = four[0], to_pass = four[1], to_save = four[2], sorted_pts = four[3];
    py::object processed = gatrel.attr("num_processed");
    // The first reduction of a task waits for minK pairs. Once something has been processed, a
    // single pair is enough to go on.
    const bool round = (cmp(num_pts, self.attr("minK"), Py_GE) && processed.equal(py::int_(0))) ||
                       (cmp(num_pts, py::int_(1), Py_GE) && cmp(processed, py::int_(0), Py_GT));
    py::object eval_results = py::none();
    py::object qed = self.attr("num_pval_run_qed");
    if (round) {
      if (truth(self.attr("isnumeric")[key])) vk::check(py::len(to_pass) > 1);
      if (vk::logs_at(logger(m), verb))
        log.attr("log")(verb, vk::cat(py::str("["), py::str(key), py::str(":"), py::str(gatrel.attr("epoch_id")),
                                      py::str("] pts_passed ("), py::str(py::int_(py::len(to_pass))),
                                      py::str("): "), vk::legacy_repr(to_pass)));
      py::object best2 = self.attr("pstate")[key].attr("get_best_pts")(gatrel.attr("epoch_id"));
      auto r = vk::unpack(self.attr("do_grad_reduce")(key, self.attr("param_space")[key]["range"],
                                                      gatrel.attr("def_params"), best2, to_pass), 4);
      // do_grad_reduce must hand back one result per point passed in, because the remaining count
      // below relies on that number.
      vk::check(py::len(r[2]) == py::len(to_pass));
      new_results.attr("extend")(r[2]);
      eval_results = py::make_tuple(r[0], r[1], r[3]);
      // nr_tasks counts single folds, so dividing by n_splits gives points. With 40 tasks, 5
      // splits, 4 points processed before and 4 now, the remainder is 8 - 8 = 0. process_results
      // adds the new count to num_processed only after this method returns.
      const double remain = dbl(gatrel.attr("nr_tasks")) / dbl(self.attr("n_splits")) -
                            (dbl(processed) + static_cast<double>(py::len(new_results)));
      py::object eid = gatrel.attr("epoch_id");
      const bool first = eid.equal(py::str("0.0"));
      // The first epoch may close with up to two points still outstanding, while later epochs must
      // have handled all of theirs.
      if ((first && remain <= 2) || (!first && remain == 0)) {
        // The done flag ensures that a task lowers the open-run count only once, even if the first
        // epoch closes early and a late batch arrives afterwards.
        if (!truth(gatrel.attr("done"))) qed[key] = sub(qed[key], py::int_(1));
        // In a later epoch nothing is outstanding at this point, so a saved point could no longer
        // find a partner. In the first epoch leftovers are allowed.
        vk::check(first || py::len(to_save) == 0);
        gatrel.attr("done") = true;
      }
      if (vk::logs_at(logger(m), kDebug))
        log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] Gatrel: "), py::str(vk::to_int(gatrel.attr("nr_tasks"))),
                                  py::str(" tot =? "), py::str(vk::to_int(gatrel.attr("tot_returned"))),
                                  py::str(" returned qed: "), py::str(vk::to_int(qed[key])), py::str(";pts_saved "),
                                  py::str(py::int_(py::len(to_save)))));
    } else if (py::object(gatrel.attr("nr_tasks")).equal(gatrel.attr("tot_returned")) &&
               processed.equal(py::int_(0))) {
      // The whole task is back and no reduction ever ran, so no more partners will come. All
      // points are passed on as results, paired or not, and the task is closed.
      for (py::handle pt : sorted_pts) new_results.append(vk::unpack(pt, 2)[1]);
      py::list pool = vk::builtin("list")(sorted_pts);
      pool.attr("extend")(self.attr("pstate")[key].attr("get_best_pts")(gatrel.attr("epoch_id")));
      py::object best4 = head(best_first(m, pool), 4);
      if (vk::logs_at(logger(m), kInfo))
        log.attr("info")(vk::cat(py::str("["), py::str(key), py::str("] Not enough points ("),
                                 py::str(py::int_(py::len(new_results))), py::str(") for GReduce, falling back to GD")));
      if (!truth(gatrel.attr("done"))) qed[key] = sub(qed[key], py::int_(1));
      gatrel.attr("done") = true;
      // The second entry decides what process_results does next: an empty list leads it to
      // consider gradient descent, while None marks a non-numeric parameter as done.
      eval_results = py::make_tuple(key, truth(self.attr("isnumeric")[key]) ? py::object(py::list()) : py::none(), best4);
    } else {
      // More results are still due, so the whole set is kept. The new-result list stays empty, and
      // process_results then returns early without queueing anything.
      to_save = sorted_pts;
    }
    if (py::len(to_save)) {
      // This replaces the old list rather than extending it. The earlier saved points were merged
      // into the batch above, so extending would store them twice.
      gatrel.attr("temp_results") = to_save;
      if (vk::logs_at(logger(m), verb))
        log.attr("log")(verb, vk::cat(py::str("["), py::str(key), py::str(":"), py::str(gatrel.attr("epoch_id")),
                                      py::str("] pts saved for later ("), py::str(py::int_(py::len(to_save))),
                                      py::str("): "), vk::legacy_repr(to_save)));
    } else {
      gatrel.attr("temp_results") = py::list();
    }
    return py::make_tuple(eval_results, new_results);
  }, py::arg("results"), py::arg("gatrel"));

  // Fits a line through each of two good pairs and searches next around the point where the lines
  // cross. The answer is the key, the next values, the plain results and the best points. An empty
  // list of next values means there is no usable crossing; None means the parameter is not
  // numeric.
  ps.def("do_grad_reduce", [m](py::object self, py::object key, py::object param_range, py::object def_params,
                               py::object best_pts, py::object results_to_proc) -> py::object {
    py::object log = logger(m);
    const bool talk = vk::logs_at(logger(m), kDebug);
    py::list results = vk::builtin("list")(results_to_proc);
    py::list new_results;
    // Collected before best_pts is added, so that the earlier best points are not reported as new
    // results.
    for (py::handle pt : results) new_results.append(py::reinterpret_borrow<py::object>(pt)[py::int_(1)]);
    if (!truth(self.attr("isnumeric")[key]))
      return py::make_tuple(key, py::none(), new_results, head(best_first(m, results), 4));
    // From here on, places 2g and 2g + 1 must hold the two points of pair g. The results come
    // paired from sort_pt_pairs, and best_pts has to follow the same layout.
    results.attr("extend")(best_pts);
    // ranked by score, best first; a NaN score ranks last
    const py::ssize_t n = py::len(results);
    std::vector<double> score(n);
    for (py::ssize_t i = 0; i < n; ++i) score[i] = dbl(score_of(results[i]));
    std::vector<py::ssize_t> order(n);
    for (py::ssize_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](py::ssize_t a, py::ssize_t b) {
      // NaN compares false with everything, which would break the consistent order that the sort
      // requires, so it is handled explicitly before scores are compared.
      if (std::isnan(score[b])) return !std::isnan(score[a]);
      if (std::isnan(score[a])) return false;
      return score[a] > score[b];
    });
    // Turns a place in the ranking into a pair number. If the best point sits at index 5 of
    // results, its pair is 5 / 2 = 2, made up of indices 4 and 5.
    auto pair_of = [&](py::ssize_t place) { return order[place] / 2; };
    auto pair_pts = [&](py::ssize_t gid) { return vk::list_of(results[2 * gid], results[2 * gid + 1]); };
    py::list empty;
    // Two lines need two pairs, so with fewer than three points there is nothing to intersect.
    if (n < 3) return py::make_tuple(key, empty, new_results, py::list(results));
    py::object best_pval = value_at(results[order[0]]);
    // Looks for the best point outside the leading pair. A pair has two points, so if second place
    // belongs to it as well, third place cannot. With the order 4, 5, 0, 1 the leading pair is 2,
    // s_ind becomes 2 and the second pair is 0.
    py::ssize_t gid1 = pair_of(0), s_ind = pair_of(1) != gid1 ? 1 : 2;
    py::ssize_t gid2 = pair_of(s_ind);
    py::list range1 = pair_pts(gid1), range2 = pair_pts(gid2);
    py::list best_new = vk::builtin("list")(range1);
    best_new.attr("extend")(range2);
    if (talk)
      log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] Best pts: \n\t"), py::str(vk::list_of(range1[0], range1[1])),
                                py::str(",\n\t"), py::str(range2)));
    // If the best pair hardly beats the runner-up, the reduction stops with no next values,
    // although the four best points are still returned for the state.
    if (score[order[0]] - score[order[s_ind]] <= dbl(self.attr("score_threshold")))
      return py::make_tuple(key, empty, new_results, best_new);
    auto x = [](py::handle pt) { return dbl(value_at(pt)); };
    auto y = [](py::handle pt) { return dbl(score_of(pt)); };
    if (x(range1[0]) == x(range1[1])) return py::make_tuple(key, empty, new_results, best_new);  // no line
    auto [m1, b1] = vk::pure::line_through(x(range1[0]), x(range1[1]), y(range1[0]), y(range1[1]));
    double m2 = 0;
    bool new_pt = false;
    py::list r2 = range2;
    // Goes down the ranking until a pair with a sloping line turns up or the last place is
    // reached. A later place can belong to the leading pair itself; its slope then equals m1 and
    // the parallel test below ends the reduction.
    for (;;) {
      r2 = pair_pts(pair_of(s_ind));
      // Two equal values give no slope. The loop only continues while m2 is 0, so m2 is still 0 at
      // this exit, and the second line becomes a level one through the score of r2[1].
      if (x(r2[0]) == x(r2[1])) break;
      m2 = vk::pure::line_through(x(r2[0]), x(r2[1]), y(r2[0]), y(r2[1])).first;
      if (m2 != 0 || s_ind >= n - 1) break;
      ++s_ind;
      new_pt = true;
    }
    const double b2 = y(r2[1]) - m2 * x(r2[1]);
    if (new_pt && talk)
      log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] non-zero(?) slope is diff: "), vk::legacy_repr(r2)));
    if (talk)
      log.attr("debug")(vk::cat(py::str("["), py::str(key), vk::pct("] (%f)x + (%f); (%f)x + (%f)", m1, b1, m2, b2)));
    // Parallel lines never cross, and the intersection would divide by a slope difference of zero.
    if (m1 == m2) {
      log.attr("debug")("[%s] WARN: they are parallel", key);
      return py::make_tuple(key, empty, new_results, best_new);
    }
    double pivot = vk::pure::intersect(m1, b1, m2, b2);
    const double est = pivot * m1 + b1;
    auto top = [&](py::list r) { return std::max(y(r[0]), y(r[1])); };
    // This is only logged. The pivot is still used even when its estimate lies below both pairs.
    if (est < top(range1) && est < top(range2))
      log.attr("debug")("[%s] WARN: Pivot point has lower estimates than the best", key);
    const double lo = dbl(param_range[py::int_(0)]), hi = dbl(param_range[py::int_(1)]);
    py::object pivot_v = py::float_(pivot);
    if (pivot < lo || pivot > hi) {
      if (vk::logs_at(logger(m), kDebug))
        log.attr("debug")(vk::cat(py::str("["), py::str(key),
                                  vk::pct("] Pivot point (X=%f) has is outside the original range... readjusting", pivot)));
      // A crossing outside the range is moved to the nearer bound: with a range of 0 to 10, a
      // pivot of 14 becomes 10. The range's own object is used, so its Python type is kept.
      pivot_v = pivot < lo ? py::object(param_range[py::int_(0)]) : py::object(param_range[py::int_(1)]);
    }
    // The new results are passed along because process_results has not recorded them yet. The
    // greduce_call flag selects the points spread around the pivot.
    py::list next = self.attr("get_next_K_pts")(key, best_pval, pivot_v, self.attr("K"), "fresh_results"_a = new_results,
                                                "greduce_call"_a = true);
    py::list out;
    // Fewer than four values cannot form the two pairs that the next reduction needs. out then
    // stays empty, which sends process_results on to gradient descent.
    if (py::len(next) < 4) {
      if (vk::logs_at(logger(m), kDebug))
        log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] WARN: Have only "), py::str(py::int_(py::len(next))),
                                  py::str(" (<4) points, giving up..")));
    } else {
      out = vk::builtin("sorted")(next);
      if (vk::logs_at(logger(m), kDebug))
        log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] Got "), py::str(py::int_(py::len(next))),
                                  vk::pct(" next pts around (X=%f)", pivot_v)));
    }
    return py::make_tuple(key, out, new_results, best_new);
  }, py::arg("key"), py::arg("param_range"), py::arg("def_params"), py::arg("best_pts"), py::arg("results_to_proc"));

  ps.def("add_new_results", [m](py::object self, py::object new_results, py::object default_run) {
    py::object log = logger(m);
    py::object ui = m.attr("LOGL_UI");
    // For the default run, the entry of its parameter set in eval_queued is set to true, and the
    // first result is kept as default_res for later comparison.
    if (truth(default_run)) {
      py::object first = new_results[py::int_(0)];
      py::object queued = self.attr("eval_queued");
      auto kv = vk::unpack(queued.attr("get")(first.attr("params")), 2);
      queued.attr("put_with_key")(kv[0], true);
      self.attr("default_res") = first;
    }
    py::object cache = self.attr("eval_cache");
    py::list best = self.attr("best_N_params");
    const bool talk_ui = vk::logs_at(logger(m), ui), talk = vk::logs_at(logger(m), kDebug);
    for (py::handle r : new_results) {
      py::object score = r.attr("score"), params = r.attr("params");
      auto kv = vk::unpack(cache.attr("get")(params), 2);
      // A parameter set is ranked only the first time it is seen. A repeated evaluation leaves
      // both the cache and the ranking as they were and is merely logged next to the stored score.
      if (kv[1].is_none()) {
        cache.attr("put_with_key")(kv[0], r);
        best.append(py::make_tuple(score, params, r));
        if (talk_ui) log.attr("log")(ui, vk::cat(vk::legacy_repr(params), vk::pct(" -- %f", score)));
      } else if (talk) {
        log.attr("debug")(vk::cat(vk::legacy_repr(params), vk::pct(" == %f =? %f", kv[1].attr("score"), score)));
      }
    }
    py::list ranked = vk::rank_best_first(best, m.attr("score_compare"));
    // Assigning to the full slice changes the existing list in place, so other holders of
    // best_N_params see the new order as well.
    best[vk::builtin("slice")(py::none())] = ranked;
    py::object head = best[py::int_(0)];
    if (talk_ui)
      log.attr("log")(ui, vk::cat(vk::pct("Best Overall score: %f", head[py::int_(0)]), py::str(" hp_set: "),
                                  vk::legacy_repr(head[py::int_(1)])));
    // The best set is likewise updated key by key and not replaced. Anything holding the same
    // dictionary sees the change, and a key absent from the winning set keeps its former value.
    py::object bps = self.attr("best_param_set");
    for (py::handle kv : head[py::int_(1)].attr("items")()) {
      auto p = vk::unpack(kv, 2);
      bps[p[0]] = p[1];
    }
    if (truth(self.attr("visual"))) {
      py::object d = self.attr("get_default_stats")(true);
      self.attr("update_viz")(py::none(), py::none(), py::none(), d.is_none() ? py::none() : py::object(d.attr("score")));
    }
  }, py::arg("new_results"), py::arg("default_run") = false);

  // Ranks the new results together with the known ones to find the set that would lead, without
  // storing anything. The list is a copy and the cache is only read, so add_new_results can still
  // record the same results later. The returned dict is a fresh copy too.
  ps.def("get_def_param_set_dry_run", [m](py::object self, py::object new_results) {
    py::list entries = vk::builtin("list")(self.attr("best_N_params"));
    py::object cache = self.attr("eval_cache");
    for (py::handle r : new_results) {
      auto kv = vk::unpack(cache.attr("get")(r.attr("params")), 2);
      if (kv[1].is_none()) entries.append(py::make_tuple(r.attr("score"), r.attr("params"), r));
    }
    py::list ranked = vk::rank_best_first(entries, m.attr("score_compare"));
    return py::dict(py::object(ranked[py::int_(0)])[py::int_(1)]);
  }, py::arg("new_results"));

  ps.def("get_greduce_task", [m, TT](py::object self, py::object key, py::object K_pts, py::object eid,
                                     py::object nxt_eid) -> py::object {
    if (py::len(K_pts) == 0) return py::list();
    py::object task = m.attr("Gatrel")(TT.attr("PVAL_RUN"), key, self.attr("pts_to_rspec_args")(key, K_pts),
                                       self.attr("globals"), self.attr("best_param_set"),
                                       self.attr("get_quorbel")(key, nxt_eid));
    if (vk::logs_at(logger(m), kInfo))
      logger(m).attr("info")(vk::cat(py::str("["), py::str(key), py::str(":"), py::str(eid), py::str("->"), py::str(nxt_eid),
                                     py::str("] Q-ing next GReduce with pts: "), vk::legacy_repr(K_pts)));
    // The task is registered as queued before it is returned, so that later free-value tests can
    // take its values into account.
    py::object tasks = self.attr("note_evals_queued")(vk::L1(task));
    py::object qed = self.attr("num_pval_run_qed");
    // Counts one more open run for this parameter. process_pval_results takes it back when the
    // task is marked done, and gradient descent waits until the count is zero.
    qed[key] = add(qed[key], py::int_(1));
    return tasks;
  }, py::arg("key"), py::arg("K_pts"), py::arg("eid"), py::arg("nxt_eid"));

  ps.def("get_gd_task_parallel", [m, TT](py::object self, py::object key, py::object quorbel, py::object eid,
                                         py::object nxt_eid, py::object epoch_id, py::object best_2_pts,
                                         py::object prev_xnew, py::object best_gd_params) -> py::object {
    py::object log = logger(m);
    py::object shown = best_first(m, quorbel["best_2pts"]);
    if (vk::logs_at(logger(m), kInfo))
      log.attr("info")(vk::cat(py::str("["), py::str(key), py::str(":"), py::str(eid), py::str("->"), py::str(nxt_eid),
                               py::str(":"), py::str(vk::to_int(epoch_id)), py::str("] Q-ing GD from "),
                               vk::legacy_repr(shown[py::int_(0)])));
    // The first step starts from the current best set. Later steps keep the set handed over from
    // the step before, so that one descent compares scores under the same other parameters.
    const bool first = epoch_id.equal(py::int_(0));
    py::object base = first ? py::object(self.attr("best_param_set")) : best_gd_params;
    py::object GD = TT.attr("GD_RUN");
    // This first task object is never queued. It is built only to read its globals and its best
    // two points, which are needed to compute the value that the real task will run.
    py::object probe = m.attr("Gatrel")(GD, key, vk::L1(key), self.attr("globals"), base, quorbel);
    py::object gvals = probe.attr("globals");
    py::object xnew = self.attr("do_gd_process")(
        "key"_a = key, "param_range"_a = gvals["param_space"][key]["range"],
        "best_2_pts"_a = best_2_pts.is_none() ? py::object(probe.attr("best_2pts")) : best_2_pts);
    if (vk::logs_at(logger(m), kInfo))
      log.attr("info")(vk::cat(py::str("["), py::str(key), py::str("]: GD_RUN Epoch: "), py::str(vk::to_int(epoch_id)),
                               py::str(",  xnew: "), py::str(xnew)));
    py::object done = self.attr("param_search_done");
    const double xv = dbl(xnew);
    // The descent ends when do_gd_process returns NaN, as it does for a step out of range, or when
    // it returns a value that was already tried, which would only repeat a known result.
    if (!std::isfinite(xv) || truth(prev_xnew.attr("__contains__")(xnew))) {
      done[key] = true;
      return py::list();
    }
    // Without cross-validation there is a single run, marked by fold -1. Otherwise the same value
    // is run once for each of the n_splits folds.
    py::list args;
    if (py::object(gvals["cv"]).is_none())
      args.append(py::make_tuple(xnew, -1));
    else
      for (py::handle f : vk::builtin("range")(self.attr("n_splits"))) args.append(py::make_tuple(xnew, f));
    py::object rspec = m.attr("Gatrel")(GD, key, args, self.attr("globals"), base, quorbel);
    // Numbering starts at 1 for the first step. process_results continues while the number is at
    // most 5, so one descent has at most six runs.
    rspec.attr("gd_epoch_id") = add(epoch_id, py::int_(1));
    // process_results reads these three fields back to call this method again for the following
    // step.
    rspec.attr("original_curr_eid") = eid;
    rspec.attr("original_eid") = nxt_eid;
    rspec.attr("original_quorbel") = quorbel;
    // Copying before the append keeps the caller's list, and the shared default list of this
    // method, unchanged.
    py::list tried = vk::builtin("list")(prev_xnew);
    tried.append(xnew);
    rspec.attr("prev_xnew") = tried;
    if (!first) rspec.attr("best_2pts") = best_2_pts;
    return self.attr("note_evals_queued")(vk::L1(rspec));
  }, py::arg("key"), py::arg("quorbel"), py::arg("eid"), py::arg("nxt_eid"), py::arg("epoch_id") = 0,
     py::arg("best_2_pts") = py::none(), py::arg("prev_xnew") = py::list(), py::arg("best_gd_params") = py::none());

  // With no parameters listed the loop finds nothing unfinished and the answer is true.
  ps.def("all_done", [](py::object self) {
    for (py::handle v : self.attr("param_search_done").attr("values")())
      if (!truth(v)) return false;
    return true;
  });

  ps.def("get_best_indiv_params", [m](py::object self) -> py::object {
    py::dict bparams;
    for (py::handle k : self.attr("all_keys")) {
      py::object st = self.attr("pstate")[k];
      py::object pts = st.attr("get_best_pts")(st.attr("get_current_eid")());
      // One parameter without any points makes the combination incomplete, so None is returned
      // instead of a partial set.
      if (py::len(pts) == 0) return py::none();
      bparams[k] = value_at(best_first(m, pts)[py::int_(0)]);
    }
    return bparams;
  });

  // Tries the combination of each parameter's own best value, which may never have been run as one
  // set. It is queued as a generic run only when it has neither been evaluated nor queued.
  ps.def("chk_best_indiv_param_run", [m, TT](py::object self, py::object gatrel) {
    py::list tasks;
    py::object best = self.attr("get_best_indiv_params")();
    if (!best.is_none()) {
      py::object log = logger(m);
      if (vk::logs_at(logger(m), kDebug))
        log.attr("debug")(vk::cat(py::str("["), py::str(gatrel.attr("paramkey")), py::str("] Best params so far: "),
                                  vk::legacy_repr(best)));
      auto kv = vk::unpack(self.attr("eval_cache").attr("get")(best), 2);
      // The key computed by the cache lookup is reused here, so both tables are asked about
      // exactly the same set.
      auto qv = vk::unpack(self.attr("eval_queued").attr("get_with_key")(kv[0]), 2);
      if (kv[1].is_none() && qv[1].is_none()) {
        // The values are passed as a bare list without names, so their order has to follow
        // all_keys.
        py::list pvals;
        for (py::handle k : self.attr("all_keys")) pvals.append(best[k]);
        if (vk::logs_at(logger(m), kDebug))
          log.attr("debug")(vk::cat(py::str("Best param run queued: "), vk::legacy_repr(best)));
        py::object args = self.attr("pts_to_rspec_args")(py::none(), vk::L1(pvals))[py::int_(0)];
        tasks.append(m.attr("Gatrel")(TT.attr("GENERIC_RUN"), py::none(), args, self.attr("globals"),
                                      self.attr("best_param_set"), py::none()));
      }
    }
    return self.attr("note_evals_queued")(tasks);
  }, py::arg("gatrel"));

  ps.def("process_results", [m, TT](py::object self, py::object results, py::object gatrel) -> py::object {
    py::object log = logger(m);
    py::object verb = m.attr("LOGL_VERB");
    if (vk::logs_at(logger(m), verb))
      log.attr("log")(verb, vk::cat(py::str("[PS] Got results: "), py::repr(gatrel), py::str(" : "), vk::legacy_repr(results)));
    py::list new_results;
    py::object eval_results = py::none();
    py::list tasks;
    py::object ttype = gatrel.attr("ttype");
    py::object done = self.attr("param_search_done");
    if (ttype.equal(TT.attr("GENERIC_RUN"))) {
      py::object edge = self.attr("edge_runs_completed");
      // With async_edge_runs off, a generic result that arrives before the edge runs are complete
      // is handed over entirely to process_edge_results. Nothing below runs for it.
      if (!truth(self.attr("async_edge_runs")) && !truth(edge))
        return self.attr("process_edge_results")(gatrel, results);
      new_results = self.attr("gather_generic_cv_results")(gatrel, results);
    } else if (ttype.equal(TT.attr("PVAL_RUN"))) {
      auto pr = vk::unpack(self.attr("process_pval_results")(results, gatrel), 2);
      eval_results = pr[0];
      new_results = pr[1];
      // No new results means the points were saved to wait for partners. Returning now avoids
      // ranking and state updates based on nothing.
      if (py::len(new_results) == 0) {
        vk::check(eval_results.is_none(), "No new_results cannot result in GD fallback");
        return py::list();
      }
    } else if (ttype.equal(TT.attr("GD_RUN"))) {
      py::object key = gatrel.attr("paramkey");
      py::list pts = self.attr("gather_pval_cv_results")(key, gatrel, results);
      vk::check(py::len(pts) == 1, vk::cat(py::str("only one model eval result per GD_RUN task, got "),
                                           py::str(py::int_(py::len(pts)))));
      py::object pt = pts[0];
      py::object ynew = pt[py::int_(1)];
      if (vk::logs_at(logger(m), kDebug))
        log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str(":"), py::str(gatrel.attr("epoch_id")),
                                  py::str("] GD results: \n\t"), vk::legacy_repr(ynew.attr("params")), py::str(":"),
                                  vk::legacy_repr(ynew.attr("score"))));
      // The new point competes with the two the step started from, and the best two become the
      // basis of the next step. A poor step therefore does not displace better points.
      py::list pool = best_first(m, gatrel.attr("best_2pts"));
      pool.append(pt);
      py::object best2 = head(best_first(m, pool), 2);
      if (cmp(gatrel.attr("gd_epoch_id"), py::int_(5), Py_LE)) {
        tasks.attr("extend")(self.attr("get_gd_task_parallel")(
            key, gatrel.attr("original_quorbel"), gatrel.attr("original_curr_eid"), gatrel.attr("original_eid"),
            "epoch_id"_a = gatrel.attr("gd_epoch_id"), "best_2_pts"_a = best2, "prev_xnew"_a = gatrel.attr("prev_xnew"),
            "best_gd_params"_a = gatrel.attr("def_params")));
      } else {
        done[key] = true;
      }
      // None in place of next values makes the code below mark this key done and return the tasks
      // gathered so far, including a further descent step if one was created.
      eval_results = py::make_tuple(key, py::none(), best2);
      new_results = vk::L1(ynew);
    } else {
      throw std::runtime_error("Received a result from a task type that is not recognized or not supported yet");
    }
    // Recording comes first because the change test, the rerun checks and the free-value test
    // below all have to see the updated best set.
    self.attr("add_new_results")(new_results);
    // Generic runs belong to no single parameter, so they stop here once their scores are
    // recorded.
    if (eval_results.is_none()) return py::none();
    auto er = vk::unpack(eval_results, 3);
    py::object key = er[0], next = er[1], best_pts = er[2];
    py::object st = self.attr("pstate")[key];
    // Compares the set this task was run with to the current best. The task's own key is left out,
    // since that is the value it was meant to vary.
    py::dict sig = self.attr("is_sig_change")(key, gatrel.attr("def_params"));
    const bool best_changed = truth(st.attr("add_best_pts")(gatrel.attr("epoch_id"), best_pts));
    if (truth(self.attr("visual"))) {
      py::object best_all = py::object(self.attr("best_N_params")[py::int_(0)])[py::int_(0)];
      py::object best_pt = py::none();
      if (best_changed)
        best_pt = score_of(best_first(m, st.attr("get_state")(gatrel.attr("epoch_id"))["best_2pts"])[py::int_(0)]);
      self.attr("update_viz")(best_all, key, "best_pt"_a = best_pt);
    }
    // The next call of process_pval_results for this task uses the count to tell a first reduction
    // from a later one and to work out how many points remain.
    gatrel.attr("num_processed") = add(gatrel.attr("num_processed"), py::int_(py::len(new_results)));
    tasks.attr("extend")(self.attr("chk_for_nnrerun_tasks")(gatrel));
    tasks.attr("extend")(self.attr("chk_best_indiv_param_run")(gatrel));
    // The next values were chosen against the dry-run best set. This confirms that they are still
    // free against the set actually recorded.
    for (py::handle f : self.attr("is_inq")(key, next, py::list(), self.attr("best_param_set"))) vk::check(!truth(f));
    if (next.is_none()) {
      done[key] = true;
      return tasks;
    }
    if ((py::len(sig) || best_changed) && vk::logs_at(logger(m), kDebug))
      log.attr("debug")(vk::cat(py::str("[PSTATE] Default changed significantly("), py::repr(sig), py::str(") or best_pts("),
                                py::repr(py::bool_(best_changed)), py::str(") changed")));
    py::object qed = self.attr("num_pval_run_qed");
    py::object eid = gatrel.attr("epoch_id");
    // Runs at most twice. Non-empty next values either return or are emptied at the end of the
    // first pass, and the branch for empty values returns in every case.
    for (;;) {
      if (py::len(next) == 0) {
        py::object curr = st.attr("get_current_eid")();
        // A negative count means a run was closed more often than it was opened, after which no
        // decision based on the count would hold.
        if (cmp(qed[key], py::int_(0), Py_LT)) {
          log.attr("info")(py::str("CRITICAL!!! {} has num_pval_run_qed = {}").format(key, qed[key]));
          vk::check(false);
        }
        py::object q = self.attr("get_quorbel")(key, curr);
        const bool dup = truth(self.attr("isgd_inq")(key, q["best_2pts"], self.attr("best_param_set")));
        // Descent starts only when no value run is open for the key, more than three best points
        // exist, and the same descent is not already queued. An open run could still change the
        // points it would start from.
        if (py::object(qed[key]).equal(py::int_(0)) && py::len(q["best_2pts"]) > 3 && !dup) {
          py::object nxt = st.attr("get_next_eid")(curr, sig, best_changed);
          tasks.attr("extend")(self.attr("get_gd_task_parallel")(key, q, curr, nxt, "epoch_id"_a = 0,
                                                                 "best_2_pts"_a = py::none(), "prev_xnew"_a = py::list()));
        } else {
          if (vk::logs_at(logger(m), kDebug))
            log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] DID NOT QUEUE GD_RUN "), py::str(curr),
                                      py::str(" in-q:"), py::str(vk::to_int(qed[key])), py::str(" (!= 0)")));
          // The key is finished only if no run is open. Otherwise the run that completes later
          // passes through here and decides again.
          if (py::object(qed[key]).equal(py::int_(0))) done[key] = true;
        }
        return tasks;
      }
      py::object nxt = st.attr("get_next_eid")(eid, sig, best_changed);
      // An unchanged epoch id means neither the other parameters nor the best points moved enough
      // to justify new runs, so the proposed values are dropped.
      if (!nxt.equal(eid)) {
        tasks.attr("extend")(self.attr("get_greduce_task")(key, next, eid, nxt));
        return tasks;
      }
      if (vk::logs_at(logger(m), kDebug))
        log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] NOT Q-ing next PVAL_Runs "), py::str(eid)));
      // While other runs are open, the decision is left to them. With none open, the emptied list
      // sends the second pass to the descent branch.
      if (!py::object(qed[key]).equal(py::int_(0))) return tasks;
      next = py::list();
    }
  }, py::arg("results"), py::arg("gatrel"));

  ps.def("update_best_param_set", [m, TT](py::object self, py::object tasks) {
    vk::check(truth(self.attr("sync")), "Invalid call for ASYNChronous Tamsel");
    for (py::handle t : tasks) {
      // Later descent steps keep the parameter set their descent began with. Replacing it halfway
      // would compare scores taken under different settings.
      if (py::object(t.attr("ttype")).equal(TT.attr("GD_RUN")) && !py::object(t.attr("gd_epoch_id")).equal(py::int_(0)))
        continue;
      // Each task gets its own copy because add_new_results changes best_param_set in place, and
      // is_sig_change later needs the values the task actually ran with.
      t.attr("def_params") = m.attr("copy").attr("copy")(self.attr("best_param_set"));
    }
  }, py::arg("tasks"));

  // ------------------------------------------------------------------ point pairing
  py::object first_item = vk::modattr("operator", "itemgetter")(0);
  ps.def("sort_pt_pairs", [m, first_item](py::object self, py::object key, py::object pts_to_sort) -> py::object {
    if (!truth(self.attr("isnumeric")[key])) {
      // Non-numeric values have no distance, so all of them pass and none is saved. The count is
      // raised to at least 2 even for a single point.
      const py::ssize_t n = py::len(pts_to_sort);
      return py::make_tuple(py::int_(std::max<py::ssize_t>(2, n)), pts_to_sort, py::list(), pts_to_sort);
    }
    py::object first = pts_to_sort[py::int_(0)];
    // Accepts either bare values or entries whose first item is the value. The first element
    // decides for the whole input, which therefore must be uniform and not empty.
    const bool pairs = PyList_CheckExact(first.ptr()) || PyTuple_CheckExact(first.ptr());
    py::list sorted_pts = pairs ? vk::builtin("sorted")(pts_to_sort, "key"_a = first_item)
                                : vk::builtin("sorted")(pts_to_sort);
    py::object epsilon = self.attr("get_param_epsilon")(key);
    py::object log = logger(m);
    py::object verb = m.attr("LOGL_VERB");
    const bool talk = truth(log.attr("isEnabledFor")(verb));
    if (talk) {
      vk::LegacyPrint lp;
      log.attr("log")(verb, py::str("Input pts: ") + py::str(sorted_pts));
      log.attr("log")(verb, vk::cat(py::str("["), py::str(key), py::str("] Epsilon: "), vk::pct("%f", epsilon)));
    }
    // Half an epsilon of slack allows for rounding: with an epsilon of 0.1, values 0.1 apart are
    // partners and values 0.2 apart are not.
    py::object reach = num(PyNumber_Multiply(py::float_(1.5).ptr(), epsilon.ptr()));
    py::list to_pass, to_save;
    long num_pts = 0, skip = 1;
    py::ssize_t last_ind = -1;
    py::object prev = m.attr("np").attr("nan");
    const py::ssize_t n = py::len(sorted_pts);
    // With epsilon 1, the values 1, 2, 3, 7, 8 give the pairs 1, 2 and 7, 8, while 3 is saved
    // because 7 is too far away. skip is set to 2 after a match, so the next value only becomes
    // the new left neighbour and no point is used in two pairs.
    for (py::ssize_t i = 0; i < n; ++i) {
      py::object p = sorted_pts[i];
      py::object v = pairs ? py::object(p[py::int_(0)]) : p;
      if (skip <= 0) {
        // Two equal neighbours reaching this comparison would be a pair without a slope, so the
        // check stops them.
        vk::check(!cmp(v, prev, Py_EQ));
        py::object dist = num(PyNumber_Absolute(num(PyNumber_Subtract(v.ptr(), prev.ptr())).ptr()));
        if (cmp(dist, reach, Py_LE)) {
          ++num_pts;
          to_pass.append(sorted_pts[i - 1]);
          to_pass.append(p);
          skip = 2;
          last_ind = i;
        } else {
          to_save.append(sorted_pts[i - 1]);
          // Only the left point is settled here. The current one is still pending and may pair
          // with the value after it.
          last_ind = i - 1;
        }
      }
      --skip;
      prev = v;
    }
    // The last value has no right neighbour to decide its fate, so it is saved unless the loop
    // already paired it. This also covers an input of one point.
    if (last_ind != n - 1) to_save.append(sorted_pts[n - 1]);
    if (talk) {
      vk::LegacyPrint lp;
      log.attr("log")(verb, py::str("Pts_to_pass: ") + py::str(to_pass));
      log.attr("log")(verb, py::str("Pts_to_save: ") + py::str(to_save));
    }
    return py::make_tuple(py::int_(num_pts), to_pass, to_save, sorted_pts);
  }, py::arg("key"), py::arg("pts_to_sort"));

  ps.def("do_gd_process", [m](py::object self, py::object key, py::object param_range, py::object best_2_pts,
                              py::object learn_rate) -> py::object {
    // The better point comes first, so x1, y1 is the better one and the input order does not
    // matter. At least two points are needed.
    py::list ranked = best_first(m, best_2_pts);
    py::object p1 = ranked[0], p2 = ranked[1];
    const double x1 = dbl(value_at(p1)), y1 = dbl(score_of(p1)), x2 = dbl(value_at(p2)), y2 = dbl(score_of(p2));
    vk::pure::Step st = vk::pure::descent_step(x1, y1, x2, y2, dbl(learn_rate));
    py::object log = logger(m);
    py::object lo = param_range[py::int_(0)], hi = param_range[py::int_(1)];
    if (!std::isfinite(st.xnew) && vk::logs_at(logger(m), kDebug))
      log.attr("debug")(vk::cat(py::str("WARN: grad is NaN or INF; param_range: "), py::repr(param_range),
                                py::str(", (x1,y1): "), py::repr(py::make_tuple(value_at(p1), score_of(p1))),
                                py::str("; (x2,y2): "), py::repr(py::make_tuple(value_at(p2), score_of(p2)))));
    // only a "discrete" parameter takes whole values: a continuous one may well have an
    // integer bound (a threshold in [0, 1]) and still needs its fractional steps
    py::object entry = self.attr("param_space").attr("get")(key);
    const bool whole = !entry.is_none() && is_discrete(entry.attr("get")("type"));
    py::object xnew = py::float_(st.xnew);
    // Rounding is limited to a finite gradient because converting NaN or infinity to an integer is
    // undefined in C++. A step to 6.5 becomes 7.
    if (whole && std::isfinite(st.grad)) xnew = py::int_(static_cast<long long>(vk::pure::round_half_away(st.xnew)));
    const double xv = dbl(xnew);
    // A step outside the range is turned into NaN and not moved to the bound. get_gd_task_parallel
    // reads that as the end of the descent.
    if (std::isnan(xv) || xv < dbl(lo) || xv > dbl(hi)) xnew = py::float_(std::nan(""));
    if (vk::logs_at(logger(m), kDebug))
      log.attr("debug")(vk::cat(py::str("["), py::str(key), py::str("] GD with pts "),
                                vk::legacy_repr(vk::list_of(p1, p2)),
                                vk::pct(" grad: %f lr: %f xnew: %f", st.grad, learn_rate, xnew)));
    return xnew;
  }, py::arg("key"), py::arg("param_range"), py::arg("best_2_pts"), py::arg("learn_rate") = 0.1);

  ps.def("is_sig_change", [m](py::object self, py::object key, py::object prev_params, py::object tol_factor) {
    py::object now = self.attr("get_best_param_set")();
    py::dict ret;
    for (py::handle k : self.attr("param_space")) {
      // Only numeric parameters present in both sets can be compared. When a key is given, that
      // parameter is skipped; None compares them all.
      if (!truth(now.attr("__contains__")(k)) || !truth(prev_params.attr("__contains__")(k)) ||
          !truth(self.attr("isnumeric")[k]) || (!key.is_none() && key.equal(k)))
        continue;
      py::object range = self.attr("param_space")[k]["range"];
      py::object span = sub(range[py::int_(1)], range[py::int_(0)]);
      py::object diff = num(PyNumber_Absolute(sub(prev_params[k], now[k]).ptr()));
      // The change has to exceed the given share of the range's width. For a range of 0 to 100 and
      // a factor of 0.05, moving from 30 to 35 does not count, but moving to 36 does.
      if (cmp(diff, mul(tol_factor, span), Py_GT)) {
        ret[k] = now[k];
        if (vk::logs_at(logger(m), kDebug))
          logger(m).attr("debug")(vk::cat(py::str("Detected significant change in "), py::str(k),
                                          vk::pct(" pval (%f -> %f)", prev_params[k], now[k])));
      }
    }
    return ret;
  }, py::arg("key"), py::arg("prev_params"), py::arg("tol_factor") = 0.05);

  // Non-numeric choices were scored under the earlier numeric settings, so a significant numeric
  // change makes their untried combinations worth running again.
  ps.def("chk_for_nnrerun_tasks", [m, TT](py::object self, py::object gatrel) {
    py::list tasks;
    py::dict change = self.attr("is_sig_change")(py::none(), gatrel.attr("def_params"));
    if (py::len(change)) {
      py::object best = self.attr("best_param_set");
      for (py::handle k : self.attr("param_space")) {
        if (truth(self.attr("isnumeric")[k])) continue;
        // One working copy serves all values of this key. Only its own entry is overwritten for
        // each lookup, and the best set stays untouched.
        py::object params = m.attr("copy").attr("copy")(best);
        py::list pts;
        for (py::handle v : self.attr("param_space")[k]["range"]) {
          // The value in use is already part of the best set, so only the alternatives are
          // considered, and of those only the ones not queued with the present settings.
          if (py::reinterpret_borrow<py::object>(v).equal(best[k])) continue;
          params[k] = v;
          if (vk::unpack(self.attr("eval_queued").attr("get")(params), 2)[1].is_none()) pts.append(v);
        }
        if (py::len(pts) == 0) continue;
        tasks.append(m.attr("Gatrel")(TT.attr("PVAL_RUN"), k, self.attr("pts_to_rspec_args")(k, pts),
                                      self.attr("globals"), best, self.attr("get_quorbel")(k)));
        // The new run is counted as open and the key is reopened, otherwise all_done could report
        // the end of the search while these runs are still pending.
        py::object qed = self.attr("num_pval_run_qed");
        qed[k] = add(qed[k], py::int_(1));
        self.attr("param_search_done")[k] = false;
      }
      if (py::len(tasks)) logger(m).attr("debug")("Re-running Non-numeric params..");
    }
    return self.attr("note_evals_queued")(tasks);
  }, py::arg("gatrel"));
}

}  // namespace ferrow
