"""Fixtures of the adapter tests: the AutoML configuration restored after each test, a
settings-only model double, and small tables with the datasets over them.

``CLS`` (40 rows): ``ID`` 1..40, numeric ``A``, ``B``, 0/1 target ``T`` (20 each), text
labels ``L`` ("no"/"yes"; "yes" 28 rows, the greater label the more frequent one is not)
and a numeric regression target ``R``."""
import collections

import numpy as np
import pandas as pd
import pytest

Table = collections.namedtuple("Table", "name frame data")


class Recorder:
    """A model double: ``get_params`` reports ``reported`` (the same dict every time),
    ``set_params`` records its calls and fills ``settings``."""

    def __init__(self, reported=None, settings=None):
        self.reported = {} if reported is None else reported
        self.settings = {} if settings is None else settings
        self.calls = []

    def get_params(self, deep=False):
        return self.reported

    def set_params(self, **kw):
        self.calls.append(dict(kw))
        self.settings.update(kw)


@pytest.fixture
def recorder():
    return Recorder


@pytest.fixture
def config():
    from vek.automl import core
    cfg = core.get_config()
    saved = cfg.snapshot()
    try:
        yield cfg
    finally:
        cfg.set(**saved)


def cls_data(n=40):
    rng = np.random.RandomState(5)
    t = np.array([0, 1] * (n // 2))
    a = np.round(rng.normal(size=n) + 1.5 * t, 3)
    b = np.round(rng.normal(size=n) - t, 3)
    lab = np.where((a > 0.3) | (np.arange(n) % 5 == 0), "yes", "no")
    return pd.DataFrame({"ID": np.arange(1, n + 1), "A": a, "B": b, "T": t, "L": lab,
                         "R": np.round(2 * a - b + rng.normal(size=n) * 0.1, 4)})


@pytest.fixture
def cls_table(vek_session):
    df = cls_data()
    vek_session.create(df, table="CLS", dbtypes={"L": "VARCHAR2(5)"})
    return Table("CLS", vek_session.sync(table="CLS"), df)


@pytest.fixture
def ZUL():
    from vek.automl.dataset import ZULDataset
    return ZULDataset


@pytest.fixture
def ds_cls(cls_table, ZUL):
    """Features A, B; target T; case id ID."""
    f = cls_table.frame
    return ZUL(f[["A", "B"]], f["T"], f["ID"])


@pytest.fixture
def ds_reg(cls_table, ZUL):
    """Features A, B; numeric target R; no case id."""
    f = cls_table.frame
    return ZUL(f[["A", "B"]], f["R"])


@pytest.fixture
def schema_objects(tarvex_admin, tarvex_user):
    """A function giving (models, DM$ tables, views) now in the test user's schema."""
    def objects():
        u = tarvex_user["user"]
        models = tarvex_admin.execute("select model_name from tarvex.mining_models where owner = %s",
                                      (u,)).fetchall()
        tables = tarvex_admin.execute("select tablename from pg_tables where schemaname = %s "
                                      "and tablename like 'DM$%%'", (u,)).fetchall()
        views = tarvex_admin.execute("select viewname from pg_views where schemaname = %s",
                                     (u,)).fetchall()
        return sorted(r[0] for r in models), sorted(r[0] for r in tables), sorted(r[0] for r in views)
    return objects
