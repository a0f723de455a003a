"""The XGBoost model class: the server release check, mining functions, fitting with text
columns, prediction, attribute importance and the printed summary."""
import types

import numpy as np
import pandas as pd
import pytest

import vek.algo.xgb as xgb_module
from vek.algo.model import brelModel
from vek.algo.xgb import xgb

CLASSIFICATION = ["ATTRIBUTE_NAME", "ATTRIBUTE_SUBNAME", "ATTRIBUTE_VALUE", "GAIN", "COVER",
                  "FREQUENCY"]
REGRESSION = ["ATTRIBUTE_NAME", "ATTRIBUTE_SUBNAME", "ATTRIBUTE_VALUE", "WEIGHT", "CLASS"]
VERSION_ERROR = "^xgb is supported in version 21 or later$"


def xy(ds):
    return ds.frame[[ds.case_id] + ds.features], ds.frame[ds.target]


@pytest.fixture
def server_release(monkeypatch):
    """Sets the connection that the class sees: None, or one reporting a release text."""
    def use(version):
        conn = None if version is None else types.SimpleNamespace(version=version)
        monkeypatch.setattr(xgb_module, "_get_conn", lambda: conn)
    return use


@pytest.mark.parametrize("version, function, error", [
    ("19.3.0.0.0", "regression", VERSION_ERROR),
    ("19.3.0.0.0", "no such function", VERSION_ERROR),     # the release is checked first
    ("20.9", "classification", VERSION_ERROR),
    ("21.1.0.0.0", "Classification", None),
    ("21", "REGRESSION", None),
    ("23.15.0.0.0", "regression", None),
    (None, "regression", None),                             # no connection: no check
    (None, "no such function", "^mining_function no such function is invalid$"),
    ("23.15.0.0.0", "ranking", "^mining_function ranking is invalid$"),
])
def test_release_and_mining_function_checks(server_release, version, function, error):
    server_release(version)
    if error:
        with pytest.raises(ValueError, match=error):
            xgb(function)
        return
    m = xgb(function, XGBOOST_MAX_DEPTH=3)
    assert m.mining_function == function.upper() and m.settings == {"xgboost_max_depth": 3}
    assert (m.importance, m.case_id, m._sarnow, m._attrs()) == (None, None, [], ["importance"])
    assert m._algorithm_name == "XGBOOST"
    assert not hasattr(m, "score")


def test_the_session_server_is_recent_enough(vek_session):
    assert xgb().mining_function == "CLASSIFICATION"


@pytest.mark.parametrize("function, data, columns", [
    ("classification", "iris", CLASSIFICATION),
    ("regression", "diabetes", REGRESSION),
])
def test_fit_predict_and_importance(request, function, data, columns):
    ds = request.getfixturevalue(data)
    x, y = xy(ds)
    m = xgb(function, XGBOOST_NUM_ROUND=20)
    assert m.fit(x, y, None, "ID") is m                     # the fourth parameter: case id
    assert m.case_id == "ID" and m._sarnow == []
    assert m.settings["algo_name2"] == "dbms_data_mining.algo_xgboost"
    pred = m.predict(x, supplemental_cols=y).pull()
    assert list(pred.columns) == [ds.target, "PREDICTION"]
    imp = m.importance.pull()
    assert list(imp.columns) == columns
    assert set(imp["ATTRIBUTE_NAME"]) <= set(ds.features) and len(imp) > 1
    if function == "classification":
        assert (pred[ds.target] == pred["PREDICTION"]).mean() > 0.95
        p = m.predict_proba(x).pull().to_numpy(dtype=float)
        assert p.shape == (150, 3) and np.allclose(p.sum(axis=1), 1.0)
    else:
        err = pred["PREDICTION"].astype(float) - pred[ds.target].astype(float)
        assert err.abs().mean() < pred[ds.target].astype(float).std()
        with pytest.raises(TypeError, match="^Only classification algorithm could call "
                                            "predict_proba function$"):
            m.predict_proba(x)


def test_text_columns_through_ctx_settings(vek_session):
    rng = np.random.default_rng(3)
    good = rng.random(120) < 0.5
    notes = np.where(good, "works well great value", "broke after a week poor")
    df = pd.DataFrame({"ID": range(120), "PRICE": rng.normal(10, 2, 120).round(2),
                       "NOTE": [n + " " + w for n, w in zip(notes, rng.choice(
                           ["box", "shipping", "colour"], 120))],
                       "LIKED": np.where(good, "yes", "no")})
    frame = vek_session.create(df, table="REVIEWS")
    m = xgb().fit(frame[["ID", "PRICE", "NOTE"]], frame["LIKED"], None, "ID",
                  {"NOTE": {"TEXT": "TOKEN_TYPE:NORMAL"}})
    imp = m.importance.pull()
    note = imp[imp["ATTRIBUTE_NAME"] == "NOTE"]
    assert len(note) and note["ATTRIBUTE_SUBNAME"].notna().all()
    pred = m.predict(frame[["ID", "PRICE", "NOTE"]], supplemental_cols=frame["LIKED"]).pull()
    assert (pred["LIKED"] == pred["PREDICTION"]).all()


def test_summary_and_detail_read(iris):
    m = xgb(XGBOOST_NUM_ROUND=5).fit(*xy(iris), case_id="ID")
    imp = m.importance.pull().sort_values(by=CLASSIFICATION[:2]).reset_index(drop=True)
    assert repr(m) == brelModel.__repr__(m) + "ATTRIBUTE IMPORTANCE: \n\n" + repr(imp)
    assert list(imp.index) == list(range(len(imp)))
    # only the two upper-case mining functions have an importance view
    m.mining_function = "classification"
    m._sync_details()
    assert m.importance is None and repr(m) == brelModel.__repr__(m)
    m.mining_function = "CLASSIFICATION"
    m._sync_details()
    m._model_name = ""
    assert m.importance is not None and repr(m) == brelModel.__repr__(m)


def test_partitioned_summary_sorts_by_the_partition_first(vek_session, iris):
    df = iris.data.copy()
    df["GRP"] = np.where(df["ID"] % 2 == 0, "EVEN", "ODD")
    frame = vek_session.create(df, table="IRIS_GRP")
    m = xgb(ODMS_PARTITION_COLUMNS="GRP", XGBOOST_NUM_ROUND=5)
    m.fit(frame[["ID", "GRP"] + iris.features], frame["SPECIES"], case_id="ID")
    imp = m.importance.pull()
    assert list(imp.columns) == ["PARTITION_NAME"] + CLASSIFICATION
    assert set(imp["PARTITION_NAME"]) == {"EVEN", "ODD"}
    shown = imp.sort_values(by=["PARTITION_NAME"] + CLASSIFICATION[:2]).reset_index(drop=True)
    assert repr(m).endswith("ATTRIBUTE IMPORTANCE: \n\n" + repr(shown))
