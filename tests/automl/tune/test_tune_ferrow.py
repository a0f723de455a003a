"""The search state: construction, saved state, configuration log, queue bookkeeping,
task arguments, duplicate checks and point pairing."""
import math
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse

from vek.automl import runtime_prediction
from vek.automl.tune import ferrow, harrik
from vek.automl.tune.ferrow import ParamSearch
from vek.automl.tune.gatrel import Gatrel
from vek.automl.tune.harrik import EvalCache, EvalResult
from vek.automl.tune.pemmet import TamselTaskType as T
from vek.automl.tune.quorbel import ParamState
from vek.automl.utils.log import LOGL_VERB

from tune_stubs import messages
from tune_stubs import Stub, classes

NAME = "vek.automl.tune.ferrow"
NaN = float("nan")

SPACE = {"depth": {"type": "discrete", "range": [2, 250]},
         "kind": {"type": "categorical", "range": ["gini", "entropy"]},
         "rate": {"type": "continuous", "range": [0.01, 1.0]}}


def search(space=None, K=8, enable_CV=True, n_splits=3, ds=None, **kw):
    return ParamSearch(space or SPACE, False, 0.01, 0.0001, K, Stub(), ds or classes(), 3, enable_CV,
                       n_splits, None, "accuracy", **kw)


@pytest.fixture(autouse=True)
def backend(config):
    config.set(backend="sklearn", visual=False)
    return config


def res(value, score, key="depth"):
    return (value, EvalResult({key: value}, score, 1.0, "accuracy"))


# ---------------------------------------------------------------- construction

def test_module_names():
    assert ferrow.g_PIVOT_REACH == 0.25 and not hasattr(ferrow, "rt_unavailable")
    assert ferrow.harrik is harrik and ferrow._get_scoring_name is harrik._get_scoring_name


def test_module_loads_without_the_predictor_and_without_plots():
    code = textwrap.dedent("""
        import sys
        sys.modules["vek.automl.runtime_prediction"] = None
        import vek.automl.tune.ferrow as f
        assert f.rt_unavailable is True and not hasattr(f, "RuntimePrediction")
        # the package's own plots load matplotlib; the search binds none of it at load
        assert not any(getattr(v, "__name__", "").startswith("matplotlib")
                       for v in vars(f).values())
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == "ok", out.stderr


def test_constructed_state():
    s = search()
    assert list(vars(s))[:8] == ["param_space", "default_res", "all_keys", "best_param_set", "key_ranges",
                                 "best_N_params", "enable_cost_model", "cost_model"]
    assert s.all_keys == ["depth", "kind", "rate"] and s.param_space == SPACE and s.param_space is not SPACE
    assert list(s.edge_runs_completed) == s.all_keys and not any(s.edge_runs_completed.values())
    assert s.key_ranges == {"depth": [2, 250], "kind": ["gini", "entropy"], "rate": [0.01, 1.0]}
    assert s.isnumeric == {"depth": True, "kind": False, "rate": True}
    assert s.param_epsilon == {"depth": 2, "rate": pytest.approx(0.0099)}
    assert (s.random_state, s.minK, s.sync, s.bootstrap_mode, s.async_edge_runs) == (7, 3, False, "minval", True)
    assert all(isinstance(p, ParamState) and p.key == k for k, p in s.pstate.items())
    assert s.num_pval_run_qed == {"depth": 0, "kind": 0, "rate": 0}
    assert s.eval_cache is not s.eval_queued and s.globals["eval_cache"] is s.eval_cache
    assert s.globals["all_keys"] is s.all_keys and s.globals["param_space"] is SPACE
    assert list(s.globals) == ["param_space", "eval_cache", "est", "ds_train", "ds_valid", "enable_CV", "cv",
                               "n_splits", "scoring", "param_threshold", "score_threshold", "K", "all_keys",
                               "random_state"]
    assert not hasattr(s, "fig") and not hasattr(s, "scorelines")
    assert harrik.g_score_sort_threhold == 0.0


@pytest.mark.parametrize("K, minK, ok", [(4, 3, True), (3, 3, False), (8, 8, True), (8, 1, False),
                                         (8, 9, False), (4, 2, True)])
def test_K_and_minK(K, minK, ok):
    if ok:
        assert search(K=K, minK=minK).K == K
    else:
        with pytest.raises(AssertionError):
            search(K=K, minK=minK)


@pytest.mark.parametrize("entry, threshold, step", [
    ({"type": "discrete", "range": [2, 250]}, 0.00001, 1),
    ({"type": "discrete", "range": [2, 250], "epsilon": 2.5}, 0.01, 3),
    ({"type": "discrete", "range": [2, 250], "epsilon": 0.4}, 0.01, 1),
    ({"type": "discrete", "range": [0, 1000]}, 0.01, 10),
    ({"type": "continuous", "range": [0.01, 1.0]}, 0.01, 0.0099),
    ({"type": "continuous", "range": [0.01, 1.0], "epsilon": 0.5}, 0.01, 0.0099),
])
def test_steps(caplog, entry, threshold, step):
    caplog.set_level(10)
    s = ParamSearch({"p": entry}, False, threshold, 0.0001, 4, Stub(), classes(), 3, True, 3, None, "accuracy")
    assert s.get_param_epsilon("p") == pytest.approx(step)
    custom = [m for m in messages(caplog, NAME) if m.startswith("Key (")]
    assert custom == (["Key (p) has custom epsilon %s" % entry["epsilon"]]
                      if "epsilon" in entry and entry["type"] == "discrete" else [])
    assert s.has_custom_epsilon("p") is ("epsilon" in entry)


def test_sort_threshold_and_sync(caplog):
    caplog.set_level(10)
    search(score_sort_threshold=0.5)
    assert harrik.g_score_sort_threhold == 0.5
    assert "Score sorting threshold set to: 0.5" in messages(caplog, NAME)
    caplog.clear()
    search(score_sort_threshold=-1)
    assert harrik.g_score_sort_threhold == 0.0 and not any("threshold" in m for m in messages(caplog, NAME))
    assert harrik.g_score_precision_digits == -1
    s = search(sync=True)
    assert harrik.g_score_precision_digits == 6 and s.rt_obj is None
    assert "Tamsel mode: Synchronous" in messages(caplog, NAME, 30)
    assert "Runtime prediction is disabled." in messages(caplog, NAME)


@pytest.fixture
def trained():
    runtime_prediction.train("Stub", lambda ds, p: 1.0)
    yield
    runtime_prediction.forget("Stub")


@pytest.mark.parametrize("backend_name, sparse_X, has_rt, lines", [
    ("sklearn", False, True, []),
    ("zul", False, False, ["Runtime prediction is disabled."]),
    ("sklearn", True, False, ["Runtime prediction is disabled: sparse matrices not supported.",
                              "Runtime prediction is disabled."]),
])
def test_predictor_choices(config, trained, caplog, backend_name, sparse_X, has_rt, lines):
    caplog.set_level(20)
    config.set(backend=backend_name)
    ds = classes()
    if sparse_X:
        ds.X = scipy.sparse.csr_matrix(ds.X)
    s = search(ds=ds)
    assert (s.rt_obj is not None) is has_rt
    assert [m for m in messages(caplog, NAME) if m.startswith("Runtime")] == lines
    assert s.rt_dict == {"mfs_df": None, "current_model": "Stub"}


def test_untrained_predictor_is_not_kept():
    assert search().rt_obj is None


def test_live_plot_state(config):
    import matplotlib
    matplotlib.use("Agg")
    config.set(visual=True)
    s = search({"b": SPACE["depth"], "a": SPACE["kind"]})
    try:
        assert s.scorelines == {"a": [None], "b": [None], "tuned": [None], "default": [None]}
        assert s.timeline == [0] and s.uptime > 0 and s.fig.axes == [s.ax]
    finally:
        import matplotlib.pyplot as plt
        plt.close(s.fig)


def test_construction_logs(caplog):
    caplog.set_level(10)
    search()
    got = messages(caplog, NAME)
    for line in ["GReduce Reduction with reach: 0.250000", "Tamsel Bootstrap Mode: minval",
                 "Random State is set to 7 ", "Cost model disabled", "Asynchronous Edge/Init Runs mode",
                 "Param Epsilon: {'depth': 2, 'rate': 0.0099}"]:
        assert line in got
    assert got[0].startswith("Starting Hyperparameter Optimization with parameters: {'depth'")


def test_construction_seeds_numpy():
    search(random_state=11)
    a = np.random.rand()
    np.random.seed(11)
    assert a == np.random.rand()


# ---------------------------------------------------------------- saved state

def test_state_round_trip_keeps_live_datasets():
    s = search()
    s.best_N_params.append((0.5, {"depth": 4}, EvalResult({"depth": 4}, 0.5, 1.0, "accuracy")))
    s.eval_queued.put({"depth": 4, "kind": "gini", "rate": 0.5}, True)
    s.helper = len
    state = s.__getstate__()
    assert "globals" not in state and "rt_obj" not in state and "helper" not in state
    assert set(state["globs"]) == set(s.globals) - {"ds_train", "ds_valid"}
    assert state["best_N_params"] is s.best_N_params
    blob = pickle.dumps(state)
    other_train, other_valid = classes(20, seed=5), classes(10, seed=6)
    t = ParamSearch(SPACE, False, 0.01, 0.0001, 8, Stub(depth=9), other_train, 3, True, 3, other_valid, "f1")
    t.__setstate__(pickle.loads(blob))
    assert t.globals["ds_train"] is other_train and t.globals["ds_valid"] is other_valid
    assert t.globals["scoring"] == "accuracy" and t.globals["est"].depth == 1
    assert t.best_N_params[0][0] == 0.5 and t.globs is not None
    assert t.eval_queued.get({"depth": 4, "kind": "gini", "rate": 0.5})[1] is True
    again = t.__getstate__()
    assert set(again) == set(state) | {"globs"}


def test_setstate_ignores_saved_constants_entry(caplog):
    caplog.set_level(10)
    s = search()
    live = s.globals
    state = s.__getstate__()
    state["globals"] = {"est": None}
    caplog.clear()
    s.__setstate__(state)
    assert s.globals is live and live["est"] is not None
    assert sum(m.startswith("overriden [globals]: ") for m in messages(caplog, NAME)) == 1
    assert messages(caplog, NAME)[:3] == ["=" * 37, "======= Restoring ParamSearch =======", "=" * 37]


@pytest.mark.parametrize("state, exc", [({"K": 4}, KeyError), (3, AttributeError)])
def test_setstate_errors(state, exc):
    s = search()
    with pytest.raises(exc):
        s.__setstate__(state)


# ---------------------------------------------------------------- log, edits, accessors

def test_log_cfg(caplog):
    caplog.set_level(10)
    s = search(K=8)
    s.K = 8.9
    s.globals["scoring"] = None
    caplog.clear()
    s.log_cfg()
    assert messages(caplog, NAME) == [
        "Gradient search config - pTH:0.010000 sTH:0.000100 DoP:%d K=8 CV=True" % ferrow.get_xengine_n_jobs(),
        "n_splits:3 scoring:default params tuning:['depth', 'kind', 'rate']"]


def test_remove_param_from_pspace():
    s = search()
    s.remove_param_from_pspace("kind")
    assert s.all_keys == ["depth", "rate"] and s.globals["all_keys"] is s.all_keys
    assert "kind" not in s.param_space and "kind" not in s.key_ranges and "kind" in s.globals["param_space"]
    assert s.param_search_done["kind"] is True   # a removed parameter is done
    old = s.all_keys
    s.remove_param_from_pspace("nope")
    assert s.all_keys == old and s.all_keys is not old
    for k in ("depth", "rate"):
        s.param_search_done[k] = True
    assert all(s.param_search_done.values())
    s.remove_param_from_pspace("depth")
    s.remove_param_from_pspace("rate")
    assert s.param_space == {} and s.key_ranges == {} and s.all_keys == [] and s.globals["all_keys"] == []


def test_accessors():
    s = search()
    assert s.get_best_param_set() is s.best_param_set and s.get_globals() is s.globals
    a, b = s.get_quorbel("depth"), s.get_quorbel("depth", "0.0")
    assert a == b == {"epoch_id": "0.0", "best_2pts": []} and a is not b and a["best_2pts"] is not b["best_2pts"]
    with pytest.raises(AssertionError):
        s.get_param_epsilon("kind")
    with pytest.raises(KeyError):
        s.has_custom_epsilon("nope")
    with pytest.raises(KeyError):
        s.get_quorbel("nope")


# ---------------------------------------------------------------- task arguments

@pytest.mark.parametrize("key, pts, enable_CV, kw, groups", [
    ("depth", [], True, {}, [[]]),
    ("depth", [7], True, {}, [[(7, 0), (7, 1), (7, 2)]]),
    ("kind", ["a", "b", "c"], False, {}, [[("a", -1), ("b", -1), ("c", -1)]]),
    ("depth", [10, 2, 20, 4], False, {}, [[(10, -1)], [(20, -1)], [(2, -1), (4, -1)]]),
    ("depth", [1, 2, 3, 4, 5, 6], False, {"sync": True}, [[(v, -1) for v in [1, 2, 3, 4, 5, 6]]]),
    ("depth", [2, 4, 9], False, {"relax": True}, [[(9, -1)], [(2, -1), (4, -1)]]),
    ("depth", [NaN, 2], False, {}, [[(NaN, -1)], [(2, -1)]]),
    (None, [(1, "a", 0.5)], True, {}, [[((1, "a", 0.5), 0), ((1, "a", 0.5), 1), ((1, "a", 0.5), 2)]]),
])
def test_pts_to_rspec_args(key, pts, enable_CV, kw, groups):
    got = search(enable_CV=enable_CV).pts_to_rspec_args(key, pts, **kw)
    assert repr(got) == repr(groups)


def test_categorical_groups_with_five_folds():
    got = search(n_splits=5).pts_to_rspec_args("kind", ["x", "y", "z"])
    assert got == [[(v, f) for v in "xyz" for f in range(5)]]


def test_odd_numeric_points_are_refused(caplog):
    with pytest.raises(AssertionError):
        search().pts_to_rspec_args("depth", [2, 4, 9])
    assert messages(caplog, NAME, 40) == ["[depth] pts: [2, 4, 9] sync: False"]


# ---------------------------------------------------------------- point pairing

@pytest.mark.parametrize("pts, num, passed, saved", [
    ([6, 1, 9, 4, 2, 5], 2, [1, 2, 4, 5], [6, 9]),
    ([1, 3, 4], 1, [3, 4], [1]),
    ([1, 2, 3], 1, [1, 2], [3]),
    ([5], 0, [], [5]),
    ([1, 2.5], 1, [1, 2.5], []),
    ([1, 2.51], 0, [], [1, 2.51]),
    ([NaN, 1, 2], 1, [1, 2], [NaN]),
])
def test_sort_pt_pairs(pts, num, passed, saved):
    s = search({"p": {"type": "discrete", "range": [0, 100]}})
    given = list(pts)
    n, p, sv, srt = s.sort_pt_pairs("p", given)
    assert (n, repr(p), repr(sv)) == (num, repr(passed), repr(saved))
    assert given == pts or repr(given) == repr(pts)
    assert srt is not given and len(srt) == len(pts)


def test_sort_pt_pairs_of_points_and_categories(verbose):
    s = search()
    a, b, c = res(7, 0.1), res(3, 0.2), res(4, 0.3)
    n, passed, saved, srt = s.sort_pt_pairs("depth", [a, b, c])
    assert n == 1 and passed[0] is b and passed[1] is c and saved == [a] and srt == [b, c, a]
    assert "[depth] Epsilon: 2.000000" in messages(verbose, NAME, LOGL_VERB)
    cats = ["x"]
    assert s.sort_pt_pairs("kind", cats) == (2, cats, [], cats)
    five = list("abcde")
    n, p, sv, srt = s.sort_pt_pairs("kind", five)
    assert n == 5 and p is five and srt is five and sv == []


def test_sort_pt_pairs_equal_neighbours():
    with pytest.raises(AssertionError):
        search().sort_pt_pairs("depth", [4, 4])


# ---------------------------------------------------------------- queue bookkeeping

def pval_task(s, key, groups, base):
    return Gatrel(T.PVAL_RUN, key, groups, s.globals, base, s.get_quorbel(key))


BASE = {"depth": 2, "kind": "gini", "rate": 0.5}


def test_note_evals_queued_pval(caplog):
    caplog.set_level(10)
    s = search()
    g = pval_task(s, "depth", [[(1, 0), (1, 1), (2, 0), (2, 1)], [(2, 0), (2, 1), (3, 0), (3, 1)]], BASE)
    tasks = [g]
    assert s.note_evals_queued(tasks) is tasks
    assert len(s.eval_queued.cache_param_eval) == 3
    assert "Duplicate points found within the same task..." not in messages(caplog, NAME)
    assert s.is_inq("depth", [1, 2, 3, 4], [], BASE) == [True, True, True, False]
    with pytest.raises(AssertionError):
        s.note_evals_queued([pval_task(s, "depth", [[(3, 0)]], BASE)])


def test_note_evals_queued_repeats_within_a_call(caplog):
    caplog.set_level(10)
    s = search()
    t1 = pval_task(s, "depth", [[(1, 0)], [(5, 0)], [(1, 0)]], BASE)
    t2 = pval_task(s, "depth", [[(5, 0)], [(NaN, 0)], [(NaN, 1)]], BASE)
    s.note_evals_queued([t1, t2])
    assert len(s.eval_queued.cache_param_eval) == 3
    assert messages(caplog, NAME).count("Duplicate points found within the same task...") == 3


def test_note_evals_queued_generic_and_empty():
    s = search()
    assert s.note_evals_queued([]) == [] and s.eval_queued.cache_param_eval == {}
    g = Gatrel(T.GENERIC_RUN, None, [((4, "gini", 0.5), f) for f in range(5)], s.globals, {})
    s.note_evals_queued([g])
    assert list(s.eval_queued.cache_param_eval) == ["4,'gini',0.5"]


def test_note_evals_queued_without_assertions():
    code = textwrap.dedent("""
        import logging
        from vek.automl.tune.ferrow import ParamSearch
        from vek.automl.tune.gatrel import Gatrel
        from vek.automl.tune.pemmet import TamselTaskType as T
        from vek.automl.dataset.base import NumpyDataset
        from sklearn.tree import DecisionTreeClassifier
        import numpy as np
        errors = []
        logging.getLogger("vek.automl.tune.harrik").error = errors.append
        s = ParamSearch({"p": {"type": "discrete", "range": [0, 9]}}, False, 0.1, 0.0, 3,
                        DecisionTreeClassifier(), NumpyDataset(np.zeros((4, 1)), [0, 1, 0, 1]),
                        2, True, 2, None, "accuracy", minK=5)
        g = lambda: Gatrel(T.PVAL_RUN, "p", [[(1, 0)]], s.globals, {}, s.get_quorbel("p"))
        s.note_evals_queued([g()])
        s.note_evals_queued([g()])
        print(len(s.eval_queued.cache_param_eval), len(errors), s.pts_to_rspec_args("p", [1, 2, 5]))
    """)
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=120)
    # the repeat is kept once and reported by the cache; an odd number of values is paired
    assert out.stdout.strip() == "1 1 [[(5, 0), (5, 1)], [(1, 0), (1, 1), (2, 0), (2, 1)]]", out.stderr


def test_gradient_steps():
    s = search()
    a, b, c = res(3, 0.9), res(4, 0.5), res(5, 0.1)
    base = dict(BASE)
    g = Gatrel(T.GD_RUN, "depth", [(0, 0)], s.globals, base, {"epoch_id": "0.0", "best_2pts": [c, b, a]})
    assert s.isgd_inq("depth", [a, b], base) is False
    s.note_evals_queued([g])
    assert s.isgd_inq("depth", [b, a], base) is True
    assert s.isgd_inq("depth", [c, a, b], base) is True      # only the best two count
    assert s.isgd_inq("rate", [a, b], base) is False
    assert s.is_inq("depth", [2], [], base) == [False]       # a step is not a value run
    assert base == BASE


def test_gradient_step_with_a_failed_point_keeps_the_best_two():
    s = search()
    a, b, n = res(3, 0.9), res(4, 0.5), res(5, NaN)
    g = Gatrel(T.GD_RUN, "depth", [(0, 0)], s.globals, BASE, {"epoch_id": "0.0", "best_2pts": [n, b, a]})
    s.note_evals_queued([g])
    assert s.isgd_inq("depth", [a, b], BASE) is True


# ---------------------------------------------------------------- lookups and duplicates

def test_is_inq():
    s = search()
    assert s.is_inq("depth", None, [], BASE) == [] and s.is_inq("depth", [], [], BASE) == []
    assert s.is_inq("depth", [2, 4, 6], [4], BASE) == [False, True, False]
    s.eval_queued.put(dict(BASE, depth=6), True)
    assert s.is_inq("depth", [2, 4, 6], [], BASE) == [False, False, True]
    assert BASE == {"depth": 2, "kind": "gini", "rate": 0.5}


def test_remove_duplicates(caplog):
    caplog.set_level(10)
    s = search()
    r = EvalResult(dict(BASE, depth=6), 0.5, 1.0, "accuracy")
    s.eval_cache.put(dict(BASE, depth=6), r)
    assert s.remove_duplicates("depth", [2, 4], BASE) == ([2, 4], [])
    assert not any("dups" in m for m in messages(caplog, NAME))
    assert s.remove_duplicates("depth", [6, 2, 6], BASE) == ([2], [(6, r), (6, r)])
    assert "[depth] Removed (2) dups: [(6, 0.500000), (6, 0.500000)]" in messages(caplog, NAME)


@pytest.mark.parametrize("pts, want", [
    ([1, 1, 2, 3], [2, 3]), ([], []), ([3, 2], [3, 2]), ([NaN, NaN], "nan-pair")])
def test_remove_duplicate_pt_pairs(caplog, pts, want):
    caplog.set_level(10)
    got = search().remove_duplicate_pt_pairs(pts)
    if want == "nan-pair":
        assert len(got) == 2 and all(math.isnan(v) for v in got)
    else:
        assert got == want
    if pts[:2] == [1, 1]:
        assert "Dropping equal point pair (1, 1)" in messages(caplog, NAME)


def test_remove_duplicate_pt_pairs_odd():
    with pytest.raises(AssertionError):
        search().remove_duplicate_pt_pairs([1, 2, 3])
