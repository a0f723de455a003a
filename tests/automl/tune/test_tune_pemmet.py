"""Task types, factories, the registry and the evaluation functions of tuning tasks, on
the in-memory dataset."""
import math
import multiprocessing
import pickle
from functools import partial

import numpy as np
import pytest
from sklearn.metrics import accuracy_score
from sklearn.model_selection import StratifiedKFold
from sklearn.tree import DecisionTreeClassifier

from vek.automl.tune import pemmet
from vek.automl.tune.gatrel import Gatrel
from vek.automl.tune.harrik import EvalCache, EvalResult
from vek.automl.tune.pemmet import (TamselTaskType as T, _pemmet_core, do_ferrow, generic_pemmet,
                                    greduce_pemmet, tamsel_task_registry)
from vek.automl.xengine import core as xcore

import tune_stubs
from tune_stubs import MetricInfo, NoFit, Stub, classes, messages

KEYS = ["depth", "kind"]


@pytest.fixture
def metrics(config):
    """Installs a pipeline-info object listing the given metrics."""
    def install(*names):
        config.set(pipeinfo=MetricInfo(names))
    return install


def constants(est=None, cv=3, enable_CV=True, scoring="accuracy", valid=None):
    train = classes()
    return {"eval_cache": EvalCache(KEYS), "all_keys": KEYS, "est": est or Stub(), "ds_train": train,
            "ds_valid": valid if valid is not None else classes(30, seed=1), "cv": cv,
            "enable_CV": enable_CV, "scoring": scoring, "random_state": 7}


# ---------------------------------------------------------------- types and registry

def test_task_types():
    assert [(m.name, int(m)) for m in T] == [("GENERIC_RUN", 0), ("PVAL_RUN", 1), ("GD_RUN", 2),
                                             ("MAX_TTYPES", 3)]
    assert str(T.PVAL_RUN) == "TamselTaskType.PVAL_RUN" and T.__module__ == "vek.automl.tune.pemmet"
    assert pickle.loads(pickle.dumps(T.GD_RUN)) is T.GD_RUN
    assert b"vek.automl.tune.pemmet" in pickle.dumps(T.GD_RUN)


def test_registry():
    a, b = tamsel_task_registry(), tamsel_task_registry()
    assert a is not b and a == b
    assert list(a) == [T.GENERIC_RUN, T.PVAL_RUN, T.GD_RUN]
    assert [a[0], a[1], a[2]] == [pemmet.generic_pemmet_task, pemmet.greduce_pemmet_task, pemmet.do_ferrow_task]
    assert 3 not in a and 99 not in a
    a[99] = len
    assert 99 not in b and len(b) == 3
    assert pemmet._get_scoring_name("f1_score") == "f1"


def test_factories_bind_the_task():
    c = constants()
    g = Gatrel(T.GENERIC_RUN, None, [((1, "gini"), 0)], c, {})
    f = pemmet.generic_pemmet_task(g)
    assert f.func is pemmet.generic_pemmet and f.args == ()
    assert f.keywords["pkeys"] is f.keywords["all_keys"] is KEYS
    assert f.keywords["eval_cache"] is c["eval_cache"] and f.keywords["epoch_id"] == "0.0"
    s = Gatrel(T.PVAL_RUN, "depth", [[(1, 0)]], c, {"depth": 2, "kind": "gini"},
               {"epoch_id": "1.0", "best_2pts": []})
    for factory, fn in [(pemmet.greduce_pemmet_task, pemmet.greduce_pemmet), (pemmet.do_ferrow_task, pemmet.do_ferrow)]:
        f = factory(s)
        assert f.func is fn and f.keywords["key"] == "depth" and f.keywords["def_params"] is s.def_params
        assert set(f.keywords) == {"key", "def_params", "epoch_id", "eval_cache", "est", "ds_train", "cv",
                                   "enable_CV", "ds_valid", "scoring", "random_state"}
    del c["random_state"]
    with pytest.raises(KeyError):
        pemmet.greduce_pemmet_task(s)


def test_factory_callables_run_in_a_process_pool(config):
    c = constants(est=DecisionTreeClassifier(random_state=0))
    c["all_keys"] = ["max_depth", "min_samples_leaf"]
    c["eval_cache"] = EvalCache(c["all_keys"])
    s = Gatrel(T.PVAL_RUN, "max_depth", [[(2, 0), (2, 1)]], c, {"min_samples_leaf": 1},
               {"epoch_id": "0.0", "best_2pts": []})
    f = pemmet.greduce_pemmet_task(s)
    here = [f(a) for a in s.args[0]]
    with multiprocessing.get_context("forkserver").Pool(1) as pool:
        there = pool.map(f, s.args[0])
    assert [r["accuracy"][2].score for r in there] == [r["accuracy"][2].score for r in here]
    assert there[1]["accuracy"][:2] == ("max_depth", 2) and there[1]["accuracy"][2].cv_id == 1


# ---------------------------------------------------------------- evaluation core

def test_one_fold_matches_sklearn(metrics):
    metrics("accuracy")
    c = constants(est=DecisionTreeClassifier(random_state=0), cv=3)
    c["all_keys"] = ["max_depth"]
    c["eval_cache"] = EvalCache(["max_depth"])
    res = greduce_pemmet((3, 1), "max_depth", {}, "0.0", c["eval_cache"], c["est"], c["ds_train"], cv=3,
                         enable_CV=True, ds_valid=None, scoring="accuracy", random_state=7)
    ds = c["ds_train"]
    train, test = list(StratifiedKFold(3, shuffle=True, random_state=7).split(ds.X, ds.y))[1]
    want = accuracy_score(ds.y[test], DecisionTreeClassifier(random_state=0, max_depth=3)
                          .fit(ds.X[train], ds.y[train]).predict(ds.X[test]))
    key, pval, r = res["accuracy"]
    assert (key, pval, r.cv_id, r.params, r.scoring) == ("max_depth", 3, 1, {"max_depth": 3}, "accuracy")
    assert r.score == pytest.approx(want) and r.cv_scores == [] and r.time >= 0
    assert r.completion_time == pytest.approx(__import__("time").time(), abs=60)


def test_whole_cross_validation(metrics):
    metrics("accuracy", "f1_macro")
    c = constants(est=DecisionTreeClassifier(random_state=0))
    res = generic_pemmet(((2, None), -1), ["max_depth", "min_samples_leaf"], ["max_depth", "min_samples_leaf"],
                         "0.0", EvalCache(["max_depth"]), c["est"], c["ds_train"], cv=3)
    assert list(res) == ["accuracy", "f1_macro"]
    acc = res["accuracy"]
    assert isinstance(acc.cv_scores, np.ndarray) and len(acc.cv_scores) == 3
    assert acc.score == pytest.approx(acc.cv_scores.mean()) and acc.cv_id == -1
    assert acc.params == {"max_depth": 2, "min_samples_leaf": 1}
    assert res["f1_macro"].params is acc.params


def test_validation_set_path(metrics):
    metrics("accuracy")
    c = constants(enable_CV=False)
    Stub.fits = 0
    r = greduce_pemmet((2, 3), "depth", {"kind": "gini"}, "0.0", c["eval_cache"], c["est"], c["ds_train"],
                       cv=3, enable_CV=False, ds_valid=c["ds_valid"])["accuracy"][2]
    valid = c["ds_valid"]
    top = np.bincount(c["ds_train"].y).argmax()
    assert r.score == pytest.approx(np.mean(valid.y == top)) and r.cv_id == 3 and Stub.fits == 1


def test_cache_hit_reports_only_its_own_metric(metrics):
    metrics("accuracy", "f1_macro", "confusion_matrix")
    cache = EvalCache(KEYS)
    cached = EvalResult({"depth": 2, "kind": "gini"}, 0.75, 4.5, "accuracy", completion_time=123.0)
    cache.put({"depth": 2, "kind": "gini"}, cached)
    c = constants(est=NoFit())
    res = greduce_pemmet((2, 0), "depth", {"kind": "gini"}, "0.0", cache, c["est"], c["ds_train"])
    assert res["accuracy"][2].score == 0.75
    assert math.isnan(res["f1_macro"][2].score) and math.isnan(res["confusion_matrix"][2].score)
    assert {(r.time, r.completion_time) for _, _, r in res.values()} == {(4.5, 123.0)}
    out = generic_pemmet(((2, "gini"), 0), KEYS, KEYS, "0.0", cache, c["est"], c["ds_train"])
    assert out["accuracy"].score == 0.75 and out["accuracy"].params == {"depth": 2, "kind": "gini"}


def test_refused_work_fits_nothing(metrics):
    metrics("accuracy", "f1_macro")
    xcore.stop_all_work()
    c = constants(est=NoFit())
    res = generic_pemmet(((2, "gini"), 0), KEYS, KEYS, "0.0", c["eval_cache"], c["est"], c["ds_train"])
    for name in ("accuracy", "f1_macro"):
        r = res[name]
        assert math.isnan(r.score) and math.isnan(r.time) and math.isnan(r.completion_time) and r.cv_scores == []


@pytest.mark.parametrize("info, want", [(None, ["balanced_accuracy"]), ([], [])])
def test_metric_list_source(config, info, want):
    if info is not None:
        config.set(pipeinfo=MetricInfo(info))
    c = constants()
    Stub.fits = 0
    res = greduce_pemmet((1, 0), "depth", {"kind": "gini"}, "0.0", c["eval_cache"], c["est"], c["ds_train"],
                         scoring="balanced_accuracy")
    assert list(res) == want and Stub.fits == 1


def test_type_error_in_cross_validation_gives_no_results(metrics, caplog):
    caplog.set_level(10)
    metrics("accuracy")

    class Broken(tune_stubs.NumpyDataset):
        def cross_val_score(self, *a, **kw):
            raise TypeError("no")
    ds = Broken(np.zeros((4, 1)), np.array([0, 1, 0, 1]))
    assert greduce_pemmet((1, -1), "depth", {}, "0.0", EvalCache(KEYS), Stub(), ds) == {}
    assert "{'depth': 1} -- TypeError!" in messages(caplog, "vek.automl.tune.pemmet")


# ---------------------------------------------------------------- completing parameter sets

@pytest.mark.parametrize("pvals, all_keys, want", [
    (("2", None), KEYS, {"depth": 2, "kind": "gini"}),        # a text for a number: the number
    ((None, "entropy"), KEYS, {"kind": "entropy", "depth": 1}),
    ((3,), ["depth", "missing"], None),
])
def test_generic_completion(metrics, pvals, all_keys, want):
    metrics("accuracy")
    pkeys = all_keys[:len(pvals)]
    c = constants()
    res = generic_pemmet((pvals, 0), pkeys, all_keys, "0.0", c["eval_cache"], c["est"], c["ds_train"])
    assert res["accuracy"].params == want if want else res["accuracy"].params == {"depth": 3}


def test_wrong_parameter(metrics):
    metrics("accuracy")
    c = constants()
    with pytest.raises(ValueError, match=r"^Wrong param nope in param_space for this algorithm\.$"):
        generic_pemmet(((1, "gini"), 0), KEYS, ["depth", "nope"], "0.0", c["eval_cache"],
                       c["est"], c["ds_train"])


@pytest.mark.parametrize("neurons, layers, ok", [(0, 0, True), (0, 1, False), (4, 1, True)])
def test_neurons_need_their_layers(metrics, neurons, layers, ok):
    metrics("accuracy")
    keys = ["l1_layers", "l1_neurons"]
    c = constants()
    call = partial(generic_pemmet, ((layers, neurons), 0), keys, keys, "0.0", EvalCache(keys), c["est"],
                   c["ds_train"])
    if ok:
        assert call()["accuracy"].params == {"l1_layers": layers, "l1_neurons": neurons}
    else:
        with pytest.raises(AssertionError):
            call()


def test_requested_number_must_match(metrics, monkeypatch):
    metrics("accuracy")
    monkeypatch.setattr(pemmet, "get_estimator_params", lambda est: {"depth": 99, "kind": "gini"})
    c = constants()
    with pytest.raises(AssertionError):
        generic_pemmet(((2, "gini"), 0), KEYS, KEYS, "0.0", c["eval_cache"], c["est"], c["ds_train"])


def test_key_and_value_counts_differ(metrics, capsys):
    metrics("accuracy")
    c = constants()
    with pytest.raises(AssertionError):
        generic_pemmet(((2,), 0), KEYS, KEYS, "0.0", c["eval_cache"], c["est"], c["ds_train"])
    assert capsys.readouterr().out == "pkeys: ['depth', 'kind']\n pvals: (2,)\n"


@pytest.mark.parametrize("arg", [(1,), (1, 2, 3)])
def test_argument_tuples_of_the_wrong_size(arg):
    with pytest.raises(ValueError):
        greduce_pemmet(arg, "depth", {}, "0.0", EvalCache(KEYS), NoFit(), classes())


@pytest.mark.parametrize("value, score, cv_scores", [
    (0.5, 0.5, [0.5]),
    (np.array([0.2, 0.4]), 0.3, "same"),
    ({"confusion_matrix": 1}, {"confusion_matrix": 1}, "same"),
])
def test_score_shapes(monkeypatch, value, score, cv_scores):
    monkeypatch.setattr(pemmet, "_pemmet_core", lambda *a, **kw: (None, [("m", value), ("m2", value)], 1.0, 2.0))
    for fn in (greduce_pemmet, do_ferrow):
        res = fn((1, -1), "depth", {}, "0.0", None, None, None)
        r = res["m"][2]
        assert r.score == pytest.approx(score) if not isinstance(score, dict) else r.score is value
        assert (r.cv_scores is value) if cv_scores == "same" else r.cv_scores == cv_scores
        assert res["m2"][2].params is r.params


def test_repeated_metric_keeps_the_later(monkeypatch):
    monkeypatch.setattr(pemmet, "_pemmet_core", lambda *a, **kw: (None, [("m", 0.1), ("m", 0.2)], 1.0, 2.0))
    assert greduce_pemmet((1, 0), "k", {}, "0.0", None, None, None)["m"][2].score == 0.2
