"""The tuning task record (Gatrel)."""
import copy
import pickle
import time

import numpy as np
import pytest

from vek.automl.tune import gatrel
from vek.automl.tune.gatrel import Gatrel
from vek.automl.tune.harrik import EvalCache
from vek.automl.tune.pemmet import TamselTaskType as T
from vek.automl.xengine import Bodrin, TaskTimedOut

from tune_stubs import messages

ARGS = [["a1", "a2", "a3"], ["b1", "b2", "b3"]]


def consts():
    return {"eval_cache": EvalCache(["a"]), "all_keys": ["a"]}


def marker():
    return TaskTimedOut(retries=5, time_taken=1)


@pytest.mark.parametrize("ttype, n", [(T.PVAL_RUN, 6), (T.GD_RUN, 2), (T.GENERIC_RUN, 2), (1, 6)])
def test_task_counts(ttype, n):
    assert Gatrel(ttype, "a", ARGS, consts(), {}, {"epoch_id": "0.0", "best_2pts": []}).nr_tasks == n


def test_fields_and_shared_constants():
    c = consts()
    cache = c["eval_cache"]
    defs = {"a": 1}
    state = {"epoch_id": "2.1", "best_2pts": [(1, 2)]}
    g1 = Gatrel(T.PVAL_RUN, "a", ARGS, c, defs, state)
    g2 = Gatrel(T.GENERIC_RUN, None, [((1,), 0)], c, {}, None)
    assert isinstance(g1, Bodrin) and Gatrel.__mro__[1] is Bodrin
    assert list(vars(g1))[-5:] == ["def_params", "globals", "epoch_id", "best_2pts", "timedout_tasks"]
    assert g1.globals is c and g2.globals is c
    assert c["eval_cache"] is not cache and c["eval_cache"] is not g1.globals.get("x")
    assert (g1.epoch_id, g1.best_2pts, g1.timedout_tasks) == ("2.1", [(1, 2)], 0)
    assert g1.best_2pts is not state["best_2pts"]
    assert (g2.epoch_id, g2.best_2pts) == ("0.0", None)
    defs["a"] = 2
    assert g1.def_params == {"a": 1}
    assert Gatrel.__doc__ == ("\n    Represents a model evaluation tasks and appropriate book-keeping\n"
                              "    until the task completes.\n    ")


def test_every_construction_copies_the_cache():
    c = consts()
    first = c["eval_cache"]
    Gatrel(T.GENERIC_RUN, None, [1], c, {})
    after_one = c["eval_cache"]
    Gatrel(T.GENERIC_RUN, None, [1], c, {})
    assert c["eval_cache"] is not first and c["eval_cache"] is not after_one


@pytest.mark.parametrize("key, constants, pstate, exc", [
    ("a", {"eval_cache": EvalCache([])}, None, TypeError),
    ("a", {"eval_cache": EvalCache([])}, {"epoch_id": "0.0"}, KeyError),
    (None, {}, None, KeyError),
])
def test_construction_errors(key, constants, pstate, exc):
    with pytest.raises(exc):
        Gatrel(T.PVAL_RUN, key, [[1]], constants, {}, pstate)
    if constants:
        assert isinstance(constants["eval_cache"], EvalCache)


def test_pval_args_need_lengths():
    with pytest.raises(TypeError):
        Gatrel(T.PVAL_RUN, None, [1, 2], consts(), {})


def test_repr():
    g = Gatrel(T.PVAL_RUN, "a", [[(1, 0)]], consts(), {"b": 2}, {"epoch_id": "1.2", "best_2pts": []})
    g.queue_time = time.time() - 2
    text = repr(g)
    assert text.startswith("{'b': 2} <TamselTaskType.PVAL_RUN: 1> 1.2 a [[(1, 0)]] 2.0")
    assert text.endswith(";") and len(text.split()[-1]) == len("2.000000;")
    g.ttype = 1
    assert repr(g).startswith("{'b': 2} 1 1.2 a ")
    g.def_params = {"b": np.float64(0.5)}
    g.args = [[(np.int64(3), 0)]]
    assert repr(g).startswith("{'b': 0.5} 1 1.2 a [[(3, 0)]] ")


def test_pickle_and_deepcopy_keep_added_fields():
    g = Gatrel(T.GD_RUN, "a", [(1, 0)], consts(), {"a": 1}, {"epoch_id": "0.0", "best_2pts": []})
    g.gd_epoch_id = 3
    g.prev_xnew = [1.5]
    g.original_quorbel = {"epoch_id": "0.0"}
    for back in (pickle.loads(pickle.dumps(g)), copy.deepcopy(g)):
        assert type(back) is Gatrel and vars(back).keys() == vars(g).keys()
        assert back.gd_epoch_id == 3 and back.prev_xnew == [1.5] and back.ttype is T.GD_RUN


# ---------------------------------------------------------------- sanitize_result

@pytest.fixture
def engine(config):
    """A thread engine as the engine of the process."""
    from vek.automl.xengine import core as xcore
    config.set(xengine="threading", xengine_opts={"n_jobs": 1, "shared_dir": None})
    xcore._reset_ctx()
    try:
        yield xcore.xengine_init()
    finally:
        xcore._reset_ctx()


def old_task():
    g = Gatrel(T.GENERIC_RUN, None, [1, 2, 3], consts(), {})
    g.queue_time = time.time() - 10_000
    return g


def test_sanitize_without_markers(caplog):
    g = old_task()
    r1, r2 = {"accuracy": 1}, {"accuracy": 2}
    kept, dropped = g.sanitize_result([r1, None, r2])
    assert kept == [r1, None, r2] and kept[0] is r1 and dropped is False
    assert g.timedout_tasks == 0 and messages(caplog) == []


@pytest.mark.parametrize("results, kept, counts, timedout", [
    ([1, "M", 2], [1, 2], "2/3", 1),
    ([["x", "M"], ["y"]], [["x"], ["y"]], "2/3", 0),
    ([{"a": 1, "b": 2}] * 4 + ["M"], [{"a": 1, "b": 2}] * 4, "8/9", 1),
    ([(1, 2), "M", "M"], [(1, 2)], "2/4", 2),
])
def test_sanitize_drops_markers(engine, caplog, results, kept, counts, timedout):
    g = old_task()
    results = [marker() if r == "M" else ([marker() if x == "M" else x for x in r] if isinstance(r, list) else r)
               for r in results]
    got, dropped = g.sanitize_result(results)
    assert (got, dropped, g.timedout_tasks) == (kept, True, timedout)
    assert messages(caplog, level=30) == ["Tasks timedout, completed " + counts]


def test_sanitize_of_a_young_task_fails_its_check(engine):
    g = Gatrel(T.GENERIC_RUN, None, [1], consts(), {})
    with pytest.raises(AssertionError, match=r"^Task runtime > 25min: [0-9.e-]+ for task \{\} "):
        g.sanitize_result([marker()])
    assert g.timedout_tasks == 1


def test_module_names():
    from collections.abc import Iterable
    assert gatrel.Iterable is Iterable and gatrel.TamselTaskType is T
    assert not hasattr(gatrel, "logger")


# ---------------------------------------------------------------- through an engine

@pytest.mark.parametrize("kind, opts", [("threading", {"n_jobs": 2}),
                                        ("local", {"n_jobs": 2, "spawn_type": "fork"})])
def test_tuning_tasks_run_on_the_engines(config, kind, opts):
    """A value run and a whole-set run go through an engine's queue with the real registry
    and come back as one result per argument, ready for the search."""
    from sklearn.tree import DecisionTreeClassifier
    from tune_stubs import classes
    from vek.automl.xengine import core as xcore
    keys = ["max_depth", "min_samples_leaf"]
    c = {"eval_cache": EvalCache(keys), "all_keys": keys, "est": DecisionTreeClassifier(random_state=0),
         "ds_train": classes(), "ds_valid": None, "cv": 3, "enable_CV": True, "scoring": "accuracy",
         "random_state": 7}
    config.set(xengine=kind, xengine_opts=opts)
    xcore._reset_ctx()
    try:
        engine = xcore.xengine_init()
        pval = Gatrel(T.PVAL_RUN, "max_depth", [[(2, 0), (2, 1), (2, 2)], [(3, 0), (3, 1), (3, 2)]], c,
                      {"min_samples_leaf": 1}, {"epoch_id": "0.0", "best_2pts": []})
        whole = Gatrel(T.GENERIC_RUN, None, [((4, 2), -1)], c, {})
        engine.get_taskq().enqueue([pval, whole])
        got, late = engine.get_taskq().get_all(stoptime=time.time() + 120)
        assert late is False and [s for _, s in got] == [whole, pval]
        by_task = {id(s): r for r, s in got}
        kept, dropped = pval.sanitize_result(by_task[id(pval)])
        assert dropped is False and len(kept) == 6
        assert sorted((r["accuracy"][1], r["accuracy"][2].cv_id) for r in kept) == \
            [(v, f) for v in (2, 3) for f in range(3)]
        (res,) = by_task[id(whole)]
        assert res["accuracy"].params == {"max_depth": 4, "min_samples_leaf": 2}
        assert len(res["accuracy"].cv_scores) == 3
    finally:
        xcore._reset_ctx()
