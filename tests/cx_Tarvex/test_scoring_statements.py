"""Scoring statements on the path a user takes (vek's predict and predict_proba) at their
edges: models of many classes score in statements, and keep expressions, that grow with
the class count, not with its cube, and give the server's Python's classes and
probabilities; the translation of a scoring statement is made once for the names vek
numbers anew at every call, for other tables of the same form and for a model built
again; the work of translating it does not grow with the model's expression; and a tree's
splits, which compare a NUMBER as it stands, send every value where the model does."""
import json
import time

import numpy as np
import pandas as pd
import psycopg
import pytest
from sklearn.datasets import make_classification
from sqlglot import exp

import cx_Tarvex._connection as cxc
from cx_Tarvex import _clauses, _translate

FEATURES = ["F%d" % i for i in range(6)]


def _raw(u):
    return psycopg.connect(host=u["host"], port=u["port"], dbname=u["service_name"],
                           user=u["user"], password=u["password"], autocommit=True)


def _frame(session, classes, rows, table, seed=0):
    """``rows`` rows of 6 numbers and a target of ``classes`` classes pushed through vek
    (a table of a name of its own) and kept as ``table`` too, which the server's Python
    scores: (the pushed frame, its frame of "ID" and the numbers)."""
    X, y = make_classification(n_samples=rows, n_features=len(FEATURES), n_informative=6,
                               n_redundant=0, n_classes=classes, n_clusters_per_class=1,
                               class_sep=2.0, random_state=seed)
    df = pd.DataFrame(X.round(6), columns=FEATURES)
    df["TARGET"] = ["C%02d" % t for t in y]
    df.insert(0, "ID", range(1, rows + 1))
    session.create(df, table)
    data = session.push(df)
    return data, data[["ID"] + FEATURES]


def _model(kind):
    if kind == "nb":
        from vek.algo.nb import nb
        return nb()
    from vek.algo.linear import glm, svm
    return glm() if kind == "glm" else svm(SVMS_KERNEL_FUNCTION="SVMS_LINEAR")


@pytest.fixture
def translated(monkeypatch):
    """The PostgreSQL text of each statement naming a model that the driver runs."""
    texts = []
    real = cxc._translation

    def recorded(sql, conn=None, expressions=True):
        st = real(sql, conn, expressions)
        if st.models and conn is not None:
            texts.append(st.sql)
        return st
    monkeypatch.setattr(cxc, "_translation", recorded)
    return texts


def _server_scores(pg, model, table, kind, arg=None):
    return [tuple(r) for r in pg.execute(
        'SELECT "LABEL", "VALUE" FROM tarvex.dm_score_rows(%%s, %%s, %%s, (SELECT json_agg(d '
        'ORDER BY d."ID") FROM "%s" d)) ORDER BY "RN"' % table, (model, kind, arg)).fetchall()]


def _labels(pg, model, table):
    return [a for a, _ in _server_scores(pg, model._model_name, table, "PREDICTION")]


@pytest.mark.parametrize("kind", ["nb", "glm", "svm"])
def test_many_classes_score_in_text_linear_in_the_class_count(vek_session, tarvex_user,
                                                              translated, kind):
    sizes = {}
    with _raw(tarvex_user) as pg:
        for k in (12, 24, 48):
            data, x = _frame(vek_session, k, 1200, "MANY%d" % k)
            m = _model(kind).fit(x, data["TARGET"], case_id="ID")
            del translated[:]
            t = time.perf_counter()
            pred = m.predict(x, supplemental_cols=data["ID"], proba=True).pull()
            took = time.perf_counter() - t
            proba = m.predict_proba(x, supplemental_cols=data["ID"]).pull()
            stored = pg.execute("SELECT length(exprs) FROM tarvex.dm_model_exprs WHERE "
                                "model_name = %s", (m._model_name,)).fetchone()[0]
            sizes[k] = (stored, len(translated[0]), len(translated[-1]))
            # each NUMBER read once per row, however many classes read it
            assert [t.count('"DM_NUM"(') for t in translated] == [len(FEATURES)] * 2
            if k == 24:
                # (a few tenths of a second; the cube of the classes took seconds)
                assert took < 2.0
                pred = pred.sort_values("ID")
                want = _server_scores(pg, m._model_name, "MANY24", "PREDICTION")
                assert list(zip(pred["PREDICTION"], pred["PROBABILITY"])) == want
                proba = proba.sort_values("ID")
                for c in ("C00", "C07", "C23"):
                    got = proba["PROBABILITY_OF_" + c].tolist()
                    assert got == [v for _, v in _server_scores(
                        pg, m._model_name, "MANY24", "PROBABILITY", c)]
        cur = vek_session.cursor()
        cur.execute("select * from dm_scoring_calls()")
        assert dict(cur.fetchall())["score_rows"] == 0
    # twice the classes: about twice the text (the square would be 4 times, the cube 8)
    for small, large in ((12, 24), (24, 48)):
        for a, b in zip(sizes[small], sizes[large]):
            assert b < 2.6 * a, sizes


def test_a_scoring_statement_is_translated_once_for_its_form(vek_session, tarvex_user,
                                                             parses):
    """vek numbers the levels of every statement anew: a predict of the same model, of the
    same model over another table, or of a model built again (through the server's Python,
    as a forest scores) parses no statement again, and scores the rows it names."""
    from vek.algo.dt import dt
    from vek.algo.rf import rf
    data, x = _frame(vek_session, 3, 300, "FIRST")
    other, y = _frame(vek_session, 3, 300, "SECOND", seed=1)
    tree = dt().fit(x, data["TARGET"], case_id="ID")
    forest = rf(RFOR_NUM_TREES=3).fit(x, data["TARGET"], case_id="ID")
    with _raw(tarvex_user) as pg:
        for m in (tree, forest):
            first = m.predict(x, supplemental_cols=data["ID"]).pull()
            before = parses[0]
            again = m.predict(x, supplemental_cols=data["ID"]).pull()
            there = m.predict(y, supplemental_cols=other["ID"]).pull().sort_values("ID")
            assert parses[0] == before
            assert first.equals(again)
            assert list(there["PREDICTION"]) == _labels(pg, m, "SECOND")
        # the forest built again by another session, the same way: the statement is the
        # one for the new build
        name = forest._model_name
        pg.execute('CALL "DBMS_DATA_MINING"."DROP_MODEL"(%s)', (name,))
        pg.execute('CALL "DBMS_DATA_MINING"."CREATE_MODEL2"("MODEL_NAME" => %s, '
                   '"MINING_FUNCTION" => \'CLASSIFICATION\', "DATA_QUERY" => %s, "SET_LIST" '
                   '=> %s, "CASE_ID_COLUMN_NAME" => \'ID\', "TARGET_COLUMN_NAME" => \'TARGET\')',
                   (name, 'SELECT * FROM "SECOND"', json.dumps(
                       {"ALGO_NAME": "ALGO_RANDOM_FOREST", "RFOR_NUM_TREES": "3"})))
        before = parses[0]
        got = forest.predict(x, supplemental_cols=data["ID"]).pull().sort_values("ID")
        assert parses[0] == before
        assert list(got["PREDICTION"]) == _labels(pg, forest, "FIRST")


def test_translating_a_scoring_statement_does_not_walk_the_models_expression(
        vek_session, monkeypatch, translated):
    """A deep tree's expression is many times a stump's: the statement that sqlglot
    writes has as many nodes for either, the expression put into its text as the
    server's own SQL."""
    from vek.algo.dt import dt
    data, x = _frame(vek_session, 6, 3000, "TREES")
    nodes = []
    emit = _translate._emit

    def counted(tree, binds):
        # (the statement written with the model's expression: it checks the model's build)
        if any(_clauses.is_guard(n) for n in tree.find_all(exp.Anonymous)):
            nodes.append(sum(1 for _ in tree.walk()))
        return emit(tree, binds)
    monkeypatch.setattr(_translate, "_emit", counted)
    sizes = {}
    for depth in (2, 14):
        m = dt(TREE_TERM_MAX_DEPTH=depth, TREE_TERM_MINREC_NODE=2,
               TREE_TERM_MINREC_SPLIT=4).fit(x, data["TARGET"], case_id="ID")
        del nodes[:], translated[:]
        m.predict(x).pull()
        sizes[depth] = (list(nodes), len(translated[-1]))
    assert sizes[14][1] > 20 * sizes[2][1]
    # (the one thing that grows: the attributes read, each once)
    assert sizes[14][0][0] <= sizes[2][0][0] + 10 * len(FEATURES)


def _numle_bounds(text):
    """(x, m) of every split of a stored expression that compares a number as it stands."""
    out, todo = set(), [json.loads(text)]
    while todo:
        x = todo.pop()
        if isinstance(x, dict):
            todo += list(x.values())
        elif isinstance(x, list):
            if x and x[0] == "numle":
                out.add((float(x[2][1]), x[3]))
            else:
                todo += x
    return sorted(out)


def _real(d):
    with np.errstate(over="ignore"):
        return np.float32(float(d)).item()


# a column of each type that a split reads: (type, the value of a probe as a bind of it)
PROBE_TYPES = [("numeric", lambda d: d), ("float8", float), ("real", _real), ("text", str),
               ("integer", lambda d: int(d) if abs(d) < 2 ** 31 else None)]


def test_a_trees_splits_read_numbers_as_the_model_does(vek_session, tarvex_user):
    """The splits of a tree compare a NUMBER as it stands, with the decimal between a
    threshold and the next double: numbers at that decimal and a little either side of
    it, at the threshold and the doubles around it, huge, tiny and subnormal ones, NaN and
    infinite values of a query, and the same values in columns of other types, each go the
    way the server's Python sends them."""
    from decimal import Decimal
    rng = np.random.default_rng(5)
    xs = rng.uniform(-3, 3, 500).round(3)
    with _raw(tarvex_user) as pg:
        pg.execute('CREATE TABLE "TR" ("ID" integer, "X" numeric, "TARGET" text)')
        with pg.cursor() as cur:
            cur.executemany('INSERT INTO "TR" VALUES (%s, %s, %s)', [
                (i + 1, Decimal(str(x)), "a" if x < -1.1 else ("b" if x < 0.7 else "c"))
                for i, x in enumerate(xs)])
        pg.execute('CALL "DBMS_DATA_MINING"."CREATE_MODEL2"("MODEL_NAME" => \'TRX\', '
                   '"MINING_FUNCTION" => \'CLASSIFICATION\', "DATA_QUERY" => \'SELECT * FROM '
                   '"TR"\', "SET_LIST" => %s, "CASE_ID_COLUMN_NAME" => \'ID\', '
                   '"TARGET_COLUMN_NAME" => \'TARGET\')',
                   (json.dumps({"ALGO_NAME": "ALGO_DECISION_TREE", "TREE_TERM_MINREC_NODE": "2",
                                "TREE_TERM_MINREC_SPLIT": "4"}),))
        bounds = _numle_bounds(pg.execute("SELECT exprs FROM tarvex.dm_model_exprs").fetchone()[0])
        assert len(bounds) >= 2
        probes = [Decimal(v) for v in ("0", "1e300", "-1e300", "1.7e308", "-1e-310", "1e-310",
                                       "-1e-310", "1e-400", "2.5e-324")]
        for x, m in bounds:
            m = Decimal(m)
            probes += [m, m + Decimal("1e-40"), m - Decimal("1e-40"), Decimal(x),
                       Decimal(float(np.nextafter(x, np.inf))),
                       Decimal(float(np.nextafter(x, -np.inf)))]
        cur = vek_session.cursor()
        for typ, bind in PROBE_TYPES:
            table = "P_" + typ.upper()
            pg.execute('CREATE TABLE "%s" ("ID" integer, "X" %s)' % (table, typ))
            with pg.cursor() as c:
                c.executemany('INSERT INTO "%s" VALUES (%%s, %%s)' % table,
                              [(i + 1, bind(v)) for i, v in enumerate(probes)] + [(0, None)])
            got = cur.execute('select "ID", PREDICTION(TRX USING *) from "%s" order by "ID"'
                              % table).fetchall()
            assert [r[1] for r in got] == [a for a, _ in _server_scores(pg, "TRX", table,
                                                                        "PREDICTION")], typ
        # values that a query can give and a NUMBER column cannot hold
        pg.execute('CREATE VIEW "P_ODD" AS SELECT * FROM (VALUES (1, \'NaN\'::numeric), '
                   '(2, \'Infinity\'::numeric), (3, \'-Infinity\'::numeric), (4, NULL)) v ("ID", "X")')
        got = cur.execute('select "ID", PREDICTION(TRX USING *) from "P_ODD" order by "ID"').fetchall()
        assert [r[1] for r in got] == [a for a, _ in _server_scores(pg, "TRX", "P_ODD",
                                                                    "PREDICTION")]
        cur.execute("select * from dm_scoring_calls()")
        assert dict(cur.fetchall())["score_rows"] == 0
