"""The default parameter spaces of the AutoML models: contents, order and number types, the
"$nr_features" placeholder, and their resolution through the registry."""
import importlib

import pytest

C = "vek.automl.models.classification.zul."
R = "vek.automl.models.regression.zul."
BAL = ("categorical", ["ON", "OFF"])

SPACES = {
    C + "vekRF": [("RFOR_SAMPLING_RATIO", "continuous", [0.01, 1]),
                  ("TREE_TERM_MINPCT_NODE", "continuous", [0.01, 10.0]),
                  ("CLAS_MAX_SUP_BINS", "discrete", [2, 250]), ("TREE_TERM_MAX_DEPTH", "discrete", [2, 20]),
                  ("RFOR_NUM_TREES", "discrete", [5, 300]),
                  ("TREE_IMPURITY_METRIC", "categorical", ["TREE_IMPURITY_ENTROPY", "TREE_IMPURITY_GINI"]),
                  ("RFOR_MTRY", "discrete", [1, "$nr_features"]),
                  ("TREE_TERM_MINPCT_SPLIT", "continuous", [0.01, 20.0]), ("CLAS_WEIGHTS_BALANCED",) + BAL],
    C + "vekDT": [("TREE_TERM_MINPCT_NODE", "continuous", [0.01, 10.0]),
                  ("CLAS_MAX_SUP_BINS", "discrete", [2, 250]),
                  ("TREE_TERM_MINPCT_SPLIT", "continuous", [0.01, 20.0]),
                  ("TREE_IMPURITY_METRIC", "categorical", ["TREE_IMPURITY_ENTROPY", "TREE_IMPURITY_GINI"]),
                  ("TREE_TERM_MAX_DEPTH", "discrete", [2, 20]), ("CLAS_WEIGHTS_BALANCED",) + BAL],
    C + "vekSVMGaussian": [("SVMS_COMPLEXITY_FACTOR", "continuous", [0.1, 100]),
                           ("SVMS_NUM_PIVOTS", "discrete", [1, 600]), ("SVMS_STD_DEV", "continuous", [0.1, 16]),
                           ("CLAS_WEIGHTS_BALANCED",) + BAL],
    C + "vekGLMRidge": [("GLMS_RIDGE_VALUE", "continuous", [0.01, 500]),
                        ("GLMS_NUM_ITERATIONS", "discrete", [10, 500]),
                        ("GLMS_SOLVER", "categorical", ["GLMS_SOLVER_SGD", "GLMS_SOLVER_CHOL"]),
                        ("CLAS_WEIGHTS_BALANCED",) + BAL],
    C + "vekNB": [("NABS_SINGLETON_THRESHOLD", "continuous", [0, 0.1]),
                  ("NABS_PAIRWISE_THRESHOLD", "continuous", [0, 0.1]), ("CLAS_WEIGHTS_BALANCED",) + BAL],
    C + "vekSVMLinear": [("SVMS_COMPLEXITY_FACTOR", "continuous", [0.1, 100]),
                         ("SVMS_SOLVER", "categorical", ["SVMS_SOLVER_SGD", "SVMS_SOLVER_IPM"]),
                         ("CLAS_WEIGHTS_BALANCED",) + BAL],
    R + "vekNN": [("NNET_HIDDEN_LAYERS", "discrete", [1, 2]),
                  ("NNET_ALL_ACTIVATIONS", "categorical",
                   ["NNET_ACTIVATIONS_LOG_SIG", "NNET_ACTIVATIONS_LINEAR", "NNET_ACTIVATIONS_TANH",
                    "NNET_ACTIVATIONS_ARCTAN", "NNET_ACTIVATIONS_BIPOLAR_SIG"]),
                  ("NNET_NODES", "discrete", [1, 50]),
                  ("NNET_REGULARIZER", "categorical",
                   ["NNET_REGULARIZER_HELDASIDE", "NNET_REGULARIZER_L2", "NNET_REGULARIZER_NONE"])],
    R + "vekGLM": [("GLMS_NUM_ITERATIONS", "discrete", [10, 500]),
                   ("GLMS_SOLVER", "categorical", ["GLMS_SOLVER_SGD", "GLMS_SOLVER_CHOL"])],
}


@pytest.mark.parametrize("module", sorted(SPACES))
def test_space_contents_order_and_number_types(module):
    mod = importlib.import_module(module)
    assert [k for k in vars(mod) if not k.startswith("__")] == ["def_pspace"]
    space = mod.def_pspace
    assert [(k, e["type"], e["range"]) for k, e in space.items()] == [tuple(r) for r in SPACES[module]]
    for (name, typ, rng), entry in zip(SPACES[module], space.values()):
        assert list(entry) == ["type", "range"]
        assert [type(v) for v in entry["range"]] == [type(v) for v in rng]
        if typ == "discrete":
            assert all(isinstance(v, int) or v == "$nr_features" for v in entry["range"])


def test_printed_bounds_keep_their_types():
    rf = importlib.import_module(C + "vekRF").def_pspace
    assert "'range': [0.01, 1]" in str(rf["RFOR_SAMPLING_RATIO"]) and "10.0]" in str(rf["TREE_TERM_MINPCT_NODE"])


def test_spaces_share_no_entry_or_list():
    seen = {}
    for module in SPACES:
        for entry in importlib.import_module(module).def_pspace.values():
            for obj in (entry, entry["range"]):
                assert id(obj) not in seen
                seen[id(obj)] = obj
    ridge = importlib.import_module(C + "vekGLMRidge").def_pspace
    ridge["GLMS_SOLVER"]["range"].append("X")
    try:
        assert importlib.import_module(R + "vekGLM").def_pspace["GLMS_SOLVER"]["range"] == \
            ["GLMS_SOLVER_SGD", "GLMS_SOLVER_CHOL"]
    finally:
        ridge["GLMS_SOLVER"]["range"].pop()


class Two:
    def n_features(self):
        return 2


def test_registry_resolves_the_placeholder_for_the_task(config):
    from vek.automl import models
    config.set(task="classification")
    rf = models.get_model_pspace("vekRF", Two())
    assert rf["RFOR_MTRY"]["range"] == [1, 2]
    assert importlib.import_module(C + "vekRF").def_pspace["RFOR_MTRY"]["range"] == [1, "$nr_features"]
    assert models.get_model_pspace("vekRF")["RFOR_MTRY"]["range"] == [1, "$nr_features"]
    # the network's classification space is made of its regression space's settings
    assert list(models.get_model_pspace("vekNN")) == [r[0] for r in SPACES[R + "vekNN"]]
    assert models.get_model_pspace("nosuch") is None
    config.set(task="regression")
    assert list(models.get_model_pspace("vekNN")) == [r[0] for r in SPACES[R + "vekNN"]]
    mine = {"RFOR_MTRY": {"type": "discrete", "range": [1, "$nr_features"]}}
    assert models.replace_ctx_variables(mine, Two())["RFOR_MTRY"]["range"] == [1, 2]
    assert mine["RFOR_MTRY"]["range"] == [1, "$nr_features"]


@pytest.mark.parametrize("space, single", [
    ({"A": {"type": "discrete", "range": [1, 5]}}, {}),
    ({"A": {"type": "discrete", "range": [3, 3]}, "B": {"type": "categorical", "range": ["X"]},
      "C": {"type": "continuous", "range": [0.5, 0.5]}}, {"A": 3, "B": "X", "C": 0.5}),
])
def test_sanity_check_returns_single_valued_settings(space, single):
    from vek.automl import models
    assert models.sanity_check_pspace(space) == single


@pytest.mark.parametrize("entry", [
    {"type": "discrete"}, {"range": [1, 2]}, {"type": "discrete", "range": [1.0, 2]},
    {"type": "continuous", "range": [2, 1]}, {"type": "continuous", "range": [1, "$nr_features"]},
    {"type": "ordinal", "range": [1, 2]}, {"type": "categorical", "range": []},
    {"type": "continuous", "range": [0, float("nan")]},
])
def test_sanity_check_refuses_malformed_entries(entry):
    from vek.automl import models
    with pytest.raises(ValueError):
        models.sanity_check_pspace({"A": entry})
