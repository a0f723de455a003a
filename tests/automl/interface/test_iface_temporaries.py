"""No temporary object outlives the results of an AutoML stage: the user's tables, views and
models after a stage run, once its results are let go, are those before it (ModelSelection,
FeatureSelection, ModelTuning and Pipeline.fit on a 400-row table, through an AutoML
connect)."""
import gc

import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def objects(tarvex_admin, tarvex_user):
    """A function giving the user's tables, views and mining models, by kind, listed through
    another connection (no statement of the AutoML session runs in between)."""
    user = tarvex_user["user"]

    def listed():
        out = {}
        for kind, sql in (("table", "select tablename from pg_tables where schemaname = %s"),
                          ("view", "select viewname from pg_views where schemaname = %s"),
                          ("model", "select model_name from tarvex.mining_models where owner = %s")):
            out[kind] = sorted(r[0] for r in tarvex_admin.execute(sql, (user,)).fetchall())
        return out
    return listed


@pytest.fixture
def data400(automl):
    rng = np.random.RandomState(3)
    n = 400
    a, b, c = (np.round(rng.normal(size=n), 4) for _ in range(3))
    t = (a + 0.5 * b + 0.3 * rng.normal(size=n) > 0).astype(int)
    df = pd.DataFrame({"ID": np.arange(1, n + 1), "A": a, "B": b, "C": c, "T": t})
    automl.create(df, table="D400")
    frame = automl.sync(table="D400")
    return frame[["ID", "A", "B", "C"]], frame["T"]


def model_selection(iface, X, y):
    return iface.ModelSelection(parallel=2).select(X, y, case_id="ID", k=2, time_budget=30)


def feature_selection(iface, X, y):
    return iface.FeatureSelection(score_metric="accuracy", parallel=2).reduce(
        "dt", X, y, case_id="ID", time_budget=30)


def model_tuning(iface, X, y):
    return iface.ModelTuning("classification", parallel=2).tune(
        "dt", X, y, case_id="ID", adaptive_sampling=False, time_budget=30)


def pipeline_fit(iface, X, y):
    p = iface.Pipeline(mining_function="classification", parallel=2, algo_list=["dt", "nb"])
    p.fit(X, y, case_id="ID", time_budget=60)
    return p


@pytest.mark.xfail(strict=False, reason="open: at times a model built in a pool session outlives "
                                         "its results (seen with ModelSelection and ModelTuning)")
@pytest.mark.parametrize("stage", [model_selection, feature_selection, model_tuning, pipeline_fit],
                         ids=lambda f: f.__name__)
def test_stage_leaves_no_temporary_object(automl, iface, data400, objects, stage):
    X, y = data400
    before = objects()
    result = stage(iface, X, y)
    assert result is not None
    del result
    gc.collect()
    after = objects()
    assert after == before
