"""The frame, float and string proxies (vek.core.frame, vek.core.float, vek.core.string)
and the exports of the package vek.core, over tables of a fresh user."""
import importlib.util
import math

import pytest

_NEEDED = ["vek.core.methods", "vek.core.sarnow", "vek.core.vector", "vek.core.series",
           "vek.core.number", "vek.core.boolean", "vek.core.bytes"]
_missing = [m for m in _NEEDED if importlib.util.find_spec(m) is None]
pytestmark = pytest.mark.skipif(
    bool(_missing), reason="the proxy classes derive from the extension modules, not built "
                           "yet: " + ", ".join(_missing))

if not _missing:
    import pandas as pd

    import vek.core
    import vek.core.methods as mt
    from vek.core import DataFrame, String, Bytes
    from vek.core.float import Float


@pytest.fixture
def session(tarvex_user):
    mt.connect(user=tarvex_user["user"], password=tarvex_user["password"],
               host=tarvex_user["host"], port=tarvex_user["port"],
               service_name=tarvex_user["service_name"])
    cur = mt.cursor()
    cur.execute('create table "T" ("A" number, "B" varchar2(20), "C" binary_double, '
                '"R" raw(8))')
    cur.executemany('insert into "T" values (:1, :2, :3, :4)',
                    [(1, "x", 1.5, b"\x01"), (2, "it's", None, b"\x02"), (3, "z", 4.0, None)])
    cur.execute('create table "U" ("K" number, "V" varchar2(5))')
    cur.executemany('insert into "U" values (:1, :2)', [(1, "one"), (3, "three"), (3, "drei")])
    cur.close()
    mt.commit()
    yield
    mt.disconnect()


def test_package_exports():
    assert vek.core.DataFrame is DataFrame and vek.core.String is String
    assert vek.core.Bytes is Bytes and vek.core.cursor is mt.cursor


def test_columns_and_dtypes(session):
    df = mt.sync(table="T")
    assert isinstance(df, DataFrame)
    assert df.columns == ["A", "B", "C", "R"]
    assert df.dtypes.tolist() == [Float, String, Float, Bytes]


@pytest.mark.parametrize("key, cls, names", [
    ("A", "Float", ["A"]),
    ("B", "String", ["B"]),
    (["C", "A"], "DataFrame", ["C", "A"]),
    ([2, 0], "DataFrame", ["C", "A"]),
    (1, "String", ["B"]),
    (-1, "Bytes", ["R"]),
    (slice(0, 2), "DataFrame", ["A", "B"]),
    (slice(0, -3), "Float", ["A"]),
])
def test_column_selection(session, key, cls, names):
    cls = {"Float": Float, "String": String, "DataFrame": DataFrame, "Bytes": Bytes}[cls]
    df = mt.sync(table="T")
    for sel in (df[key], df[:, key]):
        assert type(sel) is cls
        assert sel._desc["name"] == names
        assert sel._sqlTable is df._sqlTable          # the same query level
    pulled = df[:, key].pull()
    if cls is DataFrame:
        assert list(pulled.columns) == names and len(pulled) == 3


def test_proxy_tests_of_the_utility_module(session):
    import vek.core.util as ut
    df = mt.sync(table="T")
    assert ut._isqen(df) and ut._isqen(df["A"])
    assert ut._isvect(df["A"]) and not ut._isvect(df) and not ut._isvect(DataFrame(df["A"]))
    assert not ut._isqen(pd.DataFrame()) and not ut._isvect(3)
    assert ut._getFullName(df, separate=True)[1] == "T"


def test_unknown_column_is_refused(session):
    df = mt.sync(table="T")
    with pytest.raises(KeyError):
        df["NOPE"]
    with pytest.raises(IndexError):
        df[:, 9]


def test_row_filter_by_condition(session):
    df = mt.sync(table="T")
    got = df[df["A"] > 1, :].pull()
    assert got["A"].tolist() == [2, 3] and list(got.columns) == ["A", "B", "C", "R"]
    assert df[df["A"] > 1, "B"].pull() == ["it's", "z"]
    both = df[(df["A"] > 1) & (df["B"] == "it's"), :]
    assert both.pull()["A"].tolist() == [2]
    assert len(df[df["C"] > 100, :]) == 0
    # a condition on row numbers holds where the numbers are made, not on the level above
    assert df.tail(2).pull()["A"].tolist() == [2, 3]
    other = mt.sync(table="U")
    with pytest.raises(ValueError):
        df[other["K"] > 1, :]


def test_row_filter_without_columns_and_bad_positions(session, monkeypatch):
    """frame[condition] is frame[condition, :]; a column position out of range is named;
    neither sends a statement before the rows are pulled."""
    import cx_Tarvex as cx
    df = mt.sync(table="T")
    cond = (df["A"] > 1) & (df["B"] != "z")
    sent = []
    real = cx.Cursor.execute
    monkeypatch.setattr(cx.Cursor, "execute",
                        lambda self, st, *a, **k: sent.append(st) or real(self, st, *a, **k))
    rows = df[cond]
    with pytest.raises(IndexError, match="^Column position 123 is out of range for 4 columns$"):
        df[123]
    with pytest.raises(IndexError, match="^Column position -5 is out of range for 4 columns$"):
        df[:, [0, -5]]
    assert sent == [] and type(rows) is DataFrame
    assert rows.pull().equals(df[cond, :].pull())
    assert rows.pull()["A"].tolist() == [2]


def test_merge_joins_on_equal_columns(session):
    df = mt.sync(table="T")
    u = mt.sync(table="U")
    res = df.merge(u, how="inner", left_on="A", right_on="K")
    assert res.columns == ["A", "B", "C", "R", "K", "V"]
    assert len(res) == 3
    got = res.pull().sort_values("V")
    assert got["V"].tolist() == ["drei", "one", "three"]
    assert got["A"].tolist() == [3, 1, 3]


def test_pull_keeps_repeated_labels_and_order(session):
    df = mt.sync(table="T")
    got = df[["A", "A", "B"]].pull()
    assert list(got.columns) == ["A", "A", "B"]
    assert list(got.index) == [0, 1, 2]
    assert isinstance(got, pd.DataFrame)


def test_float_arithmetic_and_sum(session):
    df = mt.sync(table="T")
    a = Float(df["A"])
    assert type(a) is Float and a.sum() == 6
    assert ((a - 1.5) ** 2).sum() == pytest.approx(0.25 + 0.25 + 2.25)
    assert (a - 1).pull() == [0, 1, 2]
    with pytest.raises(TypeError):
        a - "x"
    with pytest.raises(TypeError):
        a ** 0.5
    assert math.isclose(Float(df["C"]).sum(), 5.5)


def test_frame_over_a_column(session):
    df = mt.sync(table="T")
    f = DataFrame(df["B"])
    assert type(f) is DataFrame and f.columns == ["B"]
    assert f.pull()["B"].tolist() == ["x", "it's", "z"]
