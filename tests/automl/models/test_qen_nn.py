"""vek.automl.models.qen_nn and the regression adapters: the network settings translated to
and from one node count and one activation for all layers, clone, and the construction of
the five regression adapters."""
import copy

import pytest

from vek.algo.nn import nn
from vek.automl.models.qen_nn import vekNNBase

LOG = "NNET_ACTIVATIONS_LOG_SIG"
TANH = "NNET_ACTIVATIONS_TANH"


class Calls:
    """Records what reaches the wrapped model's set_params."""

    def __init__(self, monkeypatch, model):
        self.calls = []
        orig = model.set_params

        def rec(**kw):
            self.calls.append(dict(kw))
            return orig(**kw)
        monkeypatch.setattr(model, "set_params", rec)


def adapter(monkeypatch, **kw):
    m = nn()
    rec = Calls(monkeypatch, m)
    return vekNNBase(model=m, **kw), rec


def test_defaults_reach_the_model_and_read_back(monkeypatch):
    a, rec = adapter(monkeypatch)
    assert rec.calls[0] == {"NNET_HIDDEN_LAYERS": 1, "NNET_ACTIVATIONS": "'%s'" % LOG,
                            "NNET_NODES_PER_LAYER": "50", "NNET_REGULARIZER": "NNET_REGULARIZER_HELDASIDE",
                            "NNET_ITERATIONS": 100}
    assert rec.calls[1:] == [{}]
    assert list(a.defaults) == ["NNET_HIDDEN_LAYERS", "NNET_NODES", "NNET_ACTIVATIONS", "NNET_ALL_ACTIVATIONS",
                                "NNET_NODES_PER_LAYER", "NNET_REGULARIZER", "NNET_ITERATIONS"]
    p = a.get_params()
    assert (p["NNET_NODES"], p["NNET_ALL_ACTIVATIONS"], p["NNET_HIDDEN_LAYERS"]) == (50, LOG, 1)
    assert a.mining_function == "CLASSIFICATION" and a.fixed_settings == {}
    assert (vekNNBase.NNET_NODES, vekNNBase.NNET_ACTIVATION) == ("NNET_NODES", "NNET_ALL_ACTIVATIONS")


@pytest.mark.parametrize("given, handed", [
    ({"NNET_HIDDEN_LAYERS": 2, "NNET_NODES": 20, "NNET_ALL_ACTIVATIONS": TANH,
      "NNET_REGULARIZER": "NNET_REGULARIZER_L2"},
     {"NNET_HIDDEN_LAYERS": 2, "NNET_REGULARIZER": "NNET_REGULARIZER_L2", "NNET_NODES_PER_LAYER": "20,20",
      "NNET_ACTIVATIONS": "'%s','%s'" % (TANH, TANH)}),
    ({"NNET_HIDDEN_LAYERS": "3"},             # a text of digits; the activation is carried over
     {"NNET_HIDDEN_LAYERS": "3", "NNET_ACTIVATIONS": ",".join(["'%s'" % LOG] * 3)}),
    ({"NNET_NODES": 30}, {"NNET_NODES_PER_LAYER": "30"}),
    ({"NNET_NODES": 20, "NNET_NODES_PER_LAYER": "20,20", "NNET_HIDDEN_LAYERS": 2},
     {"NNET_NODES_PER_LAYER": "20,20", "NNET_HIDDEN_LAYERS": 2, "NNET_ACTIVATIONS": "'%s','%s'" % (LOG, LOG)}),
    ({"NNET_REGULARIZER": "NNET_REGULARIZER_L2", "NNET_HELDASIDE_RATIO": 0.1},
     {"NNET_REGULARIZER": "NNET_REGULARIZER_L2"}),
    ({"NNET_REGULARIZER": "NNET_REGULARIZER_HELDASIDE", "NNET_HELDASIDE_RATIO": 0.1},
     {"NNET_REGULARIZER": "NNET_REGULARIZER_HELDASIDE", "NNET_HELDASIDE_RATIO": 0.1}),
    ({"NNET_HELDASIDE_RATIO": 0.1}, {"NNET_HELDASIDE_RATIO": 0.1}),
])
def test_worked_translations(monkeypatch, given, handed):
    a, rec = adapter(monkeypatch)
    a.set_params(**given)
    assert rec.calls[-1] == handed


@pytest.mark.parametrize("given, exc, match", [
    ({"NNET_ALL_ACTIVATIONS": TANH}, AttributeError, "^Number of layers is undefined when setting "
                                                     "NNET_ALL_ACTIVATIONS$"),
    ({"NNET_NODES": 20, "NNET_NODES_PER_LAYER": "20,30", "NNET_HIDDEN_LAYERS": 2}, AssertionError, None),
    ({"NNET_NODES": "x", "NNET_HIDDEN_LAYERS": 2}, ValueError, None),
    ({"NNET_NODES": 2, "NNET_HIDDEN_LAYERS": 1, "NNET_NODES_PER_LAYER": 2.5}, TypeError, "^Unknown 2.5 of type <class 'float'> "
                                                                "for NN param type$"),
])
def test_refused_calls_change_nothing(monkeypatch, given, exc, match):
    a, rec = adapter(monkeypatch)
    before = len(rec.calls)
    with pytest.raises(exc, match=match):
        a.set_params(**given)
    assert len(rec.calls) == before


@pytest.mark.parametrize("reported, nodes, act", [
    ({"NNET_NODES_PER_LAYER": "20,30", "NNET_HIDDEN_LAYERS": "2"}, None, None),
    ({"NNET_NODES_PER_LAYER": "50"}, 50, None),
    ({"NNET_NODES_PER_LAYER": " 7 , 7"}, 7, None),
    ({"NNET_ACTIVATIONS": "\"'A','A'\""}, None, "A"),
    ({"NNET_ACTIVATIONS": "'A', 'A'"}, None, None),      # a blank after the comma differs
    ({"NNET_ACTIVATIONS": "'A','B'"}, None, None),
])
def test_read_back_adds_the_scalar_names_when_layers_agree(reported, nodes, act):
    class M(nn):
        def get_params(self, params=None, deep=False):
            return dict(reported)
    a = vekNNBase.__new__(vekNNBase)
    from vek.automl.models.qen_base import QENBaseModel
    QENBaseModel.__init__(a, "CLASSIFICATION", M(), {})
    p = a.get_params()
    assert p.get("NNET_NODES") == nodes and p.get("NNET_ALL_ACTIVATIONS") == act


def test_read_back_checks_the_layer_count():
    class M(nn):
        def get_params(self, params=None, deep=False):
            return {"NNET_NODES_PER_LAYER": "5,5", "NNET_HIDDEN_LAYERS": "3"}
    from vek.automl.models.qen_base import QENBaseModel
    a = vekNNBase.__new__(vekNNBase)
    QENBaseModel.__init__(a, "CLASSIFICATION", M(), {})
    with pytest.raises(AssertionError):
        a.get_params()


def test_get_set_round_trip_and_clone():
    a = vekNNBase(NNET_HIDDEN_LAYERS=2, NNET_NODES=8, NNET_ALL_ACTIVATIONS=TANH)
    p = a.get_params()
    a.set_params(**dict(p))
    assert a.get_params() == p
    b = a.clone()
    assert b is not a and b._qenmodel is not a._qenmodel
    assert list(b.get_params().items()) == list(a.get_params().items())
    b.set_params(NNET_NODES=3, NNET_HIDDEN_LAYERS=1)
    assert a.get_params()["NNET_NODES"] == 8 and b.get_params()["NNET_NODES"] == 3


@pytest.mark.parametrize("change, match", [
    ({"NNET_NODES_PER_LAYER": "9"}, "^Clone failed some parameters' values mismatch$"),
    ({"NNET_A": "1"}, "^Clone failed some parameters mismatch$"),
])
def test_clone_detects_a_mismatch(monkeypatch, change, match):
    a = vekNNBase()

    def bad_copy(x, memo=None):
        c = copy.copy(x)
        c._qenmodel = copy.deepcopy(x._qenmodel)
        c._qenmodel.settings = dict(change, **c._qenmodel.settings) if "NNET_A" in change else \
            dict(c._qenmodel.settings, nnet_nodes_per_layer="9")
        return c
    monkeypatch.setattr("vek.automl.models.qen_nn.copy", type("C", (), {"deepcopy": staticmethod(bad_copy)}))
    with pytest.raises(RuntimeError, match=match):
        a.clone()


def test_conv_vek_type2py():
    assert vekNNBase.conv_vek_type2py("20, 30") == [20, 30]
    assert vekNNBase.conv_vek_type2py(4) == [4]
    with pytest.raises(ValueError):
        vekNNBase.conv_vek_type2py("a")


def test_model_must_be_a_network_and_task_is_checked():
    from vek.algo.dt import dt
    with pytest.raises(AssertionError):
        vekNNBase(model=dt())
    with pytest.raises(ValueError, match="mining_function CLUSTER is invalid"):
        vekNNBase("CLUSTER")


# -- regression adapters ---------------------------------------------------------------------------

@pytest.mark.parametrize("name, model_cls, fixed", [
    ("vekSVMGaussian", "svm", {"SVMS_KERNEL_FUNCTION": "SVMS_GAUSSIAN"}),
    ("vekSVMLinear", "svm", {"SVMS_KERNEL_FUNCTION": "SVMS_LINEAR"}),
    ("vekGLM", "glm", {"GLMS_RIDGE_REGRESSION": "GLMS_RIDGE_REG_DISABLE"}),
    ("vekGLMRidge", "glm", {"GLMS_RIDGE_REGRESSION": "GLMS_RIDGE_REG_ENABLE"}),
])
def test_regression_adapters_construction_table(name, model_cls, fixed):
    import vek.algo
    from vek.automl.models.regression.zul import qen_models
    cls = getattr(qen_models, name)
    a, b = cls(), cls()
    model = a.get_model()
    assert type(model) is getattr(vek.algo, model_cls) and model.mining_function == "REGRESSION"
    assert a.fixed_settings == fixed and a._estimator_type == "regressor"
    assert a._QENBaseModel__cached_params == {} and model.settings == {}
    a.set_fixed_params({"X": 1})
    assert b.fixed_settings == fixed
    given = getattr(vek.algo, model_cls)(mining_function="CLASSIFICATION")
    c = cls(given, GLMS_NUM_ITERATIONS=100)
    assert c.get_model() is given and c.mining_function == "REGRESSION" and c.fixed_settings == fixed
    assert given.settings == {"glms_num_iterations": 100}
    other = vek.algo.glm() if model_cls == "svm" else vek.algo.svm()
    with pytest.raises(AssertionError):
        cls(other)
    with pytest.raises(TypeError):
        cls(task="CLASSIFICATION")
    with pytest.raises(TypeError):
        cls(fixed_settings={})


def test_regression_network_adapter():
    from vek.automl.models.regression.zul import qen_models
    a = qen_models.vekNN()
    assert isinstance(a, vekNNBase) and a.mining_function == "REGRESSION"
    assert a.get_model().mining_function == "REGRESSION" and a.get_params()["NNET_NODES"] == 50
    assert qen_models.g_qen_installed is True and qen_models.vekNNBase is vekNNBase
