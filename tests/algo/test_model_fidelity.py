"""Model details and scores that must tell the truth about the model the server built:
network regression independent of the target's location and scale, settings as the build
used them, PREDICTION of a regression model."""
import numpy as np
import pandas as pd
import pytest

from vek.algo.nn import nn


def _r2(actual, got):
    actual, got = np.asarray(actual, float), np.asarray(got, float)
    return 1 - ((actual - got) ** 2).sum() / ((actual - actual.mean()) ** 2).sum()


def test_network_regression_does_not_depend_on_the_target_scale(vek_session, diabetes):
    df = diabetes.data
    r2 = {}
    for shift, scale in [(0.0, 1.0), (1e5, 1.0), (0.0, 1e-3), (-7e6, 250.0)]:
        d = df.copy()
        d["Y"] = d[diabetes.target] * scale + shift
        name = "DIA_%d" % len(r2)
        frame = vek_session.create(d.drop(columns=[diabetes.target]), table=name)
        m = nn("regression", NNET_NODES_PER_LAYER=8, NNET_ITERATIONS=300)
        m.fit(frame[["ID"] + diabetes.features], frame["Y"], case_id="ID")
        pred = m.predict(frame[["ID"] + diabetes.features],
                         supplemental_cols=frame[["ID", "Y"]]).pull()
        r2[(shift, scale)] = _r2(pred["Y"], pred["PREDICTION"])
    base = r2[(0.0, 1.0)]
    assert base > 0.4
    # rounding of the standardised target moves the optimiser a little, no more
    assert all(abs(v - base) < 0.02 for v in r2.values()), r2


def test_settings_view_and_regression_prediction(vek_session):
    import cx_Tarvex as cx  # noqa: F401
    rng = np.random.default_rng(7)
    x = rng.normal(size=(60, 2))
    d = pd.DataFrame({"ID": range(60), "A": x[:, 0], "B": x[:, 1],
                      "Y": 3 * x[:, 0] - 2 * x[:, 1] + 10})
    vek_session.create(d, table="REG")
    cur = vek_session.cursor()
    cur.execute("begin dbms_data_mining.create_model2(model_name => 'NNREG', "
                "mining_function => 'REGRESSION', data_query => 'select * from \"REG\"', "
                "set_list => '{\"ALGO_NAME\": \"ALGO_NEURAL_NETWORK\", "
                "\"NNET_NODES_PER_LAYER\": \"5,3\"}', case_id_column_name => 'ID', "
                "target_column_name => 'Y'); end;")
    cur.execute("select setting_value, setting_type from \"DM$VSNNREG\" "
                "where setting_name = 'NNET_HIDDEN_LAYERS'")
    assert cur.fetchall() == [("2", "DEFAULT")]
    cur.execute("select id, prediction(NNREG using *) p, "
                "prediction_value('NNREG', to_jsonb(r)) v from reg r order by id")
    rows = cur.fetchall()
    assert len(rows) == 60 and all(p is not None for _, p, _ in rows)
    assert [float(p) for _, p, _ in rows] == [v for _, _, v in rows]
    cur.execute("select cast(prediction(NNREG using *) as number) from reg")
    assert all(isinstance(v, float) for v, in cur.fetchall())



def test_prediction_of_a_regression_model_pulls_as_its_numbers(vek_session):
    from vek.algo import glm
    rng = np.random.default_rng(11)
    x = rng.normal(size=(80, 2))
    d = pd.DataFrame({"ID": range(80), "A": x[:, 0], "B": x[:, 1],
                      "Y": 1.5 * x[:, 0] - 4 * x[:, 1] + 0.25 * rng.normal(size=80) + 7})
    frame = vek_session.create(d, table="REGP")
    m = glm(mining_function="REGRESSION")
    m.fit(frame[["ID", "A", "B"]], frame["Y"], case_id="ID")
    want = m.predict(frame[["ID", "A", "B"]], supplemental_cols=frame[["ID"]]).pull()
    want = want.sort_values("ID").reset_index(drop=True)
    got = vek_session.sync(query='select "ID", PREDICTION(%s USING *) P from "REGP"'
                           % m.model_name).pull()
    got = got.sort_values("ID").reset_index(drop=True)
    assert got["P"].dtype == np.float64
    assert got["P"].tolist() == want["PREDICTION"].tolist()


# -- decision tree rules against the data ---------------------------------------------------------

def _elements(text):
    import re
    return re.findall(r"<Element>(.*?)</Element>", text or "")


def _condition(attr, op, values, numeric):
    col = '"%s"' % attr
    if op == "IN":
        return "%s IN (%s)" % (col, ", ".join("'%s'" % v.replace("'", "''") for v in values))
    return "%s %s %s" % (col, op, values[0] if numeric else "'%s'" % values[0])


def _tree_walk(cur, model, numeric):
    """Per node: the SQL condition of the walk from the root, with missing values routed as
    the model's views say (surrogate, else the child with the larger support, the left one
    on a tie); and the nodes' supports, predictions and children."""
    cur.execute('select parent, node, node_support, predicted_target_value, attribute_name, '
                'operator, value from "DM$VO%s"' % model)
    nodes = {int(r[1]): r for r in cur.fetchall()}
    cur.execute('select node, attribute_name, operator, value from "DM$VP%s" '
                "where split_type = 'Surrogate'" % model)
    surrogate = {int(r[0]): r[1:] for r in cur.fetchall()}
    children = {}
    for n, r in nodes.items():
        if r[0] is not None:
            children.setdefault(int(r[0]), []).append(n)
    rule = {}

    def walk(n, path):
        rule[n] = path
        for c in sorted(children.get(n, [])):
            r = nodes[c]
            sib = [s for s in children[n] if s != c][0]
            major = (r[2], -c) > (nodes[sib][2], -sib)
            main = _condition(r[4], r[5], _elements(r[6]), r[4] in numeric)
            step = "(%s OR (\"%s\" IS NULL AND " % (main, r[4])
            if c in surrogate:
                sa, sop, sv = surrogate[c]
                step += "(%s OR (\"%s\" IS NULL AND %s))))" % (
                    _condition(sa, sop, _elements(sv), sa in numeric), sa,
                    "1=1" if major else "1=0")
            else:
                step += "%s))" % ("1=1" if major else "1=0")
            walk(c, path + [step])
    root = [n for n, r in nodes.items() if r[0] is None][0]
    walk(root, [])
    return nodes, children, {n: " AND ".join(p) or "1=1" for n, p in rule.items()}


@pytest.mark.parametrize("case", ["missing values", "single-precision edges"])
def test_tree_rules_select_their_nodes_and_scoring_follows_them(vek_session, case):
    rng = np.random.default_rng(11)
    n = 300 if case == "missing values" else 40
    if case == "missing values":
        a = rng.normal(size=n)
        c = a + rng.normal(scale=0.3, size=n)
        x = rng.choice([1.00000001, 1.5, 2.0, 0.7], size=n)
        y = np.where(((c > 0) & (x > 1.2)) | (c > 1), "yes", "no")
        c[rng.choice(n, 40, replace=False)] = np.nan
        a[rng.choice(n, 10, replace=False)] = np.nan
        k = np.where(rng.random(n) < 0.5, "r", "s").astype(object)
        k[rng.choice(n, 15, replace=False)] = None
        d = pd.DataFrame({"ID": range(n), "A": a, "C": c, "X": x, "K": k, "Y": y})
    else:
        x = np.array([1.00000001] * 20 + [1.5] * 20)
        d = pd.DataFrame({"ID": range(n), "X": x, "Y": np.where(x > 1.2, "yes", "no")})
    vek_session.create(d, table="TREE_DATA", dbtypes={"K": "VARCHAR2(4000)"})
    cur = vek_session.cursor()
    cur.execute("begin dbms_data_mining.create_model2(model_name => 'TREE_M', "
                "mining_function => 'CLASSIFICATION', data_query => "
                "'select * from \"TREE_DATA\"', set_list => "
                "'{\"ALGO_NAME\": \"ALGO_DECISION_TREE\", \"TREE_TERM_MINREC_NODE\": \"5\"}', "
                "case_id_column_name => 'ID', target_column_name => 'Y'); end;")
    numeric = {"A", "C", "X"}
    nodes, children, rule = _tree_walk(cur, "TREE_M", numeric)
    assert len(nodes) >= 3
    for node, cond in rule.items():
        cur.execute('select count(*) from "TREE_DATA" where %s' % cond)
        assert cur.fetchall() == [(nodes[node][2],)], (node, cond)
    leaves = [m for m in nodes if m not in children]
    walked = {}
    for leaf in leaves:
        cur.execute('select id from "TREE_DATA" where %s' % rule[leaf])
        for i, in cur.fetchall():
            walked[i] = nodes[leaf][3]
    cur.execute('select id, prediction(TREE_M using *) from "TREE_DATA" order by id')
    scored = dict(cur.fetchall())
    assert len(walked) == n and scored == walked


def test_kmeans_details_describe_the_present_values(vek_session):
    rng = np.random.default_rng(5)
    n = 200
    a = np.concatenate([rng.normal(0, 1, n // 2), rng.normal(6, 1, n // 2)])
    b = rng.normal(size=n)
    b[rng.choice(n, 40, replace=False)] = np.nan
    c = np.where(a > 3, "r", "s").astype(object)
    c[rng.choice(n, 40, replace=False)] = None
    d = pd.DataFrame({"ID": range(n), "A": a, "B": b, "C": c})
    vek_session.create(d, table="KM_DATA", dbtypes={"C": "VARCHAR2(4000)"})
    cur = vek_session.cursor()
    cur.execute("begin dbms_data_mining.create_model2(model_name => 'KM_M', "
                "mining_function => 'CLUSTERING', data_query => 'select * from \"KM_DATA\"', "
                "set_list => '{\"ALGO_NAME\": \"ALGO_KMEANS\", \"CLUS_NUM_CLUSTERS\": \"2\"}', "
                "case_id_column_name => 'ID'); end;")
    cur.execute('select id, cluster_id(KM_M using *) from "KM_DATA" order by id')
    d["CL"] = [int(v) for _, v in cur.fetchall()]
    cur.execute('select cluster_id, attribute_name, mean, mode_value from "DM$VAKM_M"')
    cents = {(int(r[0]), r[1]): (r[2], r[3]) for r in cur.fetchall()}
    cur.execute('select cluster_id, attribute_name, attribute_value, "COUNT" from "DM$VHKM_M"')
    hist = pd.DataFrame(cur.fetchall(), columns=["CL", "ATTR", "VALUE", "COUNT"])
    leaves = sorted(d["CL"].unique())
    assert len(leaves) == 2
    for cl in leaves:
        m = d[d["CL"] == cl]
        for attr in ("A", "B"):
            assert cents[(cl, attr)][0] == pytest.approx(m[attr].mean(), rel=1e-12)
            counts = hist[(hist["CL"] == cl) & (hist["ATTR"] == attr)]["COUNT"]
            assert counts.sum() == m[attr].notna().sum()
        assert cents[(cl, "C")][1] == m["C"].value_counts().idxmax()
        h = hist[(hist["CL"] == cl) & (hist["ATTR"] == "C")].set_index("VALUE")["COUNT"]
        assert h.to_dict() == {k: m["C"].value_counts().get(k, 0) for k in ("r", "s")}
