"""No temporary object outlives the results of an AutoML stage: the user's tables, views and
models after a stage run, once its results are let go, are those before it (ModelSelection,
FeatureSelection, ModelTuning and Pipeline.fit on a 400-row table, through an AutoML
connect). Work that the engine gave up on at the time budget may still be ending: its
objects go when it ends."""
import gc
import time
import traceback

import numpy as np
import pandas as pd
import pytest
from _user_runs import schema_objects


@pytest.fixture
def objects(tarvex_admin, tarvex_user):
    """A function giving the user's tables, views and mining models, by kind, listed through
    another connection (no statement of the AutoML session runs in between)."""
    user = tarvex_user["user"]

    def listed():
        return schema_objects(tarvex_admin, user)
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


def settled(objects, expected, wait=30.0):
    """The user's objects once they equal `expected`, or after `wait` seconds. A task that
    the engine gave up on at the time budget runs on in its worker thread (a thread cannot be
    stopped) and holds the model it is fitting until it ends: its objects go then."""
    deadline = time.monotonic() + wait
    while True:
        gc.collect()
        now = objects()
        if now == expected or time.monotonic() > deadline:
            return now
        time.sleep(0.5)


@pytest.mark.parametrize("stage", [model_selection, feature_selection, model_tuning, pipeline_fit],
                         ids=lambda f: f.__name__)
def test_stage_leaves_no_temporary_object(automl, iface, data400, objects, stage):
    X, y = data400
    before = objects()
    result = stage(iface, X, y)
    assert result is not None
    del result
    assert settled(objects, before) == before


@pytest.fixture
def data_one_case(automl):
    """400 rows whose case id column G holds one value: hashing on it puts every row into
    one part, so each split is tried again at random, and the server refuses the model
    builds (the case id repeats)."""
    rng = np.random.RandomState(3)
    n = 400
    a, b = (np.round(rng.normal(size=n), 4) for _ in range(2))
    t = (a + 0.3 * rng.normal(size=n) > 0).astype(int)
    automl.create(pd.DataFrame({"G": np.ones(n, dtype=int), "A": a, "B": b, "T": t}), table="DG")
    frame = automl.sync(table="DG")
    return frame[["G", "A", "B"]], frame["T"]


def test_failed_fit_after_split_retries_leaves_no_temporary_object(automl, iface, data_one_case,
                                                                    objects, caplog):
    X, y = data_one_case
    before = objects()
    p = iface.Pipeline(mining_function="classification", parallel=2, algo_list=["dt", "nb"])
    with pytest.raises(Exception, match="the case id column G has repeated values"):
        p.fit(X, y, case_id="G", time_budget=60)
    assert any("Not enough unique samples" in r.getMessage() for r in caplog.records)
    del p
    assert settled(objects, before) == before


@pytest.fixture
def passengers(automl):
    """1,309 passengers: class, sex, age, relatives, fare, ticket, cabin, port, boat and home
    as text and numbers with the usual gaps (most cabins, boats and homes unknown, a fifth of
    the ages), and whether they survived."""
    rng = np.random.RandomState(0)
    n = 1309

    def text_with_gaps(values, missing):
        out = np.array(values, dtype=object)
        out[rng.rand(n) < missing] = np.nan
        return out
    pclass = rng.choice([1, 2, 3], n, p=[.25, .21, .54])
    sex = rng.choice(["male", "female"], n, p=[.64, .36])
    age = np.round(rng.gamma(4, 7.5, n), 1)
    age[rng.rand(n) < .2] = np.nan
    boat = text_with_gaps([str(rng.randint(1, 16)) for _ in range(n)], .63)
    logit = 1.5 * (sex == "female") - 0.8 * (pclass - 2) + 2.5 * ~pd.isna(boat) - 1.2
    df = pd.DataFrame({
        "PCLASS": pclass, "SEX": sex, "AGE": age,
        "SIBSP": rng.choice([0, 1, 2, 3, 4, 5, 8], n, p=[.68, .24, .03, .02, .015, .01, .005]),
        "PARCH": rng.choice([0, 1, 2, 3], n, p=[.76, .13, .09, .02]),
        "TICKET": [str(rng.randint(1000, 400000)) for _ in range(n)],
        "FARE": np.round(rng.lognormal(2.7, 1.0, n), 4),
        "CABIN": text_with_gaps(["%s%d" % (rng.choice(list("ABCDEFG")), rng.randint(1, 130))
                                 for _ in range(n)], .77),
        "EMBARKED": text_with_gaps(rng.choice(["S", "C", "Q"], n, p=[.7, .2, .1]), .002),
        "BOAT": boat,
        "HOME_DEST": text_with_gaps(["Town %d" % rng.randint(0, 370) for _ in range(n)], .43),
        "SURVIVED": (rng.rand(n) < 1 / (1 + np.exp(-logit))).astype(int)})
    automl.create(df, table="PASSENGERS")
    frame = automl.sync(table="PASSENGERS")
    return frame[[c for c in df.columns if c != "SURVIVED"]], frame["SURVIVED"]


def test_a_failed_fit_whose_error_is_kept_leaves_no_temporary_object(automl, iface, passengers,
                                                                     objects, caplog):
    # the passenger class as case id: its three values hash the folds into one part (the
    # split is tried again at random), then the server refuses the model builds
    X, y = passengers
    before = objects()
    p = iface.Pipeline("classification", parallel=2, algo_list=["dt", "nb"])
    kept = None
    try:
        p.fit(X, y, case_id="PCLASS", time_budget=60)
    except Exception as e:
        kept = e  # as a notebook keeps the last error until the next one
    assert "the case id column PCLASS has repeated values" in str(kept)
    assert any("Not enough unique samples" in r.getMessage() for r in caplog.records)
    assert settled(objects, before) == before
    # the error still tells where the run failed
    assert "pipeline.py" in "".join(traceback.format_exception(kept))


@pytest.fixture
def coarse(automl):
    """300 rows of two coarse features (A: 0 or 1, B: 0, 1 or 2) and a 0/1 target, no case
    id: rows are hashed into folds by their values, which take a few distinct keys only, so
    that folds come out empty and are drawn again at random (the draw kept in a temporary
    table)."""
    rng = np.random.RandomState(1)
    n = 300
    a, b = rng.randint(0, 2, n), rng.randint(0, 3, n)
    t = ((a + b + rng.rand(n)) > 1.8).astype(int)
    automl.create(pd.DataFrame({"A": a, "B": b, "T": t}), table="COARSE")
    frame = automl.sync(table="COARSE")
    return frame[["A", "B"]], frame["T"]


def tune_one_feature(iface, X, y):
    return iface.ModelTuning("classification", parallel=2).tune("dt", X[["A"]], y, time_budget=30)


def pipeline_fit_coarse(iface, X, y):
    p = iface.Pipeline(mining_function="classification", parallel=2, algo_list=["dt", "nb"])
    p.fit(X, y, time_budget=60)
    return p


@pytest.fixture
def no_collector():
    """The cycle collector off for the test: what goes, goes when its last reference goes.
    The plotting library, which the AutoML interface imports on its first run, is imported
    before: its import leaves parser exceptions whose tracebacks hold the importer's frames
    until the collector runs."""
    import vek.embed.kesper  # noqa: F401
    gc.collect()
    gc.disable()
    yield
    gc.enable()


@pytest.mark.parametrize("stage", [tune_one_feature, pipeline_fit_coarse], ids=lambda f: f.__name__)
def test_split_retries_leave_no_table(automl, iface, coarse, objects, caplog, no_collector, stage):
    X, y = coarse
    before = objects()
    result = stage(iface, X, y)
    retries = [r.getMessage() for r in caplog.records if "Not enough unique samples" in r.getMessage()]
    assert len(retries) > 5 and all(r.endswith(" - retry 1/2") for r in retries)
    # what stays while the result lives: the chosen model and its detail tables, no split.
    # A trial given up at the time budget ends in its own thread and drops its model and its
    # split then: wait for that (the cycle collector stays off)
    def new_tables():
        return sorted(set(kept["table"]) - set(before["table"]))

    deadline = time.monotonic() + 60
    while True:
        kept = objects()
        only_chosen = len(kept["model"]) <= len(before["model"]) + 1 and all(
            t.startswith("DM$V") for t in new_tables())
        if only_chosen or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    new_tables = new_tables()
    assert len(kept["model"]) == len(before["model"]) + 1
    assert all(t.startswith("DM$V") and t.endswith(kept["model"][-1]) for t in new_tables), new_tables
    del result
    assert objects() == before
