"""The log of a Pipeline run under a time budget: a step of the run that reaches its own
share of the budget (feature selection's half, an algorithm's turn of tuning) says so in its
own words, at info level; "Time budget exceeded" is said only when the run's budget is spent
(3,000 rows through an AutoML connect, thread engine)."""
import logging
import time

import numpy as np
import pandas as pd
import pytest

OVERRUN_WORDS = ("exceeded", "already stopped")


@pytest.fixture
def data3000(automl):
    rng = np.random.RandomState(1)
    n = 3000
    df = pd.DataFrame({"F%d" % i: np.round(rng.normal(size=n), 4) for i in range(8)})
    df["T"] = ((df.F0 + 0.5 * df.F1 + 0.5 * rng.normal(size=n)) > 0).astype(int)
    df.insert(0, "ID", np.arange(1, n + 1))
    automl.create(df, table="D3000")
    frame = automl.sync(table="D3000")
    return frame[["ID"] + ["F%d" % i for i in range(8)]], frame["T"]


def timed_fit(iface, X, y, budget):
    p = iface.Pipeline(mining_function="classification", parallel=2)
    start = time.time()
    p.fit(X, y, case_id="ID", time_budget=budget)
    return p, time.time() - start


def lines(caplog, *words):
    return [(r.levelname, r.name, r.getMessage()) for r in caplog.records
            if r.name.startswith("vek.automl") and any(w in r.getMessage().lower() for w in words)]


def test_a_run_within_its_budget_reports_no_overrun(automl, iface, config, data3000, caplog):
    X, y = data3000
    caplog.set_level(logging.INFO)
    p, took = timed_fit(iface, X, y, 60)
    assert p.is_fitted() and took < 60
    # steps of the run ended at their own stop times, and the log says so as news
    steps = lines(caplog, "stop time of this")
    assert steps and all(level == "INFO" for level, _, _ in steps)
    assert lines(caplog, *OVERRUN_WORDS) == []
    assert getattr(config, "run_stoptime", None) is None


def test_a_run_past_its_budget_still_reports_the_overrun(automl, iface, config, data3000, caplog):
    X, y = data3000
    caplog.set_level(logging.INFO)
    p, took = timed_fit(iface, X, y, 2)
    assert p.is_fitted() and took > 2
    over = [m for level, name, m in lines(caplog, "time budget exceeded by")
            if level == "WARNING" and name == "vek.automl.xengine.trimbel"]
    assert over and all(m.endswith("s, reseting XEngine") for m in over)
    # the overrun is measured against the run's budget, which ended before the step noticed
    assert all(0 < float(m.split(" by ")[1].split("s,")[0]) < took for m in over)
    assert lines(caplog, "stop time of this") == []
