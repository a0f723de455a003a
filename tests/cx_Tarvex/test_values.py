"""Values, numbers, names, transactions of server routines, drops and secrets: where the
stand-in must behave like Tarvex because the data can tell."""
import datetime
import math
import pickle

import numpy as np
import pandas as pd
import pytest

import cx_Tarvex as cx

NAN = float("nan")
INF = float("inf")


def _rows(cur, sql, binds=None):
    cur.execute(sql, binds or [])
    return cur.fetchall()


def _same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b and type(a) is type(b)


# -- writing values and reading them back -------------------------------------------------------

# (value bound, NUMBER reads back, BINARY_DOUBLE reads back); the table is filled as the
# package fills its tables: input sizes declared from the table's columns, then an array
# execution of the prepared insert
ROUND_TRIPS = [
    (NAN, None, NAN),                       # NaN is a missing NUMBER, a NaN BINARY_DOUBLE
    (None, None, None),
    (INF, "refused", INF),
    (-INF, "refused", -INF),
    (0.1 + 0.2, 0.30000000000000004, 0.30000000000000004),
    (1e-300, 1e-300, 1e-300),
    (1e300, 1e300, 1e300),
    (2 ** 53 + 1, 2 ** 53 + 1, float(2 ** 53)),
    (10 ** 20, 1e20, 1e20),                 # beyond 64 bits: a float, never an int
    (-0.5, -0.5, -0.5),
    (3.0, 3, 3.0),
    (True, 1, 1.0),
]


@pytest.mark.parametrize("value, number, double", ROUND_TRIPS)
def test_round_trip_through_number_and_binary_double(cur, value, number, double):
    cur.execute("create table t (id number, n number, d binary_double)")
    cur.execute("select * from t")
    types = [c[1] for c in cur.description]

    def insert(row):
        cur.setinputsizes(*types)
        cur.prepare("insert into t (id, n, d) values (:1, :2, :3)")
        cur.executemany(None, [row])

    if number == "refused":
        with pytest.raises(cx.DataError, match="cannot be stored in a NUMBER column"):
            insert((1, value, value))
        assert _rows(cur, "select count(*) from t") == [(0,)]
        insert((1, None, value))
        number = None
    else:
        insert((1, value, value))
    (n, d), = _rows(cur, "select n, d from t")
    assert _same(n, number) and _same(d, double)


@pytest.mark.parametrize("value", [NAN, INF, -INF])
def test_number_refuses_nan_and_infinities_from_any_statement(cur, value):
    cur.execute("create table t (n number(10, 2), d binary_double)")
    with pytest.raises(cx.DataError, match="NUMBER|overflow"):
        cur.execute("insert into t (n) values (:1)", [value])
    # the same value goes into BINARY_DOUBLE, and from there is refused for NUMBER too
    cur.execute("insert into t (d) values (:1)", [value])
    with pytest.raises(cx.DataError):
        cur.execute("insert into t (n) select d from t")
    cur.execute("alter table t add m number")
    with pytest.raises(cx.DataError):
        cur.execute("update t set m = d")
    # a table made from a query refuses them too, and is not made when a row holds one
    with pytest.raises(cx.DataError):
        cur.execute("create table u as select cast(d as number) n from t")
    with pytest.raises(cx.DatabaseError, match="does not exist"):
        cur.execute("select * from u")
    cur.execute("create table u as select n, d from t where d is null")
    with pytest.raises(cx.DataError):
        cur.execute("insert into u (n) values (:1)", [value])
    cur.execute("insert into u (d) values (:1)", [value])
    assert _rows(cur, "select count(*) from t where n is null") == [(1,)]


# the ways a NUMBER column is made: (statements making table "T" with NUMBER column "N")
NUMBER_TABLES = {
    "create table": ["create table t (id number, n number)"],
    "create as select": ["create table t as select 1 id, cast(2.5 as number) n from dual",
                         "delete from t"],
    "alter table add": ["create table t (id number)", "alter table t add n number"],
}
REFUSED = [(NAN, "invalid number: NaN cannot be stored in a NUMBER column"),
           (INF, "numeric overflow: Infinity cannot be stored in a NUMBER column"),
           (-INF, "numeric overflow: -Infinity cannot be stored in a NUMBER column")]
KEPT = [None, 0, -0.0, 5e-324, -1.7976931348623157e308, 10 ** 37, 0.1 + 0.2, -7]


@pytest.mark.parametrize("made", sorted(NUMBER_TABLES))
def test_number_columns_refuse_nan_and_infinities_alone(cur, made):
    for sql in NUMBER_TABLES[made]:
        cur.execute(sql)
    rows = [(i, v) for i, v in enumerate(KEPT * 5)]
    for value, message in REFUSED:
        with pytest.raises(cx.DataError) as e:
            cur.execute("insert into t (id, n) values (:1, :2)", [0, value])
        assert e.value.args[0].message.startswith(message)
        # a batch (one COPY) with the value in its middle: the same error, no row kept
        bad = rows[:20] + [(99, value)] + rows[20:]
        with pytest.raises(cx.DataError) as e:
            cur.executemany("insert into t (id, n) values (:1, :2)", bad)
        assert e.value.args[0].message.startswith(message)
        assert _rows(cur, "select count(*) from t") == [(0,)]
    cur.executemany("insert into t (id, n) values (:1, :2)", rows)
    got = _rows(cur, "select n from t where id < :1 order by id", [len(KEPT)])
    assert got == [(None,), (0,), (0,), (5e-324,), (-1.7976931348623157e308,), (1e37,),
                   (0.30000000000000004,), (-7,)]


def test_another_users_rows_meet_the_same_number_check(cur, tarvex_user, hostile_user,
                                                      descriptor, tarvex_admin):
    """A user allowed to insert into another's NUMBER table is refused NaN and the
    infinities with the same errors, and can neither replace the refusal nor change the
    check."""
    owner = tarvex_user["user"]
    cur.execute("create table t (id number, n number)")
    cur.execute('grant select, insert on t to "%s"' % hostile_user["user"])
    tarvex_admin.execute('GRANT USAGE ON SCHEMA "%s" TO "%s"' % (owner, hostile_user["user"]))
    other = cx.connect(user=hostile_user["user"], password=hostile_user["password"],
                       dsn=descriptor(hostile_user))
    try:
        hc = other.cursor()
        table = '"%s".t' % owner
        for value, message in REFUSED:
            for rows in ([(0, value)], [(i, 1.5) for i in range(30)] + [(30, value)]):
                with pytest.raises(cx.DataError) as e:
                    hc.executemany("insert into %s (id, n) values (:1, :2)" % table, rows)
                assert e.value.args[0].message.startswith(message)
        for sql in ("create or replace function tarvex.number_refused(x numeric) "
                    "returns boolean language sql as 'select true'",
                    "alter table %s drop constraint \"T_N_check\"" % table):
            with pytest.raises(cx.DatabaseError):
                hc.execute(sql)
        hc.executemany("insert into %s (id, n) values (:1, :2)" % table, [(1, 2.5)] * 20)
        other.commit()
    finally:
        other.close()
    assert _rows(cur, "select count(*), sum(n) from t") == [(20, 50)]
    with pytest.raises(cx.DataError, match="NaN cannot be stored"):
        cur.execute("insert into t (id, n) values (:1, :2)", [2, NAN])


def test_the_number_check_calls_one_builtin_per_value(cur, tarvex_admin):
    """The check of each NUMBER column, however the column is made, asks the server's own
    scale() (NULL for NaN and the infinities only) before it calls the refusal."""
    cur.execute("create table t1 (id number, n number(10, 2), d binary_double)")
    cur.execute("create table t2 as select cast(1 as number) n from dual")
    cur.execute("alter table t1 add m number")
    user = cur.connection.username.upper()
    found = tarvex_admin.execute(
        "SELECT c.conrelid::regclass::text, pg_get_constraintdef(c.oid) FROM pg_constraint c"
        " JOIN pg_namespace s ON s.oid = c.connamespace WHERE s.nspname = %s"
        " AND c.contype = 'c' ORDER BY 1, 2", (user,)).fetchall()
    check = 'CHECK scale"%s" IS NOT NULL OR tarvex.number_refused"%s"'
    assert sorted((t.split(".")[-1], d.replace("(", "").replace(")", "")) for t, d in found) == sorted(
        [('"T1"', check % (c, c)) for c in ("ID", "N", "M")] + [('"T2"', check % ("N", "N"))])


def test_floats_bound_by_any_dml_keep_every_digit(cur):
    values = [0.1 + 0.2, 1 / 3, 2.718281828459045, 1e-300, 123456789.12345679]
    cur.execute("create table t (k number, n number, d binary_double)")
    cur.executemany("insert into t values (:1, :2, :3)", [(i, v, v) for i, v in
                                                          enumerate(values)])
    cur.execute("update t set n = :1 where d = :2", [values[1] * 3, values[1]])
    got = _rows(cur, "select n, d from t order by k")
    assert [d for _, d in got] == values
    assert [n for n, _ in got] == [values[0], 1.0, *values[2:]]
    # and a float compared with a NUMBER column finds its row
    assert _rows(cur, "select count(*) from t where n = :1", [0.1 + 0.2]) == [(1,)]


@pytest.mark.parametrize("missing", [pd.NaT, np.datetime64("NaT")])
def test_missing_dates_bind_as_null(cur, missing):
    cur.execute("create table t (k number, t date)")
    cur.execute("select * from t")
    cur.setinputsizes(*[c[1] for c in cur.description])
    cur.prepare("insert into t (k, t) values (:1, :2)")
    cur.executemany(None, [(1, pd.Timestamp("2020-01-02 03:04:05")), (2, missing)])
    cur.execute("insert into t values (:1, :2)", [3, missing])
    assert _rows(cur, "select k, t from t order by k") == [
        (1, datetime.datetime(2020, 1, 2, 3, 4, 5)), (2, None), (3, None)]


def test_a_number_column_pulls_as_one_numeric_dtype(cur):
    cases = {
        "W": ([1, 2, -3], "int64"),
        "F": ([1, 2.5, None], "float64"),
        "B": ([1, 10 ** 20, 2], "float64"),           # a whole number beyond int64
        "E": ([2 ** 63 - 1, -(2 ** 63), 0], "int64"),
        "S": ([1.0, 2.0, 3.0], "int64"),
        "D": ([1, 2, 3], "float64"),                  # NUMBER(10, 2): a fractional scale
    }
    cur.execute("create table t (%s)" % ", ".join(
        "%s number%s" % (c, "(10, 2)" if c == "D" else "") for c in cases))
    cur.executemany("insert into t values (:1, :2, :3, :4, :5, :6)",
                    list(zip(*[v for v, _ in cases.values()])))
    cur.execute("select %s from t" % ", ".join(cases))
    frame = pd.DataFrame(cur.fetchall(), columns=list(cases))
    assert {c: str(t) for c, t in frame.dtypes.items()} == {c: t for c, (_, t) in
                                                            cases.items()}
    assert frame["E"].tolist() == [2 ** 63 - 1, -(2 ** 63), 0]


def test_power_keeps_significant_digits_at_any_magnitude(cur):
    got = _rows(cur, "select power(0.000000001, 3), power(0.000000001, 4), power(2, -3), "
                     "power(cast(1e15 as number), 3), power(1e-30, 0.5), "
                     "power(cast(2 as binary_double), 0.5) from dual")[0]
    want = (1e-27, 1e-36, 0.125, 1e45, 1e-15, math.sqrt(2))
    assert all(math.isclose(g, w, rel_tol=1e-15) for g, w in zip(got, want)), got
    cur.execute("create table t (x number)")
    x = np.array([1e-9, 2e-9, 4e-9, 1.5e-9, 9e-9])
    cur.executemany("insert into t values (:1)", [(v,) for v in x])
    (s3,), = _rows(cur, "select sum(power(x - :1, 3)) from t", [float(x.mean())])
    assert math.isclose(s3, ((x - x.mean()) ** 3).sum(), rel_tol=1e-12)


# -- binary floating-point literals ------------------------------------------------------------

@pytest.mark.parametrize("expr, want", [
    ("stddev(nvl(v, 0D/0))", NAN),
    ("stddev(nvl(v, 0/0D))", NAN),
    ("stddev(nvl(v, 0F/0))", NAN),
    ("stddev(v + 0D)", 1.0),
    ("avg(nvl(v, 2.5d))", 2.125),
    ("stats_mode(nvl(v, 7D))", 1.0),
    ("max(v + 1D) keep (dense_rank first order by v * 2d)", 2.0),
    ("min(to_binary_double(nvl(v, 1e1D)))", 1.0),
    ("max((v + .5D) / 2)", 1.75),
    ("count(case when nvl(v, 0D/0) is nan then 1 end)", 1),
    ("max(case when nvl(v, 0D) - 1D is infinite then 1 else 0 end)", 0),
    ("sum(2F)", 8.0),
])
def test_binary_float_literals_translate_inside_every_rewrite(cur, expr, want):
    cur.execute("create table t (v number)")
    cur.executemany("insert into t values (:1)", [(1,), (3,), (None,), (2,)])
    (got,), = _rows(cur, "select %s from t" % expr)
    assert _same(float(got), float(want)), got


# -- names ---------------------------------------------------------------------------------------

def test_names_longer_than_the_server_holds_are_refused(cur):
    name63 = "T" * 63
    cur.execute("create table %s (a number)" % name63)
    cur.execute("insert into %s values (1)" % name63)
    for sql in ("drop table %sZ" % name63, "insert into %sZ values (2)" % name63,
                "select * from %sZ" % name63, 'select a as "%s" from dual' % ("x" * 64),
                'create table "%s" (a number)' % ("é" * 32)):
        with pytest.raises(cx.DatabaseError, match="identifier is too long"):
            cur.execute(sql)
    assert _rows(cur, "select a from %s" % name63) == [(1,)]


def test_server_routines_refuse_long_names(cur):
    cur.execute("create table %s (id number, x number, y number)" % ("D" * 63))
    with pytest.raises(cx.DatabaseError, match="identifier is too long"):
        cur.execute("begin dbms_data_mining.create_model(model_name => 'M', "
                    "mining_function => 'REGRESSION', data_table_name => :1, "
                    "case_id_column_name => 'ID', target_column_name => 'Y'); end;",
                    ["D" * 63 + "E"])


# -- statements run against the objects as they are now ------------------------------------------

def test_statements_see_tables_remade_with_other_columns(con, cur, tarvex_user, descriptor):
    other = cx.connect(tarvex_user["user"], tarvex_user["password"], descriptor(tarvex_user))
    try:
        ocur = other.cursor()
        for i in range(8):
            cols = "a number" if i % 2 else "a varchar2(10), b number"
            cur.execute("create table t (%s)" % cols)
            assert [d[0] for d in (cur.execute("select * from t") or cur).description] == (
                ["A"] if i % 2 else ["A", "B"])
            cur.fetchall()
            ocur.execute("drop table t")
        with pytest.raises(cx.DatabaseError, match="does not exist"):
            cur.execute("select * from t")
    finally:
        other.close()


# -- transactions of server routines -------------------------------------------------------------

def test_a_ddl_routine_commits_like_ddl(con, cur, tarvex_user, descriptor):
    cur.execute("create table d (id number, x number, y number)")
    cur.executemany("insert into d values (:1, :2, :3)",
                    [(i, i % 7, 2 * (i % 7) + 1) for i in range(40)])
    con.commit()
    cur.execute("create table pending (a number)")
    cur.execute("insert into pending values (1)")
    assert con.transaction_in_progress
    cur.execute("begin dbms_data_mining.create_model2(model_name => 'M', "
                "mining_function => 'REGRESSION', data_query => 'select * from \"D\"', "
                "set_list => '{\"ALGO_NAME\": \"ALGO_NEURAL_NETWORK\"}', "
                "case_id_column_name => 'ID', target_column_name => 'Y'); end;")
    # the open insert was committed first, the build is committed, nothing is left open
    assert not con.transaction_in_progress
    cur.execute("begin dbms_data_mining.drop_model(:1); end;", ["M"])
    assert not con.transaction_in_progress
    other = cx.connect(tarvex_user["user"], tarvex_user["password"], descriptor(tarvex_user))
    try:
        ocur = other.cursor()
        assert _rows(ocur, "select count(*) from pending") == [(1,)]
        assert _rows(ocur, "select count(*) from user_mining_models") == [(0,)]
        ocur.execute("select count(*) from all_tables where table_name like 'DM$%'")
        assert ocur.fetchall() == [(0,)]
    finally:
        other.close()


def test_dml_in_a_block_still_waits_for_commit(con, cur):
    cur.execute("create table t (a number)")
    cur.execute("begin insert into t values (1); end;")
    assert con.transaction_in_progress
    con.rollback()
    assert _rows(cur, "select count(*) from t") == [(0,)]


# -- drops with dependent views ------------------------------------------------------------------

def test_drop_leaves_dependent_views_invalid(cur):
    cur.execute("create table t (a number, b varchar2(5))")
    cur.execute("create view v as select a, b from t")
    cur.execute("create view w as select a from v")
    cur.execute("drop table t")
    for view in ("V", "W"):
        with pytest.raises(cx.DatabaseError, match='view ".*"."%s" has errors' % view
                           if view == "V" else "has errors"):
            cur.execute("select * from %s" % view)
    assert _rows(cur, "select column_name from user_tab_columns where table_name = 'V' "
                      "order by column_id") == [("A",), ("B",)]
    assert _rows(cur, "select object_name, status from user_objects where object_type = "
                      "'VIEW' order by 1") == [("V", "INVALID"), ("W", "VALID")]
    cur.execute("drop view v")
    cur.execute("drop view w")
    with pytest.raises(cx.DatabaseError, match="does not exist"):
        cur.execute("drop table t")


# -- secrets -------------------------------------------------------------------------------------

def test_no_error_repr_or_attribute_shows_a_password(tarvex_user, descriptor):
    u = tarvex_user
    pw = u["password"]
    plain = "%s:%s/%s" % (u["host"], u["port"], u["service_name"])
    with pytest.raises(cx.Error) as e:
        cx.connect(u["user"], pw, dsn="%s/%s@%s" % (u["user"], pw, plain))
    assert pw not in str(e.value) and pw not in repr(e.value.args)
    pool = cx.SessionPool(u["user"], pw, descriptor(u), min=1, max=2)
    try:
        con = pool.acquire()
        seen = [repr(pool), repr(con), repr(vars(pool)), repr(vars(con)),
                str(pool._args), repr(con.dsn)]
        assert not any(pw in s for s in seen)
        with pytest.raises(TypeError):
            pickle.dumps(pool._args)
        assert _rows(con.cursor(), "select 1 from dual") == [(1,)]
        pool.release(con)
    finally:
        pool.close(force=True)
