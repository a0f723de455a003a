"""The columnar fetch: the same values as ``fetchall``, numeric columns as numpy arrays of
the dtype that pandas gives their values."""
import random

import numpy as np
import pandas as pd
import pytest

from cx_Tarvex import _values


def by_value(texts, fractional):
    """What pandas makes of the values that the per-value rules give."""
    load = _values.NumberLoader(1700).load
    rows = [(t if t is None else load(t.encode()),) for t in texts]
    if fractional:
        rows = _values.fractional_columns(rows, [0])
    return pd.DataFrame.from_records(rows, columns=[0])[0].to_numpy()


def by_column(texts, fractional):
    raw = [t if t is None else t.encode() for t in texts]
    return _values.fetched_column(raw, 1700, None, fractional)


def same_array(got, want):
    return (got.dtype == want.dtype and got.shape == want.shape
            and np.array_equal(got, want, equal_nan=True)
            and np.array_equal(np.signbit(got), np.signbit(want)))


BIG = str(2 ** 63)
CASES = [
    (["1", "2", "-3"], False),
    (["1", None, "3"], False),
    (["1", "2", "3"], True),                                  # NUMBER(p,s), s > 0
    (["3.00", "-7.0", "0.000"], False),                       # whole numbers with a scale
    (["3.00", "-7.5"], False),
    (["9223372036854775807", "-9223372036854775808"], False),
    (["9223372036854775807", BIG], False),                    # beyond 64 bits: floats
    (["9007199254740993", "0.5"], False),                     # an int above 2**53, a float
    (["9007199254740993", None], False),
    (["2.0000000000000000001", "1"], False),                  # a fraction with a whole float
    (["0." + "0" * 399 + "1", "-0." + "0" * 399 + "1"], False),   # 0.0 and -0.0
    (["-0.000", "0"], False), (["-0.000", "0.5"], False), (["-0", "1"], True),
    (["NaN", "1"], False), (["Infinity", "-Infinity", None], False),
    (["1" + "0" * 300, "1"], False),
    (["0.1", "0.30000000000000004", "123456789.123456789123456789"], False),
    (["12345678901234567890123456789012345678", "-1.5"], False),
    (["1" + "0" * 5000, "2"], False), (["1" + "0" * 5000 + ".5", "2"], False),
]


@pytest.mark.parametrize("texts, fractional", CASES)
def test_a_number_column_holds_what_its_values_give(texts, fractional):
    assert same_array(by_column(texts, fractional), by_value(texts, fractional))


@pytest.mark.parametrize("oid", [1700, 701, 20, 25])
def test_a_column_of_only_nulls_keeps_its_values(oid):
    assert _values.fetched_column([None, None], oid, None, False) == [None, None]


@pytest.mark.parametrize("raw, oid, want", [
    ([b"1.5", None, b"-Infinity", b"NaN"], 701, [1.5, np.nan, -np.inf, np.nan]),
    ([b"1", b"-2"], 20, np.array([1, -2])),
    ([b"1", None], 23, [1.0, np.nan]),
    ([b"x", None, b""], 25, ["x", None, ""]),
])
def test_columns_of_other_types_are_loaded_value_by_value(raw, oid, want):
    load = {701: float, 20: int, 23: int, 25: bytes.decode}[oid]
    got = _values.fetched_column(raw, oid, load, False)
    if isinstance(want, list) and oid == 25:
        assert got == want
    else:
        assert same_array(got, np.asarray(want))


def _text(rnd, kind):
    digits = "".join(rnd.choice("0123456789")
                     for _ in range(rnd.choice((rnd.randint(1, 18), rnd.randint(1, 38)))))
    sign = "-" if rnd.random() < 0.5 else ""
    if kind == 0:
        return sign + (digits.lstrip("0") or "0")
    if kind == 1:       # whole with a scale
        return sign + (digits.lstrip("0") or "0") + "." + "0" * rnd.randint(1, 5)
    if kind == 2:       # near the 64-bit range and 2**53
        return str(rnd.choice((2 ** 53, 2 ** 63)) + rnd.randint(-3, 3))
    p = rnd.randint(0, len(digits))
    exp = rnd.choice((0, 0, 300, -300))
    whole, frac = digits[:p].lstrip("0") or "0", digits[p:] or "0"
    if exp > 0:
        whole += "0" * exp
    elif exp < 0:
        frac = "0" * -exp + frac
    return sign + whole + "." + frac


@pytest.mark.parametrize("seed", range(4))
def test_random_number_columns_hold_what_their_values_give(seed):
    rnd = random.Random(seed)
    dtypes = []
    for _ in range(200):
        # a column of one to three kinds of text, sometimes with NULLs
        kinds = rnd.sample(range(6), rnd.choice((1, 1, 2, 3)))
        nulls = rnd.choice((0, 0, 0.1))
        texts = [None if rnd.random() < nulls else _text(rnd, rnd.choice(kinds))
                 for _ in range(rnd.randint(1, 30))]
        for fractional in (False, True):
            got = by_column(texts, fractional)
            if type(got) is list:
                assert all(t is None for t in texts)
                continue
            assert same_array(got, by_value(texts, fractional)), texts
            dtypes.append(got.dtype)
    assert {np.dtype("int64"), np.dtype("float64")} <= set(dtypes)


# -- through the server ---------------------------------------------------------------------

def test_columns_continue_where_rows_stopped(cur):
    cur.execute("create table t (k number, n number(6, 2), d binary_double, s varchar2(5))")
    cur.executemany("insert into t values (:1, :2, :3, :4)",
                    [(i, i / 4, i / 3, "s%d" % i) for i in range(5)])
    cur.execute("select * from t order by k")
    description = cur.description
    first = cur.fetchone()
    cols = cur._fetch_columns()
    assert cur.rowcount == 5 and cur.fetchall() == [] and cur.fetchone() is None
    assert cur.description == description
    assert first == (0, 0.0, 0.0, "s0")
    assert [str(c.dtype) for c in cols[:3]] == ["int64", "float64", "float64"]
    assert cols[0].tolist() == [1, 2, 3, 4] and cols[1].tolist() == [0.25, 0.5, 0.75, 1.0]
    assert cols[2].tolist() == [1 / 3, 2 / 3, 1.0, 4 / 3] and cols[3] == ["s1", "s2", "s3", "s4"]
    # nothing left: one empty list per column
    assert cur._fetch_columns() == [[], [], [], []]


def test_columns_hold_what_rows_hold(cur):
    rnd = random.Random(5)
    cur.execute("create table t (k number, a number, b number, c number(10, 3), d binary_double,"
                " e binary_float, s varchar2(8), w date, l clob)")
    rows = [(i, rnd.randint(-10 ** 6, 10 ** 6), None if i % 5 == 0 else rnd.random() * 100,
             round(rnd.random(), 3), rnd.gauss(0, 1), rnd.random(), rnd.choice(("x", None)),
             None, rnd.choice(("lob", None))) for i in range(60)]
    cur.executemany("insert into t values (:1, :2, :3, :4, :5, :6, :7, :8, :9)", rows)
    query = ("select t.*, k * 2 + 0.5 h, count(*) over () n, cast(null as number) z "
             "from t order by k")
    cur.execute(query)
    want = cur.fetchall()
    cur.execute(query)
    cols = cur._fetch_columns()
    assert len(cols) == len(want[0])
    for j, col in enumerate(cols):
        values = [r[j] for r in want]
        if isinstance(col, np.ndarray):
            expected = pd.DataFrame.from_records([(v,) for v in values], columns=[0])[0]
            assert same_array(col, expected.to_numpy()), j
        else:
            assert list(col) == values and list(map(type, col)) == list(map(type, values))


def test_a_whole_number_beyond_the_float_range_reads_as_an_infinity(cur):
    cur.execute("select to_number('1e310'), to_number('-1e310') * 1.5, "
                "to_number('1e310') + 0.5 from dual")
    assert cur.fetchall() == [(float("inf"), float("-inf"), float("inf"))]


@pytest.mark.parametrize("text, want", [
    ("7", 7), ("-7", -7), ("0", 0), ("-0", 0), ("999999999999999999", 999999999999999999),
    ("-999999999999999999", -999999999999999999), ("9223372036854775807", 2 ** 63 - 1),
    ("9223372036854775808", 9.223372036854776e18), ("-9223372036854775809", -9.223372036854776e18),
    ("3.000", 3), ("-0.0", 0), ("2.5", 2.5), ("NaN", float("nan")), ("Infinity", float("inf")),
    ("-Infinity", float("-inf")), ("1" + "0" * 30, 1e30)])
def test_a_number_is_an_int_when_whole_within_64_bits_else_a_float(text, want):
    for data in (text.encode(), memoryview(text.encode())):
        got = _values.NumberLoader(1700).load(data)
        assert type(got) is type(want) and repr(got) == repr(want)


# -- rows fetched in bulk ---------------------------------------------------------------------

BULK_ROWS = 20000       # more than two blocks of the bulk read (8192 rows)


@pytest.fixture
def bulk(cur):
    """A table of BULK_ROWS rows: k (0, 1, ...), NUMBER v (whole), a binary_double, a text."""
    cur.execute("create table t (k number, v number, d binary_double, s varchar2(8))")
    cur.executemany("insert into t values (:1, :2, :3, :4)",
                    [(i, 7 * i - 30000, i / 3, "s%d" % i) for i in range(BULK_ROWS)])
    return cur


def one_by_one(cur, query, params):
    """The rows of the query, each read alone (the per-value rules, row by row)."""
    cur.execute(query, params)
    out = []
    while (row := cur.fetchone()) is not None:
        out.append(row)
    return out


def in_bulk(cur, query, params, how):
    cur.execute(query, params)
    if how == "all":
        return cur.fetchall()
    if how == "one, then all":
        return [cur.fetchone()] + cur.fetchall()
    if how == "many across blocks, then one by one":
        out = cur.fetchmany(8000) + cur.fetchmany(9000)
        while (row := cur.fetchone()) is not None:
            out.append(row)
        return out
    out = []        # "many of arraysize, then all"
    cur.arraysize = 700
    for _ in range(20):
        out += cur.fetchmany()
    return out + cur.fetchall()


def typed(rows):
    return [tuple((type(v), repr(v)) for v in r) for r in rows]


# where a NUMBER value that is not a whole number within 64 bits (or a NULL) stands: the
# first row, either side of a block's end, the last row
@pytest.mark.parametrize("at, text", [
    (None, None), (0, "1.5"), (8191, "9223372036854775808"), (8192, "-9223372036854775809"),
    (16383, "3.00"), (BULK_ROWS - 1, "0.25"), (8191, "1e400"), (12345, None),
    (5, "9223372036854775807"), (BULK_ROWS - 1, "-9223372036854775808")])
@pytest.mark.parametrize("how", ["all", "one, then all", "many across blocks, then one by one",
                                 "many of arraysize, then all"])
def test_rows_fetched_in_bulk_hold_what_rows_fetched_one_by_one_hold(bulk, at, text, how):
    query = ("select k, case when k = :1 then to_number(:2) else v end v, d, s, k - 5 w "
             "from t order by k")
    params = [-1 if at is None else at, text]
    want = one_by_one(bulk, query, params)
    got = in_bulk(bulk, query, params, how)
    assert len(got) == BULK_ROWS and typed(got) == typed(want)
    assert bulk.rowcount == BULK_ROWS and bulk.fetchall() == [] and bulk.fetchone() is None
    if at is not None:
        assert repr(got[at][1]) == {"1.5": "1.5", "9223372036854775808": "9.223372036854776e+18",
                                    "-9223372036854775809": "-9.223372036854776e+18",
                                    "3.00": "3", "0.25": "0.25", "1e400": "inf", None: "None",
                                    "9223372036854775807": "9223372036854775807",
                                    "-9223372036854775808": "-9223372036854775808"}[text]


def test_whole_numbers_fetched_in_bulk_take_no_python_call_per_value(bulk, monkeypatch):
    calls = []
    load = _values.NumberLoader.load

    def counted(self, data):
        calls.append(data)
        return load(self, data)
    monkeypatch.setattr(_values.NumberLoader, "load", counted)
    bulk.execute("select k, v, s from t order by k")
    rows = bulk.fetchall()
    assert rows[:2] == [(0, -30000, "s0"), (1, -29993, "s1")] and len(rows) == BULK_ROWS
    assert len(calls) <= 2      # (at most the last row's, to move past it)
    del calls[:]
    # a block with a fraction in it: its rows and the rest are read value by value
    bulk.execute("select k, case when k = 9000 then 0.5 else v end from t order by k")
    rows = bulk.fetchall()
    assert rows[9000] == (9000, 0.5) and rows[-1] == (BULK_ROWS - 1, 7 * BULK_ROWS - 30007)
    assert len(calls) == 2 * (BULK_ROWS - 8192)


def test_a_users_cursor_fetches_whole_numbers_in_bulk_as_one_by_one(vek_session):
    """Through the session's own cursor (``vek.cursor``): a NUMBER column of whole numbers,
    one beyond 64 bits after a block's end, fetched at once holds what it holds row by row."""
    import vek
    cur = vek.cursor()
    try:
        cur.execute("create table nums (k number, v number)")
        cur.executemany("insert into nums values (:1, :2)",
                        [(i, i * 1000003) for i in range(BULK_ROWS)])
        cur.execute("update nums set v = v * 100000000000000 where k = 9000")
        query = "select k, v from nums order by k"
        want = one_by_one(cur, query, None)
        cur.execute(query)
        got = cur.fetchall()
        assert typed(got) == typed(want)
        assert type(got[8999][1]) is int and got[9000][1] == float(9000 * 1000003 * 10 ** 14)
    finally:
        cur.close()
