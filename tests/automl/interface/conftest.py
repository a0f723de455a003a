"""Fixtures of the AutoML interface tests: the interface module, an AutoML session on the
stand-in server, small tables and recording doubles of the default stage components."""
import collections

import numpy as np
import pandas as pd
import pytest


Table = collections.namedtuple("Table", "name frame data")


@pytest.fixture
def iface():
    import vek.automl.interface.vek as iface
    return iface


def cls_data(n=60, seed=5):
    rng = np.random.RandomState(seed)
    t = np.array([0, 1] * (n // 2))
    a = np.round(rng.normal(size=n) + 1.5 * t, 3)
    b = np.round(rng.normal(size=n) - t, 3)
    return pd.DataFrame({"ID": np.arange(1, n + 1), "A": a, "B": b, "T": t,
                         "R": np.round(2 * a - b + rng.normal(size=n) * 0.1, 4)})


@pytest.fixture
def cls_table(automl):
    """CLS: ID 1..60, numeric A and B, a 0/1 target T (30 each), a numeric target R."""
    df = cls_data()
    automl.create(df, table="CLS")
    return Table("CLS", automl.sync(table="CLS"), df)


@pytest.fixture
def user_models(automl):
    """A function giving the names of the mining models in the user's schema."""
    def models():
        cur = automl.cursor()
        try:
            cur.execute("select model_name from user_mining_models")
            return sorted(r[0] for r in cur.fetchall())
        finally:
            cur.close()
    return models


@pytest.fixture
def cv_tasks(iface, config, monkeypatch):
    """The configured task each cross-validation choice of a stage run sees."""
    seen = []
    real = iface._auto_cv

    def spy(**kw):
        seen.append(config.task)
        return real(**kw)
    monkeypatch.setattr(iface, "_auto_cv", spy)
    return seen


@pytest.fixture
def loaded():
    """A loaded machine beside the test (see _user_runs.Load); the busy processes end with
    the test."""
    from _user_runs import Load
    load = Load()
    yield load
    load.stop()
