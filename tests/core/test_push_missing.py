"""push of text, category and string columns holding missing values (None, NaN, NA, NaT):
the column takes its type from the values present and stores NULL for the missing ones,
whichever rows the type sample draws; and the proxy of a date-time column is a date-time
column proxy."""
import datetime
import random

import numpy as np
import pandas as pd
import pytest

MISSING = {"None": None, "NaN": np.nan, "NA": pd.NA, "NaT": pd.NaT}
N = 60


def text_frame(kind, missing, every):
    """N rows; column S holds "s<i>" at every `every`-th row and the missing value elsewhere."""
    values = pd.Series(["s%d" % i if i % every == 0 else missing for i in range(N)], dtype=object)
    if kind != "object":
        values = values.astype(kind)
    return pd.DataFrame({"K": np.arange(N), "S": values})


def stored(mt, proxy):
    """Rows of the proxy's table as the server holds them, in K order."""
    cur = mt.cursor()
    try:
        cur.execute('select "VAL001", "VAL002" from "%s" order by 1' % proxy._sarnow[0]._sqlname)
        return cur.fetchall()
    finally:
        cur.close()


def pushed_ten_times(mt, x, every):
    """Pushes `x` (column S present at every `every`-th row) under ten seeds of the type
    sample, which is drawn at random: one outcome, a text column with NULL where a value is
    missing."""
    expected = [(i, "s%d" % i if i % every == 0 else None) for i in range(N)]
    for seed in range(10):
        random.seed(seed)
        p = mt.push(x)
        assert p._desc["type"][1].startswith("VARCHAR2")
        assert [(int(k), s) for k, s in stored(mt, p)] == expected


@pytest.mark.parametrize("kind", ["object", "category", "string"])
@pytest.mark.parametrize("missing", list(MISSING))
@pytest.mark.parametrize("every", [2, N], ids=["half-present", "one-present"])
def test_missing_text_values_are_stored_as_null(vek_session, kind, missing, every):
    df = text_frame(kind, MISSING[missing], every)
    pushed_ten_times(vek_session, df, every)
    # the caller's frame is unchanged
    assert df["S"].isna().sum() == N - len(range(0, N, every))


@pytest.mark.parametrize("kind", ["object", "category", "string"])
def test_text_column_without_present_values_is_always_refused(vek_session, kind):
    df = text_frame(kind, None, 2)
    df["S"] = df["S"].where(df["S"].isna())     # nothing present at all
    for seed in range(10):
        random.seed(seed)
        with pytest.raises(ValueError, match='^Cannot determine a default type for column\\(s\\) "S"'):
            vek_session.push(df)


def test_missing_text_values_with_the_type_given(vek_session):
    df = text_frame("object", np.nan, 3)
    p = vek_session.push(df, dbtypes={"S": "VARCHAR2(10)"})
    assert [s for _, s in stored(vek_session, p)] == \
        ["s%d" % i if i % 3 == 0 else None for i in range(N)]


def test_date_time_column_proxy_has_the_date_time_type(vek_session):
    from vek.core import DateTime, Float, String
    when = [datetime.datetime(2024, 1, d, 12, 30) for d in range(1, 4)]
    df = pd.DataFrame({"A": [1.0, 2.0, 3.0], "D": pd.to_datetime(when), "S": ["x", "y", "z"]})
    p = vek_session.push(df)
    assert list(p.dtypes) == [Float, DateTime, String]
    assert type(p["D"]) is DateTime and type(p["S"]) is String
    cur = vek_session.cursor()
    cur.execute('create table "DT" as select sysdate "D1", "VAL002" "D2" from "%s"'
                % p._sarnow[0]._sqlname)
    cur.close()
    t = vek_session.sync(table="DT")
    assert list(t.dtypes) == [DateTime, DateTime]


# Lists of rows, single values and numpy object arrays: a text column's missing values are
# None, NaN, NA or NaT just as in a frame.
def text_rows(missing, every):
    return [[i, "s%d" % i if i % every == 0 else missing] for i in range(N)]


SHAPES = {
    "list-of-lists": lambda rows: rows,
    "list-of-tuples": lambda rows: [tuple(r) for r in rows],
    "numpy-object": lambda rows: np.array(rows, dtype=object),
}


@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("missing", list(MISSING))
@pytest.mark.parametrize("every", [2, N], ids=["half-present", "one-present"])
def test_missing_text_values_of_rows_and_arrays_are_stored_as_null(vek_session, shape, missing, every):
    rows = text_rows(MISSING[missing], every)
    x = SHAPES[shape](rows)
    pushed_ten_times(vek_session, x, every)
    # the caller's rows are unchanged
    assert all((r[1] is MISSING[missing]) == (r[0] % every != 0) for r in list(x))


@pytest.mark.parametrize("missing", list(MISSING))
@pytest.mark.parametrize("shape", ["list", "numpy-object"])
def test_missing_values_of_a_single_text_column_are_stored_as_null(vek_session, missing, shape):
    values = ["s%d" % i if i % 3 == 0 else MISSING[missing] for i in range(N)]
    x = values if shape == "list" else np.array(values, dtype=object)
    for seed in range(10):
        random.seed(seed)
        col = vek_session.push(x)
        assert col.pull() == ["s%d" % i if i % 3 == 0 else None for i in range(N)]


def test_missing_text_values_of_rows_with_the_types_given_as_a_list(vek_session):
    rows = text_rows(np.nan, 3)
    p = vek_session.push(rows, dbtypes=["NUMBER", "VARCHAR2(10)"])
    assert [s for _, s in stored(vek_session, p)] == ["s%d" % i if i % 3 == 0 else None for i in range(N)]


def test_nan_of_a_number_column_of_rows_stays_a_number(vek_session):
    rows = [[i, float(i) if i % 2 else np.nan] for i in range(N)]
    for seed in range(3):
        random.seed(seed)
        p = vek_session.push(rows, qzrnumber=False)
        assert p._desc["type"][1] == "BINARY_DOUBLE"
        got = [v for _, v in stored(vek_session, p)]
        assert [v for v in got if v == v] == [float(i) for i in range(1, N, 2)]
        assert sum(1 for v in got if v != v) == N // 2


def test_text_and_number_mixed_in_a_column_of_rows_is_still_refused(vek_session):
    rows = [[i, "s%d" % i if i % 2 else i] for i in range(N)]
    random.seed(0)
    with pytest.raises((ValueError, TypeError)):
        vek_session.push(rows)


@pytest.mark.parametrize("size", [1, 3, 4, 100])
def test_missing_text_values_across_batches(vek_session, monkeypatch, size):
    """Rows sent in batches of `size`: each batch's rows hold None wherever a text column
    (plain or category) misses a value, the first and last rows of a batch included, and
    nothing else changes; the caller's frame stays as it was."""
    import cx_Tarvex as cx
    from vek.core import util as ut
    marks = [None, np.nan, pd.NA, pd.NaT]
    gaps = {0, 2, 3, 5, 6, 8, 9}          # both ends of batches of 3 and 4
    plain = pd.Series(["p%d" % i if i not in gaps else marks[i % 4] for i in range(10)],
                      dtype=object)
    cat = pd.Series(["c%d" % (i % 2) if i % 3 else None for i in range(10)], dtype="category")
    stamps = pd.Series([pd.Timestamp("2020-01-02 03:04:05") if i % 4 else pd.NaT
                        for i in range(10)])
    df = pd.DataFrame({"K": np.arange(10), "P": plain, "C": cat, "T": stamps})
    before = df.copy()
    sent = []
    real = cx.Cursor.executemany
    monkeypatch.setattr(cx.Cursor, "executemany",
                        lambda self, st, r, **kw: sent.append(r) or real(self, st, r, **kw))
    monkeypatch.setattr(ut, "__arraysize__", size)
    p = vek_session.push(df)
    expected = [[i, None if i in gaps else "p%d" % i, "c%d" % (i % 2) if i % 3 else None,
                 datetime.datetime(2020, 1, 2, 3, 4, 5) if i % 4 else None] for i in range(10)]
    assert [len(b) for b in sent] == [min(size, 10 - s) for s in range(0, 10, size)]
    assert [r for b in sent for r in b] == expected
    assert [[type(v) for v in r] for b in sent for r in b] == \
        [[type(v) for v in r] for r in expected]
    pulled = p.pull().sort_values(p.columns[0])
    assert [None if v is None or v != v else v for v in pulled.iloc[:, 1]] == \
        [r[1] for r in expected]
    pd.testing.assert_frame_equal(df, before)
