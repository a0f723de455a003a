"""The adaptive sampling step of the stages: its type check, the pass-through without
sampling, a training set too small to sample and a sampling run on a larger one."""
import logging

import numpy as np
import pandas as pd
import pytest

LOGGER = "vek.automl"


@pytest.mark.parametrize("flag", [1, "True", 0, None])
def test_adaptive_sampling_must_be_a_boolean(iface, flag):
    with pytest.raises(TypeError, match="^adaptive_sampling should be of type bool$"):
        iface._adaptive_sample(flag, "dt", "accuracy", None)


def test_no_sampling_passes_the_inputs_through(iface, monkeypatch, caplog):
    monkeypatch.setattr(iface, "get_model", None)   # nothing is asked of the registry
    ds, valid = object(), object()
    with caplog.at_level(logging.DEBUG):
        assert iface._adaptive_sample(False, "dt", "accuracy", ds, ds_valid=valid, cv=None) == \
            (ds, valid, None, None)
    assert caplog.records == []


def test_a_set_too_small_to_sample_comes_back(iface, cls_table, config, caplog):
    config.set(task="classification")
    f = cls_table.frame
    ds = iface._check_and_get_ds(f[["A", "B"]], f["T"], None)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        out_ds, out_valid, cv, info = iface._adaptive_sample(True, "DT", "accuracy", ds)
    assert out_ds is ds and out_valid is None and cv == 5
    assert info["flag_sampler_ran"] is False and info["train_trials"] == []
    params = info["params"]
    assert (params["model"], params["threshold"], params["delay"], params["min_samples_per_class"],
            params["random_state"], params["scoring"], params["stoptime"]) == \
        ("vekDT", 0.05, 1, 1000, 7, "accuracy", None)
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER][-1] == \
        "Adaptive sample size is 100.00%"


def test_sampling_a_larger_set(iface, automl, config, caplog):
    n = 3000
    rng = np.random.RandomState(3)
    t = np.arange(n) % 2
    df = pd.DataFrame({"A": np.round(rng.normal(size=n) + t, 3),
                       "B": np.round(rng.normal(size=n) - 0.5 * t, 3), "T": t})
    automl.create(df, table="SAMPLED")
    f = automl.sync(table="SAMPLED")
    iface.ModelTuning(score_metric="accuracy", parallel=2)     # the run's configuration
    ds = iface._check_and_get_ds(f[["A", "B"]], f["T"], None)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        out_ds, out_valid, cv, info = iface._adaptive_sample(True, "nb", "accuracy", ds, cv=2)
    assert info["flag_sampler_ran"] is True and out_valid is None and cv is not None
    size = out_ds.get_sample_size()
    assert 0 < size <= 1
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER][-1] == \
        "Adaptive sample size is %.2f%%" % (size * 100)
