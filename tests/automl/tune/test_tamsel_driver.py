"""The tuning driver on the in-memory dataset and scikit-learn estimators, on the thread
engine: construction, the public entry, the argument checks of a run, the dataset check,
the quick engine run, and whole runs with their stops."""
import logging
import math
import time

import numpy as np
import pytest
from sklearn.model_selection import KFold, StratifiedKFold, cross_val_score
from sklearn.tree import DecisionTreeClassifier

from vek.automl import core
from vek.automl.dataset.base import NumpyDataset
from vek.automl.tune import tamsel as tm
from vek.automl.xengine import core as xcore

from tamsel_help import TAMSEL_LOG, blobs, fresh_engine, lines, sklearn_config  # noqa: F401

KEYS = ["all_evals", "runtime", "def_score", "def_params", "scoring", "train_data_shape",
        "validate_data_shape"]
DEPTH = {"max_depth": {"type": "discrete", "range": [1, 8]}}
SPACE = dict(DEPTH, criterion={"type": "categorical", "range": ["gini", "entropy"]})


@pytest.fixture
def info(config, caplog):
    caplog.set_level(logging.INFO, logger=TAMSEL_LOG)
    return sklearn_config(config)


def ranked_best_first(all_evals):
    scores = [e[0] for e in all_evals if not math.isnan(e[0])]
    return scores == sorted(scores, reverse=True)


# ------------------------------------------------------------------ construction and entry
def test_construction(config, tmp_path):
    t = tm.Tamsel()
    assert (t.score_threshold, t.param_threshold, t.sync, t.checkpoint, t.metalearn) == \
        (0.0001, 0.00001, False, False, False)
    assert t.state_name == t.init_state_name == "tune_state.pklz" and t.state == {} and t._state == {}
    assert t.data_dir == str(tmp_path / "__tmpdir__") and not (tmp_path / "__tmpdir__").exists()
    assert list(vars(t)) == ["_state", "visual", "score_threshold", "param_threshold", "sync", "shared_dir",
                             "metalearn", "preprocessor", "regressor", "TEMP_DIR", "data_dir", "checkpoint",
                             "state", "init_state_name", "state_name", "R1_dict"]
    tm.Tamsel(checkpoint=True)
    tm.Tamsel(checkpoint=True)
    assert (tmp_path / "__tmpdir__").is_dir()
    shared = tmp_path / "elsewhere"
    tm.Tamsel(shared_dir=str(shared))
    assert config.xengine_opts["shared_dir"] == str(shared) and not shared.exists()
    assert tm.Tamsel.Sth == 0.0001 and tm.Tamsel.Pth == 0.00001
    assert issubclass(tm.TamselException, Exception) and not hasattr(tm, "GrayBoxSearch")
    assert t.log_results() is None


def test_the_package_loads_the_driver_on_first_use():
    import subprocess
    import sys
    code = ("import sys, vek.automl.tune.harrik, vek.automl.tune as t;"
            "assert 'vek.automl.tune.tamsel' not in sys.modules;"
            "assert t.Tamsel.__name__ == 'Tamsel' and 'vek.automl.tune.tamsel' in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True)


def test_run_checks_the_seed_and_hands_every_argument_on():
    t = tm.Tamsel()
    seen = []
    t._run = lambda **kw: seen.append(kw) or "record"
    with pytest.raises(AssertionError):
        t.run("est", "train", random_state=7.0)
    assert seen == []
    assert t.run("est", "train", random_state=True) == "record"
    assert seen == [dict(est="est", train="train", param_space=None, K=4, cv=5, valid=None, scoring=None,
                         shuffle=True, random_state=True, subsample=None, resume=False, solver="hypergd",
                         time_budget=0, score_sort_threshold=0.0, max_trials=None)]


def test_graybox_metamodel_is_loaded_once(monkeypatch):
    calls = []
    monkeypatch.setattr(tm, "load_metamodel", lambda f, mod: calls.append((f, mod)))
    t = tm.Tamsel()
    t.load_graybox_metamodel("DecisionTreeClassifier", "Tamsel")
    t.load_graybox_metamodel(filename="DecisionTreeClassifier", module="Tamsel")
    assert calls == [("DecisionTreeClassifier", "Tamsel")] and t.R1_dict == {"DecisionTreeClassifier": None}


# ------------------------------------------------------------------ run preparation
class Auto(NumpyDataset):
    """An in-memory dataset whose "auto" answers the test sets."""
    cv_answer = 3
    ratio = 0.5
    asked = []

    def formulaic_cvfold(self):
        self.asked.append("cv")
        return self.cv_answer

    def formulaic_subsample(self):
        self.asked.append("subsample")
        return self.ratio


CV_MSG = 'cv allowed values are [None, "auto", int > 1, Iterable]'
RATIO_MSG = "subsample has to be specified as ratio of dataset between 0.0 and 1.0"
SUB_MSG = 'subsample allowed values are [None, "auto", float_value between 0.0 and 1.0]'
ITER_LINE = "Subsampling is not yet supported with Iterable CVs"
FOLDS = "folds"   # a list of (training, test) pairs, made per test


@pytest.mark.parametrize("cv, subsample, valid, answer, outcome", [
    (5, None, False, 3, dict(cv=5, enable_CV=True, rows=90)),
    (None, None, True, 3, dict(cv=None, enable_CV=False, rows=90)),
    ("auto", None, False, 3, dict(cv=3, enable_CV=True, rows=90, asked=["cv"])),
    ("auto", None, True, None, dict(cv=None, enable_CV=False, rows=90, asked=["cv"])),
    ("auto", None, False, None, (NotImplementedError, "Need validation set split when not provided with cv=auto")),
    (1, None, False, 3, (ValueError, CV_MSG)),
    (0, None, False, 3, (ValueError, CV_MSG)),
    (2.5, None, False, 3, (ValueError, CV_MSG)),
    (2, None, False, 3, dict(cv=2, enable_CV=True, rows=90)),
    (FOLDS, None, False, 3, dict(cv=FOLDS, enable_CV=True, rows=90, line=ITER_LINE)),
    (5, 0.0, False, 3, (ValueError, RATIO_MSG)),
    (5, 1.5, False, 3, (ValueError, RATIO_MSG)),
    (5, 1.0, False, 3, dict(cv=5, enable_CV=True, rows=90)),
    (5, 1, False, 3, (ValueError, SUB_MSG)),
    (5, "some", False, 3, (ValueError, SUB_MSG)),
    (FOLDS, 1, False, 3, dict(cv=FOLDS, enable_CV=True, rows=90, line=ITER_LINE)),
    (FOLDS, "auto", False, 3, dict(cv=FOLDS, enable_CV=True, rows=90, line=ITER_LINE)),
    (FOLDS, 0.5, False, 3, dict(cv=FOLDS, enable_CV=True, rows=45, line="Dataset subsampled by 0.5")),
    (5, "auto", False, 3, dict(cv=5, enable_CV=True, rows=45, asked=["subsample"],
                               line="Dataset subsampled by 0.5")),
    (5, 0.25, False, 3, dict(cv=5, enable_CV=True, rows=22, line="Dataset subsampled by 0.25")),
    # a ratio that no split of 90 rows meets exactly
    (5, 0.333, False, 3, dict(cv=5, enable_CV=True, rows=29, line="Dataset subsampled by 0.333")),
    (1, 7, False, 3, (ValueError, CV_MSG)),
])
def test_run_preparation(caplog, cv, subsample, valid, answer, outcome):
    caplog.set_level(logging.INFO, logger=TAMSEL_LOG)
    full = blobs(90)
    train = Auto(full.X, full.y)
    train.cv_answer, train.asked = answer, []
    folds = [full.get_fold(i, cv=2) for i in range(2)]
    cv = folds if cv == FOLDS else cv
    vset = blobs(30, seed=1) if valid else None
    t = tm.Tamsel()
    calls = []
    t._Tamsel__search = lambda *a, **kw: calls.append((a, kw)) or "record"
    args = dict(cv=cv, valid=vset, subsample=subsample, random_state=3)
    if isinstance(outcome, tuple):
        with pytest.raises(outcome[0]) as err:
            t._run(DecisionTreeClassifier(), train, **args)
        assert str(err.value) == outcome[1] and calls == []
        return
    assert t._run(DecisionTreeClassifier(), train, **args) == "record"
    (a, kw), = calls
    want_cv = folds if outcome["cv"] == FOLDS else outcome["cv"]
    assert a[4] is want_cv or a[4] == want_cv
    assert a[5] is outcome["enable_CV"] and a[6] is vset and a[2].n_instances() == outcome["rows"]
    assert (a[2] is train) == (outcome["rows"] == 90)
    assert train.asked == outcome.get("asked", [])
    assert kw == dict(time_budget=0, random_state=3, solver="hypergd", total_rounds=2, samples_per_round=300,
                      topN=8, score_sort_threshold=0.0, max_trials=None)
    assert a[7:] == (True, None, False, None, False)
    extra = [m for m in lines(caplog) if "subsampl" in m.lower()]
    assert extra == ([outcome["line"]] if "line" in outcome else [])


def test_a_stratified_subsample_keeps_the_classes(caplog):
    data = blobs(200)
    t = tm.Tamsel()
    got = []
    t._Tamsel__search = lambda *a, **kw: got.append(a[2])
    t._run(DecisionTreeClassifier(), data, subsample=0.25, random_state=5)
    sub = got[0]
    assert sub.n_instances() == 50
    assert abs(sub.y.mean() - data.y.mean()) < 0.02


def test_a_metric_name_is_checked():
    t = tm.Tamsel()
    t._Tamsel__search = lambda *a, **kw: "record"
    with pytest.raises(ValueError, match="no_such_metric"):
        t._run(DecisionTreeClassifier(), blobs(), scoring="no_such_metric", cv=3)
    assert t._run(DecisionTreeClassifier(), blobs(), scoring=lambda est, X, y: 0.0, cv=3) == "record"


def test_dataset_check_lines(caplog):
    caplog.set_level(logging.INFO, logger=TAMSEL_LOG)
    t = tm.Tamsel()
    ds, valid = blobs(20), blobs(10)
    folds = [ds.get_fold(0, cv=2)]
    for cv, line in [(5, "CV Enabled with 5 folds"), (True, "CV Enabled with True folds"),
                     ("abc", "CV Enabled with user provided iterable CV"),
                     (folds, "CV Enabled with user provided iterable CV"),
                     (KFold(4), "CV with generator with 4 folds")]:
        caplog.clear()
        assert t.sanity_check_dataset(ds, True, cv, None, 60, None) is None
        assert lines(caplog) == ["Train set shape: (20, 3)", line]
    caplog.clear()
    t.sanity_check_dataset(ds, False, None, valid, 60, 30)
    assert lines(caplog) == ["Train set shape: (20, 3)", "Valid set shape: (10, 3)"]
    for args in [(ds, True, 5, None, 61, None), (ds, False, 5, valid, 60, 30), (ds, False, None, None, 60, 30),
                 (ds, False, None, valid, 60, 31)]:
        with pytest.raises(AssertionError):
            t.sanity_check_dataset(*args)


# ------------------------------------------------------------------ quick engine run
def quick(info, enable_CV=True):
    from vek.automl.tune.ferrow import ParamSearch
    ds, valid = blobs(60), blobs(30, seed=2)
    est = DecisionTreeClassifier(random_state=0, max_depth=3)
    s = ParamSearch(dict(DEPTH), True, 0.00001, 0.0001, 4, est, ds, 3 if enable_CV else None, enable_CV,
                    3 if enable_CV else 1, valid, "accuracy")
    q = xcore.xengine_init().get_taskq()
    return tm.Tamsel(), s, q, est, ds, valid


def test_quick_run_of_several_sets_keeps_their_order(info):
    t, s, q, est, ds, valid = quick(info)
    cache = s.globals["eval_cache"]
    sets = [{"max_depth": 1}, {"max_depth": 6}, {"max_depth": 2}]
    out = t._Tamsel__quick_xengine_run(est, ds, valid, 3, True, 3, sets, s, q)
    assert [e[1] for e in out] == sets and all(e[1] is h for e, h in zip(out, sets))
    assert all(e[0] == e[2].score and 0.4 <= e[0] <= 1 and e[2].cv_ids == [0, 1, 2] for e in out)
    assert q.empty() and s.globals["eval_cache"] is cache and "cv" in s.globals
    t, s, q, est, ds, valid = quick(info, enable_CV=False)
    one = t._Tamsel__quick_xengine_run(est, ds, valid, None, False, 1, [{"max_depth": 3, "other": 1}], s, q)
    (score, params, res), = one
    assert params is res.params and params == {"max_depth": 3} and res.cv_ids == [-1]
    assert "ds_valid" in s.globals and s.globals["cv"] is None


def test_quick_run_after_the_stop_time_queues_nothing(info, caplog):
    t, s, q, est, ds, valid = quick(info)
    (score, params, res), = t._Tamsel__quick_xengine_run(est, ds, valid, 3, True, 3, [{"max_depth": 2}], s, q,
                                                          stoptime=time.time() - 2)
    assert math.isnan(score) and params == {} and math.isnan(res.time) and res.scoring == "accuracy"
    line, = [m for m in lines(caplog) if m.startswith("Time budget exceeded by ")]
    assert line.endswith(" secs") and 2 <= float(line.split()[4]) < 30
    assert t._Tamsel__quick_xengine_run(est, ds, valid, 3, True, 3, [], s, q) == []
    with pytest.raises(KeyError):
        t._Tamsel__quick_xengine_run(est, ds, valid, 3, True, 3, [{"depth": 2}], s, q)


# ------------------------------------------------------------------ whole runs
def test_a_whole_run_ranks_its_sets_and_keeps_the_default(info, caplog, config):
    config.set(backend="zul")    # the back end that always evaluates the default set first
    t = tm.Tamsel()
    ds = blobs(120)
    est = DecisionTreeClassifier(random_state=0, max_depth=2)
    out = t.run(est, ds, param_space=SPACE, cv=3, scoring="accuracy", random_state=1)
    assert list(out) == KEYS and t._state["at_results"] is out
    evals = out["all_evals"]
    assert len(evals) > 4 and ranked_best_first(evals)
    sets = [tuple(sorted(e[1].items())) for e in evals]
    assert len(sets) == len(set(sets))
    default = [e for e in evals if e[2].paramkey == "DEFAULT"]
    assert len(default) == 1 and default[0][1] == out["def_params"] and default[0][0] == out["def_score"]
    assert out["def_params"]["max_depth"] == 2 and out["def_params"]["criterion"] == "gini"
    assert out["scoring"] == "accuracy" and out["train_data_shape"] == (120, 3)
    assert out["validate_data_shape"] is None and out["runtime"] > 0
    # the best and the default score, recomputed by scikit-learn on the run's folds
    folds = StratifiedKFold(3, shuffle=True, random_state=1)
    for score, params in [(evals[0][0], evals[0][1]), (out["def_score"], out["def_params"])]:
        ref = cross_val_score(DecisionTreeClassifier(random_state=0, **params), ds.X, ds.y, cv=folds,
                              scoring="accuracy").mean()
        assert score == pytest.approx(ref, abs=1e-4), params
    assert ("ModelTuning", {"models_scored": {"scores": [out["def_score"]]}}) == info.pushed[
        [p[0] for p in info.pushed].index("ModelTuning")]
    log = lines(caplog)
    assert "Time budget is Unlimited secs" in log and "Train set shape: (120, 3)" in log
    assert "threading Execution Engine n_jobs: 2 model_n_jobs: No n_jobs for this model" in log
    assert xcore.get_xengine_ctx() is not None and xcore.get_xengine_ctx().get_taskq().empty()


def test_parameters_the_estimator_lacks(info, caplog, config, monkeypatch):
    config.set(backend="zul")
    bogus = dict(DEPTH, no_such={"type": "discrete", "range": [1, 4]})
    monkeypatch.setattr(tm, "get_model_pspace", lambda name, ds: dict(bogus))
    out = tm.Tamsel().run(DecisionTreeClassifier(random_state=0, max_depth=3), blobs(), cv=3, max_trials=6,
                          scoring="accuracy")
    assert all("no_such" not in e[1] for e in out["all_evals"])
    log = lines(caplog)
    assert "Removed parameters from search space that are irrelevant for given task: ['no_such']" in log
    assert "Corrected Hyperparameter search space is: {'max_depth': {'type': 'discrete', 'range': [1, 8]}}" in log
    core.reset_xengine_ctx()
    with pytest.raises(ValueError) as err:
        tm.Tamsel().run(DecisionTreeClassifier(max_depth=3), blobs(), param_space=bogus, cv=3, scoring="accuracy")
    assert str(err.value) == "Wrong param(s) ['no_such'] in param_space for this algorithm."


def test_model_limit_ends_the_run_on_a_new_engine(info, caplog):
    caplog.set_level(logging.INFO)
    t = tm.Tamsel()
    out = t.run(DecisionTreeClassifier(random_state=0, max_depth=3), blobs(), param_space=SPACE, cv=3, max_trials=3,
                scoring="accuracy")
    n = len(out["all_evals"])
    assert n >= 3 and ("Max Models Limit (%d >= 3) reached" % n) in lines(caplog)
    # no default run on this back end: the default set has a result only when the search met it
    assert out["def_params"] in ({}, {"max_depth": 3, "criterion": "gini"})
    old = [r for r in caplog.records if "Terminating prematurely" in r.getMessage()]
    assert old and xcore.get_xengine_ctx().get_taskq().empty()


class Slow(DecisionTreeClassifier):
    """A tree whose fit takes a while."""

    def fit(self, X, y, *a, **kw):
        time.sleep(0.15)
        return super().fit(X, y, *a, **kw)


def test_time_budget_ends_the_run(info, caplog):
    t = tm.Tamsel()
    t0 = time.time()
    out = t.run(Slow(random_state=0, max_depth=3), blobs(), param_space=SPACE, cv=3, time_budget=1,
                scoring="accuracy")
    assert time.time() - t0 < 10 and out["runtime"] >= 1
    # the end of the run at its budget, noticed within a poll of the queue, is news, not a fault
    line, = [m for m in lines(caplog, logging.INFO) if m.startswith("Time budget exceeded by ")]
    assert line.endswith("s") and not line.endswith(" s")
    assert not [m for m in lines(caplog, logging.WARNING) if "Time budget" in m]
    scored = [e for e in out["all_evals"] if not math.isnan(e[0])]
    assert scored and all(set(e[1]) == set(SPACE) for e in scored) and list(out) == KEYS


def test_odd_K_and_an_unknown_solver(info):
    t = tm.Tamsel()
    with pytest.raises(AssertionError):
        t.run(DecisionTreeClassifier(), blobs(), param_space=SPACE, K=5, cv=3)
    with pytest.raises(UnboundLocalError, match="local variable 'psearch' referenced before assignment"):
        t.run(DecisionTreeClassifier(), blobs(), param_space=SPACE, cv=3, solver="grid")


def test_metalearn_without_a_metamodel_runs_the_gradient_search(info, caplog):
    out = tm.Tamsel().run(DecisionTreeClassifier(random_state=0, max_depth=3), blobs(), param_space=DEPTH, cv=3,
                          solver="metalearn", max_trials=4, scoring="accuracy")
    assert "Trained metamodel R1 does not exit. Running HyperGD instead..." in lines(caplog)
    scored = [e for e in out["all_evals"] if not math.isnan(e[0])]
    assert len(scored) >= 4 and all(set(e[1]) == {"max_depth"} for e in scored)


def test_an_unknown_model_without_a_space(info, caplog):
    assert tm.Tamsel().run(DecisionTreeClassifier(), blobs(), cv=3) is None
    assert lines(caplog, logging.ERROR) == [
        "Fatal error: unknown model with no hyper parameters and their parameter space defined"]


def test_a_run_on_a_validation_set_in_synchronous_mode(info, caplog):
    caplog.set_level(logging.DEBUG, logger=TAMSEL_LOG)
    out = tm.Tamsel(sync=True).run(DecisionTreeClassifier(random_state=0, max_depth=3), blobs(), param_space=DEPTH,
                                   cv=None, valid=blobs(40, seed=3), scoring="accuracy")
    assert out["validate_data_shape"] == (40, 3) and out["train_data_shape"] == (90, 3)
    assert all(e[2].cv_ids == [-1] for e in out["all_evals"]) and ranked_best_first(out["all_evals"])
    assert any(m.startswith("results buf: ") for m in lines(caplog, logging.DEBUG))
    assert "Valid set shape: (40, 3)" in lines(caplog)


def test_final_plot_and_stop(config):
    calls = []

    class Search:
        def show_plots(self, def_score, def_params):
            calls.append((def_score, def_params))
    t = tm.Tamsel()
    config.set(visual=False)
    assert t.visualize(Search(), {}) is None and calls == []
    config.set(visual=True)
    t.visualize(Search(), {"def_score": 0.5, "def_params": {"a": 1}})
    assert calls == [(0.5, {"a": 1})]
    with pytest.raises(KeyError):
        t.visualize(Search(), {})
    engine = xcore.xengine_init()
    assert t.stop() is None and engine.stopped
