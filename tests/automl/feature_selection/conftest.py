"""Fixtures of the feature-selection tests: a small classification table in the session's
schema and the in-database dataset over it.

``FSC`` (120 rows): ``ID`` 1..120, six numeric features ``F0``..``F5`` of which ``F0`` and
``F1`` carry the 0/1 target ``T`` (balanced), the rest noise."""
import numpy as np
import pandas as pd
import pytest


def fs_data(n=120):
    rng = np.random.RandomState(11)
    t = np.array([0, 1] * (n // 2))
    cols = {"ID": np.arange(1, n + 1)}
    for i in range(6):
        signal = (2.0 - i) * t if i < 2 else 0.0
        cols["F%d" % i] = np.round(rng.normal(size=n) + signal, 4)
    cols["T"] = t
    return pd.DataFrame(cols)


@pytest.fixture
def fs_table(vek_session):
    df = fs_data()
    vek_session.create(df, table="FSC")
    return vek_session.sync(table="FSC"), df


@pytest.fixture
def fs_ds(fs_table, config):
    from vek.automl.dataset import ZULDataset
    frame, _ = fs_table
    config.set(task="classification", scoring="accuracy", backend="zul")
    return ZULDataset(frame[["F0", "F1", "F2", "F3", "F4", "F5"]], frame["T"], frame["ID"])


@pytest.fixture
def schema_left(tarvex_admin, tarvex_user):
    """A function giving (models, tables other than FSC, views) in the test user's schema."""
    def objects():
        import gc
        gc.collect()
        u = tarvex_user["user"]
        models = tarvex_admin.execute("select model_name from tarvex.mining_models where owner = %s",
                                      (u,)).fetchall()
        tables = tarvex_admin.execute("select tablename from pg_tables where schemaname = %s "
                                      "and tablename <> 'FSC'", (u,)).fetchall()
        views = tarvex_admin.execute("select viewname from pg_views where schemaname = %s", (u,)).fetchall()
        return sorted(r[0] for r in models), sorted(r[0] for r in tables), sorted(r[0] for r in views)
    return objects
