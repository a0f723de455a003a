"""k-means models built in the stand-in server: construction, the cluster details against the
data they were built from, distances and scores, predictions and the summary."""
import math

import numpy as np
import pandas as pd
import pytest

from _unsup import m, blobs, blobs_data, close, session  # noqa: F401 (fixtures)
from vek.algo.km import km
from vek.algo.model import brelModel


ROUTINE = "dbms_data_mining.algo_kmeans"


@pytest.mark.parametrize("args, kwargs, expected", [
    ((3,), {}, 3),
    ((), {"n_clusters": 4, "clus_num_clusters": 2}, 4),
    ((), {"clus_num_clusters": 2}, 2),
    ((0,), {}, 0),
    ((), {}, None),
])
def test_number_of_clusters(args, kwargs, expected):
    model = km(*args, **kwargs)
    if expected is None:
        assert "clus_num_clusters" not in model.settings
    else:
        assert model.settings["clus_num_clusters"] == expected
        assert list(model.settings)[-1] == "clus_num_clusters"


def test_new_object_holds_no_model():
    model = km(2, None, None, kmns_distance="KMNS_EUCLIDEAN")
    assert isinstance(model, brelModel) and type(model).__bases__ == (brelModel,)
    assert model._algorithm_name == "K-Means" and model.mining_function == "CLUSTERING"
    assert model.settings["kmns_distance"] == "KMNS_EUCLIDEAN"
    assert model._attrs() == ["clusters", "taxonomy", "centroids", "cluster_hists", "rules",
                              "leaf_cluster_counts"]
    assert all(getattr(model, a) is None for a in model._attrs())
    assert model.case_id is None and model._sarnow == []
    # an empty model name attaches nothing: no connection is needed
    assert km(2, "")._model_name == ""
    assert repr(model) == brelModel.__repr__(model)


@pytest.fixture
def fitted(blobs):
    df, frame = blobs
    model = km(3, kmns_random_seed=1)
    assert model.fit(frame[["ID", "X", "Y", "COLOR"]], "KM_BLOBS", "ID") is model
    return df, frame, model


def leaf_of_each_row(model, frame):
    out = model.predict(frame, supplemental_cols=frame[["ID"]]).pull()
    return dict(zip(out["ID"], out["PREDICTION"]))


def test_tree(fitted):
    df, frame, model = fitted
    assert model.settings["algo_name2"] == ROUTINE and model.case_id == "ID"
    clusters = model.clusters.pull()
    assert list(clusters.columns) == ["CLUSTER_ID", "ROW_CNT", "PARENT_CLUSTER_ID", "TREE_LEVEL",
                                      "DISPERSION"]
    ids = set(clusters["CLUSTER_ID"])
    parent = {c: (None if pd.isna(p) else p)
              for c, p in zip(clusters["CLUSTER_ID"], clusters["PARENT_CLUSTER_ID"])}
    count = dict(zip(clusters["CLUSTER_ID"], clusters["ROW_CNT"]))
    roots = [c for c, p in parent.items() if p is None]
    assert len(roots) == 1 and count[roots[0]] == len(df)

    tax = model.taxonomy.pull()
    assert list(tax.columns) == ["PARENT_CLUSTER_ID", "CHILD_CLUSTER_ID"]
    edges = {(p, c) for p, c in zip(tax["PARENT_CLUSTER_ID"], tax["CHILD_CLUSTER_ID"])
             if not pd.isna(c)}
    # the edges are exactly the parent links of the clusters, each child once
    assert edges == {(p, c) for c, p in parent.items() if p is not None}
    leaves = ids - {p for p, _ in edges}
    # a leaf has one row with an empty child, an inner cluster one row per child
    assert len(tax) == len(edges) + len(leaves)
    for p in ids - leaves:
        assert count[p] == sum(count[c] for q, c in edges if q == p)

    lcc = model.leaf_cluster_counts.pull()
    assert list(lcc.columns) == ["CLUSTER_ID", "CNT"]
    assert dict(zip(lcc["CLUSTER_ID"], lcc["CNT"])) == {c: count[c] for c in leaves}
    assert len(leaves) == 3 and sorted(count[c] for c in leaves) == [10, 10, 10]


def test_centroids_are_the_means_of_each_cluster(fitted):
    df, frame, model = fitted
    leaf = leaf_of_each_row(model, frame)
    df = df.assign(LEAF=df["ID"].map(leaf))
    cents = model.centroids.pull()
    assert list(cents.columns) == ["CLUSTER_ID", "ATTRIBUTE_NAME", "MEAN", "MODE_VALUE",
                                   "VARIANCE"]
    for cid, rows in df.groupby("LEAF"):
        c = cents[cents["CLUSTER_ID"] == cid].set_index("ATTRIBUTE_NAME")
        for col in ("X", "Y"):
            assert math.isclose(c.loc[col, "MEAN"], rows[col].mean(), abs_tol=1e-9)
            assert math.isclose(c.loc[col, "VARIANCE"], rows[col].var(ddof=1), abs_tol=1e-9)
        assert c.loc["COLOR", "MODE_VALUE"] == rows["COLOR"].mode()[0]
        assert pd.isna(c.loc["COLOR", "MEAN"])
    # the root's centroid is the mean of all the data
    root = cents[cents["CLUSTER_ID"] == 1].set_index("ATTRIBUTE_NAME")
    assert math.isclose(root.loc["X", "MEAN"], df["X"].mean(), abs_tol=1e-9)


def test_histograms_count_the_rows_of_each_cluster(fitted):
    df, frame, model = fitted
    hists = model.cluster_hists.pull()
    assert list(hists.columns) == ["cluster.id", "variable", "bin.id", "lower.bound",
                                   "upper.bound", "label", "count"]
    count = dict(zip(*[model.clusters.pull()[c] for c in ("CLUSTER_ID", "ROW_CNT")]))
    num = hists[hists["variable"].isin(["X", "Y"])]
    for (cid, _), rows in num.groupby(["cluster.id", "variable"]):
        assert rows["count"].sum() == count[cid]
    for lo, hi, label in zip(num["lower.bound"], num["upper.bound"], num["label"]):
        assert label == "%s:%s" % (_text6(lo), _text6(hi))
    # a categorical attribute: one bin per value, named attribute:value, with an empty label
    root = hists[(hists["cluster.id"] == 1) & hists["variable"].str.startswith("COLOR:")]
    assert dict(zip(root["variable"], root["count"])) == \
        {"COLOR:" + k: v for k, v in df["COLOR"].value_counts().items()}
    assert set(root["label"]) == {":"}


def _text6(x):
    # the server's text of a number rounded to 6 places
    t = ("%.6f" % round(x, 6)).rstrip("0").rstrip(".")
    return "0" if t == "-0" else t


def test_rules_agree_with_counts(fitted):
    df, frame, model = fitted
    leaf = leaf_of_each_row(model, frame)
    df = df.assign(LEAF=df["ID"].map(leaf))
    count = dict(zip(*[model.clusters.pull()[c] for c in ("CLUSTER_ID", "ROW_CNT")]))
    rules = model.rules.pull()
    assert list(rules.columns) == ["cluster.id", "rhs.support", "rhs.conf", "lhr.support",
                                   "lhs.conf", "lhs.var", "lhs.var.support", "lhs.var.conf",
                                   "predicate"]
    assert len(rules) > 0
    biggest = rules["rhs.support"].max()
    for _, r in rules.iterrows():
        cid = r["cluster.id"]
        assert r["rhs.support"] == count[cid]
        assert math.isclose(r["rhs.conf"], count[cid] / biggest)
        assert math.isclose(r["lhs.var.conf"], round(r["lhs.var.support"] / count[cid], 7))
        assert r["predicate"].startswith(r["lhs.var"] + " ")
    # on a leaf, the support of a variable's predicates counts the members that meet them all
    for (cid, var), rows in rules.groupby(["cluster.id", "lhs.var"]):
        if cid not in leaf.values():
            continue
        members = df[df["LEAF"] == cid]
        ok = np.ones(len(members), dtype=bool)
        values = []
        for pred in rows["predicate"]:
            _, op, value = pred.split(" ", 2)
            if op == ">=":
                ok &= members[var].to_numpy() >= float(value) - 1e-4
            elif op == "<=":
                ok &= members[var].to_numpy() <= float(value) + 1e-4
            else:
                assert op == "IN"
                values.append(value)
        if values:
            ok &= members[var].isin(values).to_numpy()
        assert set(rows["lhs.var.support"]) == {int(ok.sum())}


def test_transform_and_score(fitted):
    df, frame, model = fitted
    leaf = leaf_of_each_row(model, frame)
    cents = model.centroids.pull()
    dist = model.transform(frame)
    assert list(dist.columns) == ["CLUSTER_DISTANCE"]
    got = dist.pull()["CLUSTER_DISTANCE"].to_numpy(dtype=float)
    assert len(got) == len(df)
    # distances of the attributes scaled to [0, 1]; a row's colour is its cluster's mode
    mean = {(c, a): v for c, a, v in zip(cents["CLUSTER_ID"], cents["ATTRIBUTE_NAME"],
                                         cents["MEAN"])}
    span = {a: df[a].max() - df[a].min() for a in ("X", "Y")}
    want = [math.sqrt(sum(((r[a] - mean[(leaf[r["ID"]], a)]) / span[a]) ** 2 for a in ("X", "Y")))
            for _, r in df.iterrows()]
    assert close(sorted(got), sorted(want))
    assert model.score(frame) == round(-float((got ** 2).sum()), 6)
    assert model.score(frame) < 0


def test_score_of_rows_at_their_centres_is_zero(blobs):
    df, frame = blobs
    # one point per cluster: every row is its own cluster's centre
    single = df[df["ID"].isin([5, 15, 25])]
    pts = m.push(single[["ID", "X", "Y"]].reset_index(drop=True))
    model = km(3).fit(pts, None, "ID")
    assert model.score(pts) == 0


def test_predictions(fitted):
    df, frame, model = fitted
    leaves = set(model.leaf_cluster_counts.pull()["CLUSTER_ID"])
    leaf = leaf_of_each_row(model, frame)
    assert set(leaf) == set(df["ID"]) and set(leaf.values()) == leaves
    # rows of one colour share a cluster
    by_colour = df.groupby("COLOR")["ID"].apply(lambda ids: {leaf[i] for i in ids})
    assert all(len(s) == 1 for s in by_colour) and len(set().union(*by_colour)) == 3
    proba = model.predict_proba(frame, supplemental_cols=frame[["ID"]]).pull()
    pcols = [c for c in proba.columns if c != "ID"]
    assert len(pcols) == 3
    assert close(proba[pcols].sum(axis=1), np.ones(len(df)))
    # topN=1 keeps each row's most probable cluster alone
    top = model.predict_proba(frame, topN=1).pull()
    assert (top.notna().sum(axis=1) == 1).all()
    assert close(top.max(axis=1), proba[pcols].max(axis=1))


def test_summary(fitted):
    df, frame, model = fitted
    text = repr(model)
    assert text.startswith(brelModel.__repr__(model))
    labels = ["Clusters: \n\n", "Taxonomy: \n\n", "Centroids: \n\n", "Leaf Cluster Counts: \n\n",
              "Cluster Hists: \n\n", "Rules: \n\n"]
    at = [text.index(label) for label in labels]
    assert at == sorted(at)
    clusters = model.clusters.pull().sort_values(by=["CLUSTER_ID"]).reset_index(drop=True)
    assert "Clusters: \n\n" + str(clusters) + "\n\n" in text


def test_attach_reads_the_same_details(fitted):
    df, frame, model = fitted
    other = km(model_name="KM_BLOBS")
    assert other._model_name == "KM_BLOBS" and other.case_id == "ID"
    for a in model._attrs():
        assert getattr(other, a).pull().equals(getattr(model, a).pull())


def test_partitioned_model(blobs):
    df, frame = blobs
    model = km(3, odms_partition_columns="GRP").fit(frame, None, "ID")
    assert model.partition
    for a in model._attrs():
        assert getattr(model, a).columns[0] == "PARTITION_NAME"
    tax = model.taxonomy.pull()
    clusters = model.clusters.pull()
    for part in ("A", "B"):
        c = clusters[clusters["PARTITION_NAME"] == part]
        t = tax[(tax["PARTITION_NAME"] == part) & tax["CHILD_CLUSTER_ID"].notna()]
        assert set(zip(t["PARENT_CLUSTER_ID"], t["CHILD_CLUSTER_ID"])) == \
            {(p, i) for i, p in zip(c["CLUSTER_ID"], c["PARENT_CLUSTER_ID"]) if not pd.isna(p)}
        assert c["ROW_CNT"].max() == (df["GRP"] == part).sum()
    text = repr(model)
    assert "Clusters: \n\n" in text and "Rules: \n\n" in text


def test_transform_of_no_rows(fitted):
    df, frame, model = fitted
    none = m.sync(query="select 1 ID, 1.5 X, 2.5 Y, 'red' COLOR from dual where 1 = 0")
    dist = model.transform(none)
    assert list(dist.columns) == ["CLUSTER_DISTANCE"] and len(dist) == 0


def test_iris_centroids_are_the_means_of_each_cluster(iris):
    model = km(3, kmns_random_seed=0).fit(iris.frame[["ID"] + iris.features], None, "ID")
    out = model.predict(iris.frame, iris.frame[["ID"]]).pull()
    data = iris.data.assign(LEAF=iris.data["ID"].map(dict(zip(out["ID"], out["PREDICTION"]))))
    cents = model.centroids.pull()
    counts = model.leaf_cluster_counts.pull()
    assert counts["CNT"].sum() == len(data)
    for cid, rows in data.groupby("LEAF"):
        c = cents[cents["CLUSTER_ID"] == cid].set_index("ATTRIBUTE_NAME")
        assert close(c.loc[iris.features, "MEAN"], rows[iris.features].mean(), tol=1e-9)
    # the root is the whole data set
    root = cents[cents["CLUSTER_ID"] == 1].set_index("ATTRIBUTE_NAME")
    assert close(root.loc[iris.features, "MEAN"], data[iris.features].mean(), tol=1e-9)
