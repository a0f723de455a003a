"""Fixtures of the AutoML interface tests: the interface module, an AutoML session on the
stand-in server, small tables and recording doubles of the default stage components."""
import collections

import numpy as np
import pandas as pd
import pytest

from _iface_support import built  # noqa: F401  (binds the missing components first)

Table = collections.namedtuple("Table", "name frame data")


@pytest.fixture
def iface():
    import vek.automl.interface.vek as iface
    return iface


@pytest.fixture
def automl(tarvex_user, config):
    """A connection opened with AutoML enabled (the user's session pool is open); yields the
    module vek.core.methods and closes everything afterwards."""
    import vek.core.methods as mt
    u = tarvex_user
    mt.connect(u["user"], u["password"], host=u["host"], port=u["port"],
               service_name=u["service_name"], automl=True)
    try:
        yield mt
    finally:
        mt.disconnect()
        from vek.automl import core
        core._close_pool()


@pytest.fixture
def resets(iface, monkeypatch):
    """Counts the engine-context resets of the stage runs."""
    calls = []
    real = iface.reset_xengine_ctx

    def reset():
        calls.append(1)
        return real()
    monkeypatch.setattr(iface, "reset_xengine_ctx", reset)
    return calls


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
