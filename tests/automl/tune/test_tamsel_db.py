"""Tuning runs of in-database adapters on ZULDatasets, on the thread engine: the results
record, and the stops by model limit, time budget and a timed-out task. After each run the
user's schema holds no model, DM$ table or temporary view."""
import gc
import logging
import math
import os
import threading
import time

import numpy as np
import pandas as pd
import pytest
from sklearn import datasets

from vek.automl import core, models
from vek.automl.tune import tamsel as tm
from vek.automl.xengine import core as xcore

from tamsel_help import TAMSEL_LOG, Clock, ClockPushes, Pushes, fresh_engine, lines  # noqa: F401

KEYS = ["all_evals", "runtime", "def_score", "def_params", "scoring", "train_data_shape",
        "validate_data_shape"]


def load(session, name, bunch, n_features, rows=None):
    X = np.asarray(bunch.data)[:rows, :n_features]
    y = np.asarray(bunch.target)[:rows]
    df = pd.DataFrame({"F%d" % i: np.round(X[:, i], 4) for i in range(X.shape[1])})
    df["TARGET"] = y
    df["ID"] = np.arange(1, len(df) + 1)
    session.create(df, table=name)
    f = session.sync(table=name)
    from vek.automl.dataset import ZULDataset
    return ZULDataset(f[[c for c in df.columns if c.startswith("F")]], f["TARGET"], f["ID"])


@pytest.fixture
def objects(tarvex_admin, tarvex_user):
    """Waits until the user's schema holds no model, DM$ table or view of its own (builds of
    abandoned tasks finish on their threads) and gives what is left."""
    def left(tables=("IRIS", "CANCER", "DIABETES"), wait=60):
        u = tarvex_user["user"]
        deadline = time.time() + wait
        while True:
            gc.collect()
            found = (tarvex_admin.execute("select model_name from tarvex.mining_models where owner = %s",
                                          (u,)).fetchall() +
                     tarvex_admin.execute("select tablename from pg_tables where schemaname = %s "
                                          "and tablename like 'DM$%%'", (u,)).fetchall() +
                     [v for v in tarvex_admin.execute("select viewname from pg_views where schemaname = %s",
                                                      (u,)).fetchall() if v[0] not in tables])
            if not found or time.time() > deadline:
                return sorted(r[0] for r in found)
            time.sleep(0.5)
    return left


def setup(config, task, metric, n_jobs=3):
    info = Pushes([metric])
    config.set(backend="zul", task=task, xengine="threading", xengine_opts={"n_jobs": n_jobs, "shared_dir": None},
               pipeinfo=info, visual=False)
    return info


def test_a_tree_on_iris_until_the_model_limit(vek_session, config, caplog, objects):
    caplog.set_level(logging.INFO)
    info = setup(config, "classification", "accuracy")
    ds = load(vek_session, "IRIS", datasets.load_iris(), 4)
    space = {k: v for k, v in models.get_model_pspace("vekDT", ds).items()
             if k in ("TREE_TERM_MAX_DEPTH", "TREE_IMPURITY_METRIC")}
    t = tm.Tamsel()
    out = t.run(models.get_model("vekDT"), ds, param_space=space, cv=2, scoring="accuracy", max_trials=5)
    assert list(out) == KEYS and out["train_data_shape"] == (150, 4) and out["validate_data_shape"] is None
    evals = out["all_evals"]
    n = len(evals)
    assert n >= 5 and "Max Models Limit (%d >= 5) reached" % n in lines(caplog)
    scores = [e[0] for e in evals if not math.isnan(e[0])]
    assert scores == sorted(scores, reverse=True) and scores[0] > 0.8
    default, = [e for e in evals if e[2].paramkey == "DEFAULT"]
    assert default[0] == out["def_score"] and default[1] == out["def_params"]
    assert out["def_params"]["TREE_TERM_MAX_DEPTH"] == 7
    first_progress = next(u for s, u in info.pushed if s == "ModelTuning")
    assert first_progress == {"models_scored": {"scores": [out["def_score"]]}}
    assert any("Terminating prematurely" in m for m in (r.getMessage() for r in caplog.records))
    assert xcore.get_xengine_ctx().get_taskq().empty()
    del evals, default, out
    assert objects() == []


def test_a_forest_on_breast_cancer_until_the_time_budget(vek_session, config, caplog, objects, monkeypatch):
    caplog.set_level(logging.INFO)
    setup(config, "classification", "balanced_accuracy")
    clock = Clock()
    monkeypatch.setattr(ClockPushes, "clock", clock)
    monkeypatch.setattr(ClockPushes, "arm_at", 2)      # the first report of the loop
    config.set(pipeinfo=ClockPushes(["balanced_accuracy"]))
    monkeypatch.setattr(tm, "time", clock)
    ds = load(vek_session, "CANCER", datasets.load_breast_cancer(), 5, rows=300)
    space = {k: v for k, v in models.get_model_pspace("vekRF", ds).items() if k in ("RFOR_NUM_TREES",)}
    t = tm.Tamsel()
    out = t.run(models.get_model("vekRF"), ds, param_space=space, cv=2, scoring="balanced_accuracy",
                time_budget=600)
    warned = [m for m in lines(caplog, logging.WARNING) if m.startswith("Time budget exceeded by ")]
    assert len(warned) == 1 and float(warned[0][24:-1]) > 300 and warned[0].endswith("s")
    assert list(out) == KEYS and out["runtime"] >= 600 and len(out["all_evals"]) >= 2
    assert not math.isnan(out["def_score"])
    assert any("Terminating prematurely" in r.getMessage() for r in caplog.records)
    del out
    assert objects() == []


def test_a_budget_spent_before_the_default_run(vek_session, config, caplog, objects, monkeypatch):
    caplog.set_level(logging.INFO, logger=TAMSEL_LOG)
    setup(config, "classification", "accuracy")
    ticks = iter(range(0, 10 ** 6, 10))
    monkeypatch.setattr(tm, "time", type("Ticking", (), {"time": staticmethod(lambda: float(next(ticks)))}))
    ds = load(vek_session, "IRIS", datasets.load_iris(), 4)
    out = tm.Tamsel().run(models.get_model("vekRF"), ds, cv=2, scoring="accuracy", time_budget=5)
    assert math.isnan(out["def_score"]) and out["def_params"] == {} and len(out["all_evals"]) == 1
    log = lines(caplog)
    removed = [m for m in log if m.startswith("Removed parameters from search space")]
    assert len(removed) == 1 and "RFOR_NUM_TREES" in removed[0]
    assert "Corrected Hyperparameter search space is: {}" in log
    assert "Default run timedout, cannot proceed with tuning" in lines(caplog, logging.WARNING)
    assert objects() == []


def test_a_network_on_diabetes_with_a_timed_out_task(vek_session, config, caplog, objects, monkeypatch):
    caplog.set_level(logging.INFO)
    setup(config, "regression", "neg_mean_squared_error")
    from vek.automl.xengine import thread
    monkeypatch.setattr(thread, "MT_MAX_TIMEOUT", 5)    # a wait gives up after about 6 seconds
    ds = load(vek_session, "DIABETES", datasets.load_diabetes(), 4, rows=200)
    est = models.get_model("vekNN")
    cls = type(est)
    real_fit = cls.fit
    fits = []
    lock = threading.Lock()
    slow_done = threading.Event()

    def fit(self, *a, **kw):
        with lock:
            fits.append(1)
            slow = len(fits) == 3      # the first build after the two default folds
        if not slow:
            return real_fit(self, *a, **kw)
        try:
            time.sleep(8)
            return real_fit(self, *a, **kw)
        finally:
            slow_done.set()
    monkeypatch.setattr(cls, "fit", fit)
    space = {"NNET_NODES": models.get_model_pspace("vekNN", ds)["NNET_NODES"]}
    first = xcore.get_xengine_ctx()
    out = tm.Tamsel().run(est, ds, param_space=space, cv=2, scoring="neg_mean_squared_error")
    assert "WARNING: Some tasks timedout, prematurely giving up tuning this algorithm" in lines(caplog, logging.WARNING)
    assert list(out) == KEYS and not math.isnan(out["def_score"]) and out["def_score"] < 0
    assert xcore.get_xengine_ctx() is not first and xcore.get_xengine_ctx().get_taskq().empty()
    del out
    assert slow_done.wait(60)      # the abandoned build ends on its own thread
    assert objects(wait=90) == []


def test_a_run_without_a_metric_scores_by_the_adapters_own_score(vek_session, config, objects):
    """No metric given and no run's metric list: each fold is scored by the adapter's own
    ``score``, in the database."""
    from vek.automl.utils.rondix import PipelineInfoBase
    setup(config, "classification", "accuracy")
    config.set(pipeinfo=PipelineInfoBase())
    ds = load(vek_session, "IRIS", datasets.load_iris(), 4)
    space = {k: v for k, v in models.get_model_pspace("vekDT", ds).items() if k == "TREE_TERM_MAX_DEPTH"}
    out = tm.Tamsel().run(models.get_model("vekDT"), ds, param_space=space, cv=2, max_trials=3)
    assert out["scoring"] is None and 0.8 < out["def_score"] <= 1.0
    assert all(0 <= e[0] <= 1 for e in out["all_evals"])
    del out
    assert objects() == []


def test_what_an_in_database_set_cannot_do(vek_session, config, tmp_path):
    setup(config, "classification", "accuracy")
    ds = load(vek_session, "IRIS", datasets.load_iris(), 4)
    with pytest.raises(NotImplementedError):     # it has no content hash to name a state file
        tm.Tamsel(checkpoint=True).run(models.get_model("vekDT"), ds, cv=2, scoring="accuracy")
    assert os.listdir(tmp_path / "__tmpdir__") == []
    with pytest.raises(AttributeError, match="formulaic_cvfold"):
        tm.Tamsel().run(models.get_model("vekDT"), ds, cv="auto", scoring="accuracy")


def test_a_checkpointed_run_on_an_in_database_dataset_says_why_it_cannot(vek_session, config):
    setup(config, "classification", "accuracy")
    ds = load(vek_session, "IRIS", datasets.load_iris(), 4)
    for kw in (dict(), dict(resume=True)):
        with pytest.raises(NotImplementedError, match="cannot be checkpointed or resumed"):
            tm.Tamsel(checkpoint=True).run(models.get_model("vekDT"), ds, cv=2, scoring="accuracy", **kw)
    assert os.listdir("__tmpdir__") == []
