"""Tarvex statements in, rows out: each construct the translator rewrites, run on the server."""
import math

import pytest

import cx_Tarvex as cx

NAN = float("nan")


@pytest.fixture
def data(cur):
    cur.execute('create table "T"(K NUMBER, X NUMBER, D BINARY_DOUBLE, S VARCHAR2(20), '
                'R RAW(8), B BLOB, C CLOB)')
    cur.setinputsizes(cx.NUMBER, cx.NUMBER, cx.NATIVE_FLOAT, cx.STRING, cx.BINARY, cx.BLOB,
                      cx.CLOB)
    cur.prepare("insert into t(k, x, d, s, r, b, c) values (:1, :2, :3, :4, :5, :6, :7)")
    cur.executemany(None, [
        (1, 10, 1.5, "a", b"\x01", b"blob1", "clob1"),
        (2, 20, NAN, "b", b"\x02\x03", None, None),
        (3, None, None, None, None, b"", "x"),
        (4, 20, 2.5, "b", None, b"z", None),
        (5, 30, -1.0, "c", b"", None, None),
    ])
    cur.connection.commit()
    return cur


def rows(cur, sql, binds=None):
    cur.execute(sql, binds) if binds is not None else cur.execute(sql)
    return [tuple(v.read() if isinstance(v, cx.LOB) else v for v in r) for r in cur.fetchall()]


def same(a, b):
    if len(a) != len(b):
        return False
    for ra, rb in zip(a, b):
        if len(ra) != len(rb):
            return False
        for x, y in zip(ra, rb):
            if isinstance(x, float) and isinstance(y, float) and math.isnan(x) and math.isnan(y):
                continue
            if x != y:
                return False
    return True


CASES = [
    # identifiers fold to upper case; quoted ones pass as written
    ("select k from t where k = 1", None, [(1,)]),
    ('select "K" from "T" where "K" = 1', None, [(1,)]),
    # positional and named binds
    ("select k from t where k = :1 or s = :2 order by k", (1, "c"), [(1,), (5,)]),
    ("select k from t where x = :v and k > :lo order by k", {"v": 20, "lo": 1}, [(2,), (4,)]),
    # rownum: filter form keeps the inner order; select form numbers rows in that order
    ("select k from (select k from t order by k desc) where rownum <= 2", None, [(5,), (4,)]),
    ("select k from (select k from t order by k desc) where rownum < 3", None, [(5,), (4,)]),
    ("select k from (select k from t order by k desc) where rownum <= :1", (3,),
     [(5,), (4,), (3,)]),
    ("select * from t where rownum < 1", None, []),
    ("select k from t where rownum = 1 and k = 4", None, [(4,)]),
    ("select count(*) from t where rownum <= 3", None, [(3,)]),
    ("select k, rownum from (select k from t order by k desc) where k > 2", None,
     [(5, 1), (4, 2), (3, 3)]),
    ("select k, rownum from (select k from t order by k) order by k desc", None,
     [(5, 5), (4, 4), (3, 3), (2, 2), (1, 1)]),
    # binary floating point literals and NaN
    ("select 0D/0, 0/0D, 1D + 1, 2.5d from dual", None, [(NAN, NAN, 2.0, 2.5)]),
    ("select to_binary_double('NaN') from sys.dual", None, [(NAN,)]),
    ("select k from t where d is NaN", None, [(2,)]),
    ("select k from t where d is Nan or d is nan", None, [(2,)]),
    ("select k from t where d is not nan order by k", None, [(1,), (4,), (5,)]),
    ("select nvl(x, 0D/0) from t where k = 3", None, [(NAN,)]),
    ("select nanvl(d, null) from t where k = 2", None, [(None,)]),
    ("select case when d is Nan then to_binary_double('NaN') else d end from t where k = 2",
     None, [(NAN,)]),
    # || treats NULL as empty text
    ("select s || 'x' || s, s || null from t where k in (1, 3) order by k", None,
     [("axa", "a"), ("x", None)]),
    # unique in aggregates
    ("select count(unique(x)), sum(unique(x)) from t", None, [(3, 60)]),
    ("select count(unique(s)) + sum(unique(nvl2(s, 0, 1))) from t", None, [(4,)]),
    # KEEP (DENSE_RANK FIRST/LAST ORDER BY ...)
    ('select max("val") keep (dense_rank first order by cnt desc) top from '
     '( select "val", count("val") cnt from (select  s "val" from t) group by "val")', None,
     [("b",)]),
    ("select min(k) keep (dense_rank last order by x) from t where x is not null", None, [(5,)]),
    ("select max(k) keep (dense_rank first order by x) from t", None, [(1,)]),
    # the describe query of the frame statistics
    ('select sum(cnt) count, count("val") uni, max("val") keep (dense_rank first order by cnt '
     'desc) top,  max(cnt) freq from ( select "val", count("val") cnt from (select  s "val" '
     'from t) group by "val")', None, [(4, 3, "b", 2)]),
    # stddev of one row is 0; of none is NULL
    ("select stddev(x) from t where k = 1", None, [(0,)]),
    ("select stddev(x) from t where k = 99", None, [(None,)]),
    ("select round(stddev(x), 6) from t where k in (1, 2)", None, [(7.071068,)]),
    ("select stats_mode(s) from t", None, [("b",)]),
    # division is not integer division
    ("select 1/4, count(x)/8 from t", None, [(0.25, 0.5)]),
    # nanvl/nvl of the missing-value forms
    ("select avg(nanvl(d, null)) from t", None, [(1.0,)]),
    ("select avg(nvl(x, 0D/0)) from t", None, [(NAN,)]),
    ("select min(d), max(d) from t where d is not nan", None, [(-1.0, 2.5)]),
    # running sum window
    ("select k, sum(x) over (order by k ASC NULLS LAST rows between unbounded preceding and "
     "current row) from t order by k", None, [(1, 10), (2, 30), (3, 30), (4, 50), (5, 80)]),
    ("select k from t order by x desc nulls last, k", None, [(5,), (2,), (4,), (1,), (3,)]),
    ("select k from t order by x desc, k", None, [(3,), (5,), (2,), (4,), (1,)]),
    # outer join marks
    ("select a.k, b.k from t a, t b where a.k = b.x(+) and a.k < 3 order by a.k", None,
     [(1, None), (2, None)]),
    # RAW, BLOB, CLOB values
    ("select r, b, c from t where k = 1", None, [(b"\x01", b"blob1", "clob1")]),
    ("select dbms_lob.getlength(b), utl_raw.length(r) from t where k = 1", None, [(5, 1)]),
    ("select dbms_lob.substr(b, 2, 1) from t where k = 1", None, [(b"bl",)]),
    # dual and sys.dual
    ("select 1 from dual", None, [(1,)]),
    ("select 'x' from sys.dual", None, [("x",)]),
    # a literal percent sign next to binds
    ("select '100%' || :1 from dual", ("!",), [("100%!",)]),
    # minus
    ("select k from t where k < 3 minus select k from t where k = 1", None, [(2,)]),
    # DBMS_RANDOM.RANDOM without parentheses is a function call
    ("select count(*) from (select DBMS_RANDOM.RANDOM v from t) where v is not null", None,
     [(5,)]),
]


@pytest.mark.parametrize("sql,binds,expected", CASES, ids=[c[0][:60] for c in CASES])
def test_rows(data, sql, binds, expected):
    got = rows(data, sql, binds)
    assert same(got, expected), got


def test_create_table_as_view_and_drop(data):
    cur = data
    cur.execute('create  table "U" as select k, s from t where k < 3')
    cur.execute("create view v as select k from u where k = 2")
    assert rows(cur, "select * from v") == [(2,)]
    cur.execute("drop view v")
    cur.execute("drop table u purge")
    with pytest.raises(cx.DatabaseError):
        cur.execute("select * from u")


def test_ddl_types_reported(cur):
    cur.execute("create table ty (a NUMBER, b BINARY_DOUBLE, c VARCHAR2(7), d RAW(4), "
                "e BLOB, f CLOB, g BOOLEAN, h NUMBER(10,2), i DATE, j CHAR(3))")
    cur.execute("select * from ty")
    types = [d[1] for d in cur.description]
    assert types == [cx.NUMBER, cx.NATIVE_FLOAT, cx.STRING, cx.BINARY, cx.BLOB, cx.CLOB,
                     cx.BOOLEAN, cx.NUMBER, cx.DATETIME, cx.FIXED_CHAR]
    assert cur.description[2][2] == 7 and cur.description[9][2] == 3
    assert [d[0] for d in cur.description] == list("ABCDEFGHIJ")


@pytest.mark.parametrize("sql,construct", [
    ("select level from dual connect by level < 3", "CONNECT BY"),
    ("select * from t pivot (sum(x) for s in ('a', 'b'))", "PIVOT"),
    ("select k from t where rownum > 2", "ROWNUM"),
    ("select sum(k) keep (dense_rank first order by x) from t", "KEEP"),
    ("declare x number; begin null; end;", "DECLARE"),
    ("begin if 1 = 1 then null; end if; end;", "IF"),
])
def test_untranslatable_raise(cur, sql, construct):
    with pytest.raises(cx.DatabaseError) as ei:
        cur.execute(sql)
    assert construct in ei.value.args[0].message


def test_blocks_with_binds_and_commit(con, cur):
    sid = cur.execute("select sys_context('USERENV', 'SID') from dual").fetchone()[0]
    assert int(sid) == con.session_id
    cur.execute("create table obj (n VARCHAR2(30))")
    cur.execute("begin zeq$AddPySessionRefDBObj(:1, :2, :3, :4); commit; end;",
                (int(sid), "OBJ", "table", "purge")) if False else None
    # a block of DML statements with binds; the block's commit makes them durable
    cur.execute("begin insert into obj values (:1); insert into obj values (:2); commit; end;",
                ("a", "b"))
    assert not con.transaction_in_progress
    assert rows(cur, "select n from obj order by n") == [("a",), ("b",)]


def test_bare_commit_without_transaction(cur):
    assert cur.execute("commit") is None
    assert cur.execute("rollback") is None
