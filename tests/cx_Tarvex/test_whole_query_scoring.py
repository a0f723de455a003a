"""The model functions over the row scored for a whole query at once: the driver rewrites a
query level that reads one source so that each distinct call is one server call for all its
rows (tarvex.dm_score_rows), joined back by the row's number.  The results must equal the
row-at-a-time functions' row for row, in the same order, with one server call per distinct
call rather than one per row; where the rewrite does not apply (a join), nothing changes."""
import json
import math
import time

import pytest
from sklearn import datasets

import cx_Tarvex as cx
from cx_Tarvex import _translate


def rows(cur, sql, binds=None):
    cur.execute(sql, binds) if binds is not None else cur.execute(sql)
    return [tuple(r) for r in cur.fetchall()]


def calls(cur):
    """(row function calls, whole-query calls) of the session so far."""
    got = dict(rows(cur, "select * from dm_scoring_calls()"))
    return got.get("score_row", 0), got.get("score_rows", 0)


def same(a, b, tol=1e-9):
    """Rows equal, numbers to ``tol`` (relative)."""
    assert len(a) == len(b)
    for ra, rb in zip(a, b):
        assert len(ra) == len(rb), (ra, rb)
        for x, y in zip(ra, rb):
            if isinstance(x, float) or isinstance(y, float):
                assert x is not None and y is not None and math.isclose(
                    x, y, rel_tol=tol, abs_tol=tol / 10), (ra, rb)
            else:
                assert x == y, (ra, rb)


def build(cur, name, function, query, settings, target=None, partition=None):
    cur.execute("begin dbms_data_mining.create_model2(model_name => :n, mining_function => :f, "
                "data_query => :q, set_list => :s, case_id_column_name => 'ID', "
                "target_column_name => :t, partition_columns => :p); end;",
                {"n": name, "f": function, "q": query, "s": json.dumps(settings), "t": target,
                 "p": partition})


@pytest.fixture
def scored(cur):
    """Iris as table FLOWERS (ID, SL, SW, PL, PW, SPECIES, PART) and models over it: a
    decision tree (DT), a naive Bayes partitioned by PART (NBP), k-means (KM), NMF (NMF) and
    an XGBoost regression of SL (XGR)."""
    iris = datasets.load_iris()
    cur.execute("create table flowers (id NUMBER, sl BINARY_DOUBLE, sw BINARY_DOUBLE, "
                "pl BINARY_DOUBLE, pw BINARY_DOUBLE, species VARCHAR2(20), part VARCHAR2(1))")
    cur.executemany("insert into flowers values (:1, :2, :3, :4, :5, :6, :7)", [
        (i + 1, *map(float, r), str(iris.target_names[t]), "ab"[i % 2])
        for i, (r, t) in enumerate(zip(iris.data, iris.target))])
    cur.connection.commit()
    q = 'SELECT "ID", "SL", "SW", "PL", "PW", "SPECIES" FROM "FLOWERS"'
    build(cur, "DT", "CLASSIFICATION", q, {"ALGO_NAME": "ALGO_DECISION_TREE"}, "SPECIES")
    build(cur, "NBP", "CLASSIFICATION", q.replace('"SPECIES"', '"SPECIES", "PART"'),
          {"ALGO_NAME": "ALGO_NAIVE_BAYES"}, "SPECIES", "PART")
    build(cur, "KM", "CLUSTERING", 'SELECT "ID", "SL", "SW", "PL", "PW" FROM "FLOWERS"',
          {"ALGO_NAME": "ALGO_KMEANS", "CLUS_NUM_CLUSTERS": "3"})
    build(cur, "NMF", "FEATURE_EXTRACTION", 'SELECT "ID", "SL", "SW", "PL", "PW" FROM "FLOWERS"',
          {"ALGO_NAME": "ALGO_NONNEGATIVE_MATRIX_FACTOR", "FEAT_NUM_FEATURES": "2"})
    build(cur, "XGR", "REGRESSION", 'SELECT "ID", "SW", "PL", "PW", "SL" FROM "FLOWERS"',
          {"ALGO_NAME": "ALGO_XGBOOST"}, "SL")
    return cur


# (whole-query form, the same with the row functions called row by row, server calls of the
# whole-query form); the row-by-row form reads the source joined to DUAL, which the
# driver leaves to the row functions
SRC = "(select * from flowers where id <= 120 order by id desc)"
CASES = [
    # (a decision tree scores as its own SQL expression: no call of the server's Python)
    ("select id, prediction(dt using *), prediction_probability(dt using *) from " + SRC + " f",
     "select f.id, prediction('DT', to_jsonb(f)), prediction_probability('DT', to_jsonb(f)) "
     "from " + SRC + " f, dual", 0),
    # a class given, a bind, the same call twice (computed once), ORDER BY and WHERE on scores
    ("select id, prediction_probability(dt, :c using *) p, prediction_probability(dt, :c "
     "using *) q from flowers f where prediction(dt using *) <> 'setosa' "
     "order by prediction_probability(dt, 'virginica' using *) desc, id",
     "select f.id, prediction_probability('DT', to_jsonb(f), :c) p, "
     "prediction_probability('DT', to_jsonb(f), :c) q from flowers f, dual where "
     "prediction('DT', to_jsonb(f)) <> 'setosa' order by "
     "prediction_probability('DT', to_jsonb(f), 'virginica') desc, f.id", 2),
    # a partitioned model: the partition column travels with the row
    ("select t.*, prediction(nbp using *), prediction_probability(nbp, 'versicolor' using *) "
     "from flowers t where sl > :lo",
     "select t.*, prediction('NBP', to_jsonb(t)), "
     "prediction_probability('NBP', to_jsonb(t), 'versicolor') from flowers t, dual "
     "where t.sl > :lo order by t.id", 2),
    # clusters: id, probability, distance (to its own and to a given cluster); k-means
    # scores as its own SQL expression but for the distance to a given cluster
    ("select id, cluster_id(km using *), cluster_probability(km using *), "
     "cluster_distance(km using *), cluster_distance(km, 2 using *) from " + SRC + " s",
     "select s.id, cluster_id('KM', to_jsonb(s)), cluster_probability('KM', to_jsonb(s)), "
     "cluster_distance('KM', to_jsonb(s)), cluster_distance('KM', to_jsonb(s), '2') from "
     + SRC + " s, dual", 1),
    # features; aggregates over the scores.  NMF solves for the feature values of the rows
    # given together, iteratively, to a tolerance: one row alone comes out a little apart
    ("select id, feature_id(nmf using *), feature_value(nmf using *), "
     "feature_value(nmf, '1' using *) from flowers order by 1",
     "select f.id, feature_id('NMF', to_jsonb(f)), feature_value('NMF', to_jsonb(f)), "
     "feature_value('NMF', to_jsonb(f), '1') from flowers f, dual order by 1", 3),
    ("select cluster_id(km using *), count(*), round(avg(cluster_distance(km using *)), 9) "
     "from flowers group by cluster_id(km using *) order by 1",
     "select cluster_id('KM', to_jsonb(f)), count(*), "
     "round(avg(cluster_distance('KM', to_jsonb(f))), 9) from flowers f, dual "
     "group by cluster_id('KM', to_jsonb(f)) order by 1", 0),
    # the row functions that the model classes call, the row as JSON, also with an attribute
    # taken out and a class that depends on the row
    ("select o.id, prediction_value('XGR', to_jsonb(o)), prediction_value('XGR', "
     "to_jsonb(o) - 'PL'), prediction_probability('DT', to_jsonb(o) - 'PW', o.species), "
     "rownum from " + SRC + " o",
     "select o.id, prediction_value('XGR', to_jsonb(o)), prediction_value('XGR', "
     "to_jsonb(o) - 'PL'), prediction_probability('DT', to_jsonb(o) - 'PW', o.species), "
     "rownum from " + SRC + " o, dual", 3),
]


@pytest.mark.parametrize("whole,by_row,n", CASES, ids=[c[0][:60] for c in CASES])
def test_equal_to_the_row_functions(scored, whole, by_row, n):
    cur = scored
    binds = {k: v for k, v in {"c": "virginica", "lo": 5.5}.items()
             if ":" + k in whole}
    r0, b0 = calls(cur)
    got = rows(cur, whole, binds or None)
    r1, b1 = calls(cur)
    assert (r1 - r0, b1 - b0) == (0, n)
    want = rows(cur, by_row, binds or None)
    r2, b2 = calls(cur)
    assert b2 == b1 and r2 - r1 >= len(want)
    assert len(got) >= 3
    same(got, want, 1e-4 if "nmf" in whole else 1e-9)
    # the statement sent is the whole-query form
    assert "dm_score_rows" in _translate.translate(whole).sql.lower()


def test_order_of_the_source_and_rownum(scored):
    cur = scored
    got = rows(cur, "select rownum, id, prediction(dt using *) from (select * from flowers "
                    "where id between 40 and 60 order by sw desc, id) x")
    ids = [r[0] for r in rows(cur, "select id from flowers where id between 40 and 60 "
                                   "order by sw desc, id")]
    assert [r[1] for r in got] == ids
    assert [r[0] for r in got] == list(range(1, len(ids) + 1))
    assert {r[2] for r in got} == {"setosa", "versicolor"}
    # the source's columns only: the row number is not one of them
    got = rows(cur, "select * from (select prediction(dt using *) p, f.* from flowers f "
                    "where id = 7)")
    assert [d[0] for d in cur.description] == ["P", "ID", "SL", "SW", "PL", "PW", "SPECIES",
                                               "PART"]
    assert got == [("setosa", 7, 4.6, 3.4, 1.4, 0.3, "setosa", "a")]


def test_model_name_quoted_and_not_pasted(scored):
    cur = scored
    user = cur.connection.username.upper()
    cur.execute("begin dbms_data_mining.rename_model('DT', '\"dt''s\"'); end;")
    got = rows(cur, 'select id, prediction("%s"."dt\'s" using *) from flowers where id < 3'
               % user)
    assert got == [(1, "setosa"), (2, "setosa")]
    sql = _translate.translate('select prediction("dt\'s" using *) from flowers').sql
    assert "'\"dt''s\"'" in sql
    with pytest.raises(cx.DatabaseError) as ei:
        rows(cur, "select prediction(nosuch using *) from flowers")
    assert "does not exist" in ei.value.args[0].message


def test_a_join_keeps_the_row_functions(scored):
    cur = scored
    r0, b0 = calls(cur)
    got = rows(cur, "select a.id, prediction('DT', to_jsonb(a)) from flowers a join flowers b "
                    "on a.id = b.id where a.id <= 4 order by 1")
    assert got == [(i, "setosa") for i in range(1, 5)]
    r1, b1 = calls(cur)
    assert b1 == b0 and r1 - r0 >= 4


def test_another_users_model_is_not_scored(scored, tarvex_user, tarvex_admin):
    import secrets
    other = "T_" + secrets.token_hex(6).upper()
    pw = secrets.token_hex(12)
    tarvex_admin.execute("select tarvex.create_user(%s, %s)", (other, pw))
    try:
        con = cx.connect(user=other, password=pw, dsn="%s:%s/%s" % (
            tarvex_user["host"], tarvex_user["port"], tarvex_user["service_name"]))
        c = con.cursor()
        c.execute("create table t (sl BINARY_DOUBLE, sw BINARY_DOUBLE, pl BINARY_DOUBLE, "
                  "pw BINARY_DOUBLE)")
        c.execute("insert into t values (5, 3, 1, 0.2)")
        con.commit()
        for sql in ('select prediction("%s".dt using *) from t' % tarvex_user["user"],
                    "select prediction_value('%s.XGR', to_jsonb(t)) from t"
                    % tarvex_user["user"]):
            with pytest.raises(cx.DatabaseError) as ei:
                rows(c, sql)
            assert "does not exist" in ei.value.args[0].message
        con.close()
    finally:
        tarvex_admin.execute("select tarvex.drop_user(%s)", (other,))


def test_twenty_thousand_rows_in_one_call(scored):
    cur = scored
    cur.execute("create table nums (n NUMBER)")
    cur.executemany("insert into nums values (:1)", [(i,) for i in range(1, 135)])
    cur.execute("create table many as select f.*, g.n from flowers f, nums g")
    n = rows(cur, "select count(*) from many")[0][0]
    assert n >= 20000
    r0, b0 = calls(cur)
    t0 = time.time()
    # (the tree and k-means score as SQL expressions, the partitioned naive Bayes in one call)
    got = rows(cur, "select n, id, prediction(dt using *), cluster_id(km using *), "
               "prediction(nbp using *) from many")
    took = time.time() - t0
    assert calls(cur) == (r0, b0 + 1)
    assert len(got) == n and took < 20
    # in the table's own order
    assert [(r[0], r[1]) for r in got] == rows(cur, "select n, id from many")


def test_in_unions_inserts_views_and_common_table_expressions(scored):
    cur = scored
    want = rows(cur, "select f.id, prediction('DT', to_jsonb(f)) from flowers f, dual "
                     "order by f.id")
    assert len({p for _, p in want}) == 3
    got = rows(cur, "select id, prediction(dt using *) from flowers where id <= 75 union all "
                    "select id, prediction(dt using *) from flowers where id > 75")
    assert sorted(got) == want
    cur.execute("create table preds (id NUMBER, p VARCHAR2(20))")
    cur.execute("insert into preds select id, prediction(dt using *) from flowers")
    cur.connection.commit()
    assert rows(cur, "select * from preds order by id") == want
    cur.execute("create view vpred as select id, prediction(dt using *) p from flowers")
    assert rows(cur, "select * from vpred order by 1") == want
    got = rows(cur, "with w as (select * from flowers where id > :k) select id, "
                    "prediction(dt using *) from w", {"k": 140})
    assert got == want[140:]
    # a level inside an expression stays row by row, with the same results
    r0, b0 = calls(cur)
    got = rows(cur, "select id, (select prediction(dt using *) from flowers i where i.id = o.id) "
                    "from flowers o where id in (1, 51, 150) order by 1")
    assert got == [want[0], want[50], want[149]]
    assert calls(cur)[1] == b0


def test_prediction_of_a_regression_model_is_its_number(scored, tarvex_user, descriptor):
    cur = scored
    want = rows(cur, "select id, prediction_value('XGR', to_jsonb(f)) from flowers f "
                     "where id <= 30 order by id")
    assert len({v for _, v in want}) > 3
    # the whole query at once, and row by row (a level inside an expression)
    for sql in ("select id, prediction(xgr using *) from flowers where id <= 30 order by id",
                "select id, (select prediction(xgr using *) from flowers i where i.id = o.id) "
                "from flowers o where id <= 30 order by 1"):
        got = rows(cur, sql)
        assert got == want and all(type(p) is float for _, p in got), sql
    # a classification model's PREDICTION stays its class
    assert {p for p, in rows(cur, "select prediction(dt using *) from flowers")} == \
        {"setosa", "versicolor", "virginica"}
    # the name made again as a classification model, by another session of this process
    # that scored it before: each session reads the model as it is now
    other = cx.connect(user=tarvex_user["user"], password=tarvex_user["password"],
                       dsn=descriptor(tarvex_user))
    try:
        c2 = other.cursor()
        assert rows(c2, "select id, prediction(xgr using *) from flowers where id <= 30 "
                        "order by id") == want
        cur.execute("begin dbms_data_mining.drop_model('XGR'); end;")
        build(cur, "XGR", "CLASSIFICATION", 'SELECT "ID", "SW", "PL", "SPECIES" FROM "FLOWERS"',
              {"ALGO_NAME": "ALGO_DECISION_TREE"}, "SPECIES")
        for c in (cur, c2):
            got = rows(c, "select prediction(xgr using *) from flowers where id <= 30")
            assert {p for p, in got} == {"setosa"}
    finally:
        other.close()


def test_scoring_for_a_regression_refuses_another_kind_of_model(scored):
    # what a session that still takes the model for a regression asks of the server
    with pytest.raises(cx.DatabaseError) as ei:
        rows(scored, "select * from dm_score_rows('DT', 'REGRESSION', null, "
                     "'[{\"SL\": 5, \"SW\": 3, \"PL\": 1, \"PW\": 0.2}]')")
    assert "not a regression model" in ei.value.args[0].message


def test_reading_a_models_function_leaves_an_open_transaction_alone(scored):
    cur = scored
    cur.execute("create table keep (n NUMBER)")
    cur.execute("insert into keep values (1)")       # opens a transaction
    got = rows(cur, "select prediction(xgr using *) from flowers where id = 1")
    assert type(got[0][0]) is float
    assert cur.connection.transaction_in_progress
    cur.connection.rollback()
    assert rows(cur, "select count(*) from keep") == [(0,)]
