"""Scoring at the edges of what a column holds: rows of Infinity, -Infinity, NaN, 1e300,
-1e300, -1e-310, -0, the largest double and the least one (BINARY_DOUBLE), and what a
NUMBER holds at its ends, scored among ordinary rows by every model class that scores as an
expression, through vek's predict, predict_proba and transform and through the model
functions on the session's cursor: no statement fails, each row gets what the model object
gives it (the server's Python path, which scores the same rows without a fault), NaN and
infinities included, and the other rows are scored as before."""
import decimal
import json
import math

import numpy as np
import pytest

PKG = '"DBMS_DATA_MINING"'
BIG = 1.7976931348623157e308
DOUBLES = [math.inf, -math.inf, math.nan, 1e300, -1e300, -1e-310, -0.0, BIG, 5e-324, -5e-324]
NUMBERS = [decimal.Decimal(v) for v in ("9.99999999999999999999999999999999999999e125",
                                        "-9.99999999999999999999999999999999999999e125",
                                        "1e-130", "-1e-130", "-0",
                                        "99999999999999999999999999999999999999", "1e300",
                                        "-1e-310",
                                        # (beyond a NUMBER of the server, in the stand-in's)
                                        "1e400", "-1e400")]


def _load(pg):
    """"TRAIN": ordinary rows of a NUMBER "N", a BINARY_DOUBLE "B", a category "C" and the
    targets; "EDGE": a few such rows and, after them, each edge value in "B", in "N" (the
    NUMBER's) and in both."""
    pg.execute('CREATE TABLE "TRAIN" ("ID" numeric, "N" numeric, "B" float8, "C" text, '
               '"T3" text, "T2" text, "Y" float8)')
    rnd = np.random.RandomState(4)
    rows = []
    for i in range(300):
        n, b, c = round(float(rnd.normal() * 10), 4), float(rnd.rand()), str(rnd.choice(list("abc")))
        rows.append((i, n, b, c, "P" if n > 3 else ("Q" if c == "a" else "R"),
                     "yes" if n / 10 + b > 0.7 else "no", 2 * n - 30 * b + (c == "b")))
    with pg.cursor() as cur:
        cur.executemany('INSERT INTO "TRAIN" VALUES (%s, %s, %s, %s, %s, %s, %s)', rows)
    pg.execute('CREATE TABLE "EDGE" ("ID" numeric, "N" numeric, "B" float8, "C" text)')
    edge = [(i, r[1], r[2], r[3]) for i, r in enumerate(rows[:20])]
    for v in DOUBLES:
        edge += [(len(edge), 1.5, v, "a"), (len(edge) + 1, None, v, None)]
    for v in NUMBERS:
        edge += [(len(edge), v, 0.25, "b"), (len(edge) + 1, v, DOUBLES[len(edge) % 10], "c")]
    edge += [(len(edge), None, None, None)]
    with pg.cursor() as cur:
        cur.executemany('INSERT INTO "EDGE" VALUES (%s, %s, %s, %s)', edge)
    return len(edge)


def _dt():
    from vek.algo.dt import dt
    return dt(), "T3"


def _glm(target="T3"):
    from vek.algo.linear import glm
    return glm("REGRESSION" if target == "Y" else "CLASSIFICATION"), target


def _svm(target="T3"):
    from vek.algo.linear import svm
    return svm("REGRESSION" if target == "Y" else "CLASSIFICATION",
               SVMS_KERNEL_FUNCTION="SVMS_LINEAR"), target


def _nb():
    from vek.algo.nb import nb
    return nb(), "T3"


def _km(**kw):
    from vek.algo.km import km
    return km(3, **kw), None


def _svd(**kw):
    from vek.algo.svd import svd
    return svd(**kw), None


def _nmf():
    from vek.algo.nmf import nmf
    return nmf(feat_num_features=2, nmfs_nonnegative_scoring="NMFS_NONNEG_SCORING_DISABLE"), None


MODELS = {
    "decision tree": _dt,
    "glm, 3 classes": _glm,
    "glm, 2 classes": lambda: _glm("T2"),
    "glm, 3 classes, cost matrix": None,
    "linear svm, 3 classes": _svm,
    "naive Bayes": _nb,
    "glm regression": lambda: _glm("Y"),
    "linear svm regression": lambda: _svm("Y"),
    "k-means": _km,
    "k-means, cosine": lambda: _km(kmns_distance="KMNS_COSINE"),
    "svd": _svd,
    "svd, pca scoring": lambda: _svd(svds_scoring_mode="SVDS_SCORING_PCA"),
    "nmf, linear scoring": _nmf,
}


def _fit(session, pg, case):
    if MODELS[case] is None:
        # a cost matrix (missing the class Q costs 5): built by the server's procedure, the
        # model then taken up by vek's class
        from vek.algo.linear import glm
        pg.execute('CREATE TABLE "COSTS" ("ACTUAL_TARGET_VALUE" text, "PREDICTED_TARGET_VALUE" '
                   'text, "COST" numeric)')
        with pg.cursor() as cur:
            cur.executemany('INSERT INTO "COSTS" VALUES (%s, %s, %s)',
                            [(a, p, 0 if a == p else (5 if a == "Q" else 1))
                             for a in "PQR" for p in "PQR"])
        pg.execute('CALL %s."CREATE_MODEL2"("MODEL_NAME" => \'COSTLY\', "MINING_FUNCTION" => '
                   '\'CLASSIFICATION\', "DATA_QUERY" => \'SELECT "ID", "N", "B", "C", "T3" FROM '
                   '"TRAIN"\', "SET_LIST" => %%s, "CASE_ID_COLUMN_NAME" => \'ID\', '
                   '"TARGET_COLUMN_NAME" => \'T3\')' % PKG,
                   (json.dumps({"ALGO_NAME": "ALGO_GENERALIZED_LINEAR_MODEL",
                                "CLAS_COST_TABLE_NAME": "COSTS"}),))
        return glm(model_name="COSTLY")
    m, target = MODELS[case]()
    data = session.sync(table="TRAIN")
    x = data[["ID", "N", "B", "C"]]
    if target is None:
        m.fit(x, None, "ID")
    else:
        m.fit(x, data[target], case_id="ID")
    return m


def _objects(pg, model, kind, arg=None):
    """(labels, values) that the model object gives the rows of "EDGE" (the server's Python
    path, all rows in one call), in "ID" order."""
    rows = pg.execute('SELECT "LABEL", "VALUE" FROM tarvex.dm_score_rows(%s, %s, %s, '
                      '(SELECT json_agg(d ORDER BY d."ID") FROM "EDGE" d)) ORDER BY "RN"',
                      (model, kind, arg)).fetchall()
    return [r[0] for r in rows], [r[1] for r in rows]


def _bits(values):
    """Numbers as their exact text, NaN as NaN, None as None."""
    return [None if v is None else repr(float(v)) for v in values]


def _column(frame, suffix):
    cols = [c for c in frame.columns if str(c).endswith(suffix)]
    assert len(cols) == 1, (suffix, list(frame.columns))
    return frame[cols[0]].tolist()


@pytest.fixture
def edge(vek_session, tarvex_user):
    import psycopg
    u = tarvex_user
    with psycopg.connect(host=u["host"], port=u["port"], dbname=u["service_name"],
                         user=u["user"], password=u["password"], autocommit=True) as pg:
        n = _load(pg)
        yield vek_session, pg, n


@pytest.mark.parametrize("case", sorted(MODELS))
def test_edge_values_score_as_the_model_object_scores_them(edge, case):
    session, pg, n = edge
    m = _fit(session, pg, case)
    name = m._model_name
    assert pg.execute('SELECT count(*) FROM tarvex.dm_model_expr(%s) WHERE "EXPRS" IS NOT NULL',
                      (name,)).fetchone()[0] == 1
    fn = m.mining_function
    e = session.sync(table="EDGE")
    x = e[["ID", "N", "B", "C"]]
    labels, values = _objects(pg, name, "REGRESSION" if fn == "REGRESSION" else "PREDICTION")
    assert len(labels) == n
    # vek's calls on the user's path
    pred = m.predict(x, supplemental_cols=e["ID"]).pull().sort_values("ID")
    if fn == "REGRESSION":
        assert _bits(pred["PREDICTION"]) == _bits(values)
    else:
        assert [str(v) for v in pred["PREDICTION"]] == labels
    if fn in ("CLASSIFICATION", "CLUSTERING"):
        proba = m.predict_proba(x, supplemental_cols=e["ID"]).pull().sort_values("ID")
        args = sorted({str(v) for v in labels})
        for a in args:
            assert _bits(_column(proba, "_" + a)) == _bits(_objects(pg, name, "PROBABILITY", a)[1])
    if fn == "CLUSTERING":
        # (the rows of the view over "EDGE" in its order, that of "ID")
        dist = m.transform(x).pull()
        assert _bits(dist["CLUSTER_DISTANCE"]) == _bits(_objects(pg, name, "CLUSTER_DISTANCE")[1])
    if fn == "FEATURE_EXTRACTION":
        feats = m.transform(x, supplemental_cols=e["ID"]).pull().sort_values("ID")
        for f in sorted(set(labels)):
            assert _bits(_column(feats, "_" + f)) == _bits(_objects(pg, name, "PROBABILITY", f)[1])
    # the model functions through the session's cursor, over the whole source and in a
    # sub-query per row (the row's other columns beside it)
    label_fn, value_fn = {"CLASSIFICATION": ("PREDICTION", "PREDICTION_PROBABILITY"),
                          "REGRESSION": ("PREDICTION", None),
                          "CLUSTERING": ("CLUSTER_ID", "CLUSTER_PROBABILITY"),
                          "FEATURE_EXTRACTION": ("FEATURE_ID", "FEATURE_VALUE")}[fn]
    cur = session.cursor()
    for src in ('"EDGE"', '(select e.*, 1 as "K" from "EDGE" e) t'):
        cols = "%s(%s USING *)" % (label_fn, name)
        if value_fn:
            cols += ", %s(%s USING *)" % (value_fn, name)
        if fn == "CLUSTERING":
            cols += ", CLUSTER_DISTANCE(%s USING *)" % name
        got = cur.execute('select %s from %s order by "ID"' % (cols, src)).fetchall()
        if fn == "REGRESSION":
            assert _bits([r[0] for r in got]) == _bits(values)
            continue
        assert [str(r[0]) for r in got] == labels
        assert _bits([r[1] for r in got]) == _bits(values)
        if fn == "CLUSTERING":
            assert _bits([r[2] for r in got]) == _bits(_objects(pg, name, "CLUSTER_DISTANCE")[1])
    calls = dict(cur.execute("select * from dm_scoring_calls()").fetchall())
    # (the rows went to the server's Python one by one only where the expression does not
    # compute them: no statement sent them all)
    assert calls["score_row"] == 0 and calls["score_rows"] == 0


def test_a_renamed_model_scores_the_rows_beyond_its_expression_by_its_new_name(edge):
    session, pg, n = edge
    m = _fit(session, pg, "glm, 3 classes")
    pg.execute('CALL %s."RENAME_MODEL"(%%s, \'RENAMED\')' % PKG, (m._model_name,))
    cur = session.cursor()
    got = cur.execute('select PREDICTION(RENAMED USING *), PREDICTION_PROBABILITY(RENAMED '
                      'USING *) from "EDGE" order by "ID"').fetchall()
    labels, values = _objects(pg, "RENAMED", "PREDICTION")
    assert [r[0] for r in got] == labels and _bits([r[1] for r in got]) == _bits(values)
    assert dict(cur.execute("select * from dm_scoring_calls()").fetchall())["score_object"] > 0
