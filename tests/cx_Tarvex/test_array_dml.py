"""Array DML: executemany of a plain INSERT of binds writes the same values, NULLs and
errors as the same rows inserted one by one, and a failing row leaves nothing of the batch."""
import datetime
import decimal
import math

import pytest

import cx_Tarvex as cx

N = 40          # rows per batch: enough for the batch to go as one COPY

# (column type, values): each value written by executemany (every row the same value)
# and by execute reads back alike
CASES = [
    ("NUMBER", [0.1 + 0.2, 1e20, 1e-300, -0.0, 2 ** 53 + 1, 10 ** 30, 3.0, None,
                decimal.Decimal("1.50"), decimal.Decimal("-1E+3"), "12.5"]),
    ("BINARY_DOUBLE", [0.1, 1e300, float("inf"), float("-inf"), float("nan"), -0.0, 7, None,
                       decimal.Decimal("2.5"), decimal.Decimal("-0.00")]),
    ("NUMBER(5,2)", [1.005, 2.675, 123.456]),
    ("VARCHAR2(20)", ["plain", "tab\there", "new\nline", "back\\slash", "\\N", "", "it's",
                      "crlf\r\n", "ünï©ødé", None]),
    ("CHAR(4)", ["ab", "abcd"]),
    ("RAW(8)", [b"\x00\x01\\\n", b"", None]),
    ("DATE", [datetime.datetime(2020, 2, 29, 23, 59, 59), datetime.date(1999, 12, 31)]),
    ("TIMESTAMP", [datetime.datetime(2021, 1, 2, 3, 4, 5, 678901)]),
    ("BOOLEAN", [True, False, None]),
    ("CLOB", ["a\tlong\ntext\\" * 3]),
]


def _same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b and type(a) is type(b) and str(a) == str(b)


@pytest.fixture
def copies(monkeypatch):
    """The number of batches sent as one COPY."""
    from cx_Tarvex import _copy
    sent = []
    run = _copy.run
    monkeypatch.setattr(_copy, "run", lambda pgcur, batch: sent.append(1) or run(pgcur, batch))
    return sent


@pytest.mark.parametrize("typ, values", CASES, ids=[c[0] for c in CASES])
def test_batch_writes_what_single_inserts_write(cur, copies, typ, values):
    cur.execute("create table a (id number, v %s)" % typ)
    cur.execute("create table b (id number, v %s)" % typ)
    for value in values:
        rows = [(i, value) for i in range(N)]
        cur.execute("delete from a")
        cur.execute("delete from b")
        cur.executemany("insert into a values (:1, :2)", rows)
        assert cur.rowcount == N
        for r in rows:
            cur.execute("insert into b values (:1, :2)", r)
        got_a = [r[1] for r in _fetch(cur, "select id, v from a order by id")]
        got_b = [r[1] for r in _fetch(cur, "select id, v from b order by id")]
        assert len(got_a) == N
        assert all(_same(x, got_b[0]) for x in got_a + got_b), (value, got_a[0], got_b[0])
    assert copies        # the batches of plain values went as one statement

def _fetch(cur, sql):
    cur.execute(sql)
    return [tuple(v.read() if isinstance(v, cx.LOB) else v for v in r) for r in cur.fetchall()]


def test_batches_with_mixed_values_named_columns_and_a_view(cur, copies):
    cur.execute("create table m (id number, n number, s varchar2(10) default 'dflt', "
                "d binary_double)")
    rows = [(i, [1, 2.5, None, decimal.Decimal("7")][i % 4], float(i) / 3) for i in range(N)]
    cur.executemany("insert into m (id, n, d) values (:1, :2, :3)", rows)
    cur.execute("create view mv as select id, n from m")
    cur.executemany("insert into mv values (:a, :b)", [{"a": 100 + i, "b": i} for i in range(N)])
    got = _fetch(cur, "select id, n, s, d from m order by id")
    assert got[:4] == [(0, 1, "dflt", 0.0), (1, 2.5, "dflt", 1 / 3), (2, None, "dflt", 2 / 3),
                       (3, 7, "dflt", 1.0)]
    assert got[N:N + 2] == [(100, 0, "dflt", None), (101, 1, "dflt", None)]
    assert len(got) == 2 * N
    assert len(copies) == 1      # the view's rows went one by one



def test_floats_keep_every_digit_when_a_batch_goes_row_by_row(cur, copies):
    # a view takes no COPY: the floats are bound as the single INSERT binds them
    cur.execute("create table fv (id number, n number, d binary_double)")
    cur.execute("create view fvv as select id, n, d from fv")
    vals = [0.1 + 0.2, 1e-300, 2.0 ** 60 + 256, -0.0, None, float("inf")]
    rows = [(i, None if v is None or v != v or abs(v) == float("inf") else v, v)
            for i, v in enumerate(vals * 4)]
    cur.executemany("insert into fvv values (:1, :2, :3)", rows)
    assert not copies
    got = _fetch(cur, "select id, n, d from fv order by id")
    # (a NUMBER reads back the float's shortest text: the same float)
    assert [(None if r[1] is None else float(r[1]), r[2]) for r in got] == \
        [(n, d) for _, n, d in rows]

# a bad value in the middle of the batch: the call fails with the single INSERT's error
BAD = [
    ("NUMBER", 1.5, float("nan"), "refused"),       # NaN without a declared NUMBER target
    ("NUMBER", "1", "abc", "invalid input"),
    ("VARCHAR2(3)", "x", "abcd", "too long"),
    ("NUMBER NOT NULL", 1, None, "null value"),
]


@pytest.mark.parametrize("typ, good, bad, message", BAD)
@pytest.mark.parametrize("in_transaction", [False, True])
def test_a_failing_row_fails_the_call_and_leaves_nothing(con, cur, typ, good, bad, message,
                                                         in_transaction):
    cur.execute("create table f (id number, v %s)" % typ)
    if in_transaction:
        cur.execute("insert into f values (-1, :1)", [good])
    rows = [(i, bad if i == N // 2 else good) for i in range(N)]
    with pytest.raises(cx.DatabaseError) as err:
        cur.executemany("insert into f values (:1, :2)", rows)
    if message != "refused":
        assert message in str(err.value)
    # the row by row error is the same kind of error
    with pytest.raises(type(err.value)):
        cur.execute("insert into f values (:1, :2)", [0, bad])
    con.commit()
    assert _fetch(cur, "select id from f order by id") == ([(-1,)] if in_transaction else [])
