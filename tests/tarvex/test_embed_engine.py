"""The embedded Python engine of the stand-in, through the driver alone: the table functions
with the statement texts that vek sends, scripts, generated packages and functions, run
indexes, keyword arguments, output queries, failures and isolation, the call counter and the
clean-up of what a run leaves."""
import datetime
import os
import pickle
import threading

import numpy as np
import pandas as pd
import pytest

import cx_Tarvex as cx


def dsn(u):
    return "%(host)s:%(port)s/%(service_name)s" % u


@pytest.fixture
def zeq_user(tarvex_user, tarvex_admin):
    tarvex_admin.execute('GRANT "ZEQADMIN" TO "%s"' % tarvex_user["user"])
    return tarvex_user


@pytest.fixture
def con(zeq_user):
    c = cx.connect(user=zeq_user["user"], password=zeq_user["password"], dsn=dsn(zeq_user))
    yield c
    try:
        c.close()
    except cx.Error:
        pass


def q(text):
    return "'%s'" % text.replace("'", "''")


def make_script(cur, name, text):
    cur.execute("begin zeqsys.zeq$QENScriptCreate( %s,%s); end;" % (q(name), q(text)))


def run(cur, sql):
    cur.execute(sql)
    return cur.fetchall()


def values(rows):
    """{name: value} of chunk rows (NAME, TOTAL, CHUNK, VALUE), slices joined in order."""
    parts = {}
    totals = {}
    for name, total, chunk, value in rows:
        parts.setdefault(name, []).append((chunk, bytes(value)))
        totals[name] = total
    out = {}
    for name, sl in parts.items():
        data = b"".join(v for _, v in sorted(sl))
        assert len(data) == totals[name] and all(len(v) <= 2000 for _, v in sl)
        out[name] = pickle.loads(data)
    return out


def calls(cur):
    return run(cur, "select zeq_engine_calls() from dual")[0][0]


# the input: a view over a table of numbers, texts and doubles with missing values
ROWS = [(1, "b", 1.5), (2, "a", None), (3, "b", 2.5), (4, None, 0.25), (5, "a", -1.0)]


@pytest.fixture
def data(con, zeq_user):
    cur = con.cursor()
    cur.execute("create table D (A number, B varchar2(10), C binary_double)")
    cur.executemany("insert into D values (:1, :2, :3)", ROWS)
    cur.execute("commit")
    cur.execute("create view V as select * from D")
    cur.execute('select "A", "B", "C" from V order by A')
    rows = cur.fetchall()
    frame = pd.DataFrame.from_records(rows, columns=range(3))
    frame.columns = ["A", "B", "C"]
    return cur, frame


INP = 'cursor( select "A" "A", "B" "B", "C" "C" from "%s"."V" t )'
ECHO = "def echo(df=None, **kw):\n    return df\n"


def group_objects(cur, fields, part, order=None):
    cur.execute("create package P as  type rec is record ( %s);  type cur is ref cursor "
                "return rec;  end P;" % fields)
    clause = ("cluster inp_cur by (%s)" % part) if order is None else \
        ("order inp_cur by (%s)" % order)
    cur.execute("create function F (inp_cur P.cur,  par_cur sys_refcursor, out_qry varchar2,  "
                "grp_col varchar2, exp_txt varchar2)  return sys.AnyDataSet pipelined "
                "parallel_enable (partition inp_cur by hash (%s)) %s using "
                "zeqsys.zeq$GroupEvalImpl_in; " % (part, clause))


def test_table_and_row_runs_give_the_frame_of_the_view(data, zeq_user):
    cur, frame = data
    u = zeq_user["user"]
    make_script(cur, "S1", ECHO)
    got = values(run(cur, "select name, total, chunk, value from table( zeq$TableEval_in ( %s "
                          "NULL , NULL, 'S1' ))" % ((INP % u) + ",")))
    pd.testing.assert_frame_equal(got["1"], frame)
    rows = run(cur, "select dense_rank() over (order by name) name, total, chunk, value from "
                    "table( zeq$RowEval_in ( %s NULL , NULL,  2, 'S1' ))" % ((INP % u) + ","))
    got = values(rows)
    assert sorted(got) == [1, 2, 3]
    for i in (1, 2, 3):
        pd.testing.assert_frame_equal(got[i], frame.iloc[2 * i - 2:2 * i].reset_index(drop=True))


def test_do_eval_with_scalar_cursor_clob_and_bytes(con, zeq_user):
    """The parameter cursor of plain values, a text over 4000 characters and bytes read from
    pushed one-value tables."""
    cur = con.cursor()
    u = zeq_user["user"]
    long_text = "x'" * 2000 + "y"
    cur.execute("create table P3 (VAL001 clob)")
    cur.execute("insert into P3 values (:1)", [long_text])
    cur.execute("create table P4 (VAL001 blob)")
    cur.execute("insert into P4 values (:1)", [b"\x00\x01\xff"])
    cur.execute("commit")
    make_script(cur, "S1", "lambda **kw: kw")
    par = ('cursor( select 3 as "n", \'it\'\'s\' as "name", 0.5 as "ratio", 0 as "flag", '
           '-7 as "Neg", t3.val001 as "long", t4.val001 as "raw" '
           'from "%s"."P3" t3, "%s"."P4" t4)' % (u, u))
    got = values(run(cur, "select name, total, chunk, value from table( zeq$Eval_in (  %s , "
                          "NULL,   'S1' ))" % par))["1"]
    assert got == {"n": 3, "name": "it's", "ratio": 0.5, "flag": 0, "Neg": -7,
                   "long": long_text, "raw": b"\x00\x01\xff"}
    assert type(got["n"]) is int and type(got["ratio"]) is float


def test_parameter_table_rows(con, zeq_user):
    """Keyword arguments in a parameter table: slices joined by chunk (in any row order),
    a list argument's elements in pos2 order."""
    cur = con.cursor()
    u = zeq_user["user"]
    cur.execute("create table PT ( pos1  number, name1 varchar2(4000), pos2  number, "
                "name2 varchar2(4000), total number, chunk number, value raw(2000))")
    big = {"m": np.arange(600.0)}          # a pickle of several slices
    data = pickle.dumps(big)
    slices = [data[k:k + 2000] for k in range(0, len(data), 2000)]
    assert len(slices) > 2
    for k in reversed(range(len(slices))):
        cur.execute("insert into PT (pos1, name1, total, chunk, value) values (1, 'big', %d, "
                    "%d, HEXTORAW('%s'))" % (len(data), k, slices[k].hex()))
    for pos2, elem in [(2, "second"), (1, "first")]:
        p = pickle.dumps(elem)
        cur.execute("insert into PT values (2, 'lst', %d, 'e', %d, 0, HEXTORAW('%s'))"
                    % (pos2, len(p), p.hex()))
    p = pickle.dumps(None)
    cur.execute("insert into PT (pos1, name1, total, chunk, value) values (3, 'none', %d, 0, "
                "HEXTORAW('%s'))" % (len(p), p.hex()))
    cur.execute("commit")
    make_script(cur, "S1", "lambda **kw: kw")
    par = ('cursor( select 1 max1, 1 pos1, name1,to_number(null) max2, to_number(null) pos2, '
           'to_char(null) name2,total, chunk,  value value from "%s"."PT")' % u)
    got = values(run(cur, "select name, total, chunk, value from table( zeq$Eval_in (  %s , "
                          "NULL,   'S1' ))" % par))["1"]
    # this cursor hands no element positions over: the list argument's slices are one value
    assert set(got) == {"big", "lst", "none"}
    np.testing.assert_array_equal(got["big"]["m"], big["m"])
    # the same table through a cursor that passes pos2: the list argument
    par2 = ('cursor( select 1 max1, pos1, name1, 1 max2, pos2, name2, total, chunk, value '
            'from "%s"."PT")' % u)
    got = values(run(cur, "select name, total, chunk, value from table( zeq$Eval_in (  %s , "
                          "NULL,   'S1' ))" % par2))["1"]
    assert got["lst"] == ["first", "second"] and got["none"] is None


@pytest.mark.parametrize("order", [None, '"C"'])
def test_group_run_per_key(data, zeq_user, order):
    cur, frame = data
    u = zeq_user["user"]
    make_script(cur, "S1", ECHO)
    group_objects(cur, '"A" NUMBER, "B" VARCHAR2(10), "C" BINARY_DOUBLE', '"B"', order)
    got = values(run(cur, 'select name, total, chunk, value from table( "%s"."F" ( %s NULL , '
                          "NULL, 'B',  'S1' ))" % (u, (INP % u) + ",")))
    assert sorted(got) == ["None", "a", "b"]
    for key, part in got.items():
        want = frame[frame["B"].isna()] if key == "None" else frame[frame["B"] == key]
        if order:
            want = want.sort_values("C", kind="stable")
        else:
            part = part.sort_values("A")
        pd.testing.assert_frame_equal(part.reset_index(drop=True), want.reset_index(drop=True))


def test_group_run_on_two_columns_keys_apart(con, zeq_user):
    """Keys of several columns are joined so that no two keys share a text."""
    cur = con.cursor()
    u = zeq_user["user"]
    cur.execute("create table G (X varchar2(5), Y varchar2(5), N number)")
    cur.executemany("insert into G values (:1, :2, :3)",
                    [("a,b", "c", 1), ("a", "b,c", 2), ("a", "b,c", 3)])
    cur.execute("commit")
    make_script(cur, "S1", "lambda df: int(df['N'].sum())")
    group_objects(cur, '"X" VARCHAR2(5), "Y" VARCHAR2(5), "N" NUMBER', '"X", "Y"')
    got = values(run(cur, 'select name, total, chunk, value from table( "%s"."F" ( cursor( '
                          'select "X" "X", "Y" "Y", "N" "N" from "%s"."G" t ), NULL , NULL, '
                          "'X, Y',  'S1' ))" % (u, u)))
    assert len(got) == 2 and sorted(got.values()) == [1, 5]


def test_index_run_over_run_indexes(con, zeq_user):
    cur = con.cursor()
    u = zeq_user["user"]
    cur.execute("begin zeqForeachUpdate(3); end;")
    cur.execute("commit")
    assert [r[0] for r in run(cur, "select id from zeqForeach t where id <= 3 order by id")] \
        == [1, 2, 3]
    make_script(cur, "S1", "def f(i, base=0):\n    return (i, type(i).__name__, base)\n")
    cur.execute('create package P as  type rec is record ( "id" NUMBER);  type cur is ref '
                'cursor return rec;  end; ')
    cur.execute('create function F (  inp_cur P.cur,  par_cur sys_refcursor, out_qry varchar2,  '
                'grp_col varchar2, exp_txt varchar2)  return sys.AnyDataSet  pipelined  '
                'parallel_enable (partition inp_cur by hash ( "id")) using '
                'zeqsys.zeq$GroupEvalImpl_in; ')
    got = values(run(cur, 'select name, total, chunk, value from table( "%s"."F" ( cursor( '
                          'select  id from zeqForeach t where id <= 3 ), cursor( select '
                          '\'scalar\' as "vek_input_type", 10 as "base" from sys.dual) , NULL, '
                          "'ID',  '%s.S1' ))" % (u, u)))
    assert got == {"1": (1, "int", 10), "2": (2, "int", 10), "3": (3, "int", 10)}


@pytest.mark.parametrize("kw, expect", [
    ({}, "ndarray"),                                   # all numeric: an array
    ({"vek_input_type": "pandas.DataFrame"}, "DataFrame"),
    ({"vek_input_type": "numpy.recarray"}, "recarray"),
    ({"vek_na_omit": 1}, 2),                           # a row with a missing value is left out
])
def test_input_shaping_keywords(con, zeq_user, kw, expect):
    cur = con.cursor()
    u = zeq_user["user"]
    cur.execute("create table N (A number, C binary_double)")
    cur.executemany("insert into N values (:1, :2)", [(1, 0.5), (2, None), (3, 1.5)])
    cur.execute("commit")
    make_script(cur, "S1", "lambda x, **kw: (type(x).__name__, len(x), sorted(kw))")
    items = ['%s as "%s"' % (q(v) if isinstance(v, str) else v, k) for k, v in kw.items()]
    items.append('1 as "other"')
    par = "cursor( select %s from sys.dual)" % ", ".join(items)
    got = values(run(cur, "select name, total, chunk, value from table( zeq$TableEval_in ( "
                          'cursor( select "A" "A", "C" "C" from "%s"."N" t ), %s , NULL, '
                          "'S1' ))" % (u, par)))["1"]
    if isinstance(expect, str):
        assert got == (expect, 3, ["other"])
    else:
        assert got[1] == expect and got[2] == ["other"]


DUMMIES = ('select 1 "BOOL", 1 "NUM", 1D "DBL", cast(\'\'a\'\' as varchar2(4000)) "CH", '
           'cast(\'\'a\'\' as varchar2(4000)) "VC", to_clob(\'\'a\'\') "CL", '
           'to_blob(\'\'0123\'\') "BL", cast(\'\'01\'\' as raw(2000)) "RW" from sys.dual')
OUT_FN = """
import pandas as pd
def f(df):
    n = len(df)
    return pd.DataFrame({"b": [True] * n, "n": df["A"] * 1.5, "d": df["A"] / 4,
                         "c": ["c%d" % i for i in range(n)], "v": df["B"],
                         "cl": ["x" * 5000] * n, "bl": [b"\\x00\\x01"] * n,
                         "rw": [bytes([i]) for i in range(n)]})
"""


def test_output_query_of_the_eight_types(data, zeq_user):
    cur, frame = data
    u = zeq_user["user"]
    make_script(cur, "S1", OUT_FN)
    cur.execute("select * from table( zeq$TableEval_in ( %s NULL , '%s', 'S1' ))"
                % ((INP % u) + ",", DUMMIES))
    types = [d[1] for d in cur.description]
    assert [d[0] for d in cur.description] == ["BOOL", "NUM", "DBL", "CH", "VC", "CL", "BL", "RW"]
    assert types == [cx.NUMBER, cx.NUMBER, cx.NATIVE_FLOAT, cx.STRING, cx.STRING, cx.CLOB,
                     cx.BLOB, cx.BINARY]
    rows = cur.fetchall()
    assert len(rows) == len(frame)
    r = rows[1]
    assert r[:5] == (1, 3, 0.5, "c1", "a")
    assert r[5].read() == "x" * 5000 and r[6].read() == b"\x00\x01" and r[7] == b"\x01"
    # a create-table-as-select keeps the types
    cur.execute("create table R as select * from table( zeq$TableEval_in ( %s NULL , '%s', "
                "'S1' ))" % ((INP % u) + ",", DUMMIES))
    cur.execute("select * from R")
    assert [d[1] for d in cur.description] == types


def test_output_query_concatenates_the_calls_of_a_row_run(data, zeq_user):
    cur, frame = data
    u = zeq_user["user"]
    make_script(cur, "S1", "lambda df: df[['A']] * 2")
    rows = run(cur, "select * from table( zeq$RowEval_in ( %s NULL , 'select 1 \"A2\" from "
                    "sys.dual',  2, 'S1' ))" % ((INP % u) + ","))
    assert [r[0] for r in rows] == [2, 4, 6, 8, 10]


FAILURES = [
    ("lambda: int('boom')", "ValueError: invalid literal for int() with base 10: 'boom'"),
    ("lambda: __import__('os')._exit(3)", "exit status 3"),
    ("lambda: __import__('ctypes').string_at(0)", "SIGSEGV"),
    ("lambda: __import__('time').sleep(30)", "time limit of 2 seconds"),
    ("lambda: [1, 2]", None),     # fine without an output query
]


@pytest.mark.parametrize("script, message", FAILURES)
def test_failures_end_one_call_only(con, zeq_user, script, message):
    cur = con.cursor()
    other = cx.connect(user=zeq_user["user"], password=zeq_user["password"], dsn=dsn(zeq_user))
    cur.execute("begin zeq$SetTimeLimit(2); end;")
    make_script(cur, "S1", script)
    make_script(cur, "S2", "lambda: 'fine'")
    cur.execute("commit")
    stmt = "create table R as select name, total, chunk, value from table( zeq$Eval_in (  " \
           "NULL , NULL,   'S1' ))"
    if message is None:
        cur.execute(stmt)
        assert values(run(cur, "select name, total, chunk, value from R")) == {"1": [1, 2]}
        other.close()
        return
    with pytest.raises(cx.DatabaseError) as err:
        cur.execute(stmt)
    assert message in err.value.args[0].message
    # no table, and this session and another go on
    assert run(cur, "select count(*) from user_tables where table_name = 'R'") == [(0,)]
    for c in (cur, other.cursor()):
        assert values(run(c, "select name, total, chunk, value from table( zeq$Eval_in (  NULL "
                             ", NULL,   'S2' ))")) == {"1": "fine"}
    other.close()


def test_column_count_mismatch(con, zeq_user):
    cur = con.cursor()
    make_script(cur, "S1", "lambda: [[1, 2]]")
    with pytest.raises(cx.DatabaseError, match="returned 2 columns where the output query has 1"):
        run(cur, "select * from table( zeq$Eval_in ( NULL, 'select 1 \"A\" from sys.dual', "
                 "'S1' ))")


def test_scripts_missing_foreign_granted(con, zeq_user, tarvex_user, tarvex_admin):
    """A script is the caller's own (NAME) or another's granted to it (OWNER.NAME)."""
    cur = con.cursor()
    with pytest.raises(cx.DatabaseError, match="script NOPE does not exist"):
        run(cur, "select * from table( zeq$Eval_in ( NULL, NULL, 'NOPE' ))")
    make_script(cur, "S1", "lambda: 1")
    with pytest.raises(cx.DatabaseError, match="already exists"):
        make_script(cur, "S1", "lambda: 2")
    cur.execute("commit")
    import secrets
    other = "T_" + secrets.token_hex(6).upper()
    pw = secrets.token_urlsafe(18)
    tarvex_admin.execute("select tarvex.create_user(%s, %s)", (other, pw))
    tarvex_admin.execute('GRANT "VEK_DEVELOPER" TO "%s"' % other)
    try:
        oc = cx.connect(user=other, password=pw, dsn=dsn(zeq_user))
        ocur = oc.cursor()
        stmt = "select name, total, chunk, value from table( zeq$Eval_in ( NULL, NULL, '%s.S1' ))" \
            % zeq_user["user"]
        with pytest.raises(cx.DatabaseError, match="does not exist or is not granted"):
            run(ocur, stmt)
        cur.execute("begin zeqsys.zeqGrant('S1', 'zeqscript', '%s'); end;" % other)
        cur.execute("commit")
        assert values(run(ocur, stmt)) == {"1": 1}
        oc.close()
    finally:
        tarvex_admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                             "WHERE usename = %s", (other,))
        tarvex_admin.execute("select tarvex.drop_user(%s)", (other,))


def test_caller_without_role_is_refused_by_the_server(tarvex_user):
    c = cx.connect(user=tarvex_user["user"], password=tarvex_user["password"],
                   dsn=dsn(tarvex_user))
    cur = c.cursor()
    with pytest.raises(cx.DatabaseError, match="ZEQADMIN or VEK_DEVELOPER role is required"):
        make_script(cur, "S1", "lambda: 1")
    with pytest.raises(cx.DatabaseError, match="ZEQADMIN or VEK_DEVELOPER role is required"):
        run(cur, "select * from table( zeq$Eval_in ( NULL, NULL, 'S1' ))")
    c.close()


def test_input_is_read_with_the_callers_rights(con, zeq_user):
    cur = con.cursor()
    make_script(cur, "S1", ECHO)
    with pytest.raises(cx.DatabaseError, match="permission denied"):
        run(cur, "select * from table( zeq$TableEval_in ( cursor( select * from "
                 '"pg_catalog"."pg_authid" t ), NULL, NULL, \'S1\' ))')


def test_user_code_runs_apart_from_the_server(con, zeq_user, tarvex_admin, tarvex_credentials):
    """The function runs under an unprivileged uid of its call's own (no local user's, not
    the engine's), in a process of its own, without the server's data directory or the
    stand-in's credentials."""
    data_dir = tarvex_admin.execute("show data_directory").fetchone()[0]
    cred = os.environ.get("VEK_CREDENTIALS",
                          os.path.join(os.environ.get("VEK_HOME", "/opt/vek"), "credentials.json"))
    cur = con.cursor()
    make_script(cur, "S1", """
import os
def where(paths):
    out = {"uid": os.getuid(), "pid": os.getpid()}
    for path in paths.split("|"):
        try:
            os.listdir(path) if os.path.isdir(path) else open(path).read()
            out[path] = "read"
        except OSError:
            out[path] = "refused"
    return out
""")
    got = values(run(cur, "select name, total, chunk, value from table( zeq$Eval_in ( cursor( "
                          "select %s as \"paths\" from sys.dual), NULL, 'S1' ))"
                          % q(data_dir + "|" + cred)))["1"]
    import pwd
    assert got["uid"] not in (0, os.getuid(), pwd.getpwnam("postgres").pw_uid)
    with pytest.raises(KeyError):
        pwd.getpwuid(got["uid"])
    assert got["pid"] != con.session_id
    assert got[data_dir] == "refused" and got[cred] == "refused"


def test_call_counter_describe_runs_nothing(data, zeq_user):
    cur, _ = data
    u = zeq_user["user"]
    make_script(cur, "S1", "lambda df: df[['A']]")
    call = ("table( zeq$TableEval_in ( %s NULL , 'select 1 \"A\" from sys.dual', 'S1' ))"
            % ((INP % u) + ","))
    before = calls(cur)
    cur.execute("select * from " + call)
    assert [d[0] for d in cur.description] == ["A"]
    assert calls(cur) == before
    cur.execute("select * from " + call)
    cur.fetchall()
    assert calls(cur) == before + 1
    cur.execute("create view W as select * from " + call)
    assert calls(cur) == before + 1
    for i in (2, 3):
        assert len(run(cur, "select * from W")) == 5
        assert calls(cur) == before + i


def test_clean_up_by_session_references_and_drop_user(con, zeq_user, tarvex_admin):
    cur = con.cursor()
    u = zeq_user["user"]
    make_script(cur, "S1", "lambda df: 1")
    group_objects(cur, '"A" NUMBER', '"A"')
    sid = con.session_id
    for name, kind in [("S1", "zeqScript"), ("F", "function"), ("P", "package")]:
        cur.execute("begin zeq$AddPySessionRefDBObj(:1, :2, :3, ' '); end;", [sid, name, kind])
    cur.execute("commit")

    def left():
        return tarvex_admin.execute(
            "select (select count(*) from tarvex.zeq_scripts where owner = %s), "
            "(select count(*) from tarvex.zeq_functions where owner = %s), "
            "(select count(*) from tarvex.zeq_packages where owner = %s)", (u, u, u)).fetchone()
    assert left() == (1, 1, 1)
    cur.execute("begin zeq$DeleteULKRefDBObject(:1, 'F', 'function'); end;", [sid])
    cur.execute("commit")
    assert left() == (1, 0, 1)
    cur.execute("begin zeq$DeleteULKRefDBObject(:1); end;", [sid])
    cur.execute("commit")
    assert left() == (0, 0, 0)
    # drop_user takes whatever is left
    make_script(cur, "S2", "lambda: 1")
    group_objects(cur, '"A" NUMBER', '"A"')
    cur.execute("commit")
    con.close()
    tarvex_admin.execute("select tarvex.drop_user(%s)", (u,))
    assert left() == (0, 0, 0)


def test_generated_names_are_checked(con, zeq_user):
    cur = con.cursor()
    cur.execute("create table P (X number)")
    with pytest.raises(cx.DatabaseError, match="already used"):
        cur.execute('create package P as  type rec is record ( "A" NUMBER);  type cur is ref '
                    'cursor return rec;  end P;')
    with pytest.raises(cx.DatabaseError, match="package .*Q does not exist"):
        cur.execute('create function F (inp_cur Q.cur,  par_cur sys_refcursor, out_qry '
                    'varchar2,  grp_col varchar2, exp_txt varchar2)  return sys.AnyDataSet '
                    'pipelined parallel_enable (partition inp_cur by hash ("A")) cluster '
                    'inp_cur by ("A") using zeqsys.zeq$GroupEvalImpl_in; ')


def test_two_users_and_run_indexes_at_once(zeq_users, tarvex_credentials):
    users = [(u["user"], u["password"]) for u in zeq_users]
    where = {"host": tarvex_credentials["host"], "port": tarvex_credentials["port"],
             "service_name": tarvex_credentials["service_name"]}
    results, errors = {}, []
    n_ids = {0: 4000, 1: 2500}

    def work(i):
        try:
            u, pw = users[i]
            c = cx.connect(user=u, password=pw, dsn=dsn(where))
            cur = c.cursor()
            cur.execute("begin zeqForeachUpdate(%d); end;" % n_ids[i])
            cur.execute("commit")
            ids = [r[0] for r in run(cur, "select id from zeqForeach t where id <= %d order by id"
                                          % n_ids[i])]
            assert ids == list(range(1, n_ids[i] + 1))
            make_script(cur, "S1", "lambda who: __import__('time').sleep(0.5) or who")
            results[i] = values(run(cur, "select name, total, chunk, value from table( "
                                         "zeq$Eval_in ( cursor( select '%s' as \"who\" from "
                                         "sys.dual), NULL, 'S1' ))" % u))["1"]
            c.close()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert results == {0: users[0][0], 1: users[1][0]}


def test_open_figures_give_an_image_result(con, zeq_user):
    """Figures left open become an image result of the value: PNG bytes and axes titles;
    they are closed, so the next call starts without them."""
    from vek.embed.sulkin import _DataImage
    cur = con.cursor()
    make_script(cur, "S1", """
import matplotlib.pyplot as plt
def draw(n):
    for i in range(n):
        fig, axes = plt.subplots(1, 2)
        axes[0].set_title("a%d" % i)
        axes[1].plot([1, 2, 3])
    return n * 10
""")
    got = values(run(cur, "select dense_rank() over (order by name) name, total, chunk, value "
                          "from table( zeq$Eval_in ( cursor( select 2 as \"n\" from sys.dual), "
                          "NULL, 'S1' ))"))[1]
    assert isinstance(got, _DataImage)
    assert got.dat == 20 and got.title == ["a0,", "a1,"]
    assert len(got.img) == 2 and all(i.startswith(b"\x89PNG") for i in got.img)
    plain = values(run(cur, "select name, total, chunk, value from table( zeq$Eval_in ( cursor("
                            " select 0 as \"n\" from sys.dual), NULL, 'S1' ))"))["1"]
    assert plain == 0


def test_number_columns_read_as_the_client_pulls_them(con, zeq_user):
    """Whole numbers, fractions, NULLs, all-NULL columns, integers past a float's precision,
    numbers with a scale and special doubles give the frame the client's pull gives."""
    cur = con.cursor()
    u = zeq_user["user"]
    cur.execute("create table M (I number, X number, W number, Z number, B number, "
                "S number(6,2), F binary_double, T varchar2(5), R raw(4), K number, D date)")
    day = datetime.datetime(2024, 2, 29, 13, 5, 7)
    rows = [(1, 1, 1, None, 10**20, 2, 1.5, "a", b"\x01", 2**60 + 1, day),
            (-2, 2.5, None, None, 3, 3.25, float("nan"), None, None, None, None),
            (3, -0.1, 3, None, -7, 4, float("inf"), "", b"", -5, day)]
    cur.executemany("insert into M values (:1, :2, :3, :4, :5, :6, :7, :8, :9, :10, :11)", rows)
    cur.execute("commit")
    cur.execute("select * from M order by I desc")
    pulled = pd.DataFrame.from_records(cur.fetchall(), columns=range(11))
    pulled.columns = list("IXWZBSFTRKD")
    make_script(cur, "S1", ECHO)
    got = values(run(cur, "select name, total, chunk, value from table( zeq$TableEval_in ( "
                          "cursor( select * from \"%s\".\"M\" t order by I desc ), NULL , NULL, "
                          "'S1' ))" % u))["1"]
    pd.testing.assert_frame_equal(got, pulled)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another local user")
def test_engine_socket_is_the_servers_alone():
    """Only the database server reaches the engine: another local user cannot even find its
    socket."""
    import subprocess
    import sys
    path = "/run/vek-engine/%s/engine.sock" % os.environ.get("VEK_CLUSTER", "vek")
    assert os.path.exists(path)
    probe = ("import socket, sys\n"
             "s = socket.socket(socket.AF_UNIX)\n"
             "try:\n    s.connect(sys.argv[1])\nexcept OSError as e:\n    print(type(e).__name__)\n"
             "else:\n    print('connected')\n")
    out = subprocess.run(["runuser", "-u", "nobody", "--", sys.executable, "-c", probe, path],
                         capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "PermissionError"
