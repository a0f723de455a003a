"""The decision tree model class: construction, fitting, prediction, the node and
distribution frames read from the model's detail views, and the printed summary."""
import pickle
import re

import numpy as np
import pandas as pd
import pytest

from vek.algo.dt import dt
from vek.algo.model import brelModel

NODE_COLUMNS = ["parent", "node.id", "row.count", "prediction", "split", "surrogate",
                "full.splits"]
CONDITION = re.compile(r'\((\w+) (<=|>|IN) ?\(([^()]*)\)\)')


def xy(ds):
    return ds.frame[[ds.case_id] + ds.features], ds.frame[ds.target]


def fitted(ds, **settings):
    x, y = xy(ds)
    return dt(**settings).fit(x, y, case_id=ds.case_id)


def holds(data, rule):
    """Rows of `data` that satisfy every condition of a rule text."""
    ok = np.ones(len(data), dtype=bool)
    conds = CONDITION.findall(rule)
    assert len(conds) == rule.count(" AND ") + 1, rule
    for attr, op, values in conds:
        col = data[attr]
        if op == "IN":
            ok &= col.isin(re.findall(r'"([^"]*)"', values)).to_numpy()
        else:
            v = np.float32(float(values))
            x = col.astype(np.float32).to_numpy()
            ok &= (x <= v) if op == "<=" else (x > v)
    return ok


def check_rules(nodes, data):
    """Each node's full rule is its parent's rule and its own split, and picks out exactly
    the node's training rows; the root has no split and the rule "("."""
    by_id = {r["node.id"]: r for _, r in nodes.iterrows()}
    roots = [r for r in by_id.values() if pd.isna(r["parent"])]
    assert len(roots) == 1
    root = roots[0]
    assert root["split"] is None and root["surrogate"] is None and root["full.splits"] == "("
    for node in by_id.values():
        if node is root:
            continue
        parent = by_id[node["parent"]]
        own = node["split"].strip()
        want = own if parent is root else parent["full.splits"] + " AND " + own
        assert node["full.splits"] == want
        assert holds(data, node["full.splits"]).sum() == node["row.count"]


# -- construction -------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, settings", [
    ((), {}, {}),
    (("",), {}, {}),                              # an empty name attaches nothing
    ((None, None), {"TREE_TERM_MAX_DEPTH": 3, "Tree_Impurity_Metric": "TREE_IMPURITY_ENTROPY"},
     {"tree_term_max_depth": 3, "tree_impurity_metric": "TREE_IMPURITY_ENTROPY"}),
])
def test_new_object_holds_settings_and_no_details(args, kwargs, settings):
    m = dt(*args, **kwargs)
    assert (m.distributions, m.nodes, m.case_id, m._sarnow) == (None, None, None, [])
    assert m._attrs() == ["distributions", "nodes"] and m._attrs() is not m._attrs()
    assert (m._algorithm_name, m.mining_function, m._model_name) == \
        ("Decision Tree", "CLASSIFICATION", "")
    assert m.settings == settings
    assert isinstance(m, brelModel) and type(m).__bases__ == (brelModel,)
    assert repr(m) == brelModel.__repr__(m)
    copy = pickle.loads(pickle.dumps(m))
    assert type(copy) is dt and copy.__dict__ == m.__dict__


@pytest.mark.parametrize("proba", [None, "yes", 2, 0.5, [True]])
def test_predict_takes_only_true_or_false(proba):
    with pytest.raises(ValueError, match="^proba must be True or False$"):
        dt().predict(None, proba=proba)


# -- fitting and applying -----------------------------------------------------------------------

def test_fit_predict_probabilities_and_score(iris):
    x, y = xy(iris)
    m = dt(TREE_TERM_MAX_DEPTH=3)
    assert m.fit(x, y, None, None, iris.case_id) is m
    assert m.settings["algo_name2"] == "dbms_data_mining.algo_decision_tree"
    assert m.case_id == "ID" and m._model_name
    pred = m.predict(x, supplemental_cols=y).pull()
    assert list(pred.columns) == ["SPECIES", "PREDICTION"] and len(pred) == 150
    accuracy = (pred["SPECIES"] == pred["PREDICTION"]).mean()
    assert m.score(x, y) == pytest.approx(accuracy) and accuracy > 0.9
    proba = m.predict_proba(x, supplemental_cols=iris.frame["ID"]).pull().sort_values("ID")
    classes = ["setosa", "versicolor", "virginica"]
    assert list(proba.columns) == ["ID"] + ["PROBABILITY_OF_" + c for c in classes]
    p = proba.iloc[:, 1:].to_numpy(dtype=float)
    assert np.allclose(p.sum(axis=1), 1.0)
    top = m.predict_proba(x, topN=1).pull().to_numpy(dtype=float)
    assert (np.isnan(top) | (top == p.max(axis=1, keepdims=True))).all()


@pytest.mark.parametrize("proba, columns", [
    (True, ["PREDICTION", "PROBABILITY"]),
    (False, ["PREDICTION"]),
    (1, ["PREDICTION"]),           # equal to True, yet not True itself: the class alone
    (0, ["PREDICTION"]),
])
def test_predict_mode_follows_proba(iris, proba, columns):
    x, _ = xy(iris)
    m = fitted(iris)
    out = m.predict(x, proba=proba).pull()
    assert list(out.columns) == columns
    if proba is True:
        assert ((out["PROBABILITY"] > 0.3) & (out["PROBABILITY"] <= 1)).all()


def test_top_attributes_of_each_prediction(iris):
    x, _ = xy(iris)
    out = fitted(iris).predict(x, topN_attrs=2).pull()
    assert list(out.columns) == ["PREDICTION", "TOP_N_ATTRIBUTES"]
    assert out["TOP_N_ATTRIBUTES"].str.count("=").max() == 2


def test_cost_matrix_references_live_with_the_object(iris):
    x, y = xy(iris)
    costs = [("setosa", "versicolor", 1), ("setosa", "virginica", 1),
             ("versicolor", "setosa", 1), ("versicolor", "virginica", 5),
             ("virginica", "setosa", 1), ("virginica", "versicolor", 1)]
    m = dt()
    m.fit(x, y, cost_matrix=costs)
    first = list(m._sarnow)
    assert len(first) == 1
    m.fit(x, y, cost_matrix=costs)
    assert len(m._sarnow) == 2 and m._sarnow[0] is first[0]
    m.fit(x, y)
    assert len(m._sarnow) == 2
    # a build that fails keeps no new reference, and the routine stays in the settings
    with pytest.raises(Exception):
        m.fit(x, y, cost_matrix=costs, case_id="NO_SUCH_COLUMN")
    assert len(m._sarnow) == 2
    assert m.settings["algo_name2"] == "dbms_data_mining.algo_decision_tree"


def test_cost_matrix_of_numpy_labels(iris):
    # class labels taken from a numpy array are numpy strings: text, not numbers
    x, y = xy(iris)
    names = np.array(["setosa", "versicolor", "virginica"])
    costs = [(a, b, 0 if a == b else (5 if (a, b) == (names[1], names[2]) else 1))
             for a in names for b in names]
    m = dt()
    m.fit(x, y, cost_matrix=costs)
    plain = dt()
    plain.fit(x, y)
    ours, theirs = m.predict(x).pull(), plain.predict(x).pull()
    assert set(ours["PREDICTION"]) <= set(names)
    # costly to call a versicolor a virginica: no fewer versicolor predictions than without costs
    assert (ours["PREDICTION"] == "versicolor").sum() >= (theirs["PREDICTION"] == "versicolor").sum()


# -- details ------------------------------------------------------------------------------------

def test_nodes_and_distributions_describe_the_tree(iris):
    m = fitted(iris)
    nodes = m.nodes.pull()
    assert list(m.nodes.columns) == NODE_COLUMNS == list(nodes.columns)
    check_rules(nodes, iris.data)
    assert nodes["surrogate"].notna().any()
    dist = m.distributions.pull()
    assert list(dist.columns) == ["NODE_ID", "TARGET_VALUE", "TARGET_COUNT"]
    assert list(dist["NODE_ID"]) == sorted(dist["NODE_ID"])
    counts = dist.groupby("NODE_ID")["TARGET_COUNT"].sum()
    assert counts.to_dict() == nodes.set_index("node.id")["row.count"].to_dict()


def test_in_splits_quote_each_value(vek_session):
    # attribute names that begin with the letters of " AND " stay whole in the rules
    colors = ["red", "blue", "green", "grey"]
    rng = np.random.default_rng(7)
    df = pd.DataFrame({"ID": range(200), "DYE": rng.choice(colors, 200),
                       "ANGLE": rng.normal(size=200).round(3)})
    df["LABEL"] = np.where(df["DYE"].isin(["red", "blue"]), "warm", "cold")
    df.loc[df["ANGLE"] > 1, "LABEL"] = "cold"
    frame = vek_session.create(df, table="COLORS")
    m = dt(TREE_TERM_MAX_DEPTH=3).fit(frame[["ID", "DYE", "ANGLE"]], frame["LABEL"],
                                      case_id="ID")
    nodes = m.nodes.pull()
    check_rules(nodes, df)
    split = nodes.loc[nodes["parent"] == 0, "split"].iloc[0]
    assert re.fullmatch(r'\(DYE IN \(("\w+" ?)+\)\) ', split)
    assert not nodes["full.splits"].str.endswith(" ").any()
    deep = nodes["full.splits"].str.count(" AND ") >= 1
    assert deep.any() and nodes.loc[deep, "full.splits"].str.startswith("(DYE IN (").all()


def test_attach_reads_an_existing_model(iris):
    x, y = xy(iris)
    built = dt().fit(x, y, model_name="DT_KEPT", case_id="ID")
    other = dt("DT_KEPT")
    assert other._model_name == "DT_KEPT" and other.case_id == "ID" and other._sarnow == []
    pd.testing.assert_frame_equal(other.nodes.pull(), built.nodes.pull())
    pd.testing.assert_frame_equal(other.distributions.pull(), built.distributions.pull())
    with pytest.raises(ValueError):
        dt(model_name="NO_SUCH_MODEL")


def test_partitioned_tree_keeps_each_partition_apart(vek_session, iris):
    df = iris.data.copy()
    df["GRP"] = np.where(df["ID"] % 2 == 0, "EVEN", "ODD")
    frame = vek_session.create(df, table="IRIS_GRP")
    m = dt(ODMS_PARTITION_COLUMNS="GRP", TREE_TERM_MINREC_NODE=3, TREE_TERM_MINREC_SPLIT=6)
    m.fit(frame[["ID", "GRP"] + iris.features], frame["SPECIES"], case_id="ID")
    assert m.partition
    dist = m.distributions.pull()
    assert list(dist.columns) == ["PARTITION_NAME", "NODE_ID", "TARGET_VALUE", "TARGET_COUNT"]
    nodes = m.nodes.pull()
    assert list(nodes.columns) == ["partition_name"] + NODE_COLUMNS
    cur = vek_session.cursor()
    cur.execute('select count(*) from "DM$VO%s"' % m._model_name)
    assert len(nodes) == cur.fetchone()[0]
    cur.close()
    for grp, part in nodes.groupby("partition_name"):
        check_rules(part.drop(columns="partition_name"), df[df["GRP"] == grp])
    text = repr(m)
    shown = nodes.sort_values(by=["partition_name", "parent", "node.id"]).reset_index(drop=True)
    assert text.endswith("Nodes: \n\n" + repr(shown))
    assert shown.groupby("partition_name").tail(1)["parent"].isna().all()


# -- summary ------------------------------------------------------------------------------------

@pytest.mark.parametrize("unset", [(), ("distributions",), ("nodes",),
                                   ("distributions", "nodes")])
def test_summary_shows_the_set_details_in_order(iris, unset):
    m = fitted(iris)
    for a in unset:
        setattr(m, a, None)
    want = brelModel.__repr__(m)
    if m.distributions is not None:
        d = m.distributions.pull().sort_values(by=["NODE_ID", "TARGET_VALUE", "TARGET_COUNT"])
        want += "Distributions: \n\n" + repr(d.reset_index(drop=True)) + "\n\n"
    if m.nodes is not None:
        n = m.nodes.pull().sort_values(by=["parent", "node.id"]).reset_index(drop=True)
        assert pd.isna(n["parent"].iloc[-1])          # the root sorts last
        want += "Nodes: \n\n" + repr(n)
    assert repr(m) == want


def test_summary_of_an_object_without_model_is_the_base_one(iris):
    m = fitted(iris)
    m._model_name = ""
    assert m.nodes is not None and repr(m) == brelModel.__repr__(m)
