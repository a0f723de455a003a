"""The in-database adapters through the registry: every setting of each default space at its
ends (or each category) builds and scores finitely; the tuning evaluation core runs with
each adapter on a ZULDataset and leaves nothing in the user's schema."""
import gc
import math
import warnings

import pytest

from vek.automl import models
from vek.automl.models import zul

CLASSIFIERS = ["vekRF", "vekDT", "vekSVMGaussian", "vekGLMRidge", "vekNB", "vekSVMLinear", "vekGLM", "vekNN"]
REGRESSORS = ["vekNN", "vekGLM", "vekGLMRidge", "vekSVMGaussian", "vekSVMLinear"]


class Metrics:
    """A pipeline-info object naming the metrics of an evaluation."""

    def __init__(self, metrics):
        self._all_score_metrics = list(metrics)

    def push(self, stage, update, status=1):
        return None


def variants(space):
    """(setting, value): each end of a numeric range, each category."""
    for name, entry in space.items():
        for v in entry["range"]:
            yield name, v


@pytest.mark.parametrize("task, name", [("classification", n) for n in CLASSIFIERS] +
                         [("regression", n) for n in REGRESSORS])
def test_each_setting_at_each_end_scores_finitely(config, ds_cls, ds_reg, task, name):
    config.set(task=task)
    ds = ds_cls if task == "classification" else ds_reg
    metric = "accuracy" if task == "classification" else "r2"
    space = models.get_model_pspace(name, ds)
    assert space and "$nr_features" not in str(space)
    for setting, value in variants(space):
        # as the tuning evaluations do: the defaults of the space, one setting changed
        est = models.get_model(name)
        defaults = models.fix_default_params(models.get_model(name), ds)
        params = {k: defaults[k] for k in space}
        params[setting] = value
        models.set_estimator_params(est, params)
        est.fit(ds.X, ds.y)
        score = models.model_score(est, ds, metric)
        assert math.isfinite(score), (setting, value)
        got = models.get_estimator_params(est)[setting]
        assert got == value or (isinstance(value, float) and got == pytest.approx(value)), (setting, value)


@pytest.mark.parametrize("name", ["vekNN", "vekGLM", "vekSVMGaussian", "vekSVMLinear", "vekGLMRidge"])
def test_regression_adapters_by_name(config, ds_reg, name):
    config.set(task="regression")
    est = models.get_model(name)
    assert models.is_regressor(est) and not models.is_classifier(est)
    est.fit(ds_reg.X, ds_reg.y)
    assert models.model_score(est, ds_reg, "r2") > 0.5


def test_classification_network_adapter(config, ds_cls):
    config.set(task="classification")
    est = models.get_model("vekNN", NNET_NODES=4)
    assert models.is_classifier(est)
    with warnings.catch_warnings():
        # built without details, the model still has its layers: nothing to warn of
        warnings.simplefilter("error")
        est.fit(ds_cls.X, ds_cls.y)
    assert est.get_params()["KULM_DETAILS"] == "KULM_DISABLE"
    assert est._qenmodel.topology.pull()["NUM_NODE"].tolist() == [4]
    assert models.model_score(est, ds_cls, "accuracy") > 0.6


def test_registry_functions_on_adapters(config, ds_cls):
    config.set(task="classification")
    est = models.get_model("vekDT", TREE_TERM_MAX_DEPTH=3)
    twin = models.clone(est)
    assert twin is not est and twin._qenmodel is not est._qenmodel
    models.set_estimator_params(twin, {"TREE_TERM_MAX_DEPTH": 5})
    assert models.get_estimator_params(est)["TREE_TERM_MAX_DEPTH"] == 3
    assert models.get_estimator_params(twin)["TREE_TERM_MAX_DEPTH"] == 5
    nn = models.get_model("vekNN")
    assert models.get_estimator_params(models.clone(nn)) == models.get_estimator_params(nn)
    with pytest.raises(KeyError):
        models.get_model("vekNope")


@pytest.mark.parametrize("name, want", [
    ("vekRF", {"RFOR_MTRY": 1, "RFOR_NUM_TREES": 20, "TREE_TERM_MAX_DEPTH": 16, "CLAS_WEIGHTS_BALANCED": "OFF"}),
    ("vekDT", {"TREE_TERM_MAX_DEPTH": 7, "TREE_TERM_MINPCT_NODE": 0.05}),
    ("vekSVMGaussian", {"SVMS_STD_DEV": 1.0, "SVMS_NUM_PIVOTS": 200}),
    ("vekNB", {"NABS_SINGLETON_THRESHOLD": 0}),
])
def test_fix_default_params_puts_every_space_setting_on(config, ds_cls, name, want):
    config.set(task="classification")
    est = models.get_model(name, TREE_TERM_MAX_DEPTH=4) if name == "vekDT" else models.get_model(name)
    params = models.fix_default_params(est, ds_cls)
    assert set(models.get_model_pspace(name, ds_cls)) <= set(params)
    if name == "vekDT":
        want = dict(want, TREE_TERM_MAX_DEPTH=4)        # a setting the estimator has stays
    for k, v in want.items():
        assert params[k] == pytest.approx(v), k
    est.fit(ds_cls.X, ds_cls.y)
    after = models.get_estimator_params(est)
    for k in models.get_model_pspace(name, ds_cls):     # requested = reported
        assert after[k] == pytest.approx(params[k]) if isinstance(params[k], float) else after[k] == params[k]


@pytest.mark.parametrize("name", CLASSIFIERS)
def test_evaluation_core_with_each_adapter(config, ds_cls, cls_table, ZUL, schema_objects, name):
    from vek.automl.tune.harrik import EvalCache
    from vek.automl.tune.pemmet import greduce_pemmet
    config.set(task="classification")
    est = models.get_model(name)
    space = models.get_model_pspace(name, ds_cls)
    key = next(iter(space))
    value = space[key]["range"][-1]
    f = cls_table.frame
    valid = ZUL(f[["A", "B"]], f["T"], f["ID"])
    fold = greduce_pemmet((value, 1), key, {}, "0.0", EvalCache([key]), est, ds_cls, cv=2, enable_CV=True,
                          scoring="accuracy", random_state=7)
    r = fold["accuracy"][2]
    assert fold["accuracy"][:2] == (key, value) and 0 <= r.score <= 1 and r.cv_id == 1
    config.set(pipeinfo=Metrics(["accuracy", "f1_macro"]))
    out = greduce_pemmet((value, 0), key, {}, "0.0", EvalCache([key]), est, ds_cls, cv=2, enable_CV=False,
                         ds_valid=valid, scoring="accuracy", random_state=7)
    assert set(out) == {"accuracy", "f1_macro"} and all(0 <= out[k][2].score <= 1 for k in out)
    del fold, out, r, est, valid
    gc.collect()
    models_left, tables, views = schema_objects()
    assert models_left == [] and tables == [] and [v for v in views if not v.startswith("CLS")] == []
