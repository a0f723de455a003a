"""Fixtures of the explanation tests: the AutoML configuration restored after each test (the
engine of the process discarded before and after), and a generated table whose target
depends strongly on ``A``, weakly on ``B`` and not on ``C``.

``GEN`` (400 rows): ``ID`` 1..400, numeric ``A``, ``B``, ``C``, 0/1 target ``T``."""
import collections

import numpy as np
import pandas as pd
import pytest

Table = collections.namedtuple("Table", "name frame data")


@pytest.fixture
def config():
    from vek.automl import core
    from vek.automl.xengine import core as xcore
    cfg = core.get_config()
    saved = cfg.snapshot()
    xcore._reset_ctx()
    xcore._work.set()
    try:
        yield cfg
    finally:
        xcore._reset_ctx()
        xcore._work.set()
        cfg.set(**saved)
        for k in list(vars(cfg)):
            if k not in saved:
                delattr(cfg, k)


def gen_data(n=400, seed=11):
    rng = np.random.RandomState(seed)
    a, b, c = (np.round(rng.normal(size=n), 4) for _ in range(3))
    t = (2.0 * a + 0.8 * b + 0.3 * rng.normal(size=n) > 0).astype(int)
    return pd.DataFrame({"ID": np.arange(1, n + 1), "A": a, "B": b, "C": c, "T": t})


@pytest.fixture
def gen_table(vek_session):
    df = gen_data()
    vek_session.create(df, table="GEN")
    return Table("GEN", vek_session.sync(table="GEN"), df)


@pytest.fixture
def ZUL():
    from vek.automl.dataset import ZULDataset
    return ZULDataset


@pytest.fixture
def ds_gen(gen_table, ZUL):
    """Features A, B, C; target T; case id ID."""
    f = gen_table.frame
    return ZUL(f[["A", "B", "C"]], f["T"], f["ID"])


@pytest.fixture
def user_tables(tarvex_admin, tarvex_user):
    """A function giving the names of the tables now in the test user's schema."""
    def tables():
        return sorted(r[0] for r in tarvex_admin.execute(
            "select tablename from pg_tables where schemaname = %s", (tarvex_user["user"],)).fetchall())
    return tables
