"""Fixtures of the AutoML dataset tests (the session: ``vek_session``): a small table with
numeric, text and double-precision columns, a text and a numeric target and a case id, and
the datasets over it.

The table ``MIXED`` (24 rows): ``ID`` 1..24, ``A`` NUMBER, ``S`` VARCHAR2, ``D``
BINARY_DOUBLE, ``T`` NUMBER classes 0, 1, 2 (12, 8, 4 rows), ``L`` VARCHAR2 labels of ``T``.
"""
import collections

import numpy as np
import pandas as pd
import pytest

Table = collections.namedtuple("Table", "name frame data")


def mixed_data():
    rng = np.random.RandomState(3)
    t = np.array([0] * 12 + [1] * 8 + [2] * 4)
    return pd.DataFrame({
        "ID": np.arange(1, 25),
        "A": np.round(rng.normal(size=24) + t, 3),
        "S": ["s%d" % (i % 5) for i in range(24)],
        "D": np.round(rng.normal(size=24) * 2 - t, 4),
        "T": t,
        "L": np.array(["lo", "mid", "hi"])[t],
    })


@pytest.fixture
def mixed(vek_session):
    """The table MIXED with its local copy."""
    df = mixed_data()
    vek_session.create(df, table="MIXED", dbtypes={"D": "BINARY_DOUBLE", "S": "VARCHAR2(20)",
                                                   "L": "VARCHAR2(10)"})
    return Table("MIXED", vek_session.sync(table="MIXED"), df)


@pytest.fixture
def zul():
    import vek.automl.dataset.zul as zul
    return zul


@pytest.fixture
def ds_num(mixed, zul):
    """Numeric features A, D; target T; case id ID."""
    f = mixed.frame
    return zul.ZULDataset(f[["A", "D"]], f["T"], f["ID"])


@pytest.fixture
def ds_mixed(mixed, zul):
    """Features A (NUMBER), S (text), D (BINARY_DOUBLE); target T; no case id."""
    f = mixed.frame
    return zul.ZULDataset(f[["A", "S", "D"]], f["T"])


@pytest.fixture
def user_views(tarvex_admin, tarvex_user):
    """A function giving the views now in the test user's schema."""
    def views():
        rows = tarvex_admin.execute("select viewname from pg_views where schemaname = %s",
                                    (tarvex_user["user"],)).fetchall()
        return sorted(r[0] for r in rows)
    return views
