"""The registry's model list of the configured task and its random adapters."""
import pytest

from vek.automl import models


@pytest.mark.parametrize("task,names", [
    ("classification", ["vekDT", "vekGLM", "vekGLMRidge", "vekNN", "vekRF", "vekSVMGaussian",
                        "vekSVMLinear", "vekNB"]),
    ("Regression", ["vekGLM", "vekGLMRidge", "vekNN", "vekSVMGaussian", "vekSVMLinear"]),
    (None, []),
])
def test_supported_model_list(config, task, names):
    config.set(task=task)
    got = models.get_supported_model_list()
    assert got == names
    got.append("changed")
    assert models.get_supported_model_list() == names


def test_random_adapter_draws_from_the_default_space(config):
    config.set(task="classification")
    space = models.get_model_pspace("vekDT")
    plain = models.get_model("vekDT", random=False)
    assert type(plain).__name__ == "vekDT"
    assert not {k for k in plain.get_params() if k in space and plain.get_params()[k] is not None}
    for _ in range(5):
        est = models.get_model("vekDT", random=True)
        params = est.get_params()
        for name, entry in space.items():
            value = params[name]
            if entry["type"] == "categorical":
                assert value in entry["range"]
            else:
                low, high = entry["range"][0], entry["range"][-1]
                assert low <= float(value) <= high
    # given settings win over drawn ones
    assert models.get_model("vekDT", random=True, TREE_TERM_MAX_DEPTH=5).get_params()[
        "TREE_TERM_MAX_DEPTH"] == 5
