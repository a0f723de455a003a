"""Models that score through the server's Python, over the whole row of a query's source:
the driver sends the source column by column (the columns each model reads) instead of one
JSON object per row.  Every label and number must equal, bit for bit, what the server's
Python gives for the same rows as JSON (tarvex.dm_score_rows, the call the driver made
before), for each kind of model, with missing values, numbers of every type and text; a
source that lacks a column still scores (as missing values); and no user reaches another's
model or a model's former build through the columnar call."""
import json
import struct

import numpy as np
import pytest

import cx_Tarvex
from test_sql_scoring import conns, driver, load_iris, load_mixed, raw  # noqa: F401

PKG = '"DBMS_DATA_MINING"'


def build(pg, model, function, table, settings, target="TARGET"):
    pg.execute('CALL %s."CREATE_MODEL2"("MODEL_NAME" => %%s, "MINING_FUNCTION" => %%s, '
               '"DATA_QUERY" => %%s, "SET_LIST" => %%s, "CASE_ID_COLUMN_NAME" => \'ID\', '
               '"TARGET_COLUMN_NAME" => %%s)' % PKG,
               (model, function, "SELECT * FROM %s" % table, json.dumps(settings),
                target if function in ("CLASSIFICATION", "REGRESSION") else None))


def json_scores(pg, model, table, kind="PREDICTION", arg=None, per_row=None):
    """(labels, values) by the server's Python for the rows of ``table`` as JSON, in "ID"
    order; ``per_row``: a column whose text is each row's argument."""
    args = "NULL" if per_row is None else \
        '(SELECT json_agg(d.%s::text ORDER BY d."ID") FROM %s d)' % (per_row, table)
    rows = pg.execute(
        'SELECT "LABEL", "VALUE" FROM tarvex.dm_score_rows(%%s, %%s, %%s, (SELECT json_agg(d '
        'ORDER BY d."ID") FROM %s d), %s) ORDER BY "RN"' % (table, args),
        (model, kind, arg)).fetchall()
    return [r[0] for r in rows], [r[1] for r in rows]


def bits(values):
    """Each number by its bits (NaN and -0.0 compare as themselves); None as None."""
    return [None if v is None else struct.pack(">d", v) for v in values]


def calls(cur):
    cur.execute("select * from dm_scoring_calls()")
    got = dict(cur.fetchall())
    return got.get("score_columns", 0), got.get("score_rows", 0)


def load_regression(pg, table="REG"):
    """Iris with a numeric target (SL), missing values among the attributes."""
    load_iris(pg, table, missing=True)
    pg.execute('UPDATE "%s" SET "TARGET" = NULL' % table)
    pg.execute('ALTER TABLE "%s" DROP COLUMN "TARGET"' % table)
    pg.execute('ALTER TABLE "%s" RENAME COLUMN "SL" TO "TARGET"' % table)


# (data, mining function, settings): every kind of model that scores through the server's
# Python rather than as an expression (trees, GLM, linear SVM, naive Bayes and k-means score as
# expressions: test_sql_scoring.py holds them to the same values)
MODELS = {
    "forest, mixed": (load_mixed, "CLASSIFICATION", {"ALGO_NAME": "ALGO_RANDOM_FOREST",
                                                     "RFOR_NUM_TREES": "7"}),
    "forest, iris with missing values": (lambda pg: load_iris(pg, "IRIS", missing=True),
                                         "CLASSIFICATION",
                                         {"ALGO_NAME": "ALGO_RANDOM_FOREST"}),
    "network, mixed": (load_mixed, "CLASSIFICATION", {"ALGO_NAME": "ALGO_NEURAL_NETWORK"}),
    "gaussian svm, mixed": (load_mixed, "CLASSIFICATION", {
        "ALGO_NAME": "ALGO_SUPPORT_VECTOR_MACHINES", "SVMS_KERNEL_FUNCTION": "SVMS_GAUSSIAN"}),
    "xgboost, mixed": (load_mixed, "CLASSIFICATION", {"ALGO_NAME": "ALGO_XGBOOST"}),
    "network regression": (load_regression, "REGRESSION", {"ALGO_NAME": "ALGO_NEURAL_NETWORK"}),
    "xgboost regression": (load_regression, "REGRESSION", {"ALGO_NAME": "ALGO_XGBOOST"}),
    "gaussian svm regression": (load_regression, "REGRESSION", {
        "ALGO_NAME": "ALGO_SUPPORT_VECTOR_MACHINES", "SVMS_KERNEL_FUNCTION": "SVMS_GAUSSIAN"}),
    "em clusters, mixed": (load_mixed, "CLUSTERING", {
        "ALGO_NAME": "ALGO_EXPECTATION_MAXIMIZATION", "CLUS_NUM_CLUSTERS": "3"}),
}


def table_of(case):
    return '"REG"' if "regression" in case else '"IRIS"' if "iris" in case else '"MIXED"'


@pytest.mark.parametrize("case", sorted(MODELS))
def test_columns_score_as_the_rows_as_json(conns, case):
    pg, dc = conns
    load, function, settings = MODELS[case]
    load(pg)
    table = table_of(case)
    build(pg, "M", function, table, settings)
    cur = dc.cursor()
    if function == "CLASSIFICATION":
        classes = [r[0] for r in pg.execute(
            'SELECT DISTINCT "TARGET" FROM %s WHERE "TARGET" IS NOT NULL ORDER BY 1'
            % table).fetchall()]
        calls_sql = ["PREDICTION(M USING *)", "PREDICTION_PROBABILITY(M USING *)",
                     "PREDICTION_PROBABILITY(M, '%s' USING *)" % classes[-1],
                     'PREDICTION_PROBABILITY(M, t."TARGET" USING *)']
        want = [("PREDICTION", None, None, 0), ("PROBABILITY", None, None, 1),
                ("PROBABILITY", classes[-1], None, 1), ("PROBABILITY", None, '"TARGET"', 1)]
    elif function == "REGRESSION":
        calls_sql = ["PREDICTION(M USING *)"]
        want = [("REGRESSION", None, None, 1)]
    else:
        calls_sql = ["CLUSTER_ID(M USING *)", "CLUSTER_PROBABILITY(M USING *)",
                     "CLUSTER_DISTANCE(M USING *)", "CLUSTER_PROBABILITY(M, 2 USING *)"]
        want = [("PREDICTION", None, None, 0), ("PROBABILITY", None, None, 1),
                ("CLUSTER_DISTANCE", None, None, 1), ("PROBABILITY", "2", None, 1)]
    c0 = calls(cur)
    cur.execute('select t."ID", %s from %s t order by t."ID"' % (", ".join(calls_sql), table))
    got = cur.fetchall()
    c1 = calls(cur)
    # each call once, column by column
    assert c1[0] - c0[0] == len(calls_sql) and c1[1] - c0[1] == len(calls_sql)
    assert len(got) >= 150
    for j, (kind, arg, per_row, column) in enumerate(want):
        labels, values = json_scores(pg, "M", table, kind, arg, per_row)
        mine = [r[1 + j] for r in got]
        if column == 0:
            if function == "CLUSTERING":
                mine = [None if v is None else str(v) for v in mine]
            assert mine == labels, (case, calls_sql[j])
        else:
            assert bits(mine) == bits(values), (case, calls_sql[j])


def test_a_model_scored_in_a_sub_query_with_its_columns_renamed_and_missing(conns):
    pg, dc = conns
    load_mixed(pg)
    build(pg, "RF", "CLASSIFICATION", '"MIXED"', {"ALGO_NAME": "ALGO_RANDOM_FOREST"})
    cur = dc.cursor()
    # a source without N2 and with C1 under another case: the rows as JSON take the first as
    # missing and match the second without regard to case
    src = ('(select "ID", "N1", "N3", "N4", "C1" as "c1", "C2", "C3", "B1" from "MIXED" '
           'where "ID" <= 300)')
    cur.execute('select s."ID", PREDICTION(RF USING *), PREDICTION_PROBABILITY(RF USING *) '
                'from %s s order by s."ID"' % src)
    got = cur.fetchall()
    labels, values = json_scores(pg, "RF", src)
    assert [r[1] for r in got] == labels
    assert bits([r[2] for r in got]) == bits(values)
    # the whole source, in its own order, numbers as text the model reads as numbers
    src = ('(select "ID", "N1"::text as "N1", "N2", "N3", "N4", "C1", "C2", "C3", "B1" '
           'from "MIXED" order by "ID" desc)')
    c0 = calls(cur)
    cur.execute('select PREDICTION_PROBABILITY(RF USING *), "ID" from %s' % src)
    got = cur.fetchall()
    assert calls(cur)[0] == c0[0] + 1
    assert [r[1] for r in got] == list(range(600, 0, -1))
    _, values = json_scores(pg, "RF", src)
    assert bits([r[0] for r in got]) == bits(values[::-1])


def test_an_empty_source_and_a_model_built_again(conns):
    pg, dc = conns
    load_iris(pg)
    build(pg, "NN", "CLASSIFICATION", '(SELECT "ID", "SL", "SW", "TARGET" FROM "IRIS") q',
          {"ALGO_NAME": "ALGO_NEURAL_NETWORK"})
    cur = dc.cursor()
    cur.execute('select "ID", PREDICTION(NN USING *) from "IRIS" where "ID" < 0')
    assert cur.fetchall() == []
    cur.execute('select PREDICTION(NN USING *) from "IRIS" order by "ID"')
    assert [r[0] for r in cur.fetchall()] == json_scores(pg, "NN", '"IRIS"')[0]
    # built again by another session, reading more columns: this session's statement,
    # written for the former build and its columns, is written again for the new one
    pg.execute('CALL %s."DROP_MODEL"(\'NN\')' % PKG)
    build(pg, "NN", "CLASSIFICATION", '"IRIS"', {"ALGO_NAME": "ALGO_RANDOM_FOREST"})
    cur.execute('select PREDICTION(NN USING *), PREDICTION_PROBABILITY(NN USING *) from "IRIS" '
                'order by "ID"')
    again = cur.fetchall()
    labels, values = json_scores(pg, "NN", '"IRIS"')
    assert [r[0] for r in again] == labels
    assert bits([r[1] for r in again]) == bits(values)


def test_no_user_scores_anothers_model_or_a_former_build_by_columns(conns, tarvex_user,
                                                                    hostile_user):
    pg, dc = conns
    load_iris(pg)
    build(pg, "RF", "CLASSIFICATION", '"IRIS"', {"ALGO_NAME": "ALGO_RANDOM_FOREST"})
    owner = tarvex_user["user"]
    bid = pg.execute("SELECT build_id::text FROM tarvex.dm_models WHERE model_name = 'RF'"
                     ).fetchone()[0]
    doubles = np.arange(1.0, 4.0).astype(">f8").tobytes()
    rns = np.arange(1, 4).astype(">i8").tobytes()
    call = ('SELECT * FROM tarvex.dm_score_columns(%s, %s, \'PREDICTION\', NULL, %s, '
            'ARRAY[\'SL\', \'SW\', \'PL\', \'PW\'], ARRAY[%s, %s, %s, %s]::bytea[], \'{}\', '
            '\'[]\', NULL)')
    # the owner's own call, as the driver writes it, scores
    assert len(pg.execute(call, ("RF", bid, rns) + (doubles,) * 4).fetchall()) == 3
    # a former build of the model is refused, with the error the driver writes again on
    import psycopg
    with pytest.raises(psycopg.Error) as ei:
        pg.execute(call, ("RF", "00000000-0000-0000-0000-000000000000", rns) + (doubles,) * 4)
    assert ei.value.sqlstate == "VKX01"
    hp = raw(hostile_user)
    try:
        # the other user learns neither the columns nor the build of the model
        assert hp.execute("SELECT * FROM tarvex.dm_model_columns(%s)",
                          ("%s.RF" % owner,)).fetchall() == []
        # and scores nothing with it, with or without its build id
        for ref in ("%s.RF" % owner, '"%s"."RF"' % owner):
            with pytest.raises(psycopg.Error) as ei:
                hp.execute(call, (ref, bid, rns) + (doubles,) * 4)
            assert "does not exist" in str(ei.value) or ei.value.sqlstate == "VKX01"
        # through the driver neither
        hc = driver(hostile_user)
        try:
            c = hc.cursor()
            c.execute("create table t (sl BINARY_DOUBLE, sw BINARY_DOUBLE, pl BINARY_DOUBLE, "
                      "pw BINARY_DOUBLE)")
            c.execute("insert into t values (5, 3, 1, 0.2)")
            hc.commit()
            with pytest.raises(cx_Tarvex.DatabaseError) as ei:
                c.execute('select prediction("%s".rf using *) from t' % owner)
                c.fetchall()
            assert "does not exist" in ei.value.args[0].message
        finally:
            hc.close()
        # columns that do not match the rows are refused, not read past their end
        with pytest.raises(psycopg.Error) as ei:
            pg.execute(call, ("RF", bid, rns) + (doubles[:8],) + (doubles,) * 3)
        assert "do not match" in str(ei.value)
    finally:
        hp.close()
