"""Non-negative matrix factorization models built in the stand-in server: the H and W
matrices, transforms, comparisons and the summary."""
import numpy as np
import pandas as pd
import pytest

from _unsup import m, close, session  # noqa: F401 (fixtures)
from vek.algo.model import brelModel
from vek.algo.nmf import nmf


DATA = pd.DataFrame({"ID": [1, 2, 3, 4, 5, 6, 7, 8],
                     "A": [1.0, 2.0, 0.5, 4.0, 3.0, 2.5, 0.0, 1.5],
                     "B": [0.0, 1.5, 2.0, 1.0, 3.5, 0.5, 2.5, 3.0],
                     "K": ["p", "q", "p", "q", "q", "p", "p", "q"],
                     "G": ["x", "y"] * 4})
COLS = ["FEATURE_ID", "FEATURE_NAME", "ATTRIBUTE_NAME", "ATTRIBUTE_VALUE", "COEFFICIENT"]


@pytest.fixture
def frame(session):
    return m.push(DATA)


@pytest.fixture
def fitted(frame):
    model = nmf(feat_num_features=2, nmfs_random_seed=3)
    assert model.fit(frame[["ID", "A", "B", "K"]], None, "ID") is model
    return frame, model


def test_construction():
    model = nmf(None, None, feat_num_features=2)
    assert type(model).__bases__ == (brelModel,)
    assert model._algorithm_name == "Non-Negative Matrix Factorization"
    assert model.mining_function == "FEATURE_EXTRACTION"
    assert model._attrs() == ["h", "w"] and model.h is None and model.w is None
    with pytest.raises(TypeError):
        model.predict(None, None, True)      # no topN_attrs
    with pytest.raises(TypeError):
        model.predict(None, topN_attrs=1)


def matrix(frame):
    df = frame.pull()
    df["KEY"] = list(zip(df["ATTRIBUTE_NAME"], df["ATTRIBUTE_VALUE"].fillna("")))
    return df.pivot(index="FEATURE_ID", columns="KEY", values="COEFFICIENT")


def test_h_and_w(fitted):
    frame, model = fitted
    assert model.settings["algo_name2"] == "dbms_data_mining.algo_nonnegative_matrix_factor"
    assert list(model.h.columns) == COLS and list(model.w.columns) == COLS
    hdf = model.h.pull()
    # one row per feature and attribute value, the categorical K by value
    keys = set(zip(hdf["ATTRIBUTE_NAME"], hdf["ATTRIBUTE_VALUE"].fillna("")))
    assert keys == {("A", ""), ("B", ""), ("K", "p"), ("K", "q")}
    assert len(hdf) == 2 * len(keys) and (hdf["COEFFICIENT"] >= 0).all()
    assert list(hdf["FEATURE_ID"]) == sorted(hdf["FEATURE_ID"])
    # W holds the inverse coefficients: H Wt is the identity
    H, W = matrix(model.h), matrix(model.w)
    assert close(H.to_numpy(float) @ W[H.columns].to_numpy(float).T, np.eye(2))


def test_transform_and_compare(fitted):
    frame, model = fitted
    t = model.transform(frame, frame[["ID"]]).pull()
    fcols = [c for c in t.columns if c != "ID"]
    assert len(fcols) == 2 and len(t) == len(DATA) and (t[fcols] >= 0).all().all()
    top = model.transform(frame, topN=1).pull()
    assert (top.notna().sum(axis=1) == 1).all()
    sim = model.feature_compare(frame, ["A", "B", "K"], "ID").pull()
    assert list(sim.columns) == ["ID_A", "ID_B", "SIMILARITY"]
    same = sim[sim["ID_A"] == sim["ID_B"]]
    assert close(same["SIMILARITY"], np.ones(len(DATA)))


def test_summary(fitted):
    frame, model = fitted
    text = repr(model)
    assert text.startswith(brelModel.__repr__(model))
    assert 0 < text.index("H: \n\n") < text.index("W: \n\n")
    h = model.h.pull().sort_values(by=COLS[:4]).reset_index(drop=True)
    assert repr(h) in text
    model.h = None
    text = repr(model)
    assert "H: \n\n" not in text and "W: \n\n" in text
    model._model_name = ""
    assert repr(model) == brelModel.__repr__(model)


def test_partitioned_model(frame):
    model = nmf(feat_num_features=2, odms_partition_columns="G").fit(frame, None, "ID")
    assert model.partition
    for f in (model.h, model.w):
        assert list(f.columns) == ["PARTITION_NAME"] + COLS
    h = model.h.pull()
    assert set(h["PARTITION_NAME"]) == {"x", "y"}
    assert "W: \n\n" in repr(model)


def test_predict_gives_the_feature_of_highest_value(fitted):
    frame, model = fitted
    pred = model.predict(frame, frame[["ID"]]).pull()
    t = model.transform(frame, frame[["ID"]]).pull().set_index("ID")
    best = t.idxmax(axis=1)
    assert all(best[i].endswith("_%s" % p) for i, p in zip(pred["ID"], pred["PREDICTION"]))
