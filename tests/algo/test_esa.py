"""Explicit semantic analysis models built in the stand-in server: the text policy check,
features from the build rows, text columns, transforms, comparisons and the summary."""
import numpy as np
import pandas as pd
import pytest

from _unsup import m, close, session  # noqa: F401 (fixtures)
from vek.algo.esa import esa
from vek.algo.model import brelModel


ROUTINE = "dbms_data_mining.algo_explicit_semantic_analys"
DOCS = pd.DataFrame({"ID": [1, 2, 3, 4],
                     "BODY": ["stock market shares trading prices",
                              "football match goal referee",
                              "bank interest rates and stock prices",
                              "tennis match and football scores"]})
NUMS = pd.DataFrame({"ID": [11, 12, 13, 14, 15],
                     "A": [1.0, 0.0, 2.0, 3.0, 0.5],
                     "B": [0.0, 1.0, 2.0, 0.5, 3.0],
                     "K": ["p", "q", "p", "q", "p"]})


def test_construction():
    model = esa(None, None, esas_topn_features=10)
    assert type(model).__bases__ == (brelModel,)
    assert model._algorithm_name == "Explicit Semantic Analysis"
    assert model.mining_function == "FEATURE_EXTRACTION"
    assert model._attrs() == ["features"] and model.features is None


@pytest.mark.parametrize("ctx", [{}, {"BODY": "TEXT"}])
def test_text_settings_need_a_policy(ctx):
    model = esa()
    with pytest.raises(ValueError, match="^Text Mining Policy is needed$"):
        model.fit(None, "NEVER", None, ctx)
    assert model.settings["algo_name2"] == ROUTINE
    assert model._model_name == ""


def test_features_are_the_build_rows(session):
    frame = m.push(NUMS)
    model = esa().fit(frame, None, "ID")
    assert model.settings["algo_name2"] == ROUTINE
    f = model.features.pull()
    assert list(f.columns) == ["FEATURE_ID", "ATTRIBUTE_NAME", "ATTRIBUTE_VALUE", "COEFFICIENT"]
    assert set(f["FEATURE_ID"]) == set(NUMS["ID"])
    assert list(f["FEATURE_ID"]) == sorted(f["FEATURE_ID"])
    # each feature is its row normalised: unit length
    norms = f.groupby("FEATURE_ID")["COEFFICIENT"].apply(lambda c: np.sqrt((c ** 2).sum()))
    assert close(norms, np.ones(len(NUMS)))
    # a row is most related to its own feature
    t = model.transform(frame, frame[["ID"]]).pull().set_index("ID")
    assert all(t.loc[i].idxmax().endswith("_%d" % i) for i in NUMS["ID"])
    sim = model.feature_compare(frame, None, ["ID"]).pull()
    assert len(sim) == len(NUMS) ** 2
    assert close(sim[sim["ID_A"] == sim["ID_B"]]["SIMILARITY"], np.ones(len(NUMS)))


def test_text_model(session):
    frame = m.push(DOCS)
    model = esa(kulm_text_policy_name="VEK_POLICY").fit(frame, None, "ID", {"BODY": "TEXT"})
    f = model.features.pull()
    # terms of a text column are sub-names: the attribute is named column.term
    terms = set(f[f["FEATURE_ID"] == 1]["ATTRIBUTE_NAME"])
    assert {"BODY.stock", "BODY.market", "BODY.prices"} <= terms
    query = m.push(pd.DataFrame({"ID": [100], "BODY": ["prices of stock shares"]}))
    t = model.transform(query, query[["ID"]], topN=2).pull()
    best = t.drop(columns="ID").iloc[0].dropna()
    assert {c.rsplit("_", 1)[1] for c in best.index} == {"1", "3"}


def test_summary(session):
    model = esa()
    assert repr(model) == brelModel.__repr__(model)
    model.fit(m.push(NUMS), None, "ID")
    text = repr(model)
    assert text.startswith(brelModel.__repr__(model))
    f = model.features.pull().sort_values(by=["FEATURE_ID", "ATTRIBUTE_NAME", "ATTRIBUTE_VALUE",
                                              "COEFFICIENT"])
    assert "Features: \n\n" + repr(f.reset_index(drop=True)) in text


def test_partitioned_model(session):
    data = NUMS.assign(G=["x", "y", "x", "y", "x"])
    model = esa(odms_partition_columns="G").fit(m.push(data), None, "ID")
    assert model.partition
    f = model.features.pull()
    assert list(f.columns) == ["PARTITION_NAME", "FEATURE_ID", "ATTRIBUTE_NAME",
                               "ATTRIBUTE_VALUE", "COEFFICIENT"]
    assert dict(zip(f["FEATURE_ID"], f["PARTITION_NAME"])) == dict(zip(data["ID"], data["G"]))
    assert "Features: \n\n" in repr(model)


def test_predict_gives_the_feature_of_highest_value(session):
    frame = m.push(NUMS)
    model = esa().fit(frame, None, "ID")
    pred = model.predict(frame, frame[["ID"]]).pull()
    t = model.transform(frame, frame[["ID"]]).pull().set_index("ID")
    best = t.idxmax(axis=1)
    assert all(best[i].endswith("_%s" % p) for i, p in zip(pred["ID"], pred["PREDICTION"]))
