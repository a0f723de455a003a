"""DBMS_DATA_MINING of the Tarvex stand-in: models built in the server on the server's data,
their detail views, scoring in the server, the registry, dropping and renaming, and who may
do what. Plain PostgreSQL SQL through psycopg, as a fresh Tarvex user per test."""
import json
import re
import secrets

import numpy as np
import psycopg
import pytest
from sklearn import datasets

PKG = '"DBMS_DATA_MINING"'


def connect(u):
    return psycopg.connect(host=u["host"], port=u["port"], dbname=u["service_name"],
                           user=u["user"], password=u["password"], autocommit=True)


@pytest.fixture
def db(tarvex_user):
    conn = connect(tarvex_user)
    conn.user = tarvex_user["user"]
    try:
        yield conn
    finally:
        conn.close()


def col_name(s):
    return re.sub(r"[^A-Z0-9]+", "_", s.upper()).strip("_")


def load(conn, table, bunch, target_type="text", target_names=True):
    """A data set as table "<table>" ("ID", feature columns, "TARGET"), rows in ID order."""
    names = [col_name(n) for n in bunch.feature_names]
    cols = ", ".join('"%s" float8' % n for n in names)
    conn.execute('CREATE TABLE "%s" ("ID" numeric, %s, "TARGET" %s)' % (table, cols, target_type))
    tv = [str(bunch.target_names[t]) if target_names else float(t) for t in bunch.target]
    with conn.cursor() as cur:
        cur.executemany('INSERT INTO "%s" VALUES (%s)' % (table, ", ".join(["%s"] * (len(names) + 2))),
                        [(i + 1, *map(float, r), t) for i, (r, t) in enumerate(zip(bunch.data, tv))])
    return names


def iris(conn):
    return load(conn, "IRIS", datasets.load_iris())


def build(conn, model, function, query, settings=None, case_id=None, target=None,
          partition=None, xform=None):
    conn.execute('CALL %s."CREATE_MODEL2"("MODEL_NAME" => %%s, "MINING_FUNCTION" => %%s, '
                 '"DATA_QUERY" => %%s, "SET_LIST" => %%s, "CASE_ID_COLUMN_NAME" => %%s, '
                 '"TARGET_COLUMN_NAME" => %%s, "PARTITION_COLUMNS" => %%s, "XFORM_LIST" => %%s)'
                 % PKG, (model, function, query, json.dumps(settings or {}), case_id, target,
                         partition, json.dumps(xform) if xform else None))


def fetch(conn, sql, params=()):
    cur = conn.execute(sql, params)
    names = [d.name for d in cur.description]
    return [dict(zip(names, r)) for r in cur.fetchall()]


def columns(conn, table):
    cur = conn.execute('SELECT * FROM "%s" LIMIT 0' % table)
    return [d.name for d in cur.description]


def apply(conn, model, query, kind="PREDICTION", **kw):
    args = "".join(', "%s" => %%(%s)s' % (k.upper(), k) for k in kw)
    return conn.execute('SELECT "ROW_NUM", "KEY", "LABEL", "VALUE" FROM tarvex.dm_apply(%%(m)s, '
                        '%%(q)s, %%(k)s%s) ORDER BY 1' % args,
                        dict(m=model, q=query, k=kind, **kw)).fetchall()


def detail_tables(conn):
    return sorted(r[0] for r in conn.execute(
        "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = current_user AND c.relname LIKE 'DM$%%'").fetchall())


def matrix(conn, table, names):
    return np.array(conn.execute('SELECT %s FROM "%s" ORDER BY "ID"' % (
        ", ".join('"%s"' % n for n in names), table)).fetchall(), dtype=float)


def target(conn, table):
    return [r[0] for r in conn.execute('SELECT "TARGET" FROM "%s" ORDER BY "ID"' % table)]


# -- decision tree --------------------------------------------------------------------------
def walk(nodes, row):
    """The leaf a row reaches by the split rules of DM$VO."""
    kids = {}
    for n in nodes:
        kids.setdefault(n["PARENT"], []).append(n)
    node = kids[None][0]
    while node["NODE"] in kids:
        for child in kids[node["NODE"]]:
            vals = re.findall(r"<Element>(.*?)</Element>", child["VALUE"])
            x = row[child["ATTRIBUTE_NAME"]]
            op = child["OPERATOR"]
            ok = x <= float(vals[0]) if op == "<=" else x > float(vals[0]) if op == ">" \
                else str(x) in vals
            if ok:
                node = child
                break
        else:
            raise AssertionError("no child takes the row")
    return node


def test_decision_tree_views_hold_the_tree_that_scores(db):
    from sklearn.tree import DecisionTreeClassifier
    names = iris(db)
    build(db, "DT1", "CLASSIFICATION", 'SELECT * FROM "IRIS"',
          {"algo_name2": "dbms_data_mining.algo_decision_tree"}, "ID", "TARGET")
    assert columns(db, "DM$VODT1") == ["PARENT", "NODE", "NODE_SUPPORT", "PREDICTED_TARGET_VALUE",
                                       "ATTRIBUTE_NAME", "OPERATOR", "VALUE"]
    assert columns(db, "DM$VIDT1") == ["NODE", "TARGET_VALUE", "TARGET_SUPPORT"]
    assert columns(db, "DM$VPDT1") == ["NODE", "ATTRIBUTE_NAME", "OPERATOR", "SPLIT_TYPE", "VALUE"]
    nodes = fetch(db, 'SELECT * FROM "DM$VODT1"')
    root = [n for n in nodes if n["PARENT"] is None]
    assert len(root) == 1 and root[0]["NODE_SUPPORT"] == 150 and root[0]["VALUE"] is None
    for n in nodes:
        kids = [k["NODE_SUPPORT"] for k in nodes if k["PARENT"] == n["NODE"]]
        assert not kids or sum(kids) == n["NODE_SUPPORT"]
    dist = fetch(db, 'SELECT "NODE", sum("TARGET_SUPPORT") s FROM "DM$VIDT1" GROUP BY 1')
    assert {d["NODE"]: d["s"] for d in dist} == {n["NODE"]: n["NODE_SUPPORT"] for n in nodes}
    # split values are <Element> lists that the server's XML functions read
    elems = db.execute("""SELECT count(*) FROM "DM$VODT1" o, XMLTABLE('/XML_ITEM/Element'
        PASSING CAST('<XML_ITEM>' || o."VALUE" || '</XML_ITEM>' AS xml) COLUMNS ele text PATH '.') x
        """).fetchone()[0]
    assert elems == len(nodes) - 1
    assert db.execute("""SELECT count(*) FROM "DM$VPDT1" WHERE "SPLIT_TYPE" = 'Surrogate'
                      """).fetchone()[0] > 0
    # scoring: the leaf that the rules of the view give, and the same estimator fitted here
    X = matrix(db, "IRIS", names)
    y = target(db, "IRIS")
    pred = [r[2] for r in apply(db, "DT1", 'SELECT * FROM "IRIS" ORDER BY "ID"')]
    for x, p in zip(X, pred):
        assert walk(nodes, dict(zip(names, x)))["PREDICTED_TARGET_VALUE"] == p
    local = DecisionTreeClassifier(max_depth=7, min_samples_split=20, min_samples_leaf=10,
                                   random_state=0).fit(X, y)
    assert pred == list(local.predict(X))


def test_surrogate_split_mimics_the_main_split(db):
    names = iris(db)
    build(db, "DT2", "CLASSIFICATION", 'SELECT * FROM "IRIS"',
          {"ALGO_NAME": "ALGO_DECISION_TREE"}, "ID", "TARGET")
    X = matrix(db, "IRIS", names)
    rows = [dict(zip(names, x)) for x in X]
    splits = fetch(db, 'SELECT * FROM "DM$VPDT2"')
    nodes = {n["NODE"]: n for n in fetch(db, 'SELECT * FROM "DM$VODT2"')}
    for s in (s for s in splits if s["SPLIT_TYPE"] == "Surrogate"):
        main = nodes[s["NODE"]]
        assert s["ATTRIBUTE_NAME"] != main["ATTRIBUTE_NAME"]
        v = float(re.findall(r"<Element>(.*?)</Element>", s["VALUE"])[0])
        m = float(re.findall(r"<Element>(.*?)</Element>", main["VALUE"])[0])
        agree = sum((r[s["ATTRIBUTE_NAME"]] <= v) == (r[main["ATTRIBUTE_NAME"]] <= m)
                    if (s["OPERATOR"] == "<=") == (main["OPERATOR"] == "<=") else
                    (r[s["ATTRIBUTE_NAME"]] <= v) != (r[main["ATTRIBUTE_NAME"]] <= m)
                    for r in rows if reaches(nodes, main["PARENT"], r))
        total = sum(1 for r in rows if reaches(nodes, main["PARENT"], r))
        assert agree > total / 2


def reaches(nodes, node_id, row):
    """Whether a row satisfies the main splits from the root down to node_id."""
    while node_id is not None:
        n = nodes[node_id]
        if n["VALUE"] is not None:
            v = float(re.findall(r"<Element>(.*?)</Element>", n["VALUE"])[0])
            x = row[n["ATTRIBUTE_NAME"]]
            if not (x <= v if n["OPERATOR"] == "<=" else x > v):
                return False
        node_id = n["PARENT"]
    return True


def test_cost_matrix_moves_predictions_to_the_cheap_class(db):
    iris(db)
    db.execute('CREATE TABLE "COSTS" ("ACTUAL_TARGET_VALUE" text, "PREDICTED_TARGET_VALUE" text, '
               '"COST" numeric)')
    classes = ["setosa", "versicolor", "virginica"]
    db.cursor().executemany('INSERT INTO "COSTS" VALUES (%s, %s, %s)', [
        (a, p, 0 if a == p else (50 if a == "virginica" else 1)) for a in classes for p in classes])
    build(db, "PLAIN", "CLASSIFICATION", 'SELECT * FROM "IRIS"',
          {"ALGO_NAME": "ALGO_DECISION_TREE"}, "ID", "TARGET")
    build(db, "COSTLY", "CLASSIFICATION", 'SELECT * FROM "IRIS"',
          {"ALGO_NAME": "ALGO_DECISION_TREE", "CLAS_COST_TABLE_NAME": "COSTS"}, "ID", "TARGET")
    q = 'SELECT * FROM "IRIS" ORDER BY "ID"'
    plain = [r[2] for r in apply(db, "PLAIN", q)]
    costly = [r[2] for r in apply(db, "COSTLY", q)]
    assert costly.count("virginica") > plain.count("virginica")
    assert all(c == "virginica" for p, c in zip(plain, costly) if p != c)


# -- naive Bayes ------------------------------------------------------------------------------
def bin_of(label, x):
    lo, hi = re.match(r"\((.*);\s*(.*?)\s*[\])]$", label).groups()
    return (not lo.strip() or x > float(lo)) and (not hi.strip() or x <= float(hi))


def test_naive_bayes_details_are_the_model_that_scores(db):
    names = load(db, "WINE", datasets.load_wine())
    build(db, "NB1", "CLASSIFICATION", 'SELECT * FROM "WINE"',
          {"ALGO_NAME": "dbms_data_mining.algo_naive_bayes"}, "ID", "TARGET")
    assert columns(db, "DM$VPNB1") == ["TARGET_NAME", "TARGET_VALUE", "PRIOR_PROBABILITY", "COUNT"]
    assert columns(db, "DM$VVNB1") == ["TARGET_NAME", "TARGET_VALUE", "ATTRIBUTE_NAME",
                                       "ATTRIBUTE_SUBNAME", "ATTRIBUTE_VALUE",
                                       "CONDITIONAL_PROBABILITY", "COUNT"]
    priors = fetch(db, 'SELECT * FROM "DM$VPNB1"')
    y = target(db, "WINE")
    assert {p["TARGET_VALUE"]: p["COUNT"] for p in priors} == {c: y.count(c) for c in set(y)}
    assert sum(p["PRIOR_PROBABILITY"] for p in priors) == pytest.approx(1)
    sums = db.execute('SELECT "TARGET_VALUE", "ATTRIBUTE_NAME", sum("CONDITIONAL_PROBABILITY"), '
                      'sum("COUNT") FROM "DM$VVNB1" GROUP BY 1, 2').fetchall()
    assert len(sums) == 3 * len(names)
    for tv, _, p, n in sums:
        assert p == pytest.approx(1) and n == y.count(tv)
    # the posterior from the two views is the server's prediction
    cond = fetch(db, 'SELECT * FROM "DM$VVNB1"')
    X = matrix(db, "WINE", names)
    got = apply(db, "NB1", 'SELECT * FROM "WINE" ORDER BY "ID"')
    for x, (_, _, label, prob) in zip(X, got):
        row = dict(zip(names, x))
        post = {p["TARGET_VALUE"]: np.log(p["PRIOR_PROBABILITY"]) for p in priors}
        for c in cond:
            if bin_of(c["ATTRIBUTE_VALUE"], row[c["ATTRIBUTE_NAME"]]):
                post[c["TARGET_VALUE"]] += np.log(c["CONDITIONAL_PROBABILITY"])
        best = max(post, key=post.get)
        z = np.exp(np.array(list(post.values())) - post[best]).sum()
        assert label == best and prob == pytest.approx(1 / z)
    assert np.mean([g[2] == t for g, t in zip(got, y)]) > 0.9


# -- random forest, neural network, XGBoost ----------------------------------------------------
def test_random_forest_importance_and_scoring(db):
    from sklearn.ensemble import RandomForestClassifier
    names = load(db, "BC", datasets.load_breast_cancer())
    build(db, "RF1", "CLASSIFICATION", 'SELECT * FROM "BC"',
          {"ALGO_NAME": "ALGO_RANDOM_FOREST", "RFOR_NUM_TREES": "25"}, "ID", "TARGET")
    assert columns(db, "DM$VARF1") == ["ATTRIBUTE_NAME", "ATTRIBUTE_SUBNAME", "ATTRIBUTE_IMPORTANCE"]
    imp = fetch(db, 'SELECT * FROM "DM$VARF1"')
    assert sorted(i["ATTRIBUTE_NAME"] for i in imp) == sorted(names)
    assert sum(i["ATTRIBUTE_IMPORTANCE"] for i in imp) == pytest.approx(1)
    X, y = matrix(db, "BC", names), target(db, "BC")
    local = RandomForestClassifier(n_estimators=25, max_features="sqrt", max_samples=0.5,
                                   max_depth=16, random_state=0, n_jobs=1).fit(X, y)
    got = apply(db, "RF1", 'SELECT * FROM "BC" ORDER BY "ID"')
    assert [g[2] for g in got] == list(local.predict(X))
    assert [i["ATTRIBUTE_IMPORTANCE"] for i in imp] == pytest.approx(list(local.feature_importances_))


def test_neural_network_topology_and_weights_reproduce_its_scores(db):
    names = iris(db)
    build(db, "NN1", "CLASSIFICATION", 'SELECT * FROM "IRIS"',
          {"ALGO_NAME": "ALGO_NEURAL_NETWORK", "NNET_NODES_PER_LAYER": "5, 3",
           "NNET_ACTIVATIONS": "'NNET_ACTIVATIONS_TANH'"}, "ID", "TARGET")
    topo = db.execute('SELECT * FROM "DM$PSNN1" ORDER BY 1').fetchall()
    assert columns(db, "DM$PSNN1") == ["HIDDEN_LAYER_ID", "NUM_NODE", "ACTIVATION_FUNCTION"]
    assert topo == [(1, 5, 2), (2, 3, 2)]
    assert columns(db, "DM$VANN1") == ["LAYER", "IDX_FROM", "IDX_TO", "ATTRIBUTE_NAME",
                                       "ATTRIBUTE_SUBNAME", "ATTRIBUTE_VALUE", "TARGET_VALUE",
                                       "WEIGHT"]
    w = fetch(db, 'SELECT * FROM "DM$VANN1"')
    assert len(w) == (4 + 1) * 5 + (5 + 1) * 3 + (3 + 1) * 3
    sizes = [4, 5, 3, 3]
    W = [np.zeros((sizes[i], sizes[i + 1])) for i in range(3)]
    b = [np.zeros(sizes[i + 1]) for i in range(3)]
    outputs = {}
    for r in w:
        layer, j = int(r["LAYER"]), int(r["IDX_TO"])
        if r["IDX_FROM"] is None:
            b[layer][j] = r["WEIGHT"]
        else:
            W[layer][int(r["IDX_FROM"]), j] = r["WEIGHT"]
        if layer == 2:
            outputs[j] = r["TARGET_VALUE"]
    X = matrix(db, "IRIS", names)
    h = (X - X.mean(axis=0)) / X.std(axis=0)
    for i in range(2):
        h = np.tanh(h @ W[i] + b[i])
    z = h @ W[2] + b[2]
    p = np.exp(z - z.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    got = apply(db, "NN1", 'SELECT * FROM "IRIS" ORDER BY "ID"')
    assert [g[2] for g in got] == [outputs[j] for j in p.argmax(axis=1)]
    assert [g[3] for g in got] == pytest.approx(list(p.max(axis=1)), abs=1e-9)


def test_neural_network_regression(db):
    load(db, "DIAB", datasets.load_diabetes(), "float8", target_names=False)
    build(db, "NNR", "REGRESSION", 'SELECT * FROM "DIAB"',
          {"ALGO_NAME": "ALGO_NEURAL_NETWORK", "NNET_NODES_PER_LAYER": "8"}, "ID", "TARGET")
    got = apply(db, "NNR", 'SELECT * FROM "DIAB" ORDER BY "ID"')
    y = np.array(target(db, "DIAB"))
    pred = np.array([g[3] for g in got])
    assert all(g[2] is None for g in got)
    assert 1 - ((y - pred) ** 2).sum() / ((y - y.mean()) ** 2).sum() > 0.3
    assert db.execute('SELECT count(*) FROM "DM$VANNR" WHERE "TARGET_VALUE" IS NOT NULL'
                      ).fetchone()[0] == 0


@pytest.mark.parametrize("function, cols", [
    ("CLASSIFICATION", ["ATTRIBUTE_NAME", "ATTRIBUTE_SUBNAME", "ATTRIBUTE_VALUE", "GAIN", "COVER",
                        "FREQUENCY"]),
    ("REGRESSION", ["ATTRIBUTE_NAME", "ATTRIBUTE_SUBNAME", "ATTRIBUTE_VALUE", "WEIGHT", "CLASS"]),
])
def test_xgboost_importance_and_scoring(db, function, cols):
    import xgboost
    names = load(db, "BC", datasets.load_breast_cancer(), "float8", target_names=False)
    build(db, "XG", function, 'SELECT * FROM "BC"',
          {"ALGO_NAME": "ALGO_XGBOOST", "XGBOOST_MAX_DEPTH": "3", "XGBOOST_NUM_ROUND": "15"},
          "ID", "TARGET")
    assert columns(db, "DM$VIXG") == cols
    imp = fetch(db, 'SELECT * FROM "DM$VIXG"')
    assert set(i["ATTRIBUTE_NAME"] for i in imp) <= set(names) and imp
    assert sum(i[cols[3]] for i in imp) == pytest.approx(1)
    X, y = matrix(db, "BC", names), np.array(target(db, "BC"))
    params = {"nthread": 1, "seed": 0, "max_depth": 3, "eta": 0.3,
              "objective": "binary:logistic" if function == "CLASSIFICATION" else "reg:squarederror"}
    bst = xgboost.train(params, xgboost.DMatrix(X, label=y), num_boost_round=15)
    local = bst.predict(xgboost.DMatrix(X))
    got = apply(db, "XG", 'SELECT * FROM "BC" ORDER BY "ID"')
    if function == "CLASSIFICATION":
        assert [g[2] for g in got] == ["1" if p >= 0.5 else "0" for p in local]
        assert [g[3] for g in got] == pytest.approx([max(p, 1 - p) for p in local], abs=1e-6)
    else:
        assert [g[3] for g in got] == pytest.approx(list(local), abs=1e-5)


# -- clustering -------------------------------------------------------------------------------
def test_kmeans_cluster_tree_counts_and_distances(db):
    names = iris(db)
    q = 'SELECT "ID", %s FROM "IRIS"' % ", ".join('"%s"' % n for n in names)
    build(db, "KM1", "CLUSTERING", q, {"ALGO_NAME": "ALGO_KMEANS", "CLUS_NUM_CLUSTERS": "3"}, "ID")
    assert columns(db, "DM$VDKM1") == ["PARTITION_NAME", "CLUSTER_ID", "CLUSTER_NAME",
                                       "RECORD_COUNT", "PARENT", "TREE_LEVEL", "DISPERSION",
                                       "LEFT_CHILD_ID", "RIGHT_CHILD_ID"]
    cl = {c["CLUSTER_ID"]: c for c in fetch(db, 'SELECT * FROM "DM$VDKM1"')}
    assert cl[1]["PARENT"] is None and cl[1]["RECORD_COUNT"] == 150 and cl[1]["TREE_LEVEL"] == 0
    leaves = [c for c in cl.values() if c["LEFT_CHILD_ID"] is None]
    assert len(leaves) == 3 and sum(c["RECORD_COUNT"] for c in leaves) == 150
    for c in cl.values():
        assert c["PARTITION_NAME"] is None
        if c["LEFT_CHILD_ID"] is not None:
            kids = (cl[c["LEFT_CHILD_ID"]], cl[c["RIGHT_CHILD_ID"]])
            assert sum(k["RECORD_COUNT"] for k in kids) == c["RECORD_COUNT"]
            assert all(k["PARENT"] == c["CLUSTER_ID"] and k["TREE_LEVEL"] == c["TREE_LEVEL"] + 1
                       for k in kids)
    scored = apply(db, "KM1", q + ' ORDER BY "ID"')
    counts = {}
    for s in scored:
        counts[s[2]] = counts.get(s[2], 0) + 1
    assert counts == {str(c["CLUSTER_ID"]): c["RECORD_COUNT"] for c in leaves}
    # distances: to the leaf's mean in the [0, 1] scaled attribute space
    X = matrix(db, "IRIS", names)
    lo, hi = X.min(axis=0), X.max(axis=0)
    means = {}
    for r in fetch(db, 'SELECT * FROM "DM$VAKM1"'):
        means.setdefault(str(r["CLUSTER_ID"]), {})[r["ATTRIBUTE_NAME"]] = r["MEAN"]
    dist = apply(db, "KM1", q + ' ORDER BY "ID"', "CLUSTER_DISTANCE")
    for x, (_, _, cid, d) in zip(X, dist):
        c = np.array([means[cid][n] for n in names])
        assert d == pytest.approx(np.linalg.norm((x - c) / (hi - lo)), abs=1e-9)
    row_fn = db.execute('SELECT tarvex.cluster_distance(\'KM1\', to_jsonb(i)) FROM "IRIS" i '
                        'ORDER BY "ID"').fetchall()
    assert [r[0] for r in row_fn] == pytest.approx([d[3] for d in dist])
    hist = db.execute('SELECT "CLUSTER_ID", "ATTRIBUTE_NAME", sum("COUNT") FROM "DM$VHKM1" '
                      'GROUP BY 1, 2').fetchall()
    assert all(n == cl[c]["RECORD_COUNT"] for c, _, n in hist)
    assert columns(db, "DM$VRKM1")[0] == "PARTITION_NAME"


def test_expectation_maximization_components_clusters_importance(db):
    names = load(db, "WINE", datasets.load_wine())
    q = 'SELECT "ID", %s FROM "WINE"' % ", ".join('"%s"' % n for n in names)
    build(db, "EM1", "CLUSTERING", q,
          {"ALGO_NAME": "ALGO_EXPECTATION_MAXIMIZATION", "CLUS_NUM_CLUSTERS": "3",
           "EMCS_NUM_COMPONENTS": "5"}, "ID")
    comps = fetch(db, 'SELECT * FROM "DM$VOEM1"')
    assert columns(db, "DM$VOEM1") == ["COMPONENT_ID", "CLUSTER_ID", "PRIOR_PROBABILITY"]
    assert len(comps) == 5 and sum(c["PRIOR_PROBABILITY"] for c in comps) == pytest.approx(1)
    cl = {c["CLUSTER_ID"]: c for c in fetch(db, 'SELECT * FROM "DM$VDEM1"')}
    leaves = {c for c, v in cl.items() if v["LEFT_CHILD_ID"] is None}
    assert len(leaves) == 3 and {c["CLUSTER_ID"] for c in comps} == leaves
    assert cl[1]["RECORD_COUNT"] == 178
    imp = fetch(db, 'SELECT * FROM "DM$VIEM1" ORDER BY "ATTRIBUTE_RANK"')
    assert [i["ATTRIBUTE_RANK"] for i in imp] == list(range(1, len(names) + 1))
    vals = [i["ATTRIBUTE_IMPORTANCE_VALUE"] for i in imp]
    assert vals == sorted(vals, reverse=True)
    assert columns(db, "DM$VPEM1") == ["FEATURE_NAME", "ATTRIBUTE_NAME", "ATTRIBUTE_SUBNAME",
                                       "ATTRIBUTE_VALUE", "COEFFICIENT"]
    sets = apply(db, "EM1", q + ' ORDER BY "ID"', "CLUSTER_SET")
    per_row = {}
    for r in sets:
        per_row[r[0]] = per_row.get(r[0], 0) + r[3]
    assert list(per_row.values()) == pytest.approx([1.0] * 178)
    pred = apply(db, "EM1", q + ' ORDER BY "ID"')
    assert {str(c): sum(1 for p in pred if p[2] == str(c)) for c in leaves} == \
        {str(c): cl[c]["RECORD_COUNT"] for c in leaves}


# -- feature extraction -----------------------------------------------------------------------
def test_svd_singular_values_and_u_matrix(db):
    names = load(db, "WINE", datasets.load_wine())
    q = 'SELECT "ID", %s FROM "WINE"' % ", ".join('"%s"' % n for n in names)
    build(db, "SV1", "FEATURE_EXTRACTION", q,
          {"ALGO_NAME": "ALGO_SINGULAR_VALUE_DECOMP", "FEAT_NUM_FEATURES": "4",
           "SVDS_U_MATRIX_OUTPUT": "SVDS_U_MATRIX_ENABLE"}, "ID")
    build(db, "SV2", "FEATURE_EXTRACTION", q, {"ALGO_NAME": "ALGO_SINGULAR_VALUE_DECOMP"}, "ID")
    X = matrix(db, "WINE", names)
    s = np.linalg.svd(X, compute_uv=False)
    d = db.execute('SELECT "FEATURE_ID", "VALUE" FROM "DM$VESV1" ORDER BY 1').fetchall()
    assert [r[0] for r in d] == [1, 2, 3, 4]
    assert [r[1] for r in d] == pytest.approx(list(s[:4]))
    assert columns(db, "DM$VVSV1") == ["FEATURE_ID", "ATTRIBUTE_NAME", "ATTRIBUTE_SUBNAME",
                                       "ATTRIBUTE_VALUE", "VALUE"]
    assert columns(db, "DM$VUSV1") == ["FEATURE_ID", "CASE_ID", "VALUE"]
    u = {(int(f), int(c)): v for f, c, v in db.execute('SELECT * FROM "DM$VUSV1"').fetchall()}
    assert len(u) == 178 * 4
    got = apply(db, "SV1", q + ' ORDER BY "ID"', "FEATURE_SET", key_column="ID")
    assert all(g[3] == pytest.approx(u[(int(g[2]), int(g[1]))], abs=1e-9) for g in got)
    assert "DM$VUSV2" not in detail_tables(db)


def test_nmf_factors_are_non_negative(db):
    names = iris(db)
    q = 'SELECT "ID", %s FROM "IRIS"' % ", ".join('"%s"' % n for n in names)
    build(db, "NM1", "FEATURE_EXTRACTION", q,
          {"ALGO_NAME": "ALGO_NONNEGATIVE_MATRIX_FACTOR", "FEAT_NUM_FEATURES": "2"}, "ID")
    cols = ["FEATURE_ID", "FEATURE_NAME", "ATTRIBUTE_NAME", "ATTRIBUTE_SUBNAME", "ATTRIBUTE_VALUE",
            "COEFFICIENT"]
    assert columns(db, "DM$VENM1") == cols and columns(db, "DM$VINM1") == cols
    h = db.execute('SELECT "FEATURE_ID", "ATTRIBUTE_NAME", "COEFFICIENT" FROM "DM$VENM1"').fetchall()
    assert len(h) == 2 * 4 and min(r[2] for r in h) >= 0
    got = apply(db, "NM1", q + ' ORDER BY "ID"', "FEATURE_SET")
    assert len(got) == 150 * 2 and min(g[3] for g in got) >= 0
    # the W of a row times H gives back the row, scaled to [0, 1]
    X = matrix(db, "IRIS", names)
    Xs = (X - X.min(axis=0)) / (X.max(axis=0) - X.min(axis=0))
    H = np.zeros((2, 4))
    for f, a, c in h:
        H[int(f) - 1, names.index(a)] = c
    W = np.zeros((150, 2))
    for rn, _, f, v in got:
        W[rn - 1, int(f) - 1] = v
    assert np.linalg.norm(W @ H - Xs) / np.linalg.norm(Xs) < 0.2


def test_esa_features_are_the_build_rows(db):
    names = iris(db)
    q = 'SELECT "ID", %s FROM "IRIS" WHERE "ID" %% 10 = 0' % ", ".join('"%s"' % n for n in names)
    build(db, "ES1", "FEATURE_EXTRACTION", q, {"ALGO_NAME": "ALGO_EXPLICIT_SEMANTIC_ANALYS"}, "ID")
    assert columns(db, "DM$VAES1") == ["FEATURE_ID", "ATTRIBUTE_NAME", "ATTRIBUTE_SUBNAME",
                                       "ATTRIBUTE_VALUE", "COEFFICIENT"]
    ids = [r[0] for r in db.execute('SELECT DISTINCT "FEATURE_ID" FROM "DM$VAES1" ORDER BY 1')]
    assert ids == list(range(10, 151, 10))
    got = apply(db, "ES1", q + ' ORDER BY "ID"', key_column="ID")
    assert all(g[2] == g[1] and g[3] == pytest.approx(1) for g in got)
    same = db.execute('SELECT tarvex.feature_compare(\'ES1\', to_jsonb(a), to_jsonb(a)), '
                      'tarvex.feature_compare(\'ES1\', to_jsonb(a), to_jsonb(b)) FROM "IRIS" a, '
                      '"IRIS" b WHERE a."ID" = 1 AND b."ID" = 150').fetchone()
    assert same[0] == pytest.approx(1) and same[1] < 0.99
    pairs = db.execute('SELECT "SIMILARITY" FROM tarvex.dm_feature_compare(\'ES1\', '
                       '\'SELECT to_jsonb(a), to_jsonb(b) FROM "IRIS" a JOIN "IRIS" b '
                       'ON b."ID" = a."ID" WHERE a."ID" <= 3\')').fetchall()
    assert [p[0] for p in pairs] == pytest.approx([1, 1, 1])


# -- association rules ------------------------------------------------------------------------
BASKETS = [["bread", "milk"], ["bread", "butter", "milk"], ["bread", "butter"],
           ["milk", "butter", "bread"], ["beer", "chips"], ["beer", "chips", "bread"]]


@pytest.mark.parametrize("with_value", [False, True])
def test_apriori_itemsets_and_rules(db, with_value):
    db.execute('CREATE TABLE "SALES" ("BASKET" numeric, "ITEM" text, "QTY" text)')
    db.cursor().executemany('INSERT INTO "SALES" VALUES (%s, %s, %s)',
                            [(i + 1, it, "1") for i, b in enumerate(BASKETS) for it in b])
    settings = {"ALGO_NAME": "ALGO_APRIORI_ASSOCIATION_RULES", "ODMS_ITEM_ID_COLUMN_NAME": "ITEM",
                "ASSO_MIN_SUPPORT": "0.3", "ASSO_MIN_CONFIDENCE": "0.6"}
    if with_value:
        settings["ODMS_ITEM_VALUE_COLUMN_NAME"] = "QTY"
    build(db, "AR1", "ASSOCIATION", 'SELECT * FROM "SALES"', settings, "BASKET")
    items = db.execute("""SELECT i."ITEMSET_ID", i."SUPPORT", i."NUMBER_OF_ITEMS", x.item_name
        FROM "DM$VIAR1" i, XMLTABLE('/itemset/item' PASSING i."ITEMSET" COLUMNS
        item_name varchar(4000) PATH 'item_name', item_value varchar(4000) PATH 'item_value') x
        ORDER BY 1, 4""").fetchall()
    sets = {}
    for iid, sup, n, name in items:
        sets.setdefault(iid, (sup, n, []))[2].append(name)
    for sup, n, names in sets.values():
        assert n == len(names)
        assert sup == pytest.approx(sum(set(names) <= set(b) for b in BASKETS) / len(BASKETS))
    assert (1 / 2, 2, ["bread", "butter"]) in sets.values()
    rcols = columns(db, "DM$VRAR1")
    assert ("CONSEQUENT_VALUE" in rcols) == with_value
    assert db.execute("SELECT count(*) FROM \"ALL_TAB_COLUMNS\" WHERE \"OWNER\" = %s AND "
                      "\"TABLE_NAME\" = 'DM$VRAR1' AND \"COLUMN_NAME\" = 'CONSEQUENT_VALUE'",
                      (db.user,)).fetchone()[0] == int(with_value)
    rules = fetch(db, """SELECT r.*, x.item_name FROM "DM$VRAR1" r, XMLTABLE('/itemset/item'
        PASSING r."ANTECEDENT" COLUMNS item_name varchar(4000) PATH 'item_name') x""")
    assert rules
    for r in rules:
        lhs = {x["item_name"] for x in rules if x["RULE_ID"] == r["RULE_ID"]}
        both = sum(lhs | {r["CONSEQUENT_NAME"]} <= set(b) for b in BASKETS)
        assert r["RULE_SUPPORT"] == both
        assert r["RULE_CONFIDENCE"] == pytest.approx(both / sum(lhs <= set(b) for b in BASKETS))
        assert r["RULE_CONFIDENCE"] >= 0.6 and r["NUMBER_OF_ITEMS"] == len(lhs) + 1
        if with_value:
            assert r["CONSEQUENT_VALUE"] == "1"


# -- registry, settings, dropping, renaming, partitions ---------------------------------------
def test_registry_and_settings_views(db):
    iris(db)
    db.execute('CREATE TABLE "SETS" ("SETTING_NAME" varchar(30), "SETTING_VALUE" varchar(4000))')
    db.execute('INSERT INTO "SETS" VALUES (\'ALGO_NAME\', \'ALGO_DECISION_TREE\'), '
               '(\'TREE_TERM_MAX_DEPTH\', \'3\')')
    db.execute('CALL "DBMS_DATA_MINING"."CREATE_MODEL"("MODEL_NAME" => \'dt_classic\', '
               '"MINING_FUNCTION" => \'CLASSIFICATION\', "DATA_TABLE_NAME" => \'IRIS\', '
               '"CASE_ID_COLUMN_NAME" => \'ID\', "TARGET_COLUMN_NAME" => \'TARGET\', '
               '"SETTINGS_TABLE_NAME" => \'SETS\')')
    m = fetch(db, 'SELECT * FROM "USER_MINING_MODELS"')
    assert [(r["MODEL_NAME"], r["MINING_FUNCTION"], r["ALGORITHM"], r["PARTITIONED"])
            for r in m] == [("DT_CLASSIC", "CLASSIFICATION", "DECISION_TREE", "NO")]
    s = {r["SETTING_NAME"]: (r["SETTING_VALUE"], r["SETTING_TYPE"]) for r in fetch(
        db, 'SELECT * FROM "USER_MINING_MODEL_SETTINGS" WHERE "MODEL_NAME" = \'DT_CLASSIC\'')}
    assert s["ALGO_NAME"] == ("ALGO_DECISION_TREE", "INPUT")
    assert s["TREE_TERM_MAX_DEPTH"] == ("3", "INPUT")
    assert s["TREE_IMPURITY_METRIC"] == ("TREE_IMPURITY_GINI", "DEFAULT")
    depth = db.execute('WITH RECURSIVE t AS (SELECT "NODE", 0 d FROM "DM$VODT_CLASSIC" WHERE '
                       '"PARENT" IS NULL UNION ALL SELECT o."NODE", t.d + 1 FROM '
                       '"DM$VODT_CLASSIC" o JOIN t ON o."PARENT" = t."NODE") '
                       'SELECT max(d) FROM t').fetchone()[0]
    assert depth <= 3
    a = fetch(db, 'SELECT * FROM "USER_MINING_MODEL_ATTRIBUTES" ORDER BY "ATTRIBUTE_NAME"')
    assert {(r["ATTRIBUTE_NAME"], r["USAGE_TYPE"], r["TARGET"]) for r in a} >= {
        ("TARGET", "ACTIVE", "YES"), ("ID", "CASE_ID", "NO"), ("PETAL_LENGTH_CM", "ACTIVE", "NO")}


@pytest.mark.parametrize("settings, function, target, message", [
    ({"ALGO_NAME": "ALGO_DECISION_TREE", "NO_SUCH_SETTING": "1"}, "CLASSIFICATION", "TARGET",
     "invalid setting name"),
    ({"ALGO_NAME": "ALGO_NO_SUCH"}, "CLASSIFICATION", "TARGET", "invalid algorithm"),
    ({"ALGO_NAME": "ALGO_KMEANS"}, "CLASSIFICATION", "TARGET", "does not support"),
    ({"ALGO_NAME": "ALGO_DECISION_TREE", "TREE_TERM_MAX_DEPTH": "deep"}, "CLASSIFICATION",
     "TARGET", "invalid value for setting TREE_TERM_MAX_DEPTH"),
    ({"ALGO_NAME": "ALGO_DECISION_TREE"}, "CLASSIFICATION", None, "needs a target"),
    ({"ALGO_NAME": "ALGO_DECISION_TREE"}, "PREDICTING", "TARGET", "invalid mining function"),
    ({"ALGO_NAME": "ALGO_DECISION_TREE"}, "CLASSIFICATION", "NO_COLUMN", "not a column"),
])
def test_bad_builds_are_refused_and_leave_nothing(db, settings, function, target, message):
    iris(db)
    with pytest.raises(psycopg.Error, match=message):
        build(db, "BAD", function, 'SELECT * FROM "IRIS"', settings, "ID", target)
    assert detail_tables(db) == []
    assert db.execute('SELECT count(*) FROM "USER_MINING_MODELS"').fetchone()[0] == 0


def test_model_names_fold_and_quote(db):
    iris(db)
    build(db, "my_model", "CLASSIFICATION", 'SELECT * FROM "IRIS"', {}, "ID", "TARGET")
    build(db, '"It\'s"', "CLASSIFICATION", 'SELECT * FROM "IRIS"', {}, "ID", "TARGET")
    names = [r[0] for r in db.execute('SELECT "MODEL_NAME" FROM "USER_MINING_MODELS" ORDER BY 1')]
    assert names == ["It's", "MY_MODEL"]
    assert "DM$VPIt's" in detail_tables(db)
    n = db.execute("SELECT count(*) FROM \"ALL_TAB_COLUMNS\" WHERE \"OWNER\" = current_user "
                   "AND \"TABLE_NAME\" = 'DM$VP' || %s", ("It's",)).fetchone()[0]
    assert n == 4
    with pytest.raises(psycopg.Error, match="already exists"):
        build(db, "MY_MODEL", "CLASSIFICATION", 'SELECT * FROM "IRIS"', {}, "ID", "TARGET")
    with pytest.raises(psycopg.Error, match="longer than"):
        build(db, "M" * 59, "CLASSIFICATION", 'SELECT * FROM "IRIS"', {}, "ID", "TARGET")


@pytest.mark.parametrize("algo, function, tgt", [
    ("ALGO_DECISION_TREE", "CLASSIFICATION", "TARGET"),
    ("ALGO_KMEANS", "CLUSTERING", None),
    ("ALGO_APRIORI_ASSOCIATION_RULES", "ASSOCIATION", None),
])
def test_drop_leaves_nothing_behind(db, algo, function, tgt):
    iris(db)
    q = 'SELECT * FROM "IRIS"' if tgt else 'SELECT "ID", "PETAL_WIDTH_CM" FROM "IRIS"'
    build(db, "GONE", function, q, {"ALGO_NAME": algo}, "ID", tgt)
    assert detail_tables(db)
    db.execute('CALL "DBMS_DATA_MINING"."DROP_MODEL"(\'gone\')')
    assert detail_tables(db) == []
    for view in ("USER_MINING_MODELS", "USER_MINING_MODEL_SETTINGS",
                 "USER_MINING_MODEL_ATTRIBUTES"):
        assert db.execute('SELECT count(*) FROM "%s"' % view).fetchone()[0] == 0
    assert db.execute("SELECT count(*) FROM tarvex.dm_models").fetchone()[0] == 0
    with pytest.raises(psycopg.Error, match="does not exist"):
        db.execute('CALL "DBMS_DATA_MINING"."DROP_MODEL"(\'GONE\')')
    db.execute('CALL "DBMS_DATA_MINING"."DROP_MODEL"(\'GONE\', "FORCE" => true)')


def test_rename_moves_views_and_scoring(db):
    iris(db)
    build(db, "OLD", "CLASSIFICATION", 'SELECT * FROM "IRIS"', {}, "ID", "TARGET")
    before = apply(db, "OLD", 'SELECT * FROM "IRIS" ORDER BY "ID"')
    db.execute('CALL "DBMS_DATA_MINING"."RENAME_MODEL"(\'OLD\', \'NEW\')')
    assert detail_tables(db) == ["DM$VGNEW", "DM$VPNEW", "DM$VSNEW", "DM$VVNEW"]
    assert apply(db, "NEW", 'SELECT * FROM "IRIS" ORDER BY "ID"') == before
    with pytest.raises(psycopg.Error, match="does not exist"):
        apply(db, "OLD", 'SELECT * FROM "IRIS"')
    assert {r[0] for r in db.execute('SELECT "MODEL_NAME" FROM "USER_MINING_MODEL_SETTINGS"')} \
        == {"NEW"}


def test_partitioned_model_scores_each_partition_with_its_own_model(db):
    iris(db)
    db.execute('ALTER TABLE "IRIS" ADD COLUMN "GRP" text')
    db.execute('UPDATE "IRIS" SET "GRP" = CASE WHEN "ID" % 2 = 0 THEN \'EVEN\' ELSE \'ODD\' END')
    build(db, "PT", "CLASSIFICATION", 'SELECT * FROM "IRIS"',
          {"ALGO_NAME": "ALGO_DECISION_TREE", "TREE_TERM_MINREC_NODE": "3",
           "TREE_TERM_MINREC_SPLIT": "6"}, "ID", "TARGET", partition="GRP")
    assert columns(db, "DM$VOPT")[0] == "PARTITION_NAME"
    assert db.execute('SELECT DISTINCT "PARTITION_NAME" FROM "DM$VOPT" ORDER BY 1').fetchall() \
        == [("EVEN",), ("ODD",)]
    assert db.execute('SELECT "PARTITIONED" FROM "USER_MINING_MODELS"').fetchone()[0] == "YES"
    for grp in ("EVEN", "ODD"):
        build(db, "P_" + grp, "CLASSIFICATION",
              'SELECT * FROM "IRIS" WHERE "GRP" = \'%s\'' % grp,
              {"ALGO_NAME": "ALGO_DECISION_TREE", "TREE_TERM_MINREC_NODE": "3",
               "TREE_TERM_MINREC_SPLIT": "6"}, "ID", "TARGET")
    whole = apply(db, "PT", 'SELECT * FROM "IRIS" ORDER BY "ID"')
    own = {}
    for grp in ("EVEN", "ODD"):
        for r in apply(db, "P_" + grp, 'SELECT * FROM "IRIS" WHERE "GRP" = \'%s\' ORDER BY "ID"'
                       % grp, key_column="ID"):
            own[r[1]] = r[2]
    keyed = apply(db, "PT", 'SELECT * FROM "IRIS" ORDER BY "ID"', key_column="ID")
    assert {r[1]: r[2] for r in keyed} == own
    assert len(whole) == 150
    supports = db.execute('SELECT "PARTITION_NAME", "NODE_SUPPORT" FROM "DM$VOPT" '
                          'WHERE "PARENT" IS NULL ORDER BY 1').fetchall()
    assert supports == [("EVEN", 75), ("ODD", 75)]


# -- who may do what --------------------------------------------------------------------------
@pytest.fixture
def other_user(tarvex_admin, tarvex_user):
    name = "T_" + secrets.token_hex(6).upper()
    pw = secrets.token_urlsafe(18)
    tarvex_admin.execute("SELECT tarvex.create_user(%s, %s)", (name, pw))
    u = dict(tarvex_user, user=name, password=pw)
    conn = connect(u)
    try:
        yield conn
    finally:
        conn.close()
        tarvex_admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                             "WHERE usename = %s", (name,))
        tarvex_admin.execute("SELECT tarvex.drop_user(%s)", (name,))


def test_models_are_their_owners_alone(db, other_user):
    iris(db)
    build(db, "MINE", "CLASSIFICATION", 'SELECT * FROM "IRIS"', {}, "ID", "TARGET")
    ref = "%s.MINE" % db.user
    assert other_user.execute('SELECT count(*) FROM "USER_MINING_MODELS"').fetchone()[0] == 0
    assert other_user.execute("SELECT count(*) FROM tarvex.dm_models").fetchone()[0] == 0
    with pytest.raises(psycopg.Error, match="does not exist"):
        apply(other_user, ref, 'SELECT 1 AS "X"')
    with pytest.raises(psycopg.Error, match="only by its owner"):
        other_user.execute('CALL "DBMS_DATA_MINING"."DROP_MODEL"(%s)', (ref,))
    with pytest.raises(psycopg.Error, match="own schema"):
        build(other_user, ref + "2", "CLASSIFICATION", 'SELECT 1 AS "X", 2 AS "Y"', {}, None, "Y")
    with pytest.raises(psycopg.Error):    # the owner's data is not the other's to build from
        build(other_user, "THEIRS", "CLASSIFICATION", 'SELECT * FROM "%s"."IRIS"' % db.user,
              {}, "ID", "TARGET")
    with pytest.raises(psycopg.Error):
        other_user.execute('INSERT INTO tarvex.dm_models (owner, model_name, build_id, algorithm, '
                           'mining_function, model_blob, model_mac) VALUES (%s, \'X\', '
                           'gen_random_uuid(), \'A\', \'B\', \'\\x00\', \'\')', (db.user,))
    assert len(apply(db, "MINE", 'SELECT * FROM "IRIS"')) == 150


def test_a_model_row_written_by_a_user_is_never_unpickled(db):
    import pickle
    iris(db)
    build(db, "M", "CLASSIFICATION", 'SELECT * FROM "IRIS"', {}, "ID", "TARGET")
    forged = pickle.dumps({"not": "a model"})
    db.execute("UPDATE tarvex.dm_models SET model_blob = %s, build_id = gen_random_uuid()",
               (forged,))
    with pytest.raises(psycopg.Error, match="not one that this server built"):
        apply(db, "M", 'SELECT * FROM "IRIS"')


# -- the detail queries of the model classes, in the PostgreSQL form the driver gives them ----
def run(conn, sql):
    cur = conn.execute(sql)
    return [d.name for d in cur.description], cur.fetchall()


def test_tree_rules_read_from_the_views(db):
    """Main split texts, the walk from the root and the full rules, as the tree's node query
    builds them."""
    names = iris(db)
    build(db, "T", "CLASSIFICATION", 'SELECT * FROM "IRIS"', {"ALGO_NAME": "ALGO_DECISION_TREE"},
          "ID", "TARGET")
    cols, rows = run(db, """
      WITH RECURSIVE v AS (
        SELECT o."PARENT" parent, o."NODE" node, o."ATTRIBUTE_NAME" attribute_name,
               o."OPERATOR" operator,
               CASE WHEN o."OPERATOR" = 'IN' THEN '"' || xt.ele || '"' ELSE xt.ele END ele
          FROM "DM$VOT" o, XMLTABLE('/XML_ITEM/Element' PASSING
               CAST('<XML_ITEM>' || o."VALUE" || '</XML_ITEM>' AS xml) COLUMNS ele text PATH '.') xt),
      l AS (SELECT parent, node, attribute_name, operator,
                   '(' || string_agg(ele, ' ' ORDER BY node, attribute_name) || ')' local_rule
              FROM v GROUP BY parent, node, attribute_name, operator),
      r AS (SELECT parent, node, attribute_name,
                   CASE WHEN operator = 'IN' THEN '(' || attribute_name || ' ' || operator || ' '
                        || local_rule || ') '
                        ELSE '(' || attribute_name || ' ' || operator || local_rule || ')' END
                   local_rule FROM l
            UNION ALL
            SELECT "PARENT", "NODE", "ATTRIBUTE_NAME", '()' FROM "DM$VOT" WHERE "PARENT" IS NULL),
      w AS (SELECT node, ' AND ' || trim(local_rule) full_rule FROM r WHERE parent IS NULL
            UNION ALL
            SELECT r.node, w.full_rule || ' AND ' || trim(r.local_rule) FROM r JOIN w
                ON r.parent = w.node)
      SELECT o."PARENT" parent_node, o."NODE", o."NODE_SUPPORT" record_count,
             o."PREDICTED_TARGET_VALUE" prediction, '(' || substr(w.full_rule, 14) full_simple_rule
        FROM "DM$VOT" o LEFT JOIN w ON w.node = o."NODE" AND w.full_rule LIKE ' AND () AND%'
       ORDER BY 1, 2""")
    assert cols == ["parent_node", "NODE", "record_count", "prediction", "full_simple_rule"]
    X = matrix(db, "IRIS", names)
    for parent, node, support, _, rule in rows:
        if parent is None:
            assert rule is None
            continue
        conds = re.findall(r"\((\w+) (<=|>)\(([-0-9.e]+)\)\)", rule)
        assert len(conds) == rule.count(" AND ") + 1
        ok = np.ones(len(X), dtype=bool)
        for a, op, v in conds:
            x = X[:, names.index(a)]
            ok &= (x <= float(v)) if op == "<=" else (x > float(v))
        assert ok.sum() == support


def test_cluster_queries_read_the_views(db):
    names = iris(db)
    q = 'SELECT "ID", %s FROM "IRIS"' % ", ".join('"%s"' % n for n in names)
    build(db, "K", "CLUSTERING", q, {"ALGO_NAME": "ALGO_KMEANS", "CLUS_NUM_CLUSTERS": "4"}, "ID")
    build(db, "E", "CLUSTERING", q, {"ALGO_NAME": "ALGO_EXPECTATION_MAXIMIZATION",
                                     "CLUS_NUM_CLUSTERS": "3"}, "ID")
    _, tax = run(db, 'SELECT * FROM (SELECT * FROM (SELECT A."CLUSTER_ID" "PARENT_CLUSTER_ID", '
                     'B."LEFT_CHILD_ID" "CHILD_CLUSTER_ID" FROM "DM$VDK" A, "DM$VDK" B WHERE '
                     'A."CLUSTER_ID" = B."CLUSTER_ID" UNION SELECT A."CLUSTER_ID", '
                     'B."RIGHT_CHILD_ID" FROM "DM$VDK" A, "DM$VDK" B WHERE '
                     'A."CLUSTER_ID" = B."CLUSTER_ID") s ORDER BY 1, 2) t')
    assert len([t for t in tax if t[1] is not None]) == 2 * 3 and len(tax) == 3 * 2 + 4
    cols, hist = run(db, """SELECT * FROM (SELECT "CLUSTER_ID" "cluster.id",
        nvl2("ATTRIBUTE_SUBNAME", "ATTRIBUTE_NAME" || '.' || "ATTRIBUTE_SUBNAME", "ATTRIBUTE_NAME")
        || nvl2("ATTRIBUTE_VALUE", ':' || "ATTRIBUTE_VALUE", NULL) "variable",
        "BIN_ID" "bin.id", "LOWER_BIN_BOUNDARY" "lower.bound", "UPPER_BIN_BOUNDARY" "upper.bound",
        round("LOWER_BIN_BOUNDARY", 6) || ':' || round("UPPER_BIN_BOUNDARY", 6) "label",
        "COUNT" "count" FROM "DM$VHK" ORDER BY 1, 2, 3) s""")
    assert cols[-2:] == ["label", "count"] and re.match(r"^[0-9.]+:[0-9.]+$", hist[0][5])
    cols, rules = run(db, """SELECT * FROM (SELECT a."CLUSTER_ID" "cluster.id",
        a."RECORD_COUNT" "rhs.support", a."RECORD_COUNT" / max(a."RECORD_COUNT") OVER () "rhs.conf",
        b."SUPPORT" "lhr.support", b."RULE_CONFIDENCE" "lhs.conf",
        nvl2(b."ATTRIBUTE_SUBNAME", b."ATTRIBUTE_NAME" || '.' || b."ATTRIBUTE_SUBNAME",
             b."ATTRIBUTE_NAME") "lhs.var", b."RULE_SUPPORT" "lhs.var.support",
        round(b."CONFIDENCE", 7) "lhs.var.conf",
        nvl2(b."ATTRIBUTE_SUBNAME", b."ATTRIBUTE_NAME" || '.' || b."ATTRIBUTE_SUBNAME",
             b."ATTRIBUTE_NAME") || ' ' || b."OPERATOR" || ' ' ||
        nvl(b."ATTRIBUTE_VALUE", round(b."NUMERIC_VALUE", 4)) "predicate"
        FROM "DM$VDK" a, "DM$VRK" b WHERE a."CLUSTER_ID" = b."CLUSTER_ID"
         AND nvl(a."PARTITION_NAME", 'DM$$_PNVL') = nvl(b."PARTITION_NAME", 'DM$$_PNVL')
        ORDER BY 1, 6, 8, 9) s""")
    assert rules and max(r[2] for r in rules) == 1
    assert all(re.match(r"^\w+ (>=|<=) -?[0-9.]+$", r[8]) for r in rules)
    _, leaf = run(db, 'SELECT * FROM (SELECT "CLUSTER_ID", "RECORD_COUNT" "CNT" FROM "DM$VDK" '
                      'WHERE "LEFT_CHILD_ID" IS NULL AND "RIGHT_CHILD_ID" IS NULL ORDER BY 1) s')
    assert len(leaf) == 4 and sum(r[1] for r in leaf) == 150
    _, etax = run(db, 'SELECT * FROM (SELECT a."CLUSTER_ID" "PARENT_CLUSTER_ID", b."CLUSTER_ID" '
                      '"CHILD_CLUSTER_ID" FROM "DM$VDE" a LEFT JOIN "DM$VDE" b ON '
                      'a."CLUSTER_ID" = b."PARENT" ORDER BY 1, 2) s')
    assert len(etax) == 2 * 2 + 3
    for sql in ('SELECT "CLUSTER_ID", "CLUSTER_NAME", "RECORD_COUNT", "PARENT", "TREE_LEVEL", '
                '"LEFT_CHILD_ID", "RIGHT_CHILD_ID" FROM "DM$VDE" ORDER BY 1',
                'SELECT "ATTRIBUTE_NAME", "ATTRIBUTE_IMPORTANCE_VALUE", "ATTRIBUTE_RANK" '
                'FROM "DM$VIE" ORDER BY 1',
                'SELECT "FEATURE_NAME", "ATTRIBUTE_NAME", "ATTRIBUTE_VALUE", "COEFFICIENT" '
                'FROM "DM$VPE" ORDER BY 1',
                'SELECT "COMPONENT_ID", "CLUSTER_ID", "PRIOR_PROBABILITY" FROM "DM$VOE" ORDER BY 1',
                'SELECT "CLUSTER_ID", "ATTRIBUTE_NAME", "MEAN", "MODE_VALUE", "VARIANCE" '
                'FROM "DM$VAE" ORDER BY 1, 2'):
        run(db, sql)


def test_network_and_svd_queries_read_the_views(db):
    names = load(db, "WINE", datasets.load_wine())
    build(db, "N", "CLASSIFICATION", 'SELECT * FROM "WINE"', {"ALGO_NAME": "ALGO_NEURAL_NETWORK",
                                                            "NNET_NODES_PER_LAYER": "4,3"}, "ID", "TARGET")
    _, topo = run(db, """SELECT * FROM (SELECT "HIDDEN_LAYER_ID", "NUM_NODE",
        CAST(CASE "ACTIVATION_FUNCTION" WHEN 0 THEN 'NNET_ACTIVATIONS_LOG_SIG'
             WHEN 1 THEN 'NNET_ACTIVATIONS_LINEAR' WHEN 2 THEN 'NNET_ACTIVATIONS_TANH'
             WHEN 3 THEN 'NNET_ACTIVATIONS_ARCTAN' WHEN 4 THEN 'NNET_ACTIVATIONS_BIPOLAR_SIG' END
             AS varchar(30)) AS "ACTIVATION_FUNCTION" FROM "DM$PSN") s""")
    assert sorted(topo) == [(1, 4, "NNET_ACTIVATIONS_LOG_SIG"), (2, 3, "NNET_ACTIVATIONS_LOG_SIG")]
    q = 'SELECT "ID", %s FROM "WINE"' % ", ".join('"%s"' % n for n in names)
    build(db, "S", "FEATURE_EXTRACTION", q, {"ALGO_NAME": "ALGO_SINGULAR_VALUE_DECOMP",
                                             "FEAT_NUM_FEATURES": "3",
                                             "SVDS_U_MATRIX_OUTPUT": "SVDS_U_MATRIX_ENABLE"}, "ID")
    ids = [r[0] for r in db.execute('SELECT DISTINCT "FEATURE_ID" FROM "%s"."DM$VES" ORDER BY 1'
                                    % db.user)]
    piv = ", ".join("max(CASE WHEN p1 = %s THEN p2 END) AS \"'%s'\"" % (i, i) for i in ids)
    cols, v = run(db, 'SELECT * FROM (SELECT %s FROM (SELECT "FEATURE_ID" p1, nvl2('
                      '"ATTRIBUTE_SUBNAME", "ATTRIBUTE_NAME" || \'.\' || "ATTRIBUTE_SUBNAME", '
                      '"ATTRIBUTE_NAME") attribute_name, "ATTRIBUTE_VALUE" attribute_value, '
                      '"VALUE" p2 FROM "DM$VVS") x GROUP BY attribute_name, attribute_value '
                      'ORDER BY 1, 2) s' % piv)
    assert cols == ["'1'", "'2'", "'3'"] and len(v) == len(names)
    cols, u = run(db, 'SELECT * FROM (SELECT case_id, %s FROM (SELECT "FEATURE_ID" p1, '
                      '"CASE_ID" case_id, "VALUE" p2 FROM "DM$VUS") x GROUP BY case_id '
                      'ORDER BY 1) s' % piv)
    assert len(u) == 178 and cols[0] == "case_id"


DOCS = [(1, "stock market shares trading prices"), (2, "football match goal referee"),
        (3, "bank interest rates and stock prices"), (4, "tennis match and football scores")]


def test_esa_on_text_columns(db):
    db.execute('CREATE TABLE "DOCS" ("ID" numeric, "BODY" text)')
    db.cursor().executemany('INSERT INTO "DOCS" VALUES (%s, %s)', DOCS)
    build(db, "TXT", "FEATURE_EXTRACTION", 'SELECT * FROM "DOCS"',
          {"ALGO_NAME": "ALGO_EXPLICIT_SEMANTIC_ANALYS"}, "ID", xform={"BODY": "TEXT"})
    terms = {r[0] for r in db.execute('SELECT "ATTRIBUTE_SUBNAME" FROM "DM$VATXT" '
                                      'WHERE "FEATURE_ID" = 1')}
    assert {"stock", "market", "prices"} <= terms
    got = apply(db, "TXT", "SELECT 'prices of stock shares' AS \"BODY\"")
    assert got[0][2] in ("1", "3")
    got = apply(db, "TXT", "SELECT 'a football goal' AS \"BODY\"")
    assert got[0][2] in ("2", "4")


@pytest.mark.parametrize("algo, function, tgt, row_fn, kind, arg", [
    ("ALGO_DECISION_TREE", "CLASSIFICATION", "TARGET", "prediction", "PREDICTION", None),
    ("ALGO_NAIVE_BAYES", "CLASSIFICATION", "TARGET", "prediction_probability", "PROBABILITY",
     "virginica"),
    ("ALGO_KMEANS", "CLUSTERING", None, "cluster_id", "PREDICTION", None),
    ("ALGO_KMEANS", "CLUSTERING", None, "cluster_probability", "PROBABILITY", None),
    ("ALGO_KMEANS", "CLUSTERING", None, "cluster_distance", "CLUSTER_DISTANCE", "2"),
    ("ALGO_EXPECTATION_MAXIMIZATION", "CLUSTERING", None, "cluster_distance", "CLUSTER_DISTANCE",
     None),
    ("ALGO_NONNEGATIVE_MATRIX_FACTOR", "FEATURE_EXTRACTION", None, "feature_id", "PREDICTION", None),
    ("ALGO_SINGULAR_VALUE_DECOMP", "FEATURE_EXTRACTION", None, "feature_value", "PROBABILITY", "2"),
])
def test_row_functions_agree_with_scoring_a_query(db, algo, function, tgt, row_fn, kind, arg):
    names = iris(db)
    cols = ", ".join('"%s"' % n for n in names)
    q = 'SELECT "ID", %s%s FROM "IRIS"' % (cols, ', "TARGET"' if tgt else "")
    settings = {"ALGO_NAME": algo}
    if function == "CLUSTERING":
        settings["CLUS_NUM_CLUSTERS"] = "3"
    build(db, "R", function, q, settings, "ID", tgt)
    whole = apply(db, "R", q + ' ORDER BY "ID"', kind, **({"arg": arg} if arg else {}))
    extra = ", %s" if arg else ""
    rows = db.execute('SELECT tarvex.%s(\'R\', to_jsonb(i)%s) FROM "IRIS" i ORDER BY "ID"'
                      % (row_fn, extra), (arg,) if arg else ()).fetchall()
    want = [w[3] if row_fn not in ("prediction", "cluster_id", "feature_id") else w[2]
            for w in whole]
    got = [r[0] for r in rows]
    if row_fn == "cluster_id":
        got = [str(g) for g in got]
    if isinstance(want[0], float):
        assert got == pytest.approx(want)
    else:
        assert got == want
    if kind == "CLUSTER_DISTANCE" and arg:
        own = apply(db, "R", q + ' ORDER BY "ID"', "CLUSTER_DISTANCE")
        assert all(o[3] <= w[3] + 1e-12 for o, w in zip(own, whole))


def test_prediction_details_name_the_attributes_that_decide(db):
    names = iris(db)
    db.execute('ALTER TABLE "IRIS" ADD COLUMN "NOISE" float8')
    db.execute('UPDATE "IRIS" SET "NOISE" = ("ID" * 7919) % 13')
    build(db, "D", "CLASSIFICATION", 'SELECT * FROM "IRIS"',
          {"ALGO_NAME": "ALGO_DECISION_TREE", "TREE_TERM_MAX_DEPTH": "2"}, "ID", "TARGET")
    used = {r[0] for r in db.execute('SELECT "ATTRIBUTE_NAME" FROM "DM$VOD" '
                                     'WHERE "ATTRIBUTE_NAME" IS NOT NULL')}
    got = apply(db, "D", 'SELECT * FROM "IRIS" ORDER BY "ID"', "DETAILS", top_n=2)
    assert len(got) == 150 * 2
    top = [g for g in got if g[3] > 0]
    assert top and {g[2] for g in top} <= used
    assert all(g[2] in names + ["NOISE"] for g in got)
    assert not any(g[2] == "NOISE" and g[3] != 0 for g in got)


def fruit(conn, n=240):
    """COLOR (categorical, one value missing now and then) and SIZE decide TARGET."""
    rng = np.random.default_rng(7)
    colors = rng.choice(["red", "green", "blue"], n)
    size = rng.uniform(0, 10, n).round(2)
    conn.execute('CREATE TABLE "FRUIT" ("ID" numeric, "COLOR" varchar(10), "SIZE" float8, '
                 '"TARGET" text)')
    rows = [(i + 1, None if i % 29 == 5 else str(c), float(s),
             "yes" if c == "red" or s > 6 else "no") for i, (c, s) in enumerate(zip(colors, size))]
    conn.cursor().executemany('INSERT INTO "FRUIT" VALUES (%s, %s, %s, %s)', rows)
    return rows


def test_categorical_attributes_in_splits_conditionals_and_centroids(db):
    rows = fruit(db)
    build(db, "FT", "CLASSIFICATION", 'SELECT * FROM "FRUIT"',
          {"ALGO_NAME": "ALGO_DECISION_TREE", "TREE_TERM_MINREC_NODE": "2",
           "TREE_TERM_MINREC_SPLIT": "4"}, "ID", "TARGET")
    nodes = fetch(db, 'SELECT * FROM "DM$VOFT"')
    color = [n for n in nodes if n["ATTRIBUTE_NAME"] == "COLOR"]
    assert color and all(n["OPERATOR"] == "IN" for n in color)
    assert all(set(re.findall(r"<Element>(.*?)</Element>", n["VALUE"])) <= {"red", "green", "blue"}
               for n in color)
    got = apply(db, "FT", 'SELECT * FROM "FRUIT" ORDER BY "ID"')
    for (i, c, s, t), g in zip(rows, got):
        if c is not None:
            assert walk(nodes, {"COLOR": c, "SIZE": s})["PREDICTED_TARGET_VALUE"] == g[2]
    assert np.mean([g[2] == r[3] for g, r in zip(got, rows)]) > 0.95
    build(db, "FN", "CLASSIFICATION", 'SELECT * FROM "FRUIT"', {"ALGO_NAME": "ALGO_NAIVE_BAYES"},
          "ID", "TARGET")
    cond = db.execute('SELECT "TARGET_VALUE", "ATTRIBUTE_VALUE", "CONDITIONAL_PROBABILITY" '
                      'FROM "DM$VVFN" WHERE "ATTRIBUTE_NAME" = \'COLOR\'').fetchall()
    assert {c[1] for c in cond} == {"red", "green", "blue"}
    red_yes = [c[2] for c in cond if c[0] == "yes" and c[1] == "red"][0]
    red_no = [c[2] for c in cond if c[0] == "no" and c[1] == "red"][0]
    assert red_yes > 0.4 > 0.05 > red_no
    build(db, "FK", "CLUSTERING", 'SELECT "ID", "COLOR", "SIZE" FROM "FRUIT"',
          {"ALGO_NAME": "ALGO_KMEANS", "CLUS_NUM_CLUSTERS": "3"}, "ID")
    modes = db.execute('SELECT "MODE_VALUE", "MEAN" FROM "DM$VAFK" WHERE "ATTRIBUTE_NAME" = '
                       '\'COLOR\'').fetchall()
    assert all(m[0] in ("red", "green", "blue") and m[1] is None for m in modes)
    hist = db.execute('SELECT "ATTRIBUTE_VALUE", "LOWER_BIN_BOUNDARY" FROM "DM$VHFK" WHERE '
                      '"ATTRIBUTE_NAME" = \'COLOR\' AND "CLUSTER_ID" = 1').fetchall()
    assert sorted(h[0] for h in hist) == ["blue", "green", "red"] and hist[0][1] is None


@pytest.mark.parametrize("algo, function, tgt, first_columns", [
    ("ALGO_NEURAL_NETWORK", "CLASSIFICATION", "TARGET", {"DM$PS": "PNAME", "DM$VA": "PARTITION_NAME"}),
    ("ALGO_KMEANS", "CLUSTERING", None, {"DM$VD": "PARTITION_NAME", "DM$VA": "PARTITION_NAME",
                                         "DM$VH": "PARTITION_NAME", "DM$VR": "PARTITION_NAME"}),
    ("ALGO_NAIVE_BAYES", "CLASSIFICATION", "TARGET", {"DM$VP": "PARTITION_NAME",
                                                      "DM$VV": "PARTITION_NAME"}),
])
def test_partition_setting_puts_the_partition_first(db, algo, function, tgt, first_columns):
    names = iris(db)
    db.execute('ALTER TABLE "IRIS" ADD COLUMN "HALF" numeric')
    db.execute('UPDATE "IRIS" SET "HALF" = "ID" % 2')
    q = 'SELECT "ID", "HALF", %s%s FROM "IRIS"' % (", ".join('"%s"' % n for n in names),
                                                    ', "TARGET"' if tgt else "")
    build(db, "PP", function, q, {"ALGO_NAME": algo, "ODMS_PARTITION_COLUMNS": "half",
                                  "CLUS_NUM_CLUSTERS": "2"} if not tgt else
          {"ALGO_NAME": algo, "ODMS_PARTITION_COLUMNS": "half"}, "ID", tgt)
    for prefix, col in first_columns.items():
        assert columns(db, prefix + "PP")[0] == col
        assert {r[0] for r in db.execute('SELECT DISTINCT "%s" FROM "%sPP"' % (col, prefix))} \
            == {"0", "1"}
    parts = db.execute('SELECT "PARTITION_NAME", "COLUMN_NAME", "COLUMN_VALUE" FROM '
                       '"USER_MINING_MODEL_PARTITIONS" ORDER BY 1').fetchall()
    assert parts == [("0", "HALF", "0"), ("1", "HALF", "1")]
    got = apply(db, "PP", q + ' ORDER BY "ID"')
    assert len(got) == 150 and all(g[2] is not None for g in got)
    one = db.execute('SELECT tarvex.prediction(\'PP\', to_jsonb(i)) FROM "IRIS" i ORDER BY "ID"')
    assert [r[0] for r in one] == [g[2] for g in got]


@pytest.mark.parametrize("algo, function, tgt, cols, per_case", [
    ("ALGO_NAIVE_BAYES", "CLASSIFICATION", "TARGET", ["ID", "PREDICTION", "PROBABILITY"], 3),
    ("ALGO_NEURAL_NETWORK", "REGRESSION", "SEPAL_LENGTH_CM", ["ID", "PREDICTION"], 1),
    ("ALGO_KMEANS", "CLUSTERING", None, ["ID", "CLUSTER_ID", "PROBABILITY"], 3),
    ("ALGO_SINGULAR_VALUE_DECOMP", "FEATURE_EXTRACTION", None, ["ID", "FEATURE_ID",
                                                                "MATCH_QUALITY"], 4),
])
def test_apply_writes_a_result_table(db, algo, function, tgt, cols, per_case):
    names = iris(db)
    q = 'SELECT * FROM "IRIS"' if function == "CLASSIFICATION" else \
        'SELECT "ID", %s FROM "IRIS"' % ", ".join('"%s"' % n for n in names)
    build(db, "AP", function, q, {"ALGO_NAME": algo, "CLUS_NUM_CLUSTERS": "3"} if not tgt
          else {"ALGO_NAME": algo}, "ID", tgt)
    db.execute('CALL "DBMS_DATA_MINING"."APPLY"(\'AP\', \'IRIS\', \'ID\', \'scores\')')
    assert columns(db, "SCORES") == cols
    assert db.execute('SELECT count(*), count(DISTINCT "ID") FROM "SCORES"').fetchone() == \
        (150 * per_case, 150)
    if per_case > 1 and function != "FEATURE_EXTRACTION":
        sums = db.execute('SELECT sum("PROBABILITY") FROM "SCORES" GROUP BY "ID"').fetchall()
        assert [s[0] for s in sums] == pytest.approx([1.0] * 150)
        best = dict(db.execute('SELECT DISTINCT ON ("ID") "ID", "%s" FROM "SCORES" ORDER BY '
                               '"ID", "PROBABILITY" DESC' % cols[1]).fetchall())
        pred = {g[1]: g[2] for g in apply(db, "AP", q, key_column="ID")}
        assert {str(int(k)): str(v) for k, v in best.items()} == pred


# -- reading the data query as columns, scores returned as arrays --------------------------
# A data query is read as columns (one aggregate over its rows) and scores go back as
# arrays: both must give what reading the rows one at a time and returning one row per
# score gave (values and kinds of every column type, the query's order, NULLs, NaN and
# infinities, labels and keys of any text).
# the columnar read against the row read, inside the server (a temporary function of the
# superuser's session): the frames must be equal value for value, type for type
COMPARE = r'''
CREATE FUNCTION pg_temp.vek_read_both(query text) RETURNS text LANGUAGE plpython3u AS $$
import math
from vekdm import prep
row_reads, row_read = [], prep._read_rows
prep._read_rows = lambda p, q: row_reads.append(q) or row_read(p, q)
try:
    a, ka = prep.read_query(plpy, query)
finally:
    prep._read_rows = row_read
b, kb = prep._read_rows(plpy, query)
if ka != kb:
    return "kinds %r != %r" % (ka, kb)
if list(a.columns) != list(b.columns) or len(a) != len(b):
    return "shape %r %d != %r %d" % (list(a.columns), len(a), list(b.columns), len(b))
for c in a.columns:
    for i, (x, y) in enumerate(zip(a[c].tolist(), b[c].tolist())):
        same = (x is None and y is None) or (type(x) is type(y) and (
            x == y or (isinstance(x, float) and math.isnan(x) and math.isnan(y))))
        if not same:
            return "%s row %d: %r != %r" % (c, i, x, y)
return "same %d rows by %s: %s" % (len(a), "rows" if row_reads else "columns",
                                   ", ".join("%s=%s" % (c, ka[c]) for c in a.columns))
$$
'''


@pytest.fixture
def both(tarvex_admin):
    tarvex_admin.execute(COMPARE)
    try:
        yield lambda q: tarvex_admin.execute("SELECT pg_temp.vek_read_both(%s)", (q,)).fetchone()[0]
    finally:
        tarvex_admin.execute("DROP FUNCTION pg_temp.vek_read_both(text)")


VALUES = ("SELECT t.*, t.tf::tarvex.clob AS tc FROM (VALUES %s) "
          "AS t(n, d, r, i, b, s, c, v, tf, dt, ts, tz, k, o) ORDER BY o DESC")
ROWS = [
    "(1.5::numeric, 0.1::float8, 0.1::float4, 9007199254740993::int8, true, 'x'::text, "
    "'ab'::char(4), 'é'::varchar(3), 'y'::tarvex.clob, '2020-02-29'::date, "
    "'1969-12-31 23:59:59.123457'::timestamp, '2021-06-01 12:00:00.5+02'::timestamptz, "
    "7::smallint, 1)",
    "(NULL, 'NaN', 'Infinity', NULL, false, '', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 2)",
    "('NaN', '-Infinity', '-0', -3, NULL, NULL, '', 'a,b', '{\"q\"}', '1900-01-01', "
    "'2262-04-11 23:47:16', '1970-01-01 00:00:00+00', -1, 3)",
    "(123456789012345678901234567890.123456789, 1e-310, 3.4e38, 0, true, 'x y', 'z', "
    "'\\\\', '', '2000-01-01', '2000-01-01 00:00:00', '2000-01-01 00:00:00-05', 0, 4)",
]


@pytest.mark.parametrize("query, expect", ids=[
    "every type", "no rows", "semicolon", "comment", "row read types", "beyond a double"],
    argvalues=[
    # every kind of column, NULLs, NaN, infinities, padding and the query's order
    (VALUES % ", ".join(ROWS), "same 4 rows by columns: n=num, d=num, r=num, i=num, b=cat, "
     "s=cat, c=cat, v=cat, tf=cat, dt=num, ts=num, tz=num, k=num, o=num, tc=text"),
    # no rows
    (VALUES % ", ".join(ROWS) + " LIMIT 0", "same 0 rows by columns"),
    # a statement that ends in a semicolon or a comment
    ("SELECT 1 AS a, 'x' AS b;", "same 1 rows by rows: a=num, b=cat"),
    ("SELECT 2 AS a -- the end", "same 1 rows by columns: a=num"),
    # types that only the row read takes (binary, arrays) and a NUMBER beyond a double
    ("SELECT '\\x0102'::bytea AS a, ARRAY[1, 2] AS b, 1 AS c",
     "same 1 rows by rows: a=cat, b=cat, c=num"),
    ("SELECT 1e400::numeric AS a, 1e-400::numeric AS b",
     "same 1 rows by rows: a=num, b=num"),
])
def test_columnar_read_equals_the_row_read(both, query, expect):
    assert both(query).startswith(expect)


def apply_as_returned(conn, model, query, kind="PREDICTION", **kw):
    """dm_apply's rows in the order it returns them."""
    args = "".join(', "%s" => %%(%s)s' % (k.upper(), k) for k in kw)
    return conn.execute('SELECT "ROW_NUM", "KEY", "LABEL", "VALUE" FROM tarvex.dm_apply(%%(m)s, '
                        '%%(q)s, %%(k)s%s)' % args, dict(m=model, q=query, k=kind, **kw)).fetchall()


ODD = ["a,b", "{x}", 'q"t', "back\\slash", "NULL", " sp "]


@pytest.fixture
def odd(db):
    """Table "ODD" (ID, X, Y, "TARGET" with labels that arrays must quote, "GRP") and a
    decision tree over it, partitioned by GRP (DTP) and not (DT)."""
    db.execute('CREATE TABLE "ODD" ("ID" numeric, "X" float8, "Y" float8, "TARGET" text, '
               '"GRP" text)')
    with db.cursor() as cur:
        cur.executemany('INSERT INTO "ODD" VALUES (%s, %s, %s, %s, %s)', [
            (i, float(i % 6) + (i % 7) / 10.0, float(i % 5), ODD[i % 6], "AB"[i % 2])
            for i in range(1, 121)])
    for name, part in (("DT", None), ("DTP", "GRP")):
        build(db, name, "CLASSIFICATION", 'SELECT * FROM "ODD"',
              {"ALGO_NAME": "ALGO_DECISION_TREE", "TREE_TERM_MINREC_SPLIT": "2",
               "TREE_TERM_MINREC_NODE": "1", "TREE_TERM_MINPCT_SPLIT": "0",
               "TREE_TERM_MINPCT_NODE": "0"}, case_id="ID", target="TARGET", partition=part)
    return db


def test_labels_keys_and_missing_scores_through_arrays(odd):
    q = 'SELECT * FROM "ODD" ORDER BY "ID" DESC'
    got = apply_as_returned(odd, "DT", q, key_column="TARGET")
    assert [r[0] for r in got] == list(range(1, 121))
    assert [r[1] for r in got] == [ODD[i % 6] for i in range(120, 0, -1)]
    assert [r[2] for r in got] == [ODD[i % 6] for i in range(120, 0, -1)]
    assert all(isinstance(r[3], float) and 0 < r[3] <= 1 for r in got)
    # a row of a partition the model does not know: no label and no value; a NULL key
    got = apply_as_returned(
        odd, "DTP", 'SELECT "ID", "X", "Y", CASE WHEN "ID" = 3 THEN \'C\' ELSE "GRP" END '
        'AS "GRP", NULLIF("TARGET", \'a,b\') AS "K" FROM "ODD" WHERE "ID" <= 6 ORDER BY "ID"',
        key_column="K")
    assert [r[0] for r in got] == [1, 2, 3, 4, 5, 6]
    assert got[2][2:] == (None, None)
    assert [r[1] for r in got] == [ODD[i % 6] if i % 6 else None for i in range(1, 7)]
    # every class of every row, highest first; one class that the model lacks
    sets = apply_as_returned(odd, "DT", 'SELECT * FROM "ODD" WHERE "ID" <= 2 ORDER BY "ID"',
                             "SET", top_n=3)
    assert [r[0] for r in sets] == [1, 1, 1, 2, 2, 2]
    for rn in (1, 2):
        vals = [r[3] for r in sets if r[0] == rn]
        assert vals == sorted(vals, reverse=True) and len(set(r[2] for r in sets
                                                             if r[0] == rn)) == 3
    none = apply_as_returned(odd, "DT", 'SELECT * FROM "ODD" WHERE "ID" <= 2', "PROBABILITY",
                             arg="zz")
    assert none == [(1, None, "zz", 0.0), (2, None, "zz", 0.0)]


def test_numbers_exact_through_arrays(db):
    """The predicted numbers arrive as the doubles the model computed: the same as the row
    function gives them (a network of one input and one node computes the same for a row
    alone as in a batch)."""
    db.execute('CREATE TABLE "R" ("ID" numeric, "X" float8, "T" float8)')
    with db.cursor() as cur:
        cur.executemany('INSERT INTO "R" VALUES (%s, %s, %s)',
                        [(i, i / 7.0, (i * 0.1) ** 2) for i in range(1, 41)])
    build(db, "RG", "REGRESSION", 'SELECT * FROM "R"',
          {"ALGO_NAME": "ALGO_NEURAL_NETWORK", "NNET_NODES_PER_LAYER": "1",
           "NNET_ITERATIONS": "5"}, case_id="ID", target="T")
    got = apply_as_returned(db, "RG", 'SELECT * FROM "R" ORDER BY "ID"')
    one = db.execute('SELECT tarvex.prediction_value(\'RG\', to_jsonb(r)) FROM "R" r '
                     'ORDER BY "ID"').fetchall()
    assert [r[2] for r in got] == [None] * 40
    assert [r[3] for r in got] == [r[0] for r in one]
    assert len({r[3] for r in got}) > 30


# -- builds on a seeded sample ----------------------------------------------------------------
@pytest.mark.parametrize("algo", ["ALGO_NEURAL_NETWORK", "ALGO_DECISION_TREE", "ALGO_SUPPORT_VECTOR_MACHINES"])
def test_a_sampled_build_is_the_build_on_the_drawn_rows_in_their_drawn_order(db, tarvex_user, hostile_user,
                                                                             algo):
    """A build that reads a seeded sample is the build on the sample's rows in the order of
    the draw, the rows without a target left out before the draw; another user's build over
    the owner's table reads nothing of it."""
    import pandas as pd
    X, y = datasets.make_classification(n_samples=600, n_features=5, n_informative=3, n_redundant=0,
                                        random_state=5)
    t = np.where(y == 1, "yes", "no").astype(object)
    t[::37] = None
    cols = ", ".join('"X%d" float8' % i for i in range(5))
    rows = [(i, *map(float, r), v) for i, (r, v) in enumerate(zip(np.round(X, 4), t))]
    for table in ("DATA", "DRAWN"):
        db.execute('CREATE TABLE "%s" ("ID" numeric, %s, "TARGET" text)' % (table, cols))
    ins = 'INSERT INTO "{}" VALUES (' + ", ".join(["%s"] * 7) + ")"
    with db.cursor() as cur:
        cur.executemany(ins.format("DATA"), rows)
        # the draw of 150 of the rows that have a target (the build's seed: 0), in its order
        whole = pd.DataFrame(rows)
        drawn = whole[whole[6].notna()].reset_index(drop=True).sample(n=150, random_state=0)
        cur.executemany(ins.format("DRAWN"), [tuple(r) for r in drawn.itertuples(index=False)])
    settings = {"ALGO_NAME": algo, "KULM_SAMPLING": "KULM_SAMPLING_ENABLE", "KULM_SAMPLE_SIZE": "150"}
    build(db, "SAMPLED", "CLASSIFICATION", 'SELECT * FROM "DATA"', settings, "ID", "TARGET")
    build(db, "WHOLE", "CLASSIFICATION", 'SELECT * FROM "DRAWN"', {"ALGO_NAME": algo}, "ID", "TARGET")
    query = 'SELECT * FROM "DATA"'
    assert apply(db, "SAMPLED", query) == apply(db, "WHOLE", query)
    assert apply(db, "SAMPLED", query, kind="PROBABILITY") == apply(db, "WHOLE", query, kind="PROBABILITY")
    other = connect(hostile_user)
    try:
        with pytest.raises(psycopg.Error, match="permission denied"):
            build(other, "MINE", "CLASSIFICATION", 'SELECT * FROM "%s"."DATA"' % db.user, settings, "ID",
                  "TARGET")
        assert other.execute("SELECT count(*) FROM tarvex.dm_models WHERE owner = current_user").fetchone()[0] == 0
    finally:
        other.close()


def _sampled_equals_drawn(conn, step, size=150):
    """Builds from a new view over "DATA" (its sub-query named after the step, as a client's
    generated views are) on a seeded sample, and from the rows of that draw of the data as it
    is now (read in the order the server reads them); True when both score alike."""
    import pandas as pd
    rows = conn.execute('SELECT * FROM "DATA"').fetchall()
    whole = pd.DataFrame(rows)
    drawn = whole[whole[6].notna()].reset_index(drop=True).sample(n=size, random_state=0)
    conn.execute('DROP TABLE IF EXISTS "DRAWN"')
    conn.execute('CREATE TABLE "DRAWN" (LIKE "DATA")')
    with conn.cursor() as cur:
        cur.executemany('INSERT INTO "DRAWN" VALUES (' + ", ".join(["%s"] * 7) + ")",
                        [tuple(r) for r in drawn.itertuples(index=False)])
    cols = ", ".join('"OBJ{0}"."{1}" "{1}"'.format(step, c) for c in columns(conn, "DATA"))
    conn.execute('CREATE VIEW "V%d" AS SELECT %s FROM (SELECT * FROM "DATA") "OBJ%d"' % (step, cols, step))
    settings = {"ALGO_NAME": "ALGO_NEURAL_NETWORK", "KULM_SAMPLING": "KULM_SAMPLING_ENABLE",
                "KULM_SAMPLE_SIZE": str(size)}
    build(conn, "SAMPLED%d" % step, "CLASSIFICATION", 'SELECT * FROM "V%d"' % step, settings, "ID", "TARGET")
    build(conn, "WHOLE%d" % step, "CLASSIFICATION", 'SELECT * FROM "DRAWN"', {"ALGO_NAME": "ALGO_NEURAL_NETWORK"},
          "ID", "TARGET")
    query = 'SELECT * FROM "DATA"'
    return apply(conn, "SAMPLED%d" % step, query, kind="PROBABILITY") == \
        apply(conn, "WHOLE%d" % step, query, kind="PROBABILITY")


def test_sampled_builds_of_one_session_read_the_data_as_it_is_at_each_build(db, hostile_user):
    """The sampled builds of a session draw the same rows of the same data again and again
    (one build per candidate of a fold): each reads the data as it is when it runs, whatever
    changed between two builds, and another user's builds over a table and view of the same
    names read that user's own rows."""
    X, y = datasets.make_classification(n_samples=600, n_features=5, n_informative=3, n_redundant=0,
                                        random_state=8)
    t = np.where(y == 1, "yes", "no").astype(object)
    t[::41] = None
    cols = ", ".join('"X%d" float8' % i for i in range(5))
    db.execute('CREATE TABLE "DATA" ("ID" numeric, %s, "TARGET" text)' % cols)
    with db.cursor() as cur:
        cur.executemany('INSERT INTO "DATA" VALUES (' + ", ".join(["%s"] * 7) + ")",
                        [(i, *map(float, r), v) for i, (r, v) in enumerate(zip(np.round(X, 4), t))])
    changes = [
        None,                                                        # the same data twice
        'UPDATE "DATA" SET "X0" = -"X0", "X1" = 3 * "X1"',          # every row
        'UPDATE "DATA" SET "X2" = "X2" + 5 WHERE "ID" %% 7 = 0',     # some rows
        # as many rows as before, other ones
        'WITH gone AS (DELETE FROM "DATA" WHERE "ID" < 60 RETURNING *) INSERT INTO "DATA" '
        'SELECT "ID" + 1000, "X1", "X0", "X3", "X2", "X4", "TARGET" FROM gone',
        # emptied and filled again with the same rows, their columns swapped
        'CREATE TABLE "KEEP" AS SELECT * FROM "DATA"; TRUNCATE "DATA"; INSERT INTO "DATA" '
        'SELECT "ID", "X4", "X3", "X2", "X1", "X0", "TARGET" FROM "KEEP"',
    ]
    assert _sampled_equals_drawn(db, 0)
    for step, change in enumerate(changes, 1):
        if change is not None:
            for sql in change.replace("%%", "%").split("; "):
                db.execute(sql)
        assert _sampled_equals_drawn(db, step), change
    other = connect(hostile_user)
    try:
        other.execute('CREATE TABLE "DATA" ("ID" numeric, %s, "TARGET" text)' % cols)
        with other.cursor() as cur:
            cur.executemany('INSERT INTO "DATA" VALUES (' + ", ".join(["%s"] * 7) + ")",
                            [(i, *map(float, -r), v) for i, (r, v) in enumerate(zip(np.round(X, 4), t))])
        assert _sampled_equals_drawn(other, 0)
        assert _sampled_equals_drawn(other, 1)
        # and the owner, after them, its own
        assert _sampled_equals_drawn(db, 1 + len(changes))
    finally:
        other.close()
