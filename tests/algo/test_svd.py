"""Singular value decomposition models built in the stand-in server: the matrices U, D and V
reproduce the data, V keeps the attribute of each row, one-feature models, transforms,
comparisons and the summary."""
import numpy as np
import pandas as pd
import pytest

from _unsup import m, close, session  # noqa: F401 (fixtures)
from vek.algo.model import brelModel
from vek.algo.svd import svd


DATA = pd.DataFrame({"ID": [1, 2, 3, 4, 5, 6],
                     "A": [1.0, 2.0, 0.5, 4.0, 3.0, 2.5],
                     "B": [0.0, 1.5, 2.0, 1.0, 3.5, 0.5],
                     "C": [2.0, 0.5, 1.0, 3.0, 1.0, 4.0]})
ATTRS = ["A", "B", "C"]
U_ON = {"svds_u_matrix_output": "SVDS_U_MATRIX_ENABLE"}


@pytest.fixture
def frame(session):
    return m.push(DATA)


def feature_columns(cols):
    return [c for c in cols if c.startswith("'")]


def test_construction():
    model = svd(None, None, feat_num_features=2)
    assert type(model).__bases__ == (brelModel,)
    assert model._algorithm_name == "Singular Value Decomposition"
    assert model.mining_function == "FEATURE_EXTRACTION"
    assert model.settings == {"feat_num_features": 2}
    assert model._attrs() == ["features", "d", "v"]
    assert all(getattr(model, a) is None for a in ("features", "d", "v", "u"))
    assert not hasattr(svd, "predict_proba") and not hasattr(svd, "score")


def test_u_d_v_reproduce_the_data(frame):
    model = svd(**U_ON).fit(frame, "SVD_M", "ID")
    assert model.settings["algo_name2"] == "dbms_data_mining.algo_singular_value_decomp"
    assert model._attrs() == ["features", "d", "v", "u"]
    d = model.d.pull()
    v = model.v.pull()
    u = model.u.pull()
    assert list(d.columns) == ["FEATURE_ID", "VALUE"]
    ids = list(d["FEATURE_ID"])
    names = ["'%s'" % i for i in ids]
    assert ids == sorted(ids)
    assert list(v.columns) == ["ATTRIBUTE_NAME", "ATTRIBUTE_VALUE"] + names
    assert list(u.columns) == ["CASE_ID"] + names
    assert list(v["ATTRIBUTE_NAME"]) == ATTRS and v["ATTRIBUTE_VALUE"].isna().all()
    assert list(u["CASE_ID"]) == list(DATA["ID"])
    U = u[names].to_numpy(float)
    V = v[names].to_numpy(float)
    X = U @ np.diag(d["VALUE"].to_numpy(float)) @ V.T
    assert close(X, DATA[ATTRS].to_numpy(float))
    # V and U have orthonormal columns
    assert close(V.T @ V, np.eye(len(ids))) and close(U.T @ U, np.eye(len(ids)))
    # the long form of V holds the same entries
    feats = model.features.pull()
    assert list(feats.columns) == ["FEATURE_ID", "ATTRIBUTE_NAME", "ATTRIBUTE_VALUE", "VALUE"]
    long = feats.pivot(index="ATTRIBUTE_NAME", columns="FEATURE_ID", values="VALUE")
    assert close(long.loc[ATTRS, ids].to_numpy(float), V)
    # scoring gives each row its U coordinates
    t = model.transform(frame, frame[["ID"]]).pull().sort_values("ID")
    assert close(t[[c for c in t.columns if c != "ID"]].to_numpy(float), U)
    top = model.transform(frame, topN=1).pull()
    assert (top.notna().sum(axis=1) == 1).all()


def test_single_feature(frame):
    model = svd(feat_num_features=1).fit(frame, None, "ID")
    v = model.v.pull()
    assert list(v.columns) == ["ATTRIBUTE_NAME", "ATTRIBUTE_VALUE", "'1'"]
    assert list(v["ATTRIBUTE_NAME"]) == ATTRS
    _, s, vt = np.linalg.svd(DATA[ATTRS].to_numpy(float), full_matrices=False)
    assert close(np.abs(v["'1'"].to_numpy(float)), np.abs(vt[0]))
    assert close(model.d.pull()["VALUE"], s[:1])
    assert "V: \n\n" in repr(model)


def test_categorical_values_name_their_rows(session):
    data = DATA.assign(K=["p", "q", "p", "q", "q", "p"])
    model = svd().fit(m.push(data), None, "ID")
    v = model.v.pull()
    keys = list(zip(v["ATTRIBUTE_NAME"], v["ATTRIBUTE_VALUE"].where(v["ATTRIBUTE_VALUE"].notna(),
                                                                     None)))
    assert keys == [("A", None), ("B", None), ("C", None), ("K", "p"), ("K", "q")]
    feats = model.features.pull()
    names = feature_columns(v.columns)
    for _, r in feats.iterrows():
        row = v[(v["ATTRIBUTE_NAME"] == r["ATTRIBUTE_NAME"]) &
                ((v["ATTRIBUTE_VALUE"] == r["ATTRIBUTE_VALUE"]) |
                 (v["ATTRIBUTE_VALUE"].isna() & pd.isna(r["ATTRIBUTE_VALUE"])))]
        assert len(row) == 1
        assert np.isclose(row["'%s'" % r["FEATURE_ID"]].iloc[0], r["VALUE"])
    assert len(names) == len(model.d.pull())


def test_model_without_details(frame):
    model = svd(kulm_details="KULM_DISABLE", **U_ON).fit(frame, None, "ID")
    assert len(model.d) == 0 and len(model.features) == 0
    assert list(model.v.columns) == ["ATTRIBUTE_NAME", "ATTRIBUTE_VALUE"] and len(model.v) == 0
    assert list(model.u.columns) == ["CASE_ID"] and len(model.u) == 0
    assert "V: \n\n" in repr(model)


@pytest.mark.parametrize("case_id, settings", [(None, U_ON), ("ID", {}),
                                               ("ID", {"svds_u_matrix_output":
                                                       "SVDS_U_MATRIX_DISABLE"})])
def test_no_u_matrix(frame, case_id, settings):
    model = svd(**settings).fit(frame, None, case_id)
    assert model.u is None and model._attrs() == ["features", "d", "v"]
    text = repr(model)
    assert "V: \n\n" in text and "U: \n\n" not in text


def test_predict_gives_the_feature_of_highest_value(frame):
    model = svd(**U_ON).fit(frame, None, "ID")
    pred = model.predict(frame, frame[["ID"]]).pull()
    t = model.transform(frame, frame[["ID"]]).pull()
    fcols = [c for c in t.columns if c != "ID"]
    best = t.set_index("ID")[fcols].idxmax(axis=1)
    assert all(best[i].endswith("_%s" % p) for i, p in zip(pred["ID"], pred["PREDICTION"]))


def test_compare(frame):
    model = svd().fit(frame, None, "ID")
    sim = model.feature_compare(frame, ATTRS, ["ID"]).pull()
    assert list(sim.columns) == ["ID_A", "ID_B", "SIMILARITY"] and len(sim) == 36
    same = sim[sim["ID_A"] == sim["ID_B"]]
    assert close(same["SIMILARITY"], np.ones(6))
    pairs = sim.set_index(["ID_A", "ID_B"])["SIMILARITY"]
    assert all(np.isclose(pairs[(a, b)], pairs[(b, a)]) for a, b in pairs.index)


def test_summary(frame):
    model = svd(**U_ON)
    assert repr(model) == brelModel.__repr__(model)
    model.fit(frame, None, "ID")
    text = repr(model)
    assert text.startswith(brelModel.__repr__(model))
    at = [text.index(label + ": \n\n") for label in ("Features", "D", "V", "U")]
    assert at == sorted(at)


def test_partitioned_model(session):
    data = DATA.assign(G=["x", "x", "x", "y", "y", "y"])
    model = svd(odms_partition_columns="G", **U_ON).fit(m.push(data), None, "ID")
    assert model.partition
    for a in ("features", "d", "v", "u"):
        assert getattr(model, a).columns[0] == "PARTITION_NAME"
    v = model.v.pull()
    u = model.u.pull()
    d = model.d.pull()
    names = feature_columns(v.columns)
    assert feature_columns(u.columns) == names
    assert list(v.columns[:3]) == ["PARTITION_NAME", "ATTRIBUTE_NAME", "ATTRIBUTE_VALUE"]
    # each partition's matrices reproduce its own rows
    for part, rows in data.groupby("G"):
        dv = d[d["PARTITION_NAME"] == part]
        cols = ["'%s'" % i for i in dv["FEATURE_ID"]]
        V = v[v["PARTITION_NAME"] == part][cols].to_numpy(float)
        U = u[u["PARTITION_NAME"] == part][cols].to_numpy(float)
        X = U @ np.diag(dv["VALUE"].to_numpy(float)) @ V.T
        assert close(X, rows[ATTRS].to_numpy(float))
    assert "U: \n\n" in repr(model)


def test_iris_is_reproduced(iris):
    model = svd(**U_ON).fit(iris.frame[["ID"] + iris.features], None, "ID")
    d = model.d.pull()
    names = ["'%s'" % i for i in d["FEATURE_ID"]]
    v = model.v.pull().set_index("ATTRIBUTE_NAME").loc[iris.features]
    u = model.u.pull().set_index("CASE_ID").loc[iris.data["ID"]]
    X = u[names].to_numpy(float) @ np.diag(d["VALUE"].to_numpy(float)) @ \
        v[names].to_numpy(float).T
    assert close(X, iris.data[iris.features].to_numpy(float), tol=1e-8)
