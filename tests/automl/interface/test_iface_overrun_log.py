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
    return p, start


def records(caplog, *words):
    return [r for r in caplog.records
            if r.name.startswith("vek.automl") and any(w in r.getMessage().lower() for w in words)]


def test_a_run_reports_an_overrun_only_past_its_budget(automl, iface, config, data3000, caplog):
    X, y = data3000
    caplog.set_level(logging.INFO)
    p, start = timed_fit(iface, X, y, 60)
    assert p.is_fitted()
    # an overrun is reported only once the run's budget is spent (a loaded machine may make
    # the run itself overrun); a stopped queue is never stopped twice
    over = records(caplog, *OVERRUN_WORDS)
    assert [r.getMessage() for r in over if r.created <= start + 60 or "stopped" in r.getMessage()] == []
    # steps of the run ended at their own stop times while the run had time left, and the
    # log says so as news
    steps = records(caplog, "stop time of this")
    assert steps and all(r.levelname == "INFO" and r.created < start + 60 for r in steps)
    assert getattr(config, "run_stoptime", None) is None


def test_a_run_past_its_budget_still_reports_the_overrun(automl, iface, config, data3000, caplog):
    X, y = data3000
    caplog.set_level(logging.INFO)
    p, start = timed_fit(iface, X, y, 2)
    assert p.is_fitted()
    assert any("budget exceeded" in r.getMessage().lower() for r in records(caplog, "exceeded"))
    # every stop time reached falls after the run's own end: none is a step's alone
    assert records(caplog, "stop time of this") == []
