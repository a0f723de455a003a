"""Array DML: executemany of a plain INSERT of binds writes the same values, NULLs and
errors as the same rows inserted one by one, and a failing row leaves nothing of the batch."""
import datetime
import decimal
import math

import numpy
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


def _numbers():
    """Floats and ints whose texts are hard to get right: random bit patterns, the
    extremes, negative zero, whole floats that print with an exponent, huge ints."""
    import random
    import struct
    rnd = random.Random(5)
    floats = [0.1 + 0.2, 1e16, 1e-7, 123456789.0, 5e-324, 2.2250738585072014e-308,
              1.7976931348623157e308, -0.0, 0.0, 1e22, 9007199254740993.0, -1.5e-300]
    while len(floats) < 200:
        f = struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0]
        if f == f and abs(f) != float("inf"):
            floats.append(f)
    floats += [rnd.random() * 10.0 ** rnd.randint(-30, 30) for _ in range(100)]
    ints = [rnd.randint(-10 ** 18, 10 ** 18) for _ in range(len(floats))]
    ints[7] = 2 ** 70          # beyond 64 bits
    ints[8] = -(2 ** 63)
    return floats, ints


@pytest.mark.parametrize("copies_of_rows", [1, 7])      # 300 and 2100 rows in a batch
def test_numbers_keep_every_digit_as_single_inserts_keep_them(cur, copies, copies_of_rows):
    floats, ints = _numbers()
    for t in ("a", "b"):
        cur.execute("create table %s (id number, f number, d binary_double, i number, "
                    "n number)" % t)
    base = [(i, f, f, k, None if i % 5 == 0 else f) for i, (f, k) in enumerate(zip(floats, ints))]
    rows = [(r[0] + len(base) * c,) + r[1:] for c in range(copies_of_rows) for r in base]
    cur.executemany("insert into a values (:1, :2, :3, :4, :5)", rows)
    assert copies
    for r in base:
        cur.execute("insert into b values (:1, :2, :3, :4, :5)", r)
    cur.execute("select count(*) from a a join b b on mod(a.id, %d) = b.id "
                "where a.f::text is not distinct from b.f::text "
                "and a.d::text is not distinct from b.d::text "
                "and a.i::text is not distinct from b.i::text "
                "and a.n::text is not distinct from b.n::text" % len(base))
    assert cur.fetchone()[0] == len(rows)
    # and the floats read back as themselves (a NUMBER has no negative zero)
    got = _fetch(cur, "select f, d from a where id < %d order by id" % len(base))
    assert [(float(f), d) for f, d in got] == [(f + 0.0, f + 0.0) for f in floats]


@pytest.mark.parametrize("mode", ["transaction", "no transaction", "autocommit"])
def test_a_later_part_that_a_copy_cannot_take_sends_the_batch_row_by_row(con, cur, copies,
                                                                         mode):
    cur.execute("create table p (id number, v number, s varchar2(10))")
    cur.execute("insert into p values (-1, 0, 'kept')")
    if mode != "transaction":
        con.commit()
    con.autocommit = mode == "autocommit"
    n = 3000            # several parts; the last part holds a number of a kind of numpy's
    rows = [(i, i / 4, "s%d" % i) for i in range(n)]
    rows[-1] = (n - 1, numpy.float64(12.5), "last")
    cur.executemany("insert into p values (:1, :2, :3)", rows)
    assert cur.rowcount == n
    assert len(copies) == 1
    con.commit()
    got = _fetch(cur, "select id, v, s from p order by id")
    assert got == [(-1, 0, "kept")] + [(i, i / 4 if i % 4 else i // 4, "s%d" % i)
                                       for i in range(n - 1)] + [(n - 1, 12.5, "last")]


@pytest.mark.parametrize("in_transaction", [False, True])
def test_a_bad_value_in_a_later_part_fails_the_call_and_leaves_nothing(con, cur, copies,
                                                                       in_transaction):
    cur.execute("create table q (id number, v number)")
    if in_transaction:
        cur.execute("insert into q values (-1, 0)")
    n = 4000
    # a NUMBER target declared: the text in row 3500 is refused before it is sent
    cur.setinputsizes(cx.NUMBER, cx.NUMBER)
    rows = [(i, float(i)) for i in range(n)]
    rows[3499] = (3499, "x")
    with pytest.raises(TypeError, match=r"bind position 2, got a value of type str \(row 3500\)"):
        cur.executemany("insert into q values (:1, :2)", rows)
    # a NaN undeclared: the server refuses it
    cur.setinputsizes(None, None)
    rows[3499] = (3499, float("nan"))
    with pytest.raises(cx.DatabaseError, match="NaN"):
        cur.executemany("insert into q values (:1, :2)", rows)
    # declared for a NUMBER, a NaN is NULL
    cur.setinputsizes(cx.NUMBER, cx.NUMBER)
    cur.executemany("insert into q values (:1, :2)", rows[3000:])
    con.commit()
    got = _fetch(cur, "select id, v from q order by id")
    assert got == ([(-1, 0)] if in_transaction else []) + \
        [(i, None if i == 3499 else i) for i in range(3000, n)]


# (row of the odd value or None, whether a COPY is begun): the first part of a batch of 3000
# rows is rows 0..255, the others 750 rows each from row 256 (256..1005, 1006..1755, ...)
@pytest.mark.parametrize("at, copy_begun", [(None, True), (0, False), (255, False), (256, True),
                                            (1005, True), (1006, True), (2999, True)])
def test_rows_on_either_side_of_the_first_part_go_once(con, cur, copies, at, copy_begun):
    """A value that the COPY cannot take (a numpy int32) sends the batch row by row from
    wherever it is; a value refused by the driver fails the call, naming its row; either
    way every row is written once or none is."""
    cur.execute("create table h (id number, v number, s varchar2(10))")
    n = 3000
    rows = [(i, i / 4, "s%d" % i) for i in range(n)]
    if at is not None:
        rows[at] = (at, numpy.int32(5), "odd")
    cur.executemany("insert into h values (:1, :2, :3)", rows)
    assert cur.rowcount == n
    assert len(copies) == (1 if copy_begun else 0)
    want = [(i, 5 if i == at else i / 4 if i % 4 else i // 4, "odd" if i == at else "s%d" % i)
            for i in range(n)]
    assert _fetch(cur, "select id, v, s from h order by id") == want
    con.commit()
    bad = 300 if at is None else at
    cur.setinputsizes(cx.NUMBER, cx.NUMBER, None)
    rows[bad] = (bad, "x", "bad")
    with pytest.raises(TypeError, match=r"bind position 2, got a value of type str "
                                        r"\(row %d\)" % (bad + 1)):
        cur.executemany("insert into h values (:1, :2, :3)", [(i + n,) + r[1:] for i, r in
                                                              enumerate(rows)])
    assert _fetch(cur, "select count(*) from h") == [(n,)]


# (row put in at 2000, bad value at row 10 or None, error): a batch of 3000 rows that goes
# by COPY; the first row of the wrong shape is the error of the call, also where a value
# of an earlier row is refused by the driver (a str for a declared NUMBER) or by the
# server (a NaN in an undeclared NUMBER)
SHAPES = [
    ((2000,), None, (cx.DatabaseError, "expected 2 bind values, got 1")),
    ((2000, 1.5, 7), None, (cx.DatabaseError, "expected 2 bind values, got 3")),
    ("ab", None, (TypeError, "each row must be a list, a tuple or a dict")),
    (2000, None, (TypeError, "each row must be a list, a tuple or a dict")),
    ((2000,), "x", (cx.DatabaseError, "expected 2 bind values, got 1")),
    ((2000,), float("nan"), (cx.DatabaseError, "expected 2 bind values, got 1")),
    ((2000, 2.5), "x", (TypeError, r"bind position 2, got a value of type str \(row 11\)")),
    ((2000, 2.5), float("nan"), (cx.DatabaseError, "NaN")),
]


@pytest.mark.parametrize("odd, bad, error", SHAPES)
@pytest.mark.parametrize("in_transaction", [False, True])
def test_a_row_of_the_wrong_shape_in_a_later_part_fails_the_call_first(con, cur, odd, bad, error,
                                                                       in_transaction):
    cur.execute("create table w (id number, v number)")
    if in_transaction:
        cur.execute("insert into w values (-1, 0)")
    rows = [(i, i / 2) for i in range(3000)]
    rows[2000] = odd
    if bad is not None:
        rows[10] = (10, bad)
        if isinstance(bad, str):
            cur.setinputsizes(cx.NUMBER, cx.NUMBER)
    kind, message = error
    with pytest.raises(kind, match=message):
        cur.executemany("insert into w values (:1, :2)", rows)
    con.commit()
    assert _fetch(cur, "select id from w") == ([(-1,)] if in_transaction else [])


def test_values_that_do_not_meet_the_named_columns_fail_as_the_insert_fails(cur, copies):
    cur.execute("create table r (a number, b number, c number)")
    rows = [(i,) for i in range(N)]
    with pytest.raises(cx.DatabaseError, match="more target columns than expressions"):
        cur.executemany("insert into r (a, b) values (:1)", rows)
    cur.executemany("insert into r values (:1, :2)", [(i, -i) for i in range(N)])
    assert _fetch(cur, "select a, b, c from r where a = 3") == [(3, -3, None)]
    assert len(copies) == 1


@pytest.mark.parametrize("n", [1, N])       # one INSERT, and one COPY
def test_binary_double_keeps_the_sign_of_zero(cur, copies, n):
    cur.execute("create table z (d binary_double, f binary_float, x number)")
    cur.executemany("insert into z values (:1, :2, :3)", [(-0.0, -0.0, -0.0)] * n)
    assert bool(copies) == (n >= 16)
    got = _fetch(cur, "select d, f, x from z")
    assert len(got) == n
    assert all(math.copysign(1.0, d) == -1.0 and math.copysign(1.0, f) == -1.0 and x == 0
               for d, f, x in got)


@pytest.mark.parametrize("between", ["commit", "rollback", "ddl"])
def test_statements_after_a_failing_batch_keep_the_transaction_going(con, cur, copies,
                                                                     between):
    """Batches and single statements of one transaction, a batch failing in the middle:
    only that batch is undone, the transaction goes on, and so does the next one."""
    cur.execute("create table t (id number, v number)")
    rows = [(i, i) for i in range(N)]
    cur.execute("insert into t values (-1, 0)")
    cur.executemany("insert into t values (:1, :2)", rows[:N // 2] + rows[:N // 2])
    bad = [(100 + i, float("inf") if i == N // 2 else i) for i in range(N)]
    with pytest.raises(cx.DatabaseError, match="numeric overflow"):
        cur.executemany("insert into t values (:1, :2)", bad)
    cur.executemany("insert into t values (:1, :2)", [(200 + i, i) for i in range(N)])
    cur.execute("insert into t values (-2, 0)")
    with pytest.raises(cx.DatabaseError, match="numeric overflow"):
        cur.execute("insert into t values (-3, :1)", [float("-inf")])
    cur.execute("insert into t values (-4, 0)")
    assert len(copies) == 3
    first = sorted([-1, -2, -4] + list(range(N // 2)) * 2 + [200 + i for i in range(N)])
    assert [r[0] for r in _fetch(cur, "select id from t order by id")] == first
    if between == "ddl":
        cur.execute("create table u (x number)")      # commits what is open
    else:
        getattr(con, between)()
    # a second transaction of several statements
    cur.executemany("insert into t values (:1, :2)", [(300 + i, i) for i in range(N)])
    cur.execute("insert into t values (-5, 0)")
    cur.executemany("insert into t values (:1, :2)", [(400 + i, i) for i in range(N)])
    con.rollback()
    cur.executemany("insert into t values (:1, :2)", [(500 + i, i) for i in range(N)])
    cur.executemany("insert into t values (:1, :2)", [(600 + i, i) for i in range(N)])
    con.commit()
    got = [r[0] for r in _fetch(cur, "select id from t order by id")]
    kept = [] if between == "rollback" else first
    assert got == sorted(kept + [500 + i for i in range(N)] + [600 + i for i in range(N)])
