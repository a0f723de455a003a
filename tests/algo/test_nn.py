"""The neural network model class: mining functions, fitting, prediction, topology and
weights, settings derived from the topology, re-synchronising and the printed summary."""
import warnings

import numpy as np
import pandas as pd
import pytest

from vek.algo.model import brelModel
from vek.algo.nn import nn

TOPOLOGY = ["HIDDEN_LAYER_ID", "NUM_NODE", "ACTIVATION_FUNCTION"]
WEIGHTS = ["LAYER", "IDX_FROM", "IDX_TO", "ATTRIBUTE_NAME", "ATTRIBUTE_SUBNAME",
           "ATTRIBUTE_VALUE", "TARGET_VALUE", "WEIGHT"]
EMPTY = "The tolopogy of the model is empty"


def xy(ds):
    return ds.frame[[ds.case_id] + ds.features], ds.frame[ds.target]


class Recording(nn):
    """Records the detail queries it is asked to frame."""

    def _reset(self):
        super()._reset()
        self.queries = []

    def _create_frame(self, query, sarnow=[]):
        self.queries.append(query)
        return super()._create_frame(query, sarnow=sarnow)


@pytest.mark.parametrize("given, function", [
    ("classification", "CLASSIFICATION"), ("Regression", "REGRESSION"),
    ("REGRESSION", "REGRESSION"), ("cLaSsIfIcAtIoN", "CLASSIFICATION"),
])
def test_mining_function_in_any_case(given, function):
    m = nn(given, NNET_HIDDEN_LAYERS=1)
    assert (m.mining_function, m.settings, m._algorithm_name) == \
        (function, {"nnet_hidden_layers": 1}, "Neural Network")
    assert (m.topology, m.weights, m.case_id, m._sarnow) == (None, None, None, [])
    assert m._attrs() == ["topology", "weights"]


@pytest.mark.parametrize("given, shown", [("clustering", "clustering"), ("", ""),
                                          (None, "None"), (3, "3")])
def test_other_mining_functions_are_refused(given, shown):
    with pytest.raises(ValueError) as e:
        nn(given)
    assert str(e.value) == "mining_function %s is invalid" % shown


def test_regression_network(diabetes):
    x, y = xy(diabetes)
    m = nn("Regression", NNET_NODES_PER_LAYER=8, NNET_ITERATIONS=500)
    with pytest.raises(TypeError, match="^Only classification algorithm could call "
                                        "predict_proba function$"):
        m.predict_proba(x)
    assert m.fit(x, y, None, "ID") is m               # the fourth parameter is the case id
    assert m.case_id == "ID"
    assert m.settings["algo_name2"] == "dbms_data_mining.algo_neural_network"
    pred = m.predict(x, supplemental_cols=y).pull()
    assert list(pred.columns) == ["PROGRESSION", "PREDICTION"]
    actual, got = pred["PROGRESSION"].astype(float), pred["PREDICTION"].astype(float)
    r2 = 1 - ((actual - got) ** 2).sum() / ((actual - actual.mean()) ** 2).sum()
    assert m.score(x, y) == pytest.approx(r2) and r2 > 0.3
    assert (m.weights.pull()["TARGET_VALUE"].isna()).all()


def test_classification_network_topology_and_weights(iris):
    x, y = xy(iris)
    m = nn(NNET_NODES_PER_LAYER="3,5", NNET_ACTIVATIONS="NNET_ACTIVATIONS_TANH")
    m.fit(x, y, case_id="ID", class_weight={"setosa": 1, "versicolor": 2, "virginica": 2})
    assert len(m._sarnow) == 1
    assert m.score(x, y) > 0.9
    probs = m.predict_proba(x).pull()
    assert np.allclose(probs.to_numpy(dtype=float).sum(axis=1), 1.0)
    topo = m.topology.pull()
    assert list(topo.columns) == TOPOLOGY
    assert topo.values.tolist() == [[1, 3, "NNET_ACTIVATIONS_TANH"],
                                    [2, 5, "NNET_ACTIVATIONS_TANH"]]
    w = m.weights.pull()
    assert list(w.columns) == WEIGHTS
    # weights and a bias per target node: 4 inputs -> 3 -> 5 -> 3 classes
    assert len(w) == (4 + 1) * 3 + (3 + 1) * 5 + (5 + 1) * 3
    assert set(w.loc[w["LAYER"] == 0, "ATTRIBUTE_NAME"].dropna()) == set(iris.features)
    assert set(w.loc[w["LAYER"] == 2, "TARGET_VALUE"]) == {"setosa", "versicolor", "virginica"}
    keys = list(w[["LAYER", "IDX_FROM", "IDX_TO"]].fillna(np.inf).itertuples(index=False))
    assert keys == sorted(keys)


@pytest.mark.parametrize("activation", ["NNET_ACTIVATIONS_LOG_SIG", "NNET_ACTIVATIONS_LINEAR",
                                        "NNET_ACTIVATIONS_TANH"])
def test_activation_names(iris, activation):
    m = nn(NNET_ACTIVATIONS=activation, NNET_NODES_PER_LAYER=2).fit(*xy(iris), case_id="ID")
    assert list(m.topology.pull()["ACTIVATION_FUNCTION"]) == [activation]


def test_unknown_activation_code_reads_as_missing(vek_session, iris):
    codes = pd.DataFrame({"HIDDEN_LAYER_ID": range(1, 8), "NUM_NODE": [2] * 7,
                          "ACTIVATION_FUNCTION": range(7)})
    vek_session.create(codes, table="PS_CODES")

    class Codes(nn):
        def _addrefIdx(self, prefix, k=None):
            return '"PS_CODES"' if prefix == "DM$PS" else super()._addrefIdx(prefix, k)

    m = Codes(NNET_NODES_PER_LAYER=2).fit(*xy(iris), case_id="ID")
    assert list(m.topology.pull()["ACTIVATION_FUNCTION"]) == [
        "NNET_ACTIVATIONS_LOG_SIG", "NNET_ACTIVATIONS_LINEAR", "NNET_ACTIVATIONS_TANH",
        "NNET_ACTIVATIONS_ARCTAN", "NNET_ACTIVATIONS_BIPOLAR_SIG", None, None]


# -- settings -----------------------------------------------------------------------------------

def test_settings_derived_from_the_topology(iris):
    x, y = xy(iris)
    m = nn(NNET_NODES_PER_LAYER="3,5").fit(x, y, case_id="ID")
    assert m.get_params() == {"ALGO_NAME": "ALGO_NEURAL_NETWORK",   # as the base gives them
                              "NNET_NODES_PER_LAYER": "3,5"}
    deep = m.get_params(deep=True)
    assert deep["NNET_NODES_PER_LAYER"] == "3,5"                    # given at build: kept
    assert deep["NNET_HIDDEN_LAYERS"] == "2"                        # as the build used it
    assert m.get_params(["Nnet_Hidden_Layers", "nnet_nodes_per_layer",
                         "nnet_nodes_per_layer"]) == \
        {"Nnet_Hidden_Layers": "2", "nnet_nodes_per_layer": "3,5"}
    assert m.get_params("nnet_hidden_layers") == "2"
    # an object without settings of its own takes all three from the topology
    other = nn()
    other.topology = m.topology
    got = other.get_params(deep=True)
    assert (got["NNET_HIDDEN_LAYERS"], got["NNET_NODES_PER_LAYER"]) == ("2", "3")
    assert list(got["NNET_ACTIVATIONS"].pull()) == ["NNET_ACTIVATIONS_LOG_SIG"] * 2
    assert other.get_params("nnet_nodes_per_layer") == "3"


def test_settings_without_topology():
    m = nn(NNET_SOLVER="NNET_SOLVER_ADAM")
    assert m.get_params() == {"NNET_SOLVER": "NNET_SOLVER_ADAM"}
    assert m.get_params(deep=True) == {"NNET_SOLVER": "NNET_SOLVER_ADAM",
                                       "NNET_HIDDEN_LAYERS": None,
                                       "NNET_NODES_PER_LAYER": None, "NNET_ACTIVATIONS": None}
    assert m.get_params("nnet_solver") == "NNET_SOLVER_ADAM"
    assert m.get_params("NNET_NO_SUCH_SETTING") is None


@pytest.mark.parametrize("params", [("NNET_SOLVER",), 5, {"NNET_SOLVER"}])
def test_settings_take_a_name_or_a_list(params):
    with pytest.raises(TypeError, match="^Wrong parameter type$"):
        nn(NNET_SOLVER="NNET_SOLVER_ADAM").get_params(params)


# -- empty topology, re-synchronising, summary --------------------------------------------------

def _empty_topology(vek_session, model):
    """The model's topology view without rows, as a server that gives none leaves it."""
    cur = vek_session.cursor()
    cur.execute('DELETE FROM "DM$PS%s"' % model)
    cur.close()
    vek_session.commit()


def test_model_without_details_has_its_topology(iris):
    """A network built without details (an AutoML adapter's build) still has its layers:
    no warning, the topology and the settings derived from it, no weights."""
    m = nn(KULM_DETAILS="KULM_DISABLE", NNET_HIDDEN_LAYERS=1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.fit(*xy(iris), case_id="ID")
    assert m.topology.pull()[TOPOLOGY].values.tolist() == [[1, 4, "NNET_ACTIVATIONS_LOG_SIG"]]
    assert m.weights is not None and len(m.weights) == 0
    assert m.get_params(deep=True)["NNET_NODES_PER_LAYER"] == "4"
    topo = m.topology.pull()
    assert repr(m) == brelModel.__repr__(m) + "Topology: \n\n" + repr(topo) + "\n\n"


def test_model_with_an_empty_topology_warns_and_prints_no_sections(vek_session, iris):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        nn(KULM_DETAILS="KULM_DISABLE").fit(*xy(iris), model_name="NN_BARE", case_id="ID")
    _empty_topology(vek_session, "NN_BARE")
    with pytest.warns(UserWarning, match="^%s$" % EMPTY):
        m = nn(model_name="NN_BARE")
    assert m.weights is not None and len(m.weights) == 0
    assert repr(m) == brelModel.__repr__(m)
    assert m.get_params(deep=True)["NNET_NODES_PER_LAYER"] is None


@pytest.mark.parametrize("kulm, frames, emptied", [("KULM_ENABLE", 4, False), ("KULM_DISABLE", 2, False),
                                                   ("KULM_DISABLE", 2, True)])
def test_sync_through_the_object(vek_session, iris, kulm, frames, emptied):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        nn(KULM_DETAILS=kulm).fit(*xy(iris), model_name="NN_KEPT", case_id="ID")
    if emptied:
        _empty_topology(vek_session, "NN_KEPT")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        attached = Recording(model_name="NN_KEPT")
        m = Recording()
        m._sync("NN_KEPT")
    assert len(attached.queries) == 2 and len(m.queries) == frames
    assert m.queries[:2] == attached.queries and m.queries[2:] == m.queries[:frames - 2]
    # the warning comes from the detail reader alone: once per attach when empty
    assert sum(str(w.message) == EMPTY for w in seen) == (2 if emptied else 0)


def test_summary_shows_topology_then_weights(iris):
    m = nn(NNET_NODES_PER_LAYER="3,2").fit(*xy(iris), case_id="ID")
    topo = m.topology.pull().sort_values(by=TOPOLOGY[:2]).reset_index(drop=True)
    w = m.weights.pull().sort_values(by=WEIGHTS[:5]).reset_index(drop=True)
    assert repr(m) == (brelModel.__repr__(m) + "Topology: \n\n" + repr(topo) + "\n\n"
                       + "Weights: \n\n" + repr(w) + "\n\n")
    m.topology = None
    assert repr(m) == brelModel.__repr__(m) + "Weights: \n\n" + repr(w) + "\n\n"
    m._model_name = ""
    assert repr(m) == brelModel.__repr__(m)


def test_partitioned_network(vek_session, iris):
    df = iris.data.copy()
    df["GRP"] = np.where(df["ID"] % 2 == 0, "EVEN", "ODD")
    frame = vek_session.create(df, table="IRIS_GRP")
    m = nn(ODMS_PARTITION_COLUMNS="GRP", NNET_NODES_PER_LAYER=3)
    m.fit(frame[["ID", "GRP"] + iris.features], frame["SPECIES"], case_id="ID")
    topo = m.topology.pull()
    assert list(topo.columns) == ["PARTITION_NAME"] + TOPOLOGY
    assert list(topo["PARTITION_NAME"]) == ["EVEN", "ODD"]
    w = m.weights.pull()
    assert list(w.columns) == ["PARTITION_NAME"] + WEIGHTS
    assert w.groupby("PARTITION_NAME").size().to_dict() == {"EVEN": 5 * 3 + 4 * 3,
                                                           "ODD": 5 * 3 + 4 * 3}
    assert m.get_params(["NNET_NODES_PER_LAYER"]) == {"NNET_NODES_PER_LAYER": "3"}
