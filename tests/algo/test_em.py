"""Expectation maximization models built in the stand-in server: construction, the cluster
tree, centroids, components and importances against the data, predictions and the summary."""
import math

import numpy as np
import pandas as pd
import pytest

from _unsup import m, blobs, close, session  # noqa: F401 (fixtures)
from vek.algo.em import em
from vek.algo.model import brelModel


ATTRS = ["clusters", "taxonomy", "centroids", "attribute_importance", "projection", "components",
         "cluster_hists", "rules", "leaf_cluster_counts"]


def test_construction():
    model = em(4, None, None, clus_num_clusters=2, emcs_num_iterations=50)
    assert type(model).__bases__ == (brelModel,)
    assert model._algorithm_name == "Expectation Maximization"
    assert model.mining_function == "CLUSTERING"
    assert list(model.settings.items())[-1] == ("clus_num_clusters", 4)
    assert model.settings["emcs_num_iterations"] == 50
    assert model._attrs() == ATTRS and model._attrs() is not model._attrs()
    assert all(getattr(model, a) is None for a in ATTRS)
    assert em(model_name="")._model_name == ""
    with pytest.raises(TypeError):
        model.fit(None, None, None, None)  # em's fit takes no text settings


@pytest.fixture
def fitted(blobs):
    df, frame = blobs
    model = em(3, emcs_random_seed=1)
    assert model.fit(frame[["ID", "X", "Y", "COLOR"]], "EM_BLOBS", "ID") is model
    assert model.settings["algo_name2"] == "dbms_data_mining.algo_expectation_maximization"
    return df, frame, model


def test_taxonomy_is_the_tree_of_the_clusters(fitted):
    df, frame, model = fitted
    clusters = model.clusters.pull()
    assert list(clusters.columns) == ["CLUSTER_ID", "CLUSTER_NAME", "RECORD_COUNT", "PARENT",
                                      "TREE_LEVEL", "LEFT_CHILD_ID", "RIGHT_CHILD_ID"]
    parent = {c: p for c, p in zip(clusters["CLUSTER_ID"], clusters["PARENT"]) if not pd.isna(p)}
    count = dict(zip(clusters["CLUSTER_ID"], clusters["RECORD_COUNT"]))
    tax = model.taxonomy.pull()
    assert list(tax.columns) == ["PARENT_CLUSTER_ID", "CHILD_CLUSTER_ID"]
    edges = {(p, c) for p, c in zip(tax["PARENT_CLUSTER_ID"], tax["CHILD_CLUSTER_ID"])
             if not pd.isna(c)}
    assert edges == {(p, c) for c, p in parent.items()}
    childless = set(tax[tax["CHILD_CLUSTER_ID"].isna()]["PARENT_CLUSTER_ID"])
    assert childless == set(count) - set(parent.values())
    assert len(tax) == len(edges) + len(childless)
    # the children's links agree with the left and right child columns
    for _, r in clusters.iterrows():
        kids = {c for p, c in edges if p == r["CLUSTER_ID"]}
        assert kids == {k for k in (r["LEFT_CHILD_ID"], r["RIGHT_CHILD_ID"]) if not pd.isna(k)}
    lcc = model.leaf_cluster_counts.pull()
    assert dict(zip(lcc["CLUSTER_ID"], lcc["CNT"])) == {c: count[c] for c in childless}
    assert sum(lcc["CNT"]) == len(df) == count[1]


def test_centroids_components_and_importance(fitted):
    df, frame, model = fitted
    pred = model.predict(frame, supplemental_cols=frame[["ID"]]).pull()
    df = df.assign(LEAF=df["ID"].map(dict(zip(pred["ID"], pred["PREDICTION"]))))
    cents = model.centroids.pull()
    for cid, rows in df.groupby("LEAF"):
        c = cents[cents["CLUSTER_ID"] == cid].set_index("ATTRIBUTE_NAME")
        assert math.isclose(c.loc["X", "MEAN"], rows["X"].mean(), abs_tol=1e-9)
        assert math.isclose(c.loc["Y", "MEAN"], rows["Y"].mean(), abs_tol=1e-9)
        assert c.loc["COLOR", "MODE_VALUE"] == rows["COLOR"].iloc[0]

    comps = model.components.pull()
    assert list(comps.columns) == ["COMPONENT_ID", "CLUSTER_ID", "PRIOR_PROBABILITY"]
    assert set(comps["CLUSTER_ID"]) == set(df["LEAF"])
    assert math.isclose(comps["PRIOR_PROBABILITY"].sum(), 1.0, abs_tol=1e-9)

    imp = model.attribute_importance.pull()
    assert list(imp.columns) == ["ATTRIBUTE_NAME", "ATTRIBUTE_IMPORTANCE_VALUE",
                                 "ATTRIBUTE_RANK"]
    assert set(imp["ATTRIBUTE_NAME"]) == {"X", "Y", "COLOR"}
    ranked = imp.sort_values("ATTRIBUTE_RANK")
    assert list(ranked["ATTRIBUTE_IMPORTANCE_VALUE"]) == \
        sorted(ranked["ATTRIBUTE_IMPORTANCE_VALUE"], reverse=True)

    # no nested or text data: no projections
    proj = model.projection
    assert list(proj.columns) == ["FEATURE_NAME", "ATTRIBUTE_NAME", "ATTRIBUTE_VALUE",
                                  "COEFFICIENT"]
    assert len(proj) == 0


def test_histograms_and_rules(fitted):
    df, frame, model = fitted
    count = dict(zip(*[model.clusters.pull()[c] for c in ("CLUSTER_ID", "RECORD_COUNT")]))
    hists = model.cluster_hists.pull()
    assert list(hists.columns) == ["cluster.id", "variable", "bin.id", "lower.bound",
                                   "upper.bound", "label", "count"]
    for (cid, var), rows in hists.groupby(["cluster.id", "variable"]):
        if var in ("X", "Y"):
            assert rows["count"].sum() == count[cid]
    rules = model.rules.pull()
    assert list(rules.columns) == ["cluster.id", "rhs.support", "rhs.conf", "lhr.support",
                                   "lhs.conf", "lhs.var", "lhs.var.support", "lhs.var.conf",
                                   "predicate"]
    assert len(rules) > 0
    assert all(r["rhs.support"] == count[r["cluster.id"]] for _, r in rules.iterrows())
    assert close(rules["rhs.conf"], rules["rhs.support"] / rules["rhs.support"].max())


def test_probabilities(fitted):
    df, frame, model = fitted
    proba = model.predict_proba(frame, frame[["ID"]]).pull()
    pcols = [c for c in proba.columns if c != "ID"]
    assert len(pcols) == 3 and close(proba[pcols].sum(axis=1), np.ones(len(df)))
    pred = model.predict(frame, frame[["ID"]]).pull()
    best = proba.set_index("ID")[pcols].idxmax(axis=1)
    assert all(best[i] == "PROBABILITY_OF_%s" % p for i, p in zip(pred["ID"], pred["PREDICTION"]))


def test_summary_leaves_out_empty_sections(fitted):
    df, frame, model = fitted
    text = repr(model)
    assert text.startswith(brelModel.__repr__(model))
    labels = ["Clusters: ", "Taxonomy: ", "Centroids: ", "Leaf Cluster Counts: ",
              "Attribute Importance: ", "Components: ", "Cluster Hists: ", "Rules: "]
    at = [text.index(label + "\n\n") for label in labels]
    assert at == sorted(at)
    assert "Projection: " not in text
    comps = model.components.pull().sort_values(by=["COMPONENT_ID", "CLUSTER_ID"])
    assert "Components: \n\n" + str(comps.reset_index(drop=True)) + "\n\n" in text


def test_partitioned_model(blobs):
    df, frame = blobs
    model = em(2, odms_partition_columns="GRP").fit(frame, None, "ID")
    assert model.partition
    for a in ATTRS:
        assert getattr(model, a).columns[0] == "PARTITION_NAME"
    tax = model.taxonomy.pull()
    clusters = model.clusters.pull()
    for part in ("A", "B"):
        c = clusters[clusters["PARTITION_NAME"] == part]
        t = tax[(tax["PARTITION_NAME"] == part) & tax["CHILD_CLUSTER_ID"].notna()]
        assert set(zip(t["PARENT_CLUSTER_ID"], t["CHILD_CLUSTER_ID"])) == \
            {(p, i) for i, p in zip(c["CLUSTER_ID"], c["PARENT"]) if not pd.isna(p)}
    text = repr(model)
    assert "Clusters: \n\n" in text and "Components: \n\n" in text
