"""Whole searches driven in-process: every task's arguments go to an objective with a known
optimum (or to a scikit-learn estimator on the in-memory dataset), every result comes back
through the result dispatch, until the search says it is done."""
import logging
import math

import numpy as np
import pytest
from sklearn.base import BaseEstimator

from vek.automl.tune.ferrow import ParamSearch
from vek.automl.tune.harrik import EvalResult
from vek.automl.tune.pemmet import TamselTaskType as T

from tune_stubs import classes

NaN = float("nan")


class Obj(BaseEstimator):
    def __init__(self, p=10, q=0.9, kind="a"):
        self.p = p
        self.q = q
        self.kind = kind


SPACE = {"p": {"type": "discrete", "range": [1, 100]}, "q": {"type": "continuous", "range": [0.0, 1.0]},
         "kind": {"type": "categorical", "range": ["a", "b", "c"]}}


def objective(params):
    p, q, kind = params.get("p", 30), params.get("q", 0.2), params.get("kind", "b")
    return -((p - 30) ** 2) / 2000.0 - (q - 0.2) ** 2 + (0.1 if kind == "b" else 0.0)


@pytest.fixture(autouse=True)
def backend(config):
    config.set(backend="sklearn", visual=False)
    return config


def evaluate(search, task, arg, nan_every=0, counter=[0]):
    """The result of one evaluation tuple, in the form the evaluation functions return."""
    value, fold = arg
    if task.ttype == T.GENERIC_RUN:
        params = dict(task.def_params)
        params.update({k: v for k, v in zip(search.all_keys, value) if v is not None})
    else:
        params = dict(task.def_params)
        params[task.paramkey] = value
    counter[0] += 1
    score = NaN if nan_every and counter[0] % nan_every == 0 else objective(params)
    res = EvalResult(params, score, 0.01 + 0.001 * params.get("p", 1), "accuracy", cv_id=fold)
    if task.ttype == T.GENERIC_RUN:
        return {"accuracy": res}
    return {"accuracy": (task.paramkey, value, res)}


def drive(search, limit=3000, **kw):
    """Runs the search to its end; returns the evaluated (set, fold) keys in order."""
    queue = list(search.init())
    evaluated = []
    steps = 0
    while queue:
        steps += 1
        assert steps < limit, "the search does not end"
        task = queue.pop(0)
        args = [a for g in task.args for a in g] if task.ttype == T.PVAL_RUN else list(task.args)
        results = [evaluate(search, task, a, **kw) for a in args]
        for r in results:
            res = next(iter(r.values()))
            res = res[2] if isinstance(res, tuple) else res
            if task.ttype != T.GD_RUN and res.params != search.get_default_stats():
                # the default set is evaluated by every first task of a search without a
                # default run, and a descent step may land on a value tried before
                evaluated.append((search.eval_cache.hash_params(res.params), res.cv_id))
        task.tot_returned = len(results)
        nxt = search.process_results(results, task)
        if nxt:
            queue.extend(nxt)
    return evaluated


def new_search(space=SPACE, K=6, seed=7, cv=False, **kw):
    return ParamSearch(space, True, 0.01, 0.0001, K, Obj(), classes(), 3 if cv else None, cv, 3, None,
                       "accuracy", random_state=seed, **kw)


@pytest.mark.parametrize("K, seed, cv", [(4, 1, False), (6, 7, True), (5, 3, False), (8, 11, False)])
def test_search_reaches_the_optimum(K, seed, cv):
    s = new_search(K=K, seed=seed, cv=cv)
    evaluated = drive(s)
    assert len(evaluated) == len(set(evaluated)), "a parameter set was evaluated twice"
    best = s.best_N_params[0][1]
    assert best["kind"] == "b"
    assert abs(best["p"] - 30) <= 20 and abs(best["q"] - 0.2) <= 0.3
    assert s.summary(logging=False)[0][0] == pytest.approx(objective(best))


def test_seed_repeats_the_task_sequence():
    assert drive(new_search(seed=5)) == drive(new_search(seed=5))


def test_custom_step_and_nan_scores():
    space = dict(SPACE, p={"type": "discrete", "range": [0, 100], "epsilon": 5})
    s = new_search(space, K=6)
    evaluated = drive(s, nan_every=7)
    assert len(evaluated) == len(set(evaluated))
    # NaN scores rank last
    scores = [e[0] for e in s.best_N_params]
    finite = [x for x in scores if not math.isnan(x)]
    assert scores[:len(finite)] == finite


def test_numeric_only_and_categorical_only_spaces():
    for space in ({"q": SPACE["q"]}, {"kind": SPACE["kind"]}):
        s = new_search(space)
        drive(s)
        assert s.best_N_params


def test_scikit_learn_estimator_on_the_in_memory_dataset():
    from sklearn.tree import DecisionTreeClassifier
    from vek.automl.tune.pemmet import tamsel_task_registry
    space = {"max_depth": {"type": "discrete", "range": [1, 8]},
             "criterion": {"type": "categorical", "range": ["gini", "entropy"]}}
    s = ParamSearch(space, True, 0.01, 0.0001, 4, DecisionTreeClassifier(max_depth=2, random_state=0), classes(120),
                    3, True, 3, None, "accuracy", random_state=3)
    reg = tamsel_task_registry()
    queue = list(s.init())
    n = 0
    while queue:
        n += 1
        assert n < 500
        task = queue.pop(0)
        f = reg[task.ttype](task)
        args = [a for g in task.args for a in g] if task.ttype == T.PVAL_RUN else list(task.args)
        results = [f(a) for a in args]
        task.tot_returned = len(results)
        queue.extend(s.process_results(results, task) or [])
    assert s.all_done()
    assert s.best_N_params[0][0] >= 0.8 and s.best_N_params[0][1]["max_depth"] >= 1


# ---------------------------------------------------------------- dispatch paths

def point(v, score, key="p"):
    return (v, EvalResult({key: v, "q": 0.5, "kind": "a"}, score, 1.0, "accuracy"))


def test_descent_step_and_its_faults():
    s = new_search()
    rng = [1, 100]
    assert s.do_gd_process("p", rng, [point(10, 0.8), point(20, 0.7)]) == 20
    assert s.do_gd_process("q", [1.0, 100.0], [point(10, 0.8), point(20, 0.7)]) == pytest.approx(19.98)
    assert s.do_gd_process("q", [1.0, 100.0], [point(10, 0.8), point(5, 0.6)]) == pytest.approx(5.02)
    assert math.isnan(s.do_gd_process("p", rng, [point(3, 0.5), point(3, 0.5)]))
    assert math.isnan(s.do_gd_process("p", rng, [point(3, 0.5), point(3, 0.6)]))
    assert math.isnan(s.do_gd_process("p", [1, 19], [point(10, 0.8), point(20, 0.7)]))


@pytest.mark.parametrize("ptype, rng, pts, expected", [
    # a continuous threshold with the integer bound 0 keeps its fractional step
    ("continuous", [0, 1], [(0.1, 0.8), (0.2, 0.7)], 0.18),
    ("continuous", [0, 100], [(10, 0.8), (20, 0.7)], 19.98),
    # a discrete parameter steps in whole numbers whatever its bounds are written as
    ("discrete", [1.0, 100.0], [(10, 0.8), (20, 0.7)], 20),
    ("discrete", [-10, 10], [(-3, 0.5), (-2.5, 0.5)], -3),
])
def test_descent_step_rounds_only_discrete_parameters(ptype, rng, pts, expected):
    s = new_search({"t": {"type": ptype, "range": rng}})
    got = s.do_gd_process("t", rng, [point(v, sc, key="t") for v, sc in pts])
    assert got == pytest.approx(expected)
    assert isinstance(got, int) is (ptype == "discrete")


def test_gradient_reduction_worked_example():
    s = new_search({"p": {"type": "continuous", "range": [1, 100]}})
    s.score_threshold = 0.001
    seen = []
    s.pick_K_lognorm_pts = lambda key, lo, hi, *a: seen.append((lo, hi, a[-1])) or [22.9, 23.0, 24.0, 25.0]
    pts = [point(10, 0.80), point(20, 0.85), point(30, 0.86), point(40, 0.84)]
    key, nxt, new, best = s.do_grad_reduce("p", [1, 100], {}, [], pts)
    lo, hi, pivot = seen[0]
    assert pivot == pytest.approx(24.285714) and (lo, hi) == (pytest.approx(22.857143), pytest.approx(25.714286))
    assert nxt == [22.9, 23.0, 24.0, 25.0] and [b[0] for b in best] == [30, 40, 10, 20] and len(new) == 4
    # an equal-value best pair gives no line and no values
    same = [point(30, 0.9), point(30, 0.9), point(10, 0.5), point(20, 0.6)]
    assert s.do_grad_reduce("p", [1, 100], {}, [], same)[1] == []
    # NaN scores rank last
    nan_pts = [point(10, NaN), point(20, 0.85), point(30, 0.86), point(40, 0.84)]
    assert s.do_grad_reduce("p", [1, 100], {}, [], nan_pts)[3][0][0] in (30, 40)


@pytest.mark.parametrize("nr, processed, new, eid, done", [
    (50, 5, 3, "0.0", True), (50, 5, 2, "0.0", False), (10, 0, 5, "0.1", True), (12, 0, 5, "0.1", False)])
def test_completion_by_remaining_results(nr, processed, new, eid, done):
    s = new_search({"kind": {"type": "categorical", "range": list("abcdefg")}})
    s.n_splits = 5 if nr == 50 else 2

    class Task:
        paramkey, epoch_id, def_params, temp_results, nr_tasks, tot_returned, num_processed = \
            "kind", eid, {}, [], nr, 0, processed
        done = False
    t = Task()
    s.num_pval_run_qed["kind"] = 1
    pts = [point("abcdefg"[i], 0.1 * i, key="kind") for i in range(new)]
    s.gather_pval_cv_results = lambda key, g, r: pts
    s.do_grad_reduce = lambda key, rng, d, b, passed: (key, None, [p[1] for p in passed], passed)
    s.minK = 1
    s.process_pval_results([], t)
    assert t.done is done and s.num_pval_run_qed["kind"] == (0 if done else 1)


def test_significant_change_and_categorical_reruns():
    s = new_search(dict(SPACE, p={"type": "discrete", "range": [0, 100]}))
    s.best_param_set.update(p=15.5, q=0.5, kind="a")
    assert s.is_sig_change(None, {"p": 10, "q": 0.5}) == {"p": 15.5}
    s.best_param_set["p"] = 15
    assert s.is_sig_change(None, {"p": 10, "q": 0.5}) == {}
    s.best_param_set["p"] = 40

    class Task:
        def_params = {"p": 10, "q": 0.5, "kind": "a"}
    tasks = s.chk_for_nnrerun_tasks(Task())
    assert [(t.paramkey, [v for g in t.args for v, _ in g]) for t in tasks] == [("kind", ["b", "c"])]
    assert s.chk_for_nnrerun_tasks(Task()) == []


def test_best_individual_run_once():
    s = new_search()
    for k, v in (("p", 30), ("q", 0.2), ("kind", "b")):
        s.pstate[k].add_best_pts("0.0", [(v, EvalResult({k: v}, 0.9, 1.0, "accuracy")),
                                         (v, EvalResult({k: v}, 0.8, 1.0, "accuracy"))])

    class Task:
        paramkey = None
    [t] = s.chk_best_indiv_param_run(Task())
    assert t.ttype == T.GENERIC_RUN and t.args == [(["b", 30, 0.2], -1)]
    assert s.chk_best_indiv_param_run(Task()) == []


def test_update_best_param_set_only_in_sync_mode():
    s = new_search()
    with pytest.raises(AssertionError, match="Invalid call for ASYNChronous Tamsel"):
        s.update_best_param_set([])


# ---------------------------------------------------------------- fold aggregation, summary

class G:
    def __init__(self, ttype=T.GENERIC_RUN, timedout=0):
        self.ttype, self.paramkey, self.queue_time, self.timedout_tasks = ttype, None, 0.0, timedout


def test_fold_merge_order_and_timeouts(caplog):
    s = new_search(cv=True)
    s.n_splits = 5
    folds = [3, 0, 4, 1, 2]
    rs = [EvalResult({"p": 1, "q": 0.5, "kind": "a"}, 0.1 * (i + 1), 2.0, "accuracy", cv_id=f,
                     completion_time=10 + i) for i, f in enumerate(folds)]
    [m] = s.gather_generic_cv_results(G(), rs)
    assert m.score == pytest.approx(0.3) and m.time == 2.0 and m.cv_ids == folds and m.cv_id == -1
    assert m.max_completion_time == 14
    [t] = s.gather_generic_cv_results(G(timedout=1), rs[:3])
    assert math.isnan(t.score) and math.isnan(t.time)
    assert s.gather_generic_cv_results(G(), []) == []


def test_confusion_matrices_line_up_by_label():
    s = new_search(cv=True)
    s.n_splits = 2
    a = EvalResult({"p": 1}, {"confusion_matrix": [[5, 1], [2, 4]], "confusion_matrix_labels": [0, 1]}, 1.0, "cm")
    b = EvalResult({"p": 1}, {"confusion_matrix": [[6, 1], [0, 3]], "confusion_matrix_labels": [2, 1]}, 1.0, "cm")
    [m] = s.gather_generic_cv_results(G(), [a, b])
    assert m.score["confusion_matrix_labels"] == [0, 1, 2]
    assert (np.asarray(m.score["confusion_matrix"]) * 22).tolist() == [[5, 1, 0], [2, 7, 0], [0, 1, 6]]
    c = EvalResult({"p": 2}, {"confusion_matrix": [[1]], "confusion_matrix_labels": [0]}, 1.0, "cm")
    d = EvalResult({"p": 2}, {}, 1.0, "cm")
    [n] = s.gather_generic_cv_results(G(), [c, d])
    assert math.isnan(n.score)


def test_salvage_and_summary():
    s = new_search()
    assert math.isnan(s.summary()[0][0]) and s.summary()[0][1] == {"kind": "a", "p": 10, "q": 0.9}

    class Task:
        ttype, paramkey = T.PVAL_RUN, "p"
        temp_results = [point(5, 0.5), point(1, 0.1), point(3, 0.3)]
    s.terminate([Task()])
    assert [e[1]["p"] for e in s.summary()] == [5, 3, 1]


# ---------------------------------------------------------------- live plot

def test_live_plot_under_agg(config):
    import matplotlib
    matplotlib.use("Agg")
    config.set(visual=True)
    s = new_search({"p": SPACE["p"]})
    s.update_viz(None, None)
    assert s.scorelines["tuned"] == [None, None] and len(s.timeline) == 2
    s.update_viz(-0.5, "p", best_pt=-0.6, def_score=-0.7)
    assert s.scorelines == {"p": [-0.7, -0.7, -0.6], "tuned": [-0.7, -0.7, -0.5], "default": [-0.7] * 3}
    lo, hi = s.ax.get_ylim()
    # negative scores stay inside the limits
    assert lo < -0.7 and hi > -0.5
    s.show_plots(None, None)
    assert len(s.ax.lines) == 2 and s.ax.lines[1].get_color() == "red"
    assert s.ax.get_title() == "Hyperparameter optimization for Obj"


class Loud(list):
    """A range that counts how often it is turned into text."""

    shown = 0

    def __repr__(self):
        type(self).shown += 1
        return list.__repr__(self)


def test_trace_lines_are_formatted_only_when_their_level_is_enabled(caplog):
    s = new_search()
    same = [point(3, 0.5), point(3, 0.5)]
    Loud.shown = 0
    caplog.set_level(logging.WARNING, logger="vek.automl.tune.ferrow")
    assert math.isnan(s.do_gd_process("p", Loud([1, 100]), same))
    assert Loud.shown == 0
    caplog.set_level(logging.DEBUG, logger="vek.automl.tune.ferrow")
    assert math.isnan(s.do_gd_process("p", Loud([1, 100]), same))
    assert Loud.shown == 1
    assert "WARN: grad is NaN or INF; param_range: [1, 100]" in caplog.text


@pytest.mark.parametrize("step, asks", [(5, True), (6, False)])
def test_descent_runs_at_most_six_steps(step, asks):
    from vek.automl.tune.gatrel import Gatrel
    s = new_search({"q": SPACE["q"]})
    calls = []
    s.get_gd_task_parallel = lambda *a, **kw: calls.append((a, kw)) or ["next step"]

    def qpt(v, score):
        return (v, EvalResult({"q": v}, score, 1.0, "accuracy"))

    second, first = qpt(0.3, 0.5), qpt(0.4, 0.6)
    quorbel = {"epoch_id": "0.0", "best_2pts": [second, first]}
    g = Gatrel(T.GD_RUN, "q", [(0.5, -1)], s.globals, {"q": 0.4}, quorbel)
    g.gd_epoch_id, g.original_quorbel, g.original_curr_eid, g.original_eid = step, quorbel, "0.0", "0.1"
    g.prev_xnew = [0.5]
    g.tot_returned = 1
    out = s.process_results([{"accuracy": ("q", 0.5, EvalResult({"q": 0.5}, 0.9, 1.0, "accuracy"))}], g)
    # the parameter is marked done after every step; a queued next step keeps the search going
    assert s.param_search_done["q"] is True
    if asks:
        (key, q, eid, nxt), kw = calls[0]
        assert (key, q, eid, nxt, kw["epoch_id"], kw["prev_xnew"]) == ("q", quorbel, "0.0", "0.1", step, [0.5])
        # a new point better than both comes first and the former second point drops out
        assert [p[0] for p in kw["best_2_pts"]] == [0.5, 0.4]
        assert out[0] == "next step"
    else:
        assert calls == [] and "next step" not in out
