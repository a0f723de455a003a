"""The random forest model class: construction, fitting, prediction, attribute importance,
re-synchronising through the object and the printed summary."""
import numpy as np
import pandas as pd
import pytest

from vek.algo.model import brelModel
from vek.algo.rf import rf

IMPORTANCE = ["ATTRIBUTE_NAME", "ATTRIBUTE_SUBNAME", "ATTRIBUTE_IMPORTANCE"]


def xy(ds):
    return ds.frame[[ds.case_id] + ds.features], ds.frame[ds.target]


class Recording(rf):
    """Records the detail queries it is asked to frame and the calls of its own _sync."""

    def _reset(self):
        super()._reset()
        self.queries = []
        self.syncs = 0

    def _create_frame(self, query, sarnow=[]):
        self.queries.append(query)
        return super()._create_frame(query, sarnow=sarnow)

    def _sync(self, modname, owner=None):
        self.syncs += 1
        return super()._sync(modname, owner)


def test_new_object_holds_settings_and_no_details():
    m = rf(RFOR_NUM_TREES=5)
    assert (m.importance, m.case_id, m._sarnow, m._attrs()) == (None, None, [], ["importance"])
    assert (m._algorithm_name, m.mining_function, m.settings) == \
        ("Random Forest", "CLASSIFICATION", {"rfor_num_trees": 5})
    assert repr(m) == brelModel.__repr__(m)


def test_fit_predict_score_and_importance(iris):
    x, y = xy(iris)
    m = rf(RFOR_NUM_TREES=10)
    assert m.fit(x, y, case_id="ID") is m
    assert m.settings["algo_name2"] == "dbms_data_mining.algo_random_forest"
    pred = m.predict(x, supplemental_cols=y).pull()
    accuracy = (pred["SPECIES"] == pred["PREDICTION"]).mean()
    assert m.score(x, y) == pytest.approx(accuracy) and accuracy > 0.9
    assert list(m.predict_proba(x).pull().columns) == \
        ["PROBABILITY_OF_setosa", "PROBABILITY_OF_versicolor", "PROBABILITY_OF_virginica"]
    imp = m.importance.pull()
    assert list(imp.columns) == IMPORTANCE
    assert list(imp["ATTRIBUTE_NAME"]) == sorted(iris.features)
    assert imp["ATTRIBUTE_IMPORTANCE"].sum() == pytest.approx(1.0)
    top = imp.sort_values("ATTRIBUTE_IMPORTANCE")["ATTRIBUTE_NAME"].iloc[-1]
    assert top.startswith("PETAL")


def test_cost_matrix_adds_its_reference(iris):
    x, y = xy(iris)
    m = rf(RFOR_NUM_TREES=5)
    m.fit(x, y, None, [("setosa", "virginica", 2), ("virginica", "setosa", 2)], "ID")
    assert len(m._sarnow) == 1 and m.case_id == "ID"


@pytest.mark.parametrize("kulm, frames", [("KULM_ENABLE", 2), ("KULM_DISABLE", 1)])
def test_sync_through_the_object_reads_importance_once_more_when_enabled(
        iris, tarvex_user, kulm, frames):
    x, y = xy(iris)
    rf(RFOR_NUM_TREES=5, KULM_DETAILS=kulm).fit(x, y, model_name="RF_KEPT", case_id="ID")
    attached = Recording("RF_KEPT")        # the constructor attaches through the base
    assert attached.syncs == 0 and len(attached.queries) == 1
    m = Recording()
    m._sync("RF_KEPT", tarvex_user["user"])
    assert m.syncs == 1 and len(m.queries) == frames
    assert len(set(m.queries)) == 1 and m.queries[0] == attached.queries[0]
    assert m._model_name == "RF_KEPT" and m.case_id == "ID"
    assert len(m.importance.pull()) == (4 if kulm == "KULM_ENABLE" else 0)


def test_summary_appends_the_importance_section(iris):
    m = rf(RFOR_NUM_TREES=5).fit(*xy(iris), case_id="ID")
    imp = m.importance.pull().sort_values(by=IMPORTANCE).reset_index(drop=True)
    assert repr(m) == brelModel.__repr__(m) + "Importance: \n\n" + repr(imp) + "\n\n"
    m.importance = None
    assert repr(m) == brelModel.__repr__(m)


def test_partitioned_importance_leads_with_the_partition(vek_session, iris):
    df = iris.data.copy()
    df["GRP"] = np.where(df["ID"] % 3 == 0, "P0", "P1")
    frame = vek_session.create(df, table="IRIS_GRP")
    m = rf(RFOR_NUM_TREES=5, ODMS_PARTITION_COLUMNS="GRP")
    m.fit(frame[["ID", "GRP"] + iris.features], frame["SPECIES"], case_id="ID")
    imp = m.importance.pull()
    assert list(imp.columns) == ["PARTITION_NAME"] + IMPORTANCE
    assert imp.groupby("PARTITION_NAME")["ATTRIBUTE_IMPORTANCE"].sum().to_numpy() == \
        pytest.approx([1.0, 1.0])
    keys = list(imp[["PARTITION_NAME", "ATTRIBUTE_NAME"]].itertuples(index=False))
    assert keys == sorted(keys)
    shown = imp.sort_values(by=list(imp.columns)).reset_index(drop=True)
    assert repr(m).endswith("Importance: \n\n" + repr(shown) + "\n\n")
