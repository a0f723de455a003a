"""The naive Bayes model class: construction, fitting with priors, prediction, the prior and
conditional probability frames and the printed summary."""
import numpy as np
import pandas as pd
import pytest

from vek.algo.model import brelModel
from vek.algo.nb import nb

PRIOR_COLUMNS = ["TARGET_NAME", "TARGET_VALUE", "PRIOR_PROBABILITY", "COUNT"]
COND_COLUMNS = ["TARGET_NAME", "TARGET_VALUE", "ATTRIBUTE_NAME", "ATTRIBUTE_SUBNAME",
                "ATTRIBUTE_VALUE", "CONDITIONAL_PROBABILITY", "COUNT"]


def xy(ds):
    return ds.frame[[ds.case_id] + ds.features], ds.frame[ds.target]


def test_new_object_holds_settings_and_no_details():
    m = nb(NABS_NUM_BINS=5)
    assert (m.priors, m.conditionals, m.case_id, m._sarnow) == (None, None, None, [])
    assert m._attrs() == ["priors", "conditionals"]
    assert (m._algorithm_name, m.mining_function, m.settings) == \
        ("Naive Bayes", "CLASSIFICATION", {"nabs_num_bins": 5})
    assert repr(m) == brelModel.__repr__(m)


def test_fit_predict_and_score(iris):
    x, y = xy(iris)
    m = nb()
    assert m.fit(x, y, case_id="ID") is m
    assert m.settings["algo_name2"] == "dbms_data_mining.algo_naive_bayes"
    pred = m.predict(x, supplemental_cols=y, proba=True).pull()
    assert list(pred.columns) == ["SPECIES", "PREDICTION", "PROBABILITY"]
    accuracy = (pred["SPECIES"] == pred["PREDICTION"]).mean()
    assert m.score(x, y) == pytest.approx(accuracy) and accuracy > 0.85
    p = m.predict_proba(x).pull()
    assert np.allclose(p.to_numpy(dtype=float).sum(axis=1), 1.0)


def test_priors_and_conditionals_are_the_model(iris):
    m = nb().fit(*xy(iris), case_id="ID")
    priors = m.priors.pull()
    assert list(m.priors.columns) == PRIOR_COLUMNS == list(priors.columns)
    assert (priors["TARGET_NAME"] == "SPECIES").all()
    assert priors["PRIOR_PROBABILITY"].sum() == pytest.approx(1.0)
    assert dict(zip(priors["TARGET_VALUE"], priors["COUNT"])) == \
        iris.data["SPECIES"].value_counts().to_dict()
    cond = m.conditionals.pull()
    assert list(cond.columns) == COND_COLUMNS
    assert set(cond["ATTRIBUTE_NAME"]) == set(iris.features)
    per = cond.groupby(["TARGET_VALUE", "ATTRIBUTE_NAME"])
    assert np.allclose(per["CONDITIONAL_PROBABILITY"].sum(), 1.0)
    assert (per["COUNT"].sum() == 50).all()
    keys = cond[["TARGET_NAME", "TARGET_VALUE", "ATTRIBUTE_NAME"]].apply(tuple, axis=1)
    assert list(keys) == sorted(keys)


@pytest.mark.parametrize("priors", [
    {"setosa": 0.6, "versicolor": 0.3, "virginica": 0.1},
    ["setosa", 0.6, "versicolor", 0.3, "virginica", 0.1],
])
def test_priors_argument_sets_the_prior_probabilities(iris, priors):
    x, y = xy(iris)
    m = nb()
    m.fit(x, y, None, priors)                 # priors is the fourth parameter
    assert len(m._sarnow) == 1
    got = m.priors.pull().set_index("TARGET_VALUE")["PRIOR_PROBABILITY"].to_dict()
    assert got == pytest.approx({"setosa": 0.6, "versicolor": 0.3, "virginica": 0.1})
    m.fit(x, y, None, None, "ID")
    assert len(m._sarnow) == 1 and m.case_id == "ID"


@pytest.mark.parametrize("unset", [(), ("priors",), ("conditionals",)])
def test_summary_sections(iris, unset):
    m = nb().fit(*xy(iris), case_id="ID")
    for a in unset:
        setattr(m, a, None)
    want = brelModel.__repr__(m)
    if m.priors is not None:
        p = m.priors.pull().sort_values(by=PRIOR_COLUMNS[:3]).reset_index(drop=True)
        want += "Priors: \n\n" + repr(p) + "\n\n"
    if m.conditionals is not None:
        c = m.conditionals.pull().sort_values(by=COND_COLUMNS[:2]).reset_index(drop=True)
        want += "Conditionals: \n\n" + repr(c)
    assert repr(m) == want
    m._model_name = ""
    assert repr(m) == brelModel.__repr__(m)


def test_partitioned_model_leads_with_the_partition(vek_session, iris):
    df = iris.data.copy()
    df["GRP"] = np.where(df["ID"] <= 75, "A", "B")
    frame = vek_session.create(df, table="IRIS_GRP")
    m = nb(ODMS_PARTITION_COLUMNS="GRP").fit(frame[["ID", "GRP"] + iris.features],
                                             frame["SPECIES"], case_id="ID")
    assert m.partition
    priors, cond = m.priors.pull(), m.conditionals.pull()
    assert list(priors.columns) == ["PARTITION_NAME"] + PRIOR_COLUMNS
    assert list(cond.columns) == ["PARTITION_NAME"] + COND_COLUMNS
    assert priors.groupby("PARTITION_NAME")["COUNT"].sum().to_dict() == {"A": 75, "B": 75}
    text = repr(m)
    p = priors.sort_values(by=["PARTITION_NAME"] + PRIOR_COLUMNS[:3]).reset_index(drop=True)
    c = cond.sort_values(by=["PARTITION_NAME"] + COND_COLUMNS[:2]).reset_index(drop=True)
    assert text.endswith("Priors: \n\n" + repr(p) + "\n\nConditionals: \n\n" + repr(c))
