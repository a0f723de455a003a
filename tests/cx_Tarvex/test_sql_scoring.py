"""Model functions over the row written as the model's own SQL expression (decision trees):
every value equals what the server's Python gives for the same rows (tarvex.dm_score_rows,
the call the driver made before), no row goes to the server's Python, a model built again
is never scored by the expression of its former build, and names and labels from users
change nothing of what the statement does."""
import contextlib
import json
import secrets

import numpy as np
import psycopg
import pytest
from sklearn import datasets

import cx_Tarvex

PKG = '"DBMS_DATA_MINING"'


def raw(u):
    return psycopg.connect(host=u["host"], port=u["port"], dbname=u["service_name"],
                           user=u["user"], password=u["password"], autocommit=True)


def driver(u):
    return cx_Tarvex.connect(user=u["user"], password=u["password"],
                             dsn="%s:%s/%s" % (u["host"], u["port"], u["service_name"]))


@pytest.fixture
def conns(tarvex_user):
    pg = raw(tarvex_user)
    dc = driver(tarvex_user)
    try:
        yield pg, dc
    finally:
        dc.close()
        pg.close()


def build(pg, model, query, settings=None, target="TARGET", case_id="ID"):
    pg.execute('CALL %s."CREATE_MODEL2"("MODEL_NAME" => %%s, "MINING_FUNCTION" => '
               '\'CLASSIFICATION\', "DATA_QUERY" => %%s, "SET_LIST" => %%s, '
               '"CASE_ID_COLUMN_NAME" => %%s, "TARGET_COLUMN_NAME" => %%s)' % PKG,
               (model, query, json.dumps(dict({"ALGO_NAME": "ALGO_DECISION_TREE"},
                                              **(settings or {}))), case_id, target))


def server_scores(pg, model_ref, table, kind="PREDICTION", arg=None):
    """(labels, values) by the server's Python for the rows of table in "ID" order."""
    rows = pg.execute(
        'SELECT "LABEL", "VALUE" FROM tarvex.dm_score_rows(%%s, %%s, %%s, (SELECT json_agg(d '
        'ORDER BY d."ID") FROM %s d)) ORDER BY "RN"' % table, (model_ref, kind, arg)).fetchall()
    return [r[0] for r in rows], [r[1] for r in rows]


def load_iris(pg, table="IRIS", missing=False):
    d = datasets.load_iris()
    pg.execute('CREATE TABLE "%s" ("ID" numeric, "SL" float8, "SW" numeric, "PL" float8, '
               '"PW" float8, "TARGET" text)' % table)
    rows = [(i + 1, *map(float, r), str(d.target_names[t]))
            for i, (r, t) in enumerate(zip(d.data, d.target))]
    if missing:
        rnd = np.random.RandomState(3)
        rows = [tuple(None if 0 < j < 5 and rnd.rand() < 0.25 else v for j, v in enumerate(r))
                for r in rows]
    with pg.cursor() as cur:
        cur.executemany('INSERT INTO "%s" VALUES (%%s, %%s, %%s, %%s, %%s, %%s)' % table, rows)


def load_mixed(pg, table="MIXED"):
    """Numbers of several types, categories as text, varchar, char and true/false, missing
    values and NaN in every kind of column; a 3-class target."""
    rnd = np.random.RandomState(11)
    pg.execute('CREATE TABLE "%s" ("ID" integer, "N1" float8, "N2" numeric(12,4), "N3" integer, '
               '"N4" real, "C1" text, "C2" varchar(20), "C3" char(4), "B1" boolean, '
               '"TARGET" text)' % table)
    rows = []
    for i in range(600):
        n1 = float(rnd.normal())
        c1 = rnd.choice(["red", "green", "blue", "o'ne", "50%", "a\\b"])
        c2 = rnd.choice(["x", "y", "z"])
        b1 = bool(rnd.rand() < 0.5)
        t = "A" if n1 > 0.5 else ("B" if c1 in ("red", "o'ne") or b1 else "C")
        rows.append([i + 1, n1, round(float(rnd.normal() * 10), 4), int(rnd.randint(-5, 6)),
                     float(np.float32(rnd.rand())), c1, c2, rnd.choice(["p", "q ", "rr"]), b1, t])
    for r in rows:
        for j in range(1, 9):
            if rnd.rand() < 0.1:
                r[j] = None
        if rnd.rand() < 0.05:
            r[1] = float("nan")
    with pg.cursor() as cur:
        cur.executemany('INSERT INTO "%s" VALUES (%s)' % (table, ", ".join(["%s"] * 10)),
                        [tuple(r) for r in rows])


CASES = {
    "iris": (load_iris, {}),
    "iris with missing values": (lambda pg: load_iris(pg, missing=True), {}),
    "mixed types": (load_mixed, {"TREE_TERM_MINREC_NODE": "5", "TREE_TERM_MINREC_SPLIT": "10"}),
    "mixed, balanced weights": (load_mixed, {"CLAS_WEIGHTS_BALANCED": "ON"}),
    "mixed, binned": (load_mixed, {"CLAS_MAX_SUP_BINS": "4"}),
    "iris, entropy, shallow (ties)": (load_iris, {"TREE_IMPURITY_METRIC": "TREE_IMPURITY_ENTROPY",
                                                   "TREE_TERM_MAX_DEPTH": "2",
                                                   "TREE_TERM_MINREC_NODE": "40"}),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_tree_scores_as_an_expression_equal_to_the_servers_python(conns, case):
    pg, dc = conns
    load, settings = CASES[case]
    load(pg)
    table = '"IRIS"' if "iris" in case else '"MIXED"'
    build(pg, "DT", "SELECT * FROM %s" % table, settings)
    assert pg.execute("SELECT count(*) FROM tarvex.dm_model_exprs").fetchone()[0] == 1
    classes = [r[0] for r in pg.execute("SELECT DISTINCT \"TARGET\" FROM %s WHERE \"TARGET\" "
                                        "IS NOT NULL ORDER BY 1" % table).fetchall()]
    cur = dc.cursor()
    cur.execute('select "ID", PREDICTION(DT USING *), PREDICTION_PROBABILITY(DT USING *), '
                + ", ".join("PREDICTION_PROBABILITY(DT, '%s' USING *)" % c for c in classes)
                + ", PREDICTION_PROBABILITY(DT, 'no such class' USING *) "
                'from %s order by "ID"' % table)
    got = cur.fetchall()
    cur.execute("select * from dm_scoring_calls()")
    assert dict(cur.fetchall())["score_rows"] == 0
    labels, probs = server_scores(pg, "DT", table)
    assert [r[1] for r in got] == labels
    assert [r[2] for r in got] == probs                      # bit for bit
    for j, c in enumerate(classes):
        _, pc = server_scores(pg, "DT", table, "PROBABILITY", c)
        assert [r[3 + j] for r in got] == pc
    assert all(r[-1] == 0.0 for r in got)


def test_no_row_goes_to_the_servers_python(conns):
    pg, dc = conns
    load_iris(pg)
    build(pg, "DT", 'SELECT * FROM "IRIS"')
    cur = dc.cursor()
    cur.execute('select count(distinct PREDICTION(DT USING *)) from "IRIS"')
    assert cur.fetchone()[0] == 3
    cur.execute("select * from dm_scoring_calls()")
    assert dict(cur.fetchall()) == {"score_row": 0, "score_rows": 0}
    # a source that lacks a column the model reads: scored by the server's Python, the
    # column missing in every row
    cur.execute('select PREDICTION(DT USING *), PREDICTION_PROBABILITY(DT USING *) from '
                '(select "ID", "SL", "SW", "PL" from "IRIS") order by "ID"')
    got = cur.fetchall()
    pg.execute('CREATE VIEW "NOPW" AS SELECT "ID", "SL", "SW", "PL" FROM "IRIS"')
    labels, probs = server_scores(pg, "DT", '"NOPW"')
    assert got == list(zip(labels, probs))


def test_a_model_built_again_is_never_scored_by_its_former_expression(conns, tarvex_user):
    pg, dc = conns
    load_iris(pg)
    build(pg, "DT", 'SELECT * FROM "IRIS"')
    cur = dc.cursor()
    q = 'select PREDICTION(DT USING *), PREDICTION_PROBABILITY(DT USING *) from "IRIS" ' \
        'order by "ID"'
    first = cur.execute(q).fetchall()
    assert [r[0] for r in first] == server_scores(pg, "DT", '"IRIS"')[0]
    # another session builds the model again from other rows: a different tree
    pg.execute('CALL %s."DROP_MODEL"(\'DT\')' % PKG)
    pg.execute('UPDATE "IRIS" SET "TARGET" = CASE WHEN "SW" > 3 THEN \'wide\' ELSE \'narrow\' END')
    build(pg, "DT", 'SELECT * FROM "IRIS"')
    again = cur.execute(q).fetchall()
    labels, probs = server_scores(pg, "DT", '"IRIS"')
    assert again == list(zip(labels, probs))
    assert set(labels) == {"wide", "narrow"}
    # the same inside a transaction of the driver
    pg.execute('CALL %s."DROP_MODEL"(\'DT\')' % PKG)
    pg.execute('UPDATE "IRIS" SET "TARGET" = CASE WHEN "PL" > 2 THEN \'long\' ELSE \'short\' END')
    build(pg, "DT", 'SELECT * FROM "IRIS"')
    cur.execute('update "IRIS" set "SL" = "SL" where "ID" = 1')      # opens a transaction
    inside = cur.execute(q).fetchall()
    dc.rollback()
    assert {r[0] for r in inside} == {"long", "short"}


def test_names_and_labels_from_users_are_data(conns):
    pg, dc = conns
    col = 'we"ird; x'
    pg.execute('CREATE TABLE "Odd t" ("ID" integer, "%s" float8, "TARGET" text)'
               % col.replace('"', '""'))
    labels = ["it's", "50%", "a\\b", "'); DROP TABLE \"Odd t\"; --", "%s"]
    with pg.cursor() as cur:
        cur.executemany('INSERT INTO "Odd t" VALUES (%s, %s, %s)',
                        [(i, float(i % 50), labels[(i % 50) // 10]) for i in range(500)])
    # the model's name is my "tree" (as written, quoted; unquoted it would fold to upper case)
    build(pg, '"my ""tree"""', 'SELECT * FROM "Odd t"', {"TREE_TERM_MINREC_NODE": "5"})
    assert pg.execute("SELECT model_name FROM tarvex.dm_models").fetchall() == [('my "tree"',)]
    cur = dc.cursor()
    cur.execute('select "ID", PREDICTION("my ""tree""" USING *) from "Odd t" t '
                'where "ID" >= :1 order by "ID"', [0])
    got = cur.fetchall()
    want, _ = server_scores(pg, '"my ""tree"""', '"Odd t"')
    assert [r[1] for r in got] == want
    assert set(want) == set(labels)
    cur.execute("select * from dm_scoring_calls()")
    assert dict(cur.fetchall())["score_rows"] == 0
    assert pg.execute('SELECT count(*) FROM "Odd t"').fetchone()[0] == 500


def test_an_expression_written_by_a_user_is_never_used(conns, tarvex_admin, tarvex_user):
    pg, dc = conns
    load_iris(pg)
    build(pg, "DT", 'SELECT * FROM "IRIS"')
    # the user forges its model's expression: the signature no longer holds, the driver
    # scores through the server's Python
    forged = json.dumps({"version": 1, "function": "CLASSIFICATION", "attributes": [],
                         "kinds": {"PREDICTION": ["s", "forged"],
                                   "PROBABILITY": ["f", "0.5"], "CLASS": {}}})
    pg.execute("UPDATE tarvex.dm_model_exprs SET exprs = %s", (forged,))
    cur = dc.cursor()
    got = cur.execute('select PREDICTION(DT USING *) from "IRIS" order by "ID"').fetchall()
    assert [r[0] for r in got] == server_scores(pg, "DT", '"IRIS"')[0]
    # another user neither reads nor writes the owner's expressions
    name = "T_" + secrets.token_hex(6).upper()
    pw = secrets.token_urlsafe(18)
    tarvex_admin.execute("SELECT tarvex.create_user(%s, %s)", (name, pw))
    try:
        with raw(dict(tarvex_user, user=name, password=pw)) as other:
            assert other.execute("SELECT count(*) FROM tarvex.dm_model_exprs").fetchone()[0] == 0
            assert other.execute("SELECT count(*) FROM tarvex.dm_model_expr(%s)",
                                 ("%s.DT" % tarvex_user["user"],)).fetchone()[0] == 0
            with pytest.raises(psycopg.Error):
                other.execute("INSERT INTO tarvex.dm_model_exprs VALUES (%s, 'DT', "
                              "gen_random_uuid(), '{}', '')", (tarvex_user["user"],))
    finally:
        tarvex_admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                             "WHERE usename = %s", (name,))
        tarvex_admin.execute("SELECT tarvex.drop_user(%s)", (name,))


def _dt():
    from vek.algo.dt import dt
    return dt()


def _glm():
    from vek.algo.linear import glm
    return glm()


def _nb():
    from vek.algo.nb import nb
    return nb()


def _km():
    from vek.algo.km import km
    return km(3)


def _km_cosine():
    from vek.algo.km import km
    return km(3, kmns_distance="KMNS_COSINE")


IRIS_COSTS = [("setosa", "versicolor", 1), ("setosa", "virginica", 1),
              ("versicolor", "setosa", 1), ("versicolor", "virginica", 9),
              ("virginica", "setosa", 1), ("virginica", "versicolor", 1)]


def fit_on_iris(session, make, costs=None, missing=False):
    """(the model make() fitted on iris pushed to the server as "IRIS_P" (a share of the
    numbers missing), the data, its attributes and "ID")."""
    import pandas as pd
    d = datasets.load_iris()
    df = pd.DataFrame(d.data, columns=["SL", "SW", "PL", "PW"])
    if missing:
        df = df.mask(np.random.RandomState(5).rand(*df.shape) < 0.15)
    df["TARGET"] = [str(d.target_names[t]) for t in d.target]
    df.insert(0, "ID", range(1, len(df) + 1))
    data = session.create(df, "IRIS_P")
    x = data[["ID", "SL", "SW", "PL", "PW"]]
    m = make()
    if make in (_km, _km_cosine):
        m.fit(x, None, "ID")
    else:
        m.fit(x, data["TARGET"], case_id="ID", **({"cost_matrix": costs} if costs else {}))
    return m, data, x


@pytest.mark.parametrize("make, costs", [(_dt, None), (_glm, None), (_nb, None), (_km, None),
                                         (_dt, IRIS_COSTS), (_km_cosine, None)],
                         ids=["dt", "glm", "nb", "km", "dt with a cost matrix", "km cosine"])
def test_a_models_predict_scores_with_the_expression(vek_session, tarvex_user, make, costs):
    m, data, x = fit_on_iris(vek_session, make, costs)
    pred = m.predict(x, supplemental_cols=data["ID"]).pull().sort_values("ID")
    with raw(tarvex_user) as pg:
        want, _ = server_scores(pg, m._model_name, '"IRIS_P"')
        assert pg.execute("SELECT count(*) FROM tarvex.dm_model_exprs WHERE exprs::jsonb -> "
                          "'kinds' <> 'null'::jsonb").fetchone()[0] == 1
    assert [str(v) for v in pred["PREDICTION"]] == want
    cur = vek_session.cursor()
    cur.execute("select * from dm_scoring_calls()")
    assert dict(cur.fetchall())["score_rows"] == 0


def load_binary(pg, table="BIN"):
    """load_mixed with a 2-class target."""
    load_mixed(pg, table)
    pg.execute('UPDATE "%s" SET "TARGET" = CASE WHEN "TARGET" = \'A\' THEN \'yes\' ELSE \'no\' '
               'END' % table)


LINEAR = {
    "glm logistic, 3 classes": ("CLASSIFICATION", {"ALGO_NAME": "ALGO_GENERALIZED_LINEAR_MODEL"},
                                load_mixed),
    "glm logistic, 2 classes, ridge": ("CLASSIFICATION", {
        "ALGO_NAME": "ALGO_GENERALIZED_LINEAR_MODEL", "GLMS_RIDGE_REGRESSION":
        "GLMS_RIDGE_REG_ENABLE", "GLMS_RIDGE_VALUE": "0.5"}, load_binary),
    "linear svm, 3 classes": ("CLASSIFICATION", {"ALGO_NAME": "ALGO_SUPPORT_VECTOR_MACHINES",
                                                 "SVMS_KERNEL_FUNCTION": "SVMS_LINEAR"},
                              load_mixed),
    "linear svm, 2 classes, weighted": ("CLASSIFICATION", {
        "ALGO_NAME": "ALGO_SUPPORT_VECTOR_MACHINES", "SVMS_KERNEL_FUNCTION": "SVMS_LINEAR",
        "CLAS_WEIGHTS_BALANCED": "ON"}, load_binary),
    "glm regression": ("REGRESSION", {"ALGO_NAME": "ALGO_GENERALIZED_LINEAR_MODEL"}, load_mixed),
    "ridge glm regression": ("REGRESSION", {"ALGO_NAME": "ALGO_GENERALIZED_LINEAR_MODEL",
                                            "GLMS_RIDGE_REGRESSION": "GLMS_RIDGE_REG_ENABLE"},
                             load_mixed),
    "linear svm regression": ("REGRESSION", {"ALGO_NAME": "ALGO_SUPPORT_VECTOR_MACHINES",
                                             "SVMS_KERNEL_FUNCTION": "SVMS_LINEAR"}, load_mixed),
    "glm logistic, iris with missing values": (
        "CLASSIFICATION", {"ALGO_NAME": "ALGO_GENERALIZED_LINEAR_MODEL"},
        lambda pg: load_iris(pg, missing=True)),
    "linear svm, sgd, iris": ("CLASSIFICATION", {
        "ALGO_NAME": "ALGO_SUPPORT_VECTOR_MACHINES", "SVMS_KERNEL_FUNCTION": "SVMS_LINEAR",
        "SVMS_SOLVER": "SVMS_SOLVER_SGD"}, load_iris),
}


@pytest.mark.parametrize("case", sorted(LINEAR))
def test_linear_models_score_as_an_expression_equal_to_the_servers_python(conns, case):
    pg, dc = conns
    function, settings, load = LINEAR[case]
    load(pg)
    table = {load_binary: '"BIN"', load_mixed: '"MIXED"'}.get(load, '"IRIS"')
    target = "TARGET"
    if function == "REGRESSION":
        target = "N2"
        pg.execute('DELETE FROM %s WHERE "N2" IS NULL' % table)
    pg.execute('CALL %s."CREATE_MODEL2"("MODEL_NAME" => \'LM\', "MINING_FUNCTION" => %%s, '
               '"DATA_QUERY" => %%s, "SET_LIST" => %%s, "CASE_ID_COLUMN_NAME" => \'ID\', '
               '"TARGET_COLUMN_NAME" => %%s)' % PKG,
               (function, "SELECT * FROM %s" % table, json.dumps(settings), target))
    assert pg.execute("SELECT count(*) FROM tarvex.dm_model_exprs").fetchone()[0] == 1
    cur = dc.cursor()
    if function == "REGRESSION":
        got = cur.execute('select PREDICTION(LM USING *), prediction_value(\'LM\', to_jsonb(t)) '
                          'from %s t order by "ID"' % table).fetchall()
        _, want = server_scores(pg, "LM", table, "REGRESSION")
        assert [r[0] for r in got] == want                   # bit for bit
        assert [r[0] for r in got] == [r[1] for r in got]
    else:
        classes = [r[0] for r in pg.execute('SELECT DISTINCT "TARGET" FROM %s ORDER BY 1'
                                            % table).fetchall()]
        got = cur.execute('select PREDICTION(LM USING *), PREDICTION_PROBABILITY(LM USING *), '
                          + ", ".join("PREDICTION_PROBABILITY(LM, '%s' USING *)" % c
                                      for c in classes)
                          + ' from %s order by "ID"' % table).fetchall()
        labels, probs = server_scores(pg, "LM", table)
        assert [r[0] for r in got] == labels
        assert [r[1] for r in got] == probs                  # bit for bit
        for j, c in enumerate(classes):
            _, pc = server_scores(pg, "LM", table, "PROBABILITY", c)
            assert [r[2 + j] for r in got] == pc
    cur.execute("select * from dm_scoring_calls()")
    assert dict(cur.fetchall()) == {"score_row": 0, "score_rows": 0}


def build_model(pg, name, function, table, settings, target=None):
    pg.execute('CALL %s."CREATE_MODEL2"("MODEL_NAME" => %%s, "MINING_FUNCTION" => %%s, '
               '"DATA_QUERY" => %%s, "SET_LIST" => %%s, "CASE_ID_COLUMN_NAME" => \'ID\', '
               '"TARGET_COLUMN_NAME" => %%s)' % PKG,
               (name, function, "SELECT * FROM %s" % table, json.dumps(settings), target))


def assert_no_rows_to_python(cur, objects=0):
    """No row went to the server's Python but ``objects`` rows (so far in the session) whose
    values are beyond what the model's expression computes, scored by the model object."""
    cur.execute("select * from dm_scoring_calls()")
    assert dict(cur.fetchall()) == dict({"score_row": 0, "score_rows": 0},
                                        **({"score_object": objects} if objects else {}))


def check_scores(pg, dc, model, table, label_fn, value_fn, args):
    """label_fn(model USING *), value_fn(model USING *) and value_fn(model, arg USING *) for
    each of args over the rows of table, through the driver: no row to the server's
    Python, and every value what the server's Python gives, bit for bit."""
    cur = dc.cursor()
    got = cur.execute('select %s(%s USING *), %s(%s USING *), ' % (label_fn, model, value_fn, model)
                      + ", ".join("%s(%s, '%s' USING *)" % (value_fn, model, a) for a in args)
                      + ' from %s order by "ID"' % table).fetchall()
    assert_no_rows_to_python(cur)
    labels, values = server_scores(pg, model, table)
    assert [str(r[0]) for r in got] == labels
    assert [r[1] for r in got] == values
    for j, a in enumerate(args):
        assert [r[2 + j] for r in got] == server_scores(pg, model, table, "PROBABILITY", a)[1]


def load_many_values(pg, table="MANY"):
    """A category of 150 values (more than a point has coordinates), a number, a target."""
    pg.execute('CREATE TABLE "%s" ("ID" integer, "K" text, "X" float8, "TARGET" text)' % table)
    with pg.cursor() as cur:
        cur.executemany('INSERT INTO "%s" VALUES (%%s, %%s, %%s, %%s)' % table,
                        [(i, None if i % 37 == 0 else "k%d" % (i % 150), float(i % 13),
                          "T%d" % (i % 7 % 3)) for i in range(900)])


NB = {
    "many values of a category": ({}, load_many_values, '"MANY"'),
    "mixed types": ({}, load_mixed, '"MIXED"'),
    "iris with missing values, 4 bins": ({"NABS_NUM_BINS": "4"},
                                         lambda pg: load_iris(pg, missing=True), '"IRIS"'),
    "binary, thresholds": ({"NABS_SINGLETON_THRESHOLD": "0.01",
                            "NABS_PAIRWISE_THRESHOLD": "0.01"}, load_binary, '"BIN"'),
}


@pytest.mark.parametrize("case", sorted(NB))
def test_naive_bayes_scores_as_an_expression_equal_to_the_servers_python(conns, case):
    pg, dc = conns
    settings, load, table = NB[case]
    load(pg)
    build_model(pg, "NB", "CLASSIFICATION", table, dict({"ALGO_NAME": "ALGO_NAIVE_BAYES"},
                                                        **settings), "TARGET")
    classes = [r[0] for r in pg.execute('SELECT DISTINCT "TARGET" FROM %s WHERE "TARGET" IS '
                                        'NOT NULL ORDER BY 1' % table).fetchall()]
    check_scores(pg, dc, "NB", table, "PREDICTION", "PREDICTION_PROBABILITY", classes)


def check_clusters(pg, dc, table, model="KM"):
    leaves = [r[0] for r in pg.execute(
        'SELECT "CLUSTER_ID" FROM "DM$VD%s" WHERE "LEFT_CHILD_ID" IS NULL ORDER BY 1'
        % model).fetchall()]
    cur = dc.cursor()
    got = cur.execute(
        'select CLUSTER_ID(%s USING *), CLUSTER_PROBABILITY(%s USING *), '
        'CLUSTER_DISTANCE(%s USING *), ' % (model, model, model)
        + ", ".join("CLUSTER_PROBABILITY(%s, '%s' USING *)" % (model, c) for c in leaves)
        + ' from %s order by "ID"' % table).fetchall()
    assert_no_rows_to_python(cur)
    labels, probs = server_scores(pg, model, table)
    assert [str(r[0]) for r in got] == labels
    assert [r[1] for r in got] == probs                      # bit for bit
    assert [r[2] for r in got] == server_scores(pg, model, table, "CLUSTER_DISTANCE")[1]
    for j, c in enumerate(leaves):
        assert [r[3 + j] for r in got] == server_scores(pg, model, table, "PROBABILITY",
                                                        str(c))[1]
    return got


KMEANS = {
    "mixed types": ({}, load_mixed, '"MIXED"'),
    "iris with missing values, 4 clusters": ({"CLUS_NUM_CLUSTERS": "4"},
                                             lambda pg: load_iris(pg, missing=True), '"IRIS"'),
    "cosine, mixed types": ({"KMNS_DISTANCE": "KMNS_COSINE"}, load_mixed, '"MIXED"'),
    "cosine, iris with missing values, 4 clusters": (
        {"KMNS_DISTANCE": "KMNS_COSINE", "CLUS_NUM_CLUSTERS": "4"},
        lambda pg: load_iris(pg, missing=True), '"IRIS"'),
    "fast cosine, iris": ({"KMNS_DISTANCE": "KMNS_FAST_COSINE", "CLUS_NUM_CLUSTERS": "3"},
                          load_iris, '"IRIS"'),
}


@pytest.mark.parametrize("case", sorted(KMEANS))
def test_kmeans_scores_as_an_expression_equal_to_the_servers_python(conns, case):
    pg, dc = conns
    settings, load, table = KMEANS[case]
    load(pg)
    build_model(pg, "KM", "CLUSTERING", table, dict({"ALGO_NAME": "ALGO_KMEANS"}, **settings))
    check_clusters(pg, dc, table)


def load_ties(pg, classes="AB"):
    """"T": a number at 0 or 10 and a category "a" or "b" of which each of the two classes
    has every value equally often."""
    pg.execute('CREATE TABLE "T" ("ID" integer, "X" float8, "C" text, "TARGET" text)')
    with pg.cursor() as cur:
        cur.executemany('INSERT INTO "T" VALUES (%s, %s, %s, %s)',
                        [(i, 0.0 if i % 2 else 10.0, "ab"[i % 4 // 2],
                          classes[i % 2 == (i % 4 // 2)]) for i in range(40)])


def test_ties_go_to_the_first_cluster_and_class(conns):
    pg, dc = conns
    # one number: the build rows at 0 and 10 only, two clusters whose centres are exactly
    # 0 and 1 once scaled; a row at 5 is as far from both, a row at 0 at distance 0
    load_ties(pg)
    pg.execute('CREATE VIEW "TX" AS SELECT "ID", "X" FROM "T"')
    build_model(pg, "KM", "CLUSTERING", '"TX"', {"ALGO_NAME": "ALGO_KMEANS",
                                                  "CLUS_NUM_CLUSTERS": "2"})
    # naive Bayes: each class has every value of C and X equally often: equal sums
    build_model(pg, "NB", "CLASSIFICATION", '"T"', {"ALGO_NAME": "ALGO_NAIVE_BAYES"}, "TARGET")
    pg.execute('INSERT INTO "T" VALUES (100, 5, NULL, NULL), (101, 0, \'zz\', NULL), '
               '(102, NULL, \'a\', NULL)')
    got = check_clusters(pg, dc, '"T"')
    tie = got[-3]
    assert tie[1] == 0.5 and tie[2] == 0.5
    assert got[-2][1] == 1.0 and got[-2][2] == 0.0
    cur = dc.cursor()
    nb = cur.execute('select PREDICTION(NB USING *), PREDICTION_PROBABILITY(NB USING *) '
                     'from "T" order by "ID"').fetchall()
    assert_no_rows_to_python(cur)
    assert nb == list(zip(*server_scores(pg, "NB", '"T"')))
    assert nb[-3:] == [("A", 0.5)] * 3


def _same(a, b):
    """Lists of numbers equal bit for bit, NaN equal to NaN."""
    return [repr(x) for x in a] == [repr(x) for x in b]


def test_kmeans_distances_of_infinite_and_huge_values_equal_the_servers_python(conns):
    pg, dc = conns
    # X spread, K the same in every build row, C a category
    pg.execute('CREATE TABLE "KF" ("ID" integer, "X" float8, "K" float8, "C" text)')
    with pg.cursor() as cur:
        cur.executemany('INSERT INTO "KF" VALUES (%s, %s, %s, %s)',
                        [(i, float(i % 10), 1.0, "ab"[i % 2]) for i in range(60)])
    build_model(pg, "KM", "CLUSTERING", '"KF"', {"ALGO_NAME": "ALGO_KMEANS",
                                                  "CLUS_NUM_CLUSTERS": "3"})
    # a square beyond the largest double, infinities in the spread and the constant column,
    # missing values
    pg.execute('INSERT INTO "KF" VALUES (100, 1e300, 1, \'a\'), (101, 2, \'Infinity\', \'b\'), '
               '(102, \'-Infinity\', 1, NULL), (103, NULL, NULL, NULL), '
               '(104, 3, \'-Infinity\', \'zz\')')
    cur = dc.cursor()
    got = cur.execute('select CLUSTER_ID(KM USING *), CLUSTER_DISTANCE(KM USING *) from "KF" '
                      'order by "ID"').fetchall()
    assert_no_rows_to_python(cur)
    labels, _ = server_scores(pg, "KM", '"KF"')
    _, dist = server_scores(pg, "KM", '"KF"', "CLUSTER_DISTANCE")
    assert [str(r[0]) for r in got] == labels
    assert _same([r[1] for r in got], dist)
    assert dist[-5] == float("inf") and dist[-4] != dist[-4]


def test_sources_named_like_the_expressions_own_names_score_the_same(conns, tarvex_admin,
                                                                     tarvex_user):
    pg, dc = conns
    load_mixed(pg)
    # the source's alias and columns take the names the expressions give their values
    pg.execute('CREATE VIEW "NAMED" AS SELECT m.*, -1e6::float8 AS "TX$V1_0", '
               '\'C\'::text AS "TX$V1_5", 1e6::float8 AS "TX$V2_0", 7 AS "V0" FROM "MIXED" m')
    build_model(pg, "LM", "CLASSIFICATION", '"MIXED"',
                {"ALGO_NAME": "ALGO_GENERALIZED_LINEAR_MODEL"}, "TARGET")
    build_model(pg, "KM", "CLUSTERING", '"MIXED"', {"ALGO_NAME": "ALGO_KMEANS"})
    cur = dc.cursor()
    got = cur.execute('select PREDICTION(LM USING *), PREDICTION_PROBABILITY(LM USING *), '
                      'CLUSTER_ID(KM USING *), CLUSTER_DISTANCE(KM USING *) '
                      'from "NAMED" "TX$L1" order by "ID"').fetchall()
    assert_no_rows_to_python(cur)
    assert [r[0] for r in got] == server_scores(pg, "LM", '"MIXED"')[0]
    assert [r[1] for r in got] == server_scores(pg, "LM", '"MIXED"')[1]
    assert [str(r[2]) for r in got] == server_scores(pg, "KM", '"MIXED"')[0]
    assert [r[3] for r in got] == server_scores(pg, "KM", '"MIXED"', "CLUSTER_DISTANCE")[1]
    # another user can put nothing where the distances are computed, and what it names
    # like them in its own schema changes nothing of its own scores
    name = "T_" + secrets.token_hex(6).upper()
    pw = secrets.token_urlsafe(18)
    tarvex_admin.execute("SELECT tarvex.create_user(%s, %s)", (name, pw))
    try:
        with raw(dict(tarvex_user, user=name, password=pw)) as other:
            for ddl in ('CREATE FUNCTION tarvex_cube.cube_distance(tarvex_cube.cube, '
                        'tarvex_cube.cube) RETURNS float8 LANGUAGE sql RETURN 0',
                        'CREATE FUNCTION tarvex."DM_DIST"(tarvex_cube.cube, tarvex_cube.cube) '
                        'RETURNS float8 LANGUAGE sql RETURN 0'):
                with pytest.raises(psycopg.Error):
                    other.execute(ddl)
            other.execute('CREATE FUNCTION cube_distance(tarvex_cube.cube, tarvex_cube.cube) '
                          'RETURNS float8 LANGUAGE sql RETURN 0')
            other.execute('CREATE FUNCTION "DM_DIST"(tarvex_cube.cube, tarvex_cube.cube) '
                          'RETURNS float8 LANGUAGE sql RETURN 0')
            other.execute('CREATE FUNCTION cube(float8[]) RETURNS tarvex_cube.cube '
                          'LANGUAGE sql RETURN tarvex_cube.cube(ARRAY[0]::float8[])')
            load_mixed(other)
            build_model(other, "KM", "CLUSTERING", '"MIXED"', {"ALGO_NAME": "ALGO_KMEANS"})
            with driver(dict(tarvex_user, user=name, password=pw)) as odc:
                ocur = odc.cursor()
                mine = ocur.execute('select CLUSTER_DISTANCE(KM USING *) from "MIXED" '
                                    'order by "ID"').fetchall()
                assert_no_rows_to_python(ocur)
            assert [r[0] for r in mine] == server_scores(other, "KM", '"MIXED"',
                                                         "CLUSTER_DISTANCE")[1]
            assert min(r[0] for r in mine) > 0
    finally:
        tarvex_admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                             "WHERE usename = %s", (name,))
        tarvex_admin.execute("SELECT tarvex.drop_user(%s)", (name,))


FEATURES = {
    "svd": ({"ALGO_NAME": "ALGO_SINGULAR_VALUE_DECOMP"}, load_mixed, '"MIXED"'),
    "svd, pca scoring, 2 features": ({"ALGO_NAME": "ALGO_SINGULAR_VALUE_DECOMP",
                                      "SVDS_SCORING_MODE": "SVDS_SCORING_PCA",
                                      "FEAT_NUM_FEATURES": "2"},
                                     lambda pg: load_iris(pg, missing=True), '"IRIS"'),
    "nmf, linear scoring": ({"ALGO_NAME": "ALGO_NONNEGATIVE_MATRIX_FACTOR",
                             "NMFS_NONNEGATIVE_SCORING": "NMFS_NONNEG_SCORING_DISABLE"},
                            load_mixed, '"MIXED"'),
}


@pytest.mark.parametrize("case", sorted(FEATURES))
def test_features_score_as_an_expression_equal_to_the_servers_python(conns, case):
    pg, dc = conns
    settings, load, table = FEATURES[case]
    load(pg)
    build_model(pg, "FX", "FEATURE_EXTRACTION", table, settings)
    ids = [str(r[0]) for r in pg.execute('SELECT DISTINCT "FEATURE_ID" FROM "%s" ORDER BY 1' % (
        "DM$VVFX" if "svd" in case else "DM$VEFX")).fetchall()]
    assert len(ids) >= 2
    check_scores(pg, dc, "FX", table, "FEATURE_ID", "FEATURE_VALUE", ids)


def test_nonnegative_nmf_scores_through_the_servers_python(conns):
    pg, dc = conns
    load_iris(pg)
    build_model(pg, "FX", "FEATURE_EXTRACTION", '"IRIS"',
                {"ALGO_NAME": "ALGO_NONNEGATIVE_MATRIX_FACTOR"})
    build_model(pg, "KM", "CLUSTERING", '"IRIS"', {"ALGO_NAME": "ALGO_KMEANS",
                                                    "KMNS_DISTANCE": "KMNS_COSINE"})
    assert pg.execute("SELECT count(*) FROM tarvex.dm_model_expr('FX') "
                      'WHERE "EXPRS" IS NULL').fetchone()[0] == 1
    cur = dc.cursor()
    got = cur.execute('select FEATURE_VALUE(FX USING *), CLUSTER_ID(KM USING *) from "IRIS" '
                      'order by "ID"').fetchall()
    assert [r[0] for r in got] == server_scores(pg, "FX", '"IRIS"')[1]
    assert [str(r[1]) for r in got] == server_scores(pg, "KM", '"IRIS"')[0]


def test_a_char_column_splits_a_tree_as_its_text(conns):
    pg, dc = conns
    pg.execute('CREATE TABLE "CH" ("ID" integer, "K" char(4), "N" float8, "TARGET" text)')
    rows = [(i + 1, ["ab", "cd ", "efgh"][i % 3], float(i % 7), "T%d" % (i % 3))
            for i in range(300)]
    with pg.cursor() as cur:
        cur.executemany('INSERT INTO "CH" VALUES (%s, %s, %s, %s)', rows)
    build(pg, "DT", 'SELECT * FROM "CH"')
    cur = dc.cursor()
    cur.execute('select "ID", PREDICTION(DT USING *), PREDICTION_PROBABILITY(DT USING *) '
                'from "CH" order by "ID"')
    got = cur.fetchall()
    cur.execute("select * from dm_scoring_calls()")
    assert dict(cur.fetchall())["score_rows"] == 0
    labels, probs = server_scores(pg, "DT", '"CH"')
    # the padded value of the column is the category, as the row's JSON gives it
    assert [r[1] for r in got] == labels == [r[3] for r in rows]
    assert [r[2] for r in got] == probs


def test_cosine_ties_and_rows_of_no_length(conns):
    pg, dc = conns
    # two numbers; a row at the low end of both is of length 0 once scaled: as far from
    # every centre (distance 1), the first cluster; a row of equal numbers lies between
    # centres symmetric about the diagonal
    pg.execute('CREATE TABLE "T" ("ID" integer, "X" float8, "Y" numeric)')
    with pg.cursor() as cur:
        cur.executemany('INSERT INTO "T" VALUES (%s, %s, %s)',
                        [(i, 10.0 if i % 2 else 1.0 + i % 3, 1.0 + i % 3 if i % 2 else 10.0)
                         for i in range(40)] + [(40, 1.0, 1.0)])
    build_model(pg, "KM", "CLUSTERING", '"T"', {"ALGO_NAME": "ALGO_KMEANS",
                                                 "KMNS_DISTANCE": "KMNS_COSINE",
                                                 "CLUS_NUM_CLUSTERS": "2"})
    pg.execute('INSERT INTO "T" VALUES (100, 1, 1), (101, NULL, NULL), (102, 5, 5), '
               '(103, \'NaN\', 1)')
    got = check_clusters(pg, dc, '"T"')
    first = min(int(r[0]) for r in got[:40])
    assert got[-4][0] == first and got[-4][1] == 0.5 and got[-4][2] == 1.0


def load_costs(pg, classes, costly, cost=4):
    """A cost table: every error costs 1, but missing the class ``costly`` costs ``cost``."""
    pg.execute('CREATE TABLE "COSTS" ("ACTUAL_TARGET_VALUE" text, "PREDICTED_TARGET_VALUE" '
               'text, "COST" numeric)')
    with pg.cursor() as cur:
        cur.executemany('INSERT INTO "COSTS" VALUES (%s, %s, %s)', [
            (a, p, 0 if a == p else (cost if a == costly else 1))
            for a in classes for p in classes])


COSTED = {
    "tree, mixed types": ({"ALGO_NAME": "ALGO_DECISION_TREE", "TREE_TERM_MAX_DEPTH": "2"},
                          load_mixed, '"MIXED"', "B"),
    "glm logistic, 3 classes": ({"ALGO_NAME": "ALGO_GENERALIZED_LINEAR_MODEL"}, load_mixed,
                                '"MIXED"', "C"),
    "glm logistic, 2 classes": ({"ALGO_NAME": "ALGO_GENERALIZED_LINEAR_MODEL"}, load_binary,
                                '"BIN"', "yes"),
    "linear svm, 3 classes, weighted": ({"ALGO_NAME": "ALGO_SUPPORT_VECTOR_MACHINES",
                                         "SVMS_KERNEL_FUNCTION": "SVMS_LINEAR",
                                         "CLAS_WEIGHTS_BALANCED": "ON"}, load_mixed, '"MIXED"',
                                        "B"),
    "naive Bayes, iris with missing values": ({"ALGO_NAME": "ALGO_NAIVE_BAYES"},
                                              lambda pg: load_iris(pg, missing=True), '"IRIS"',
                                              "virginica"),
}


@pytest.mark.parametrize("case", sorted(COSTED))
def test_models_with_a_cost_matrix_score_as_an_expression_equal_to_the_servers_python(
        conns, case):
    pg, dc = conns
    settings, load, table, costly = COSTED[case]
    load(pg)
    classes = [r[0] for r in pg.execute('SELECT DISTINCT "TARGET" FROM %s WHERE "TARGET" IS '
                                        'NOT NULL ORDER BY 1' % table).fetchall()]
    load_costs(pg, classes, costly)
    build_model(pg, "PLAIN", "CLASSIFICATION", table, settings, "TARGET")
    build_model(pg, "COSTLY", "CLASSIFICATION", table,
                dict(settings, CLAS_COST_TABLE_NAME="COSTS"), "TARGET")
    assert pg.execute("SELECT count(*) FROM tarvex.dm_model_expr('COSTLY') "
                      'WHERE "EXPRS" IS NOT NULL').fetchone()[0] == 1
    check_scores(pg, dc, "COSTLY", table, "PREDICTION", "PREDICTION_PROBABILITY", classes)
    # the costs move predictions to the costly class
    plain = server_scores(pg, "PLAIN", table)[0]
    costed = server_scores(pg, "COSTLY", table)[0]
    assert costed.count(costly) > plain.count(costly)


def test_a_cost_matrix_tie_goes_to_the_first_class(conns):
    pg, dc = conns
    # naive Bayes over a number and a category of which each class has every value equally
    # often: a row scores 1/2 for each class; with equal costs the expected costs tie
    load_ties(pg, "PQ")
    load_costs(pg, ["P", "Q"], "Q", cost=1)
    pg.execute('UPDATE "COSTS" SET "COST" = 3 WHERE "ACTUAL_TARGET_VALUE" <> '
               '"PREDICTED_TARGET_VALUE"')
    build_model(pg, "NB", "CLASSIFICATION", '"T"', {"ALGO_NAME": "ALGO_NAIVE_BAYES",
                                                    "CLAS_COST_TABLE_NAME": "COSTS"}, "TARGET")
    pg.execute('INSERT INTO "T" VALUES (100, 5, NULL, NULL), (101, NULL, \'zz\', NULL)')
    check_scores(pg, dc, "NB", '"T"', "PREDICTION", "PREDICTION_PROBABILITY", ["P", "Q"])
    cur = dc.cursor()
    got = cur.execute('select PREDICTION(NB USING *), PREDICTION_PROBABILITY(NB USING *) '
                      'from "T" where "ID" >= 100 order by "ID"').fetchall()
    assert got == [("P", 0.5)] * 2


def test_another_user_neither_scores_nor_changes_a_users_cost_and_cosine_models(
        conns, tarvex_user, hostile_user):
    pg, dc = conns
    load_iris(pg)
    iris_classes = ["setosa", "versicolor", "virginica"]
    load_costs(pg, iris_classes, "virginica")
    glm = {"ALGO_NAME": "ALGO_GENERALIZED_LINEAR_MODEL", "CLAS_COST_TABLE_NAME": "COSTS"}
    cosine = {"ALGO_NAME": "ALGO_KMEANS", "KMNS_DISTANCE": "KMNS_COSINE"}
    build_model(pg, "COSTLY", "CLASSIFICATION", '"IRIS"', glm, "TARGET")
    build_model(pg, "KM", "CLUSTERING", '"IRIS"', cosine)
    q = 'select PREDICTION(%s USING *), PREDICTION_PROBABILITY(%s USING *), ' \
        'CLUSTER_ID(%s USING *) from "IRIS" order by "ID"'
    cur = dc.cursor()
    owner = cur.execute(q % ("COSTLY", "COSTLY", "KM")).fetchall()
    assert_no_rows_to_python(cur)
    # the other user: models of the same names from its own rows, with class labels that
    # read as SQL and a cost table of them
    labels = ["it's", "'); DROP TABLE \"IRIS\"; --", "%s"]
    with raw(hostile_user) as hpg:
        hdc = driver(hostile_user)
        try:
            load_iris(hpg)
            hpg.execute('UPDATE "IRIS" SET "TARGET" = CASE "TARGET" WHEN \'setosa\' THEN %s '
                        'WHEN \'versicolor\' THEN %s ELSE %s END', labels)
            load_costs(hpg, labels, labels[1])
            build_model(hpg, "COSTLY", "CLASSIFICATION", '"IRIS"', glm, "TARGET")
            build_model(hpg, "KM", "CLUSTERING", '"IRIS"', cosine)
            hcur = hdc.cursor()
            mine = hcur.execute(
                'select PREDICTION(COSTLY USING *), PREDICTION_PROBABILITY(COSTLY USING *), '
                + ", ".join("PREDICTION_PROBABILITY(COSTLY, '%s' USING *)" % a.replace("'", "''")
                            for a in labels) + ' from "IRIS" order by "ID"').fetchall()
            assert_no_rows_to_python(hcur)
            want = server_scores(hpg, "COSTLY", '"IRIS"')
            assert [r[:2] for r in mine] == list(zip(*want))
            for j, a in enumerate(labels):
                assert [r[2 + j] for r in mine] == \
                    server_scores(hpg, "COSTLY", '"IRIS"', "PROBABILITY", a)[1]
            assert set(want[0]) == set(labels)
            check_clusters(hpg, hdc, '"IRIS"')
            # the owner's models neither score for it nor give it their expressions
            for ref in ("COSTLY", "KM"):
                other = '"%s".%s' % (tarvex_user["user"], ref)
                with pytest.raises(cx_Tarvex.DatabaseError):
                    hcur.execute(q % (other, other, other))
                hdc.rollback()
                assert hpg.execute("SELECT count(*) FROM tarvex.dm_model_expr(%s)",
                                   (other,)).fetchone()[0] == 0
            # nor can it change or remove them
            for stmt in ("UPDATE tarvex.dm_model_exprs SET exprs = '{}' WHERE owner = %s",
                         "DELETE FROM tarvex.dm_model_exprs WHERE owner = %s"):
                assert hpg.execute(stmt, (tarvex_user["user"],)).rowcount == 0
        finally:
            hdc.close()
    assert pg.execute("SELECT count(*) FROM tarvex.dm_model_expr('COSTLY') "
                      'WHERE "EXPRS" IS NOT NULL').fetchone()[0] == 1
    assert dc.cursor().execute(q % ("COSTLY", "COSTLY", "KM")).fetchall() == owner
    assert pg.execute('SELECT count(*) FROM "IRIS"').fetchone()[0] == 150
    check_scores(pg, dc, "COSTLY", '"IRIS"', "PREDICTION", "PREDICTION_PROBABILITY",
                 iris_classes)


def _svm():
    from vek.algo.linear import svm
    return svm(svms_kernel_function="SVMS_LINEAR")


# model, N, cost matrix
SETS = {
    "dt": (_dt, 2, None), "dt with a cost matrix": (_dt, 1, IRIS_COSTS), "glm": (_glm, 2, None),
    "linear svm": (_svm, 1, None), "nb": (_nb, 2, None), "km cosine": (_km_cosine, 2, None),
}


@pytest.mark.parametrize("case", sorted(SETS))
def test_the_most_probable_classes_of_each_row_score_as_expressions(vek_session, tarvex_user,
                                                                    case):
    """predict_proba with topN: per row the N classes (clusters) of the highest probability,
    ties to the first, every value as the server's Python gives the set."""
    import pandas as pd
    make, top, costs = SETS[case]
    m, data, x = fit_on_iris(vek_session, make, costs, missing=True)
    got = m.predict_proba(x, supplemental_cols=data["ID"], topN=top).pull()
    assert_no_rows_to_python(vek_session.cursor())
    with raw(tarvex_user) as pg:
        assert pg.execute("SELECT count(*) FROM tarvex.dm_model_exprs WHERE exprs::jsonb -> "
                          "'kinds' <> 'null'::jsonb").fetchone()[0] == 1
        rows = pg.execute('SELECT "KEY", "LABEL", "VALUE" FROM tarvex.dm_apply(%s, %s, '
                          "'SET', NULL, NULL, %s, 'ID')",
                          (m._model_name, 'SELECT * FROM "IRIS_P"', top)).fetchall()
    want = {}
    for key, label, value in rows:
        want.setdefault(int(float(key)), {})[str(label)] = value
    cols = [c for c in got.columns if c.startswith("PROBABILITY_OF_")]
    have = {int(r["ID"]): {c[len("PROBABILITY_OF_"):]: r[c] for c in cols if pd.notna(r[c])}
            for _, r in got.iterrows()}
    assert have == want                                      # bit for bit
    assert all(len(v) == top for v in want.values())


def load_shuffled(pg, table="IR"):
    """Iris with missing values, its rows stored in a shuffled order and every tenth row
    stored twice; returns the rows."""
    d = datasets.load_iris()
    rnd = np.random.RandomState(7)
    rows = [(i + 1, *[None if rnd.rand() < 0.2 else float(v) for v in r],
             str(d.target_names[t])) for i, (r, t) in enumerate(zip(d.data, d.target))]
    rows += [r for r in rows if r[0] % 10 == 0]
    rnd.shuffle(rows)
    pg.execute('CREATE TABLE "%s" ("ID" integer, "SL" float8, "SW" numeric, "PL" float8, '
               '"PW" real, "TARGET" text)' % table)
    with pg.cursor() as cur:
        cur.executemany('INSERT INTO "%s" VALUES (%%s, %%s, %%s, %%s, %%s, %%s)' % table, rows)
    # (models are built from each row once)
    pg.execute('CREATE VIEW "%s_ONCE" AS SELECT DISTINCT * FROM "%s"' % (table, table))
    return rows


def _texts(rows):
    return [tuple(str(v) for v in r) for r in rows]


def test_statements_around_scored_rows_keep_their_rows_order_and_values(conns):
    """Rows in the source's order, duplicate rows, filters on the source and on the scores,
    grouping, joins, set operations, a sub-query or WITH source, ``*``, ROWNUM and a model
    that scores through the server's Python in the same statement: every row and value as
    the server's Python gives them."""
    pg, dc = conns
    rows = load_shuffled(pg)
    for name, function, settings in (
            ("GLM", "CLASSIFICATION", {"ALGO_NAME": "ALGO_GENERALIZED_LINEAR_MODEL"}),
            ("NB", "CLASSIFICATION", {"ALGO_NAME": "ALGO_NAIVE_BAYES"}),
            ("DT", "CLASSIFICATION", {"ALGO_NAME": "ALGO_DECISION_TREE"}),
            ("RF", "CLASSIFICATION", {"ALGO_NAME": "ALGO_RANDOM_FOREST"}),
            ("KM", "CLUSTERING", {"ALGO_NAME": "ALGO_KMEANS", "CLUS_NUM_CLUSTERS": "4"})):
        build_model(pg, name, function, '"IR_ONCE"', settings,
                    "TARGET" if function == "CLASSIFICATION" else None)
    ids = sorted(r[0] for r in rows)
    by_id = {r[0]: r for r in rows}
    stored = [r[0] for r in pg.execute('SELECT "ID" FROM "IR"').fetchall()]
    assert stored == [r[0] for r in rows] and stored != ids

    def scores(model, kind="PREDICTION", value=False):
        labels, values = server_scores(pg, model, '"IR"', kind)
        return dict(zip(ids, values if value else labels))
    glm, glmp, nbp = scores("GLM"), scores("GLM", value=True), scores("NB", value=True)
    dt, rf, km = scores("DT"), scores("RF"), scores("KM")
    kmd = scores("KM", "CLUSTER_DISTANCE", value=True)
    near = sorted(kmd.values())[len(kmd) // 2]
    clusters = sorted(set(km.values()), key=int)
    twice = {i: stored.count(i) for i in ids}
    cases = [
        ('select "ID", PREDICTION(GLM USING *), PREDICTION_PROBABILITY(NB USING *), '
         'CLUSTER_ID(KM USING *), CLUSTER_DISTANCE(KM USING *), PREDICTION(DT USING *) '
         'from "IR"', [],
         [(i, glm[i], nbp[i], km[i], kmd[i], dt[i]) for i in stored]),
        ('select t."ID", CLUSTER_ID(KM USING *), PREDICTION_PROBABILITY(GLM USING *) '
         'from "IR" t where t."SL" > 5.5 and "ID" <= :1', [120],
         [(i, km[i], glmp[i]) for i in stored
          if by_id[i][1] is not None and by_id[i][1] > 5.5 and i <= 120]),
        ('select "ID" from "IR" where PREDICTION(GLM USING *) = :1 and '
         'CLUSTER_DISTANCE(KM USING *) < :2', ["versicolor", near],
         [(i,) for i in stored if glm[i] == "versicolor" and kmd[i] < near]),
        ('select CLUSTER_ID(KM USING *), count(*), max(PREDICTION_PROBABILITY(NB USING *)) '
         'from "IR" group by CLUSTER_ID(KM USING *) order by 1', [],
         [(c, sum(1 for i in stored if km[i] == c), max(nbp[i] for i in stored if km[i] == c))
          for c in clusters]),
        ('select a."ID", s.c, s.p from (select "ID", CLUSTER_ID(KM USING *) c, '
         'PREDICTION(GLM USING *) p from "IR") s join "IR" a on a."ID" = s."ID" '
         'where a."PW" is not null order by a."ID"', [],
         [(i, km[i], glm[i]) for i in ids if by_id[i][4] is not None
          for _ in range(twice[i])]),
        ('select "ID", PREDICTION(GLM USING *) p from "IR" where "ID" < 20 union all '
         'select "ID", PREDICTION(DT USING *) from "IR" where "ID" >= 140 order by 1, 2', [],
         sorted([(i, glm[i]) for i in stored if i < 20] +
                [(i, dt[i]) for i in stored if i >= 140])),
        ('select q."ID", q.k2, CLUSTER_ID(KM USING *) from (select "ID", "SL", "SW", "PL", '
         '"PW", "TARGET", "ID" * 2 k2 from "IR" where "PL" is not null) q order by q."ID"', [],
         [(i, 2 * i, km[i]) for i in ids if by_id[i][3] is not None]),
        ('with s as (select "ID", CLUSTER_ID(KM USING *) c from "IR") '
         'select c, count(*) from s group by c order by c', [],
         [(c, sum(1 for i in stored if km[i] == c)) for c in clusters]),
        ('select "ID", CLUSTER_ID(KM USING *), PREDICTION(GLM USING *) from "IR" '
         'where rownum <= 7', [], [(i, km[i], glm[i]) for i in stored[:7]]),
        ('select "ID", PREDICTION(GLM USING *) from "IR" where "SL" > :1 and rownum <= 5',
         [6], [(i, glm[i]) for i in stored if (by_id[i][1] or 0) > 6][:5]),
        ('select "ID", CLUSTER_DISTANCE(KM USING *) from "IR" where "SL" > :1 and '
         '(CLUSTER_ID(KM USING *) = :2 and ("PW" is null or "ID" < :3))', [5, clusters[0], 50],
         [(i, kmd[i]) for i in stored if (by_id[i][1] or 0) > 5 and km[i] == clusters[0]
          and (by_id[i][4] is None or i < 50)]),
        ('select distinct CLUSTER_ID(KM USING *) from "IR" order by 1', [],
         [(c,) for c in clusters]),
        ('select "ID", CLUSTER_DISTANCE(KM USING *) d from "IR" order by d desc, "ID"', [],
         sorted([(i, kmd[i]) for i in stored], key=lambda r: (-r[1], r[0]))),
    ]
    cur = dc.cursor()
    for q, binds, want in cases:
        assert _texts(cur.execute(q, binds).fetchall()) == _texts(want), q
    assert_no_rows_to_python(cur)
    # every column of the row, and a model that scores through the server's Python beside
    got = cur.execute('select t.*, CLUSTER_ID(KM USING *) from "IR" t order by "ID"').fetchall()
    assert [len(r) for r in got] == [7] * len(ids)
    assert _texts([(r[0], r[-1]) for r in got]) == _texts([(i, km[i]) for i in ids])
    got = cur.execute('select "ID", PREDICTION(RF USING *), PREDICTION(GLM USING *), '
                      'CLUSTER_ID(KM USING *) from "IR" order by "ID"').fetchall()
    assert _texts(got) == _texts([(i, rf[i], glm[i], km[i]) for i in ids])


def _positive_sl_clusters(pg):
    """("ID", cluster) by the server's Python of the rows of "IR" whose "SL" is above 0."""
    labels, _ = server_scores(pg, "KM", '"IR"')
    rows = pg.execute('SELECT "ID", "SL" FROM "IR" ORDER BY "ID"').fetchall()
    # (NaN is above every number in SQL)
    return [(i, c) for (i, sl), c in zip(rows, labels)
            if sl is not None and (sl != sl or sl > 0)]


def test_sources_named_like_the_levels_and_another_users_same_statement(
        conns, tarvex_admin, tarvex_user):
    """Columns of the source named as the levels name their values, read by the statement,
    score the same; another user's same statement scores its own model and rows, and
    cannot score the user's."""
    from cx_Tarvex import _clauses
    pg, dc = conns
    load_shuffled(pg)
    build_model(pg, "KM", "CLUSTERING", '"IR_ONCE"', {"ALGO_NAME": "ALGO_KMEANS",
                                                       "CLUS_NUM_CLUSTERS": "3"})
    build_model(pg, "GLM", "CLASSIFICATION", '"IR_ONCE"',
                {"ALGO_NAME": "ALGO_GENERALIZED_LINEAR_MODEL"}, "TARGET")
    # the names the next statements' levels are likely to take
    nxt = int(repr(_clauses._counter)[len("count("):-1])
    odd = ['TX$V%d_%d' % (k, j) for k in range(nxt, nxt + 4) for j in range(24)]
    pg.execute('CREATE VIEW "ODD" AS SELECT i.*, %s FROM "IR" i'
               % ", ".join("%d AS \"%s\"" % (-j, c) for j, c in enumerate(odd)))
    cur = dc.cursor()
    q = 'select "ID", %s, CLUSTER_ID(KM USING *), PREDICTION(GLM USING *) from "%s" "IR" ' \
        'order by "ID"'
    got = cur.execute(q % (", ".join('"%s"' % c for c in odd), "ODD")).fetchall()
    assert_no_rows_to_python(cur)
    assert [r[1:-2] for r in got] == [tuple(-j for j in range(len(odd)))] * len(got)
    assert [str(r[-2]) for r in got] == server_scores(pg, "KM", '"IR"')[0]
    assert [r[-1] for r in got] == server_scores(pg, "GLM", '"IR"')[0]
    with another_user(tarvex_admin, tarvex_user) as (other, odc):
        load_mixed(other, "IR")
        other.execute('ALTER TABLE "IR" RENAME COLUMN "N1" TO "SL"')
        build_model(other, "KM", "CLUSTERING", '"IR"', {"ALGO_NAME": "ALGO_KMEANS"})
        ocur = odc.cursor()
        q = 'select "ID", CLUSTER_ID(%sKM USING *) from "IR" t where t."SL" > 0 order by "ID"'
        mine = ocur.execute(q % "").fetchall()
        assert_no_rows_to_python(ocur)
        with pytest.raises(cx_Tarvex.DatabaseError):
            ocur.execute(q % (tarvex_user["user"] + ".")).fetchall()
        assert [(r[0], str(r[1])) for r in mine] == _positive_sl_clusters(other)
    # the user's same statement is untouched by the other's
    got = cur.execute(q % "").fetchall()
    assert [(r[0], str(r[1])) for r in got] == _positive_sl_clusters(pg)


@contextlib.contextmanager
def another_user(tarvex_admin, tarvex_user):
    """(a connection to the server, a connection of the driver) of a new user, removed
    afterwards."""
    name = "T_" + secrets.token_hex(6).upper()
    cred = dict(tarvex_user, user=name, password=secrets.token_urlsafe(18))
    tarvex_admin.execute("SELECT tarvex.create_user(%s, %s)", (name, cred["password"]))
    try:
        with raw(cred) as pg, driver(cred) as dc:
            yield pg, dc
    finally:
        tarvex_admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                             "WHERE usename = %s", (name,))
        tarvex_admin.execute("SELECT tarvex.drop_user(%s)", (name,))


def test_cluster_ids_are_numbers_of_one_type_on_every_path(conns):
    """CLUSTER_ID is a NUMBER (no precision, any scale) whose values are ints, whether the
    statement's levels read the whole source, a sub-query per row (``*``) or the server's
    Python (a join), as the row function gives it."""
    pg, dc = conns
    load_iris(pg)
    build_model(pg, "KM", "CLUSTERING", '"IRIS"', {"ALGO_NAME": "ALGO_KMEANS"})
    cur = dc.cursor()
    got = []
    for q in ('select "ID", CLUSTER_ID(KM USING *) c from "IRIS" order by "ID"',
              'select t.*, CLUSTER_ID(KM USING *) c from "IRIS" t order by "ID"',
              "select t.\"ID\", cluster_id('KM', to_jsonb(t)) c from \"IRIS\" t, dual "
              'order by t."ID"'):
        rows = cur.execute(q).fetchall()
        d = cur.description[-1]
        assert (d[0], d[1], d[4], d[5]) == ("C", cx_Tarvex.NUMBER, 0, -127), q
        assert {type(r[-1]) for r in rows} == {int}, q
        got.append([r[-1] for r in rows])
    assert got[0] == got[1] == got[2]
    assert [str(c) for c in got[0]] == server_scores(pg, "KM", '"IRIS"')[0]


def test_levels_over_the_whole_source_of_a_model_built_again_are_never_its_former(conns):
    """A statement whose levels were written for a k-means model's former build scores the
    new build, in and out of a transaction of the driver."""
    pg, dc = conns
    load_iris(pg)
    cur = dc.cursor()
    q = 'select "ID", CLUSTER_ID(KM USING *), CLUSTER_DISTANCE(KM USING *) from "IRIS" ' \
        'where "SL" > 0'
    for n, inside in ((3, False), (5, False), (2, True)):
        # another session builds the model again with another number of clusters
        pg.execute("CALL %s.\"DROP_MODEL\"('KM')" % PKG) if n != 3 else None
        build_model(pg, "KM", "CLUSTERING", '"IRIS"', {"ALGO_NAME": "ALGO_KMEANS",
                                                        "CLUS_NUM_CLUSTERS": str(n)})
        if inside:
            cur.execute('update "IRIS" set "SL" = "SL" where "ID" = 1')
        got = cur.execute(q).fetchall()
        if inside:
            dc.rollback()
        labels, _ = server_scores(pg, "KM", '"IRIS"')
        _, dist = server_scores(pg, "KM", '"IRIS"', "CLUSTER_DISTANCE")
        assert sorted((r[0], str(r[1]), r[2]) for r in got) == \
            sorted(zip(range(1, 151), labels, dist))
        assert len(set(labels)) == n


def _probabilities(pg, model, xs, cls):
    """The server's Python's probabilities of the class cls for rows of the numbers xs."""
    rows = json.dumps([{"ID": i, "X": x} for i, x in enumerate(xs)])
    return [r[0] for r in pg.execute(
        'SELECT "VALUE" FROM tarvex.dm_score_rows(%s, \'PROBABILITY\', %s, %s::json) '
        'ORDER BY "RN"', (model, cls, rows)).fetchall()]


def _near_tie(pg, model, lo, hi):
    """Rows of numbers around the number between lo and hi where the classes A and B are
    equally probable, one apart from the next by the least step of a double."""
    for _ in range(6):
        xs = np.linspace(lo, hi, 1001)
        a, b = (np.array(_probabilities(pg, model, xs.tolist(), c)) for c in "AB")
        k = int(np.flatnonzero(a >= b)[-1])
        lo, hi = float(xs[k]), float(xs[min(k + 1, 1000)])
    xs = [lo]
    for _ in range(300):
        xs.insert(0, float(np.nextafter(xs[0], -np.inf)))
        xs.append(float(np.nextafter(xs[-1], np.inf)))
    return xs


@pytest.mark.parametrize("settings", [
    {"ALGO_NAME": "ALGO_GENERALIZED_LINEAR_MODEL"},
    {"ALGO_NAME": "ALGO_SUPPORT_VECTOR_MACHINES", "SVMS_KERNEL_FUNCTION": "SVMS_LINEAR"}])
def test_classes_of_rows_near_a_tie_or_beyond_the_doubles_are_the_servers_pythons(
        conns, tarvex_admin, tarvex_user, settings):
    """A class decided from the decision values alone where one is clearly the largest,
    else from the probabilities (rows whose classes are as probable to the last bits, and
    rows of infinite and huge numbers, whose decision values are not finite): every class
    is the server's Python's, through the statement's levels over the whole source and
    through a sub-query per row (``t.*``); another user can neither score the model nor
    change a thing of it by naming the columns of its rows like the statement's values."""
    pg, dc = conns
    pg.execute('CREATE TABLE "T" ("ID" integer, "X" float8, "TARGET" text)')
    with pg.cursor() as cur:
        cur.executemany('INSERT INTO "T" VALUES (%s, %s, %s)',
                        [(i, i / 10, ("ABCAB" if i < 150 else "BACBC")[i % 5])
                         for i in range(300)])
    build_model(pg, "LM", "CLASSIFICATION", '"T"', settings, "TARGET")
    near = _near_tie(pg, "LM", 0.0, 30.0)
    odd = [1e308, -1e308, float("inf"), float("-inf"), float("nan"), None, 1e200, -1e200]
    pg.execute('DELETE FROM "T"')
    with pg.cursor() as cur:
        cur.executemany('INSERT INTO "T" VALUES (%s, %s, NULL)',
                        list(enumerate(near + odd + [i / 7 for i in range(210)])))
    labels = server_scores(pg, "LM", '"T"')[0]
    a, b = (server_scores(pg, "LM", '"T"', "PROBABILITY", c)[1] for c in "AB")
    ties = [i for i in range(len(near)) if a[i] == b[i]]
    # (rows whose classes A and B are equally probable, others where either is the more)
    assert ties and {"A", "B"} <= set(labels[:len(near)])
    cur = dc.cursor()
    # (the rows of 1e308 and the infinities, beyond what the model's expression computes, by
    # the model object)
    beyond = 4
    for n, q in enumerate(('select "ID", PREDICTION(LM USING *) from "T" order by "ID"',
                           'select t.*, PREDICTION(LM USING *) from "T" t order by "ID"')):
        got = cur.execute(q).fetchall()
        assert_no_rows_to_python(cur, beyond * (n + 1))
        assert [r[-1] for r in got] == labels
    with another_user(tarvex_admin, tarvex_user) as (other, odc):
        # the names of the values of the levels of the user's statement, the sub-query's
        # of the undecided rows among them
        other.execute('CREATE TABLE "T" ("ID" integer, "X" float8, "TARGET" text, %s)'
                      % ", ".join('"TX$V%d_%d" float8' % (n, j)
                                  for n in range(1, 6) for j in range(4)))
        other.execute('INSERT INTO "T" ("ID", "X", "TARGET") SELECT i, i / 10.0, '
                      '(ARRAY[\'B\', \'A\', \'C\'])[least(i / 100, 2) + 1] '
                      'FROM generate_series(0, 299) i')
        other.execute('UPDATE "T" SET %s' % ", ".join(
            '"TX$V%d_%d" = -1' % (n, j) for n in range(1, 6) for j in range(4)))
        build_model(other, "LM", "CLASSIFICATION", '"T"', settings, "TARGET")
        ocur = odc.cursor()
        for q in ('select "ID", PREDICTION(LM USING *) from "T" "TX$L4" order by "ID"',
                  'select t.*, PREDICTION(LM USING *) from "T" t order by "ID"'):
            got = ocur.execute(q).fetchall()
            assert_no_rows_to_python(ocur)
            assert [r[-1] for r in got] == server_scores(other, "LM", '"T"')[0]
        with pytest.raises(cx_Tarvex.DatabaseError):
            ocur.execute('select PREDICTION(%s.LM USING *) from "T"'
                         % tarvex_user["user"]).fetchall()
    got = cur.execute('select "ID", PREDICTION(LM USING *) from "T" order by "ID"').fetchall()
    assert [r[-1] for r in got] == labels


def test_cluster_labels_are_cast_where_they_are_written(conns):
    """The nearest cluster of k-means decided half by half: each whole-number label cast
    to a number where it is written (the planner folds it), none per row; the values the
    server's Python gives."""
    from cx_Tarvex import _connection
    pg, dc = conns
    load_iris(pg)
    build_model(pg, "KM", "CLUSTERING", '"IRIS"', {"ALGO_NAME": "ALGO_KMEANS",
                                                    "CLUS_NUM_CLUSTERS": "7"})
    q = 'select "ID", CLUSTER_ID(KM USING *) from "IRIS" order by "ID"'
    sql = _connection._translation(q, dc).sql
    labels, _ = server_scores(pg, "KM", '"IRIS"')
    assert "AS VARCHAR) AS DECIMAL)" not in sql
    assert len(set(labels)) > 3 and all("CAST('%s' AS DECIMAL)" % c in sql for c in labels)
    got = dc.cursor().execute(q).fetchall()
    assert [str(r[1]) for r in got] == labels and {type(r[1]) for r in got} == {int}


def load_many_classes(pg, classes, table="CLS"):
    """Three rows of each of ``classes`` classes: two numbers and a category (a missing
    value now and then) that tell the classes apart, more or less."""
    pg.execute('CREATE TABLE "%s" ("ID" integer, "X" float8, "Z" numeric, "K" text, '
               '"TARGET" text)' % table)
    rows = [(i, float(i % classes) + 0.25 * (i // classes), None if i % 17 == 0 else
             float(i % classes % 11), "k%d" % (i % classes % 5), "C%04d" % (i % classes))
            for i in range(3 * classes)]
    with pg.cursor() as cur:
        cur.executemany('INSERT INTO "%s" VALUES (%%s, %%s, %%s, %%s, %%s)' % table, rows)


@pytest.mark.parametrize("algo", ["ALGO_GENERALIZED_LINEAR_MODEL", "ALGO_NAIVE_BAYES"])
@pytest.mark.parametrize("classes", [500, 1200])
def test_models_of_many_classes_build_and_score_as_the_servers_python(conns, algo, classes):
    """A model of 500 classes scores as its expression; one of so many classes that its let
    levels would hold more values than a statement takes has none and scores through the
    model object; either way every value is the object's."""
    pg, dc = conns
    load_many_classes(pg, classes)
    build_model(pg, "MC", "CLASSIFICATION", '"CLS"', {"ALGO_NAME": algo}, "TARGET")
    exprs = pg.execute('SELECT "EXPRS" FROM tarvex.dm_model_expr(%s)', ("MC",)).fetchone()[0]
    assert (exprs is not None) == (classes == 500)
    some = ["C0000", "C0007", "C%04d" % (classes - 1)]
    if exprs is not None:
        check_scores(pg, dc, "MC", '"CLS"', "PREDICTION", "PREDICTION_PROBABILITY", some)
        return
    cur = dc.cursor()
    got = cur.execute('select PREDICTION(MC USING *), PREDICTION_PROBABILITY(MC USING *), '
                      'PREDICTION_PROBABILITY(MC, \'%s\' USING *) from "CLS" order by "ID"'
                      % some[2]).fetchall()
    labels, values = server_scores(pg, "MC", '"CLS"')
    assert [r[0] for r in got] == labels and [r[1] for r in got] == values
    assert [r[2] for r in got] == server_scores(pg, "MC", '"CLS"', "PROBABILITY", some[2])[1]
