"""The driver's rules for the embedded engine: table calls wherever a table may stand, the
DDL of generated packages and functions, and the forms it refuses."""
import pickle

import pytest

import cx_Tarvex as cx
from cx_Tarvex import _translate as T

CALL = "table( zeq$Eval_in (  NULL , NULL,   'S1' ))"
OUT_CALL = ("table( zeq$Eval_in ( NULL, 'select 1 \"N\", to_clob(''a'') \"C\" from sys.dual', "
            "'S1' ))")


@pytest.mark.parametrize("sql, kind, lazy", [
    ("select * from " + CALL, T.QUERY, True),
    ("select name, total from (select * from " + CALL + ") x where chunk = 0", T.QUERY, True),
    ("select count(*) from " + CALL + " a join " + CALL + " b on a.name = b.name", T.QUERY, True),
    ("with w as (select * from " + CALL + ") select * from w", T.QUERY, True),
    ("create table R as select name, total, chunk, value from " + CALL, T.DDL, False),
    ("create view W as select * from " + OUT_CALL, T.DDL, False),
    ("insert into R select * from " + CALL, T.DML, False),
])
def test_table_calls_wherever_a_table_stands(sql, kind, lazy):
    st = T.translate(sql)
    assert st.kind == kind and st.lazy is lazy
    assert st.sql.count('"ZEQSYS"."ZEQ$EVAL"(\'EVAL\'') == sql.lower().count("table(")
    assert 'AS "TX$R"("R"), unnest("TX$R"."R"[1]::' in st.sql


def test_cursor_queries_reach_the_engine_as_translated_text():
    st = T.translate("select * from table( zeq$RowEval_in ( cursor( select a, b from t "
                     "where rownum <= 3 ), cursor( select 'it''s' as \"s\" from sys.dual) , "
                     "NULL,  10, 'U1.S1' ))")
    # each cursor translated alone, then one literal; the row count and script as given
    assert "'ROW', 'SELECT \"A\", \"B\" FROM \"T\" LIMIT 3', " \
           "'SELECT ''it''''s'' AS \"s\" FROM \"DUAL\"', NULL, NULL, 10, 'U1.S1', NULL, NULL" \
           in st.sql


def test_output_query_gives_columns_and_large_object_types():
    st = T.translate("select * from " + OUT_CALL)
    assert 'unnest("TX$R"."R"[1]::numeric[], "TX$R"."R"[2]::tarvex.clob[]) AS "TX$E"("c0", "c1")' \
        in st.sql
    assert st.lobs == {"C": "CLOB"}


def test_date_and_timestamp_output_columns():
    st = T.translate("select * from table( zeq$Eval_in ( NULL, 'select cast(null as date) \"D\", "
                     "cast(null as timestamp) \"T\" from sys.dual', 'S1' ))")
    assert 'unnest("TX$R"."R"[1]::timestamp(0)[], "TX$R"."R"[2]::timestamp[])' in st.sql


@pytest.mark.parametrize("part, order, want_part, want_order", [
    ('"f(x)"', None, ["f(x)"], []),
    ('"a)", "(b"', '"c (d)", "e"', ["a)", "(b"], ["c (d)", "e"]),
    ('"q""(x"', '"y"', ['q"(x'], ["y"]),
])
def test_generated_function_over_columns_whose_names_hold_parentheses(part, order, want_part,
                                                                      want_order):
    clause = ("cluster inp_cur by (%s)" % part) if order is None else \
        ("order inp_cur by (%s)" % order)
    st = T.translate("create function F (inp_cur P.cur,  par_cur sys_refcursor, out_qry "
                     "varchar2,  grp_col varchar2, exp_txt varchar2)  return sys.AnyDataSet "
                     "pipelined parallel_enable (partition inp_cur by hash (%s)) %s using "
                     "zeqsys.zeq$GroupEvalImpl_in; " % (part, clause))
    import json
    args = st.sql[st.sql.index("(") + 1:]
    assert "'%s'" % json.dumps(want_part).replace("'", "''") in args
    assert "'%s'" % json.dumps(want_order).replace("'", "''") in args


def test_generated_function_call():
    st = T.translate('select * from table( "U1"."F1" ( cursor( select "A" "A" from "U1"."V" t '
                     "), NULL , NULL, 'A',  '%s' ))" % "U1.S1")
    assert "'GROUP', 'SELECT \"A\" AS \"A\" FROM \"U1\".\"V\" AS \"T\"', NULL, NULL, 'A', NULL, " \
           "'U1.S1', 'U1', 'F1'" in st.sql


def test_a_percent_sign_survives_binds():
    st = T.translate("select * from table( zeq$Eval_in ( cursor( select '5%' as \"p\" from "
                     "sys.dual), NULL, 'S1' )) where name = :n")
    assert st.names == ("N",)
    assert "''5%%''" in st.sql


@pytest.mark.parametrize("sql, construct", [
    ("select * from table( zeq$Eval_in ( NULL, 'S1' ))", "with 2 arguments"),
    ("select * from table( zeq$TableEval_in ( NULL, NULL, NULL, 'S1' ))", "input cursor"),
    ("select * from table( zeq$RowEval_in ( cursor(select 1 from dual), NULL, NULL, 'x', 'S1'))",
     "row count"),
    ("select * from table( zeq$Eval_in ( cursor(select :x from dual), NULL, 'S1' ))",
     "bind variables in a cursor"),
    ("select * from table( zeq$Eval_in ( NULL, 'select sysdate d from dual', 'S1' ))",
     "output query column D"),
    ("select * from table( zeq$Eval_in ( NULL, NULL, S1 ))", "table function argument S1"),
    ("create package P as function f return number; end P;", "CREATE PACKAGE"),
    ("create or replace function f(x number) return number is begin return x; end;",
     "CREATE FUNCTION"),
    ("create function F (inp_cur P.cur, par_cur sys_refcursor, out_qry varchar2, grp_col "
     "varchar2, exp_txt varchar2) return sys.AnyDataSet pipelined using other.impl;",
     "CREATE FUNCTION"),
])
def test_refused_forms_name_the_construct(sql, construct):
    with pytest.raises(T.TranslationError, match=construct):
        T.translate(sql)


@pytest.mark.parametrize("sql, want", [
    ("select to_number(a) from t", 'CAST("A" AS DECIMAL)'),
    ("with a as (select 1 x from dual) select * from (a)", 'SELECT * FROM "A"'),
    ("with a as (select 1 x from dual) select * from (a) q", 'FROM "A" AS "Q"'),
])
def test_to_number_and_parenthesised_names(sql, want):
    assert want in T.translate(sql).sql


# --- on the server ------------------------------------------------------------------------

@pytest.fixture
def zcur(tarvex_user, tarvex_admin):
    tarvex_admin.execute('GRANT "ZEQADMIN" TO "%s"' % tarvex_user["user"])
    c = cx.connect(user=tarvex_user["user"], password=tarvex_user["password"],
                   dsn="%(host)s:%(port)s/%(service_name)s" % tarvex_user)
    cur = c.cursor()
    cur.execute("begin zeqsys.zeq$QENScriptCreate( 'S1','lambda: {\"v\": 42}'); end;")
    yield cur
    c.close()


def test_calls_run_at_top_level_nested_in_ctas_and_views(zcur):
    top = zcur.execute("select name, total, chunk, value from " + CALL)
    assert top is zcur
    rows = zcur.fetchall()
    assert len(rows) == 1 and pickle.loads(rows[0][3]) == {"v": 42}
    zcur.execute("select count(*) from (select * from " + CALL + ") x where x.chunk = 0")
    assert zcur.fetchall() == [(1,)]
    zcur.execute("create table R as select name, total, chunk, value from " + CALL)
    zcur.execute("select value from R")
    assert pickle.loads(zcur.fetchall()[0][0]) == {"v": 42}
    zcur.execute("begin zeqsys.zeq$QENScriptCreate( 'S2','lambda: [[42, \"text\"]]'); end;")
    zcur.execute("create view W as select * from " + OUT_CALL.replace("'S1'", "'S2'"))
    zcur.execute("select * from W")
    assert [d[1] for d in zcur.description] == [cx.NUMBER, cx.CLOB]
    rows = zcur.fetchall()
    assert rows[0][0] == 42 and rows[0][1].read() == "text"


def test_to_number_of_names_orders_numerically(zcur):
    zcur.execute("create table N (NAME varchar2(10))")
    zcur.executemany("insert into N values (:1)", [("10",), ("9",), ("1.5",)])
    zcur.execute("select dense_rank() over (order by to_number(name)) p, name from N order by p")
    assert zcur.fetchall() == [(1, "1.5"), (2, "9"), (3, "10")]
