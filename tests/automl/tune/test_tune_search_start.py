"""The search's opening moves: default values, cost models, bootstrap sets, the first
values of every parameter, the first tasks, and the candidate values of one parameter."""
import math

import numpy as np
import pytest

from vek.automl.tune.ferrow import ParamSearch
from vek.automl.tune.harrik import EvalResult
from vek.automl.tune.pemmet import TamselTaskType as T

from tune_stubs import Stub, classes

NaN = float("nan")


class Est(Stub):
    """A stub with numeric parameters p, q and a categorical kind."""

    def __init__(self, p=1, q=3, kind="gini", depth=1, l1_neurons=4, l1_layers=1):
        super().__init__(depth=depth, kind=kind, l1_neurons=l1_neurons, l1_layers=l1_layers)
        self.p = p
        self.q = q


def search(space, K=8, enable_CV=False, est=None, **kw):
    return ParamSearch(space, False, 0.01, 0.0001, K, est or Est(), classes(), 3, enable_CV, 3, None,
                       "accuracy", **kw)


@pytest.fixture(autouse=True)
def backend(config):
    config.set(backend="sklearn", visual=False)
    return config


def result(params, score, time=1.0):
    return EvalResult(dict(params), score, time, "accuracy")


# ---------------------------------------------------------------- default values

def test_default_stats_lifecycle():
    s = search({"p": {"type": "discrete", "range": [0, 10]}, "missing": {"type": "discrete", "range": [0, 4]}})
    assert s.get_default_stats(eval_res=True) is None
    d = s.get_default_stats()
    assert d == {"missing": None, "p": 1} and s.get_default_stats() is d
    r = result(d, 0.7)
    s.eval_cache.put_with_key(s.eval_cache.get(d)[0], r)
    assert s.get_default_stats(eval_res=True) is r and s.default_res is r
    assert s.get_default_stats() is r.params
    s.default_res = 5
    with pytest.raises(TypeError, match="Unexpected internal result type: 5"):
        s.get_default_stats()
    with pytest.raises(AssertionError, match="Unexpected type at this stage 5"):
        s.get_default_stats(eval_res=True)


@pytest.mark.parametrize("enabled, lo, hi, t0, t1, want", [
    (True, 1, 5, 2, 10, (2.0, 0.0)),
    (True, 1, 5, 10, 2, (-2.0, 12.0)),
    (True, 1, 5, 3, 3, (0.0, 3.0)),
    (False, 1, 5, 2, 10, None),
])
def test_cost_model(enabled, lo, hi, t0, t1, want):
    s = ParamSearch({"p": {"type": "discrete", "range": [0, 10]}}, enabled, 0.01, 0.0001, 4, Est(), classes(),
                    3, False, 3, None, "accuracy")
    s.cost_model["p"] = (9, 9)
    s.calc_cost_model("p", lo, hi, t0, t1)
    assert s.cost_model["p"] == want


# ---------------------------------------------------------------- bootstrap sets

def test_bootstrap_sets():
    space = {"p": {"type": "discrete", "range": [2, 20], "epsilon": 3},
             "kind": {"type": "categorical", "range": ["a", "b"]}}
    s = search(space)
    np.random.seed(1)
    edge = s.get_init_edge_pt()
    assert edge["p"] == 2 and edge["kind"] in ("a", "b")
    seen = set()
    for _ in range(60):
        seen.add(int(s.get_init_rand_pt("p")["p"]))
    assert seen <= {2, 5, 8, 11, 14, 17, 20} and len(seen) > 3
    np.random.seed(3)
    a = s.get_init_rand_pt()
    np.random.seed(3)
    assert s.get_init_rand_pt() == a


# ---------------------------------------------------------------- first tasks

def test_first_tasks_on_default_and_minval_sets():
    space = {"p": {"type": "discrete", "range": [0, 10]}, "q": {"type": "discrete", "range": [0, 10]}}
    s = search(space)
    s.param_epsilon["p"] = 1
    r = result({"p": 1, "q": 3}, 0.5)
    s.eval_cache.put_with_key(s.eval_cache.get(r.params)[0], r)
    tasks = s._ParamSearch__first_search({"p": [1, 2, 5, 6]})
    assert len(tasks) == 2 and s.num_pval_run_qed["p"] == 2
    d, b = tasks
    assert d.ttype == T.PVAL_RUN and d.args == [[(2, -1)], [(5, -1), (6, -1)]]
    assert d.def_params == {"p": 1, "q": 3} and d.temp_results == [(1, r)]
    assert b.args == [[(5, -1), (6, -1)]] and b.def_params == {"p": 0, "q": 0} and b.temp_results == [(1, r)]


def test_all_cached_parameter_keeps_later_bootstrap_tasks(caplog):
    space = {"p": {"type": "discrete", "range": [0, 10]}, "q": {"type": "discrete", "range": [0, 10]}}
    s = search(space)
    s.param_epsilon.update(p=1, q=1)
    r = result({"p": 1, "q": 3}, 0.5)
    s.eval_cache.put_with_key(s.eval_cache.get(r.params)[0], r)
    tasks = s._ParamSearch__first_search({"p": [1], "q": [5, 6]})
    by = [(t.paramkey, t.args) for t in tasks]
    assert by[0] == ("p", [[]]) and tasks[0].nr_tasks == 0
    # q's own values were not all cached: its bootstrap task is built
    assert ("q", [[(5, -1), (6, -1)]]) in by[2:] and s.num_pval_run_qed == {"p": 1, "q": 2}


def test_single_parameter_and_no_bootstrap_mode():
    s = search({"p": {"type": "discrete", "range": [0, 10]}})
    s.param_epsilon["p"] = 1
    tasks = s._ParamSearch__first_search({"p": [0, 1, 4, 5]})
    assert [t.def_params for t in tasks] == [{"p": 1}]
    s2 = search({"p": {"type": "discrete", "range": [0, 10]}, "q": {"type": "discrete", "range": [0, 10]}})
    s2.bootstrap_mode = None
    assert len(s2._ParamSearch__first_search({"p": [4, 5]})) == 1
    assert s2._ParamSearch__first_search({}) == []


@pytest.mark.parametrize("K, kval", [(4, 6), (5, 8), (6, 9), (7, 11), (8, 12), (9, 14), (10, 15)])
def test_first_values_per_parameter(K, kval):
    asked = []

    class Rec(ParamSearch):
        def get_next_K_pts(self, key, best_pval, pivot_pval, K, **kw):
            asked.append((key, best_pval, pivot_pval, K))
            return super().get_next_K_pts(key, best_pval, pivot_pval, K, **kw)

    space = {"p": {"type": "continuous", "range": [0.0, 100.0]}, "depth": {"type": "discrete", "range": [1, 400]},
             "kind": {"type": "categorical", "range": ["gini", "entropy", "x"]}}
    s = Rec(space, False, 0.01, 0.0001, K, Est(), classes(), 3, False, 3, None, "accuracy")
    tasks = s.init()
    assert ("p", 0.0, 100.0, kval - 2) in asked
    kp = {t.paramkey: sorted({v for g in t.args for v, _ in g}) for t in tasks if t.def_params["p"] == 1}
    assert kp["kind"] == ["entropy", "x"]
    for key in ("p", "depth"):
        assert len(kp[key]) <= kval and 1 in kp[key]
    # nothing is queued twice
    assert len(tasks) >= 3


@pytest.mark.parametrize("default, lo, hi, want", [(5, 0, 10, [5, 6]), (9, 0, 10, [9, 10]),
                                                   (10, 0, 10, [9, 10]), (0, 0, 0, [0])])
def test_first_pair_at_the_range_ends(default, lo, hi, want):
    space = {"p": {"type": "discrete", "range": [lo, hi], "epsilon": 1}}
    s = search(space, est=Est(p=default))
    captured = {}
    s._ParamSearch__first_search = lambda K_pts: captured.update(K_pts) or []
    s.get_edge_greduce_tasks()
    assert set(want) <= set(captured["p"]) and captured["p"] == sorted(set(captured["p"]))


def test_only_categorical_space_keeps_default():
    s = search({"kind": {"type": "categorical", "range": ["gini", "entropy"]}})
    tasks = s.init()
    assert [v for g in tasks[0].args for v, _ in g] == ["gini", "entropy"]


def test_corner_grid_task():
    space = {a: {"type": "continuous", "range": [0.0, 1.0]} for a in "abc"}
    space["kind"] = {"type": "categorical", "range": ["x", "y"]}
    s = search(space, enable_CV=True)
    s.n_splits = 5
    s.async_edge_runs = False
    [t] = s.init()
    assert t.ttype == T.GENERIC_RUN and t.paramkey is None and t.epoch_id == "0.0" and len(t.args) == 40
    assert t.args[:5] == [((0.0, 0.0, 0.0, None), f) for f in range(5)]


CONT = {"type": "continuous", "range": [0.0, 1.0]}
CAT = {"type": "categorical", "range": ["x", "y"]}


@pytest.mark.parametrize("space, cv, n_args, first", [
    ({"a": CONT, "b": CONT, "c": CONT, "kind": CAT}, False, 8, ((0.0, 0.0, 0.0, None), -1)),
    # a range of three entries contributes all three: the corners triple
    ({"a": CONT, "p": {"type": "discrete", "range": [1, 5, 9]}}, False, 6, ((0.0, 1), -1)),
    ({"a": CONT, "p": {"type": "discrete", "range": [1, 5, 9]}}, True, 30, ((0.0, 1), 0)),
    # no numeric parameter: one corner, all None
    ({"kind": CAT, "k2": CAT}, True, 5, ((None, None), 0)),
])
def test_corner_counts(space, cv, n_args, first):
    s = search(space, enable_CV=cv)
    s.n_splits = 5
    s.async_edge_runs = False
    [t] = s.get_edge_grid_tasks()
    assert len(t.args) == n_args and t.args[0] == first
    corners = [c for c, _ in t.args]
    folds = [f for _, f in t.args]
    assert folds == ([f for _ in range(n_args // 5) for f in range(5)] if cv else [-1] * n_args)
    # corner by corner in cross-product order, the last parameter varying fastest
    assert corners == sorted(corners, key=lambda c: [s.param_space[k]["range"].index(v) if v is not None else 0
                                                     for k, v in zip(s.all_keys, c)])
    assert t.def_params == s.best_param_set and t.def_params is not s.best_param_set


def corner_results(s, task, score):
    """Every corner of the task evaluated on its fold, None values taken from the estimator."""
    out = []
    for corner, fold in task.args:
        params = {k: (v if v is not None else getattr(s.globals["est"], k)) for k, v in zip(s.all_keys, corner)}
        out.append({"accuracy": EvalResult(params, score(params), 1.0 + params.get("p", 0), "accuracy",
                                           cv_id=fold)})
    return out


@pytest.mark.parametrize("ptype, eps, hi, want", [
    ("discrete", 0.4, 10, [1, 9]), ("discrete", 1.4, 10, [1, 9]), ("discrete", 2.5, 10, [3, 7]),
    # a continuous step is the span times the parameter threshold, whatever "epsilon" says
    ("continuous", 0.4, 10, [0.1, 9.9]),
    # both near-end points, also when they coincide
    ("discrete", 1, 2, [1, 1]),
])
def test_corner_results_give_near_end_points(ptype, eps, hi, want):
    space = {"p": {"type": ptype, "range": [0, hi], "epsilon": eps}, "kind": {"type": "categorical",
                                                                                "range": ["a", "b", "c"]}}
    s = search(space, est=Est(p=1, kind="b"))
    s.async_edge_runs = False
    s.edge_runs_completed = False
    [t] = s.init()
    first = {}
    s._ParamSearch__first_search = lambda K_pts: first.update(K_pts) or []
    s.get_next_K_pts = lambda *a, **kw: []
    assert s.process_edge_results(t, corner_results(s, t, lambda p: 0.5 + 0.01 * p["p"])) == []
    assert first["p"] == pytest.approx(want) and first["kind"] == ["a", "c"]
    assert s.key_ranges["kind"] == ["a", "b", "c"] and s.key_ranges["p"][:2] == [0, hi]
    assert s.edge_runs_completed is True


def test_corner_results_take_the_best_corner_at_each_end():
    space = {"p": {"type": "discrete", "range": [0, 10]}, "q": {"type": "discrete", "range": [0, 10]},
             "kind": {"type": "categorical", "range": ["b"]}}
    s = search(space, est=Est(kind="b"))
    s.async_edge_runs = False
    s.edge_runs_completed = False
    [t] = s.init()
    first = {}
    s._ParamSearch__first_search = lambda K_pts: first.update(K_pts) or []
    # at p = 0 the corner with q = 10 scores better, at p = 10 the one with q = 0
    s.process_edge_results(t, corner_results(s, t, lambda p: 0.5 + 0.02 * abs(p["p"] - p["q"]) + 0.001 * p["q"]))
    lo_res, hi_res = s.key_ranges["p"][2:]
    assert (lo_res.params["q"], hi_res.params["q"]) == (10, 0)
    # the only categorical value is the best one: nothing left to try
    assert first["kind"] == [] and s.key_ranges["kind"] == ["b"]
    assert all(len(v) <= s.K for v in first.values())


# ---------------------------------------------------------------- candidate values

@pytest.mark.parametrize("lo, hi, eps, K, queued, want", [
    (1, 10, 2, 10, [], [1, 3, 5, 7, 9, 11]),
    (1, 10, 2, 3, [], [1, 3, 5]),
    (1, 10, 2, 10, [3, 5], [1, 7, 9, 11]),
    (5, 1, 2, 4, [], []),
])
def test_all_pts(lo, hi, eps, K, queued, want):
    s = search({"p": {"type": "discrete", "range": [0, 20]}})
    assert s.get_all_pts("p", lo, hi, eps, K, picked_pts=queued) == want


@pytest.mark.parametrize("best, pivot, greduce, window", [
    (40, 60, True, (55, 65)), (40, 60, False, (35, 65)), (40, 98, True, (83.5, 100)), (50, 50, False, (50, 50))])
def test_candidate_window(best, pivot, greduce, window):
    calls = []

    class Rec(ParamSearch):
        def pick_K_new_pts(self, key, lo, hi, *a, **kw):
            calls.append((lo, hi, a[4]))
            return []

        def pick_K_lognorm_pts(self, key, lo, hi, *a):
            calls.append((lo, hi))
            return []

    s = Rec({"p": {"type": "continuous", "range": [1, 100]}}, False, 0.01, 0.0001, 4, Est(), classes(), 3, False,
            3, None, "accuracy")
    assert s.get_next_K_pts("p", best, pivot, 4, greduce_call=greduce) == []
    assert calls[0][:2] == window
    if not greduce:
        assert calls[0][2] == "balanced"


@pytest.mark.parametrize("best, pivot, K", [(NaN, 3, 4), (3, math.inf, 4), (3, 5, 0)])
def test_candidate_values_undefined(best, pivot, K):
    s = search({"p": {"type": "continuous", "range": [1, 100]}})
    assert s.get_next_K_pts("p", best, pivot, K) == []


@pytest.mark.parametrize("space, args, want", [
    ({"type": "continuous", "range": [0, 10]}, (0, 10, 0.5, 4, "continuous", "balanced", None),
     [10 / 3, 10 / 3 + 0.5, 20 / 3, 20 / 3 + 0.5]),
    ({"type": "continuous", "range": [0, 16]}, (0, 16, 1, 6, "continuous", "cost", (0.2, 1.0)), [2, 3, 4, 5, 8, 9]),
    ({"type": "continuous", "range": [0, 16]}, (0, 16, 1, 6, "continuous", "cost", (0.0, 1.0)), [8, 9, 12, 13, 14, 15]),
    ({"type": "discrete", "range": [0, 10]}, (0, 10, 1, 6, "discrete", "balanced", None), [3, 4, 5, 6, 8, 9]),
    ({"type": "discrete", "range": [0, 30], "epsilon": 5}, (3, 22, 5, 6, "discrete", "cost", (0.0, 1.0)), [15, 20]),
    ({"type": "discrete", "range": [0, 30]}, (1, 5, 1, 5, "discrete", "balanced", None), [1, 2, 3, 4, 5]),
    # odd K: never more than K values
    ({"type": "continuous", "range": [0, 16]}, (0, 16, 1, 5, "continuous", "cost", (0.0, 1.0)), [8, 9, 12, 13]),
])
def test_pick_new_points(space, args, want):
    s = search({"p": space})
    lo, hi, eps, K, ptype, sched, prof = args
    got = s.pick_K_new_pts("p", lo, hi, eps, K, ptype, {"p": 0}, sched, prof)
    assert got == pytest.approx(want)
    if ptype == "discrete":
        assert all(isinstance(v, int) for v in got)


def test_pick_new_points_errors():
    s = search({"p": {"type": "continuous", "range": [0, 10]}})
    with pytest.raises(Exception, match="Invalid search exploration schedule"):
        s.pick_K_new_pts("p", 0, 10, 1, 4, "continuous", {}, "other")
    with pytest.raises(AssertionError):
        s.pick_K_new_pts("p", 0, 10, 1, 4, "continuous", {}, "cost")


class Predictor:
    """Run times that grow with the value of p; the meta-features are a marker."""

    calls = 0

    def predict_ds_runtimes(self, model, ds, hp_list, metafeatures_df=None):
        type(self).calls += 1
        return [1.0 + h["p"] for h in hp_list], None, None, "mfs"


@pytest.mark.parametrize("K, queued", [(4, []), (6, [3.0, 3.5]), (5, []), (1, [])])
def test_runtime_draw_gives_free_distinct_pairs(K, queued):
    s = search({"p": {"type": "continuous", "range": [0, 10]}})
    s.rt_obj = Predictor()
    np.random.seed(0)
    got = s.pick_K_new_pts("p", 0, 10, 0.5, K, "continuous", {"p": 0}, picked_pts=queued)
    assert len(got) <= K and len(got) % 2 == 0 and len(set(got)) == len(got)
    assert not set(got) & set(queued) and all(0 <= v <= 10 for v in got)
    if K >= 2:
        assert got and s.rt_dict["mfs_df"] == "mfs"
    np.random.seed(0)
    assert s.pick_K_new_pts("p", 0, 10, 0.5, K, "continuous", {"p": 0}, picked_pts=queued) == got


def test_lognormal_points_geometric_example():
    s = search({"p": {"type": "continuous", "range": [0, 10]}})
    got = s.pick_K_lognorm_pts("p", 0, 10, 0.1, 8, "continuous", {"p": 0}, 5)
    assert got == pytest.approx([0, 0.1, 4.2929, 4.3929, 5, 5.1, 9.9, 10], abs=1e-4)
    assert s.pick_K_lognorm_pts("p", 3, 3, 0.1, 8, "continuous", {}, 3) == []


@pytest.mark.parametrize("hi, eps, times, drawn, grid, weights, want", [
    # three grid values with run times 1, 2 and 4 are drawn with 4/7, 2/7 and 1/7
    (6, 1, [1.0, 2.0, 4.0], [2.0, 0.0], [0, 2, 4], [4 / 7, 2 / 7, 1 / 7], [0, 1, 2, 3]),
    # every drawn value comes with its partner one step above
    (10, 0.5, [1.0] * 10, [7.0, 3.0], list(range(10)), [0.1] * 10, [3, 3.5, 7, 7.5]),
])
def test_runtime_draw_weights_and_pairs(monkeypatch, hi, eps, times, drawn, grid, weights, want):
    class Fixed:
        def predict_ds_runtimes(self, model, ds, hp_list, metafeatures_df=None):
            return np.array(times), None, None, None

    seen = []

    def choice(values, size, replace=True, p=None):
        seen.append((list(values), size, replace, list(p)))
        return np.array(drawn)

    s = search({"p": {"type": "continuous", "range": [0, 10]}})
    s.rt_obj = Fixed()
    monkeypatch.setattr(np.random, "choice", choice)
    assert s.pick_K_new_pts("p", 0, hi, eps, 4, "continuous", {"p": 0}) == pytest.approx(want)
    values, size, replace, p = seen[0]
    assert values == pytest.approx(grid) and size == 2 and replace is False
    assert p == pytest.approx(weights)
