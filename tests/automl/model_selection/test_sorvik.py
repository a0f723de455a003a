"""Meta-learning inputs on real in-database datasets: the tuple of micro-model results,
the metric that fills the fold scores, the validation mode, and a past stop time."""
import time

import numpy as np
import pytest

from vek.automl.model_selection.sorvik import get_base_metafeatures, get_micromodels


def test_micromodels_tuple_on_iris(iris_ds, ms):
    obj = ms("classification", ["vekDT", "vekNB"], scoring="f1_macro")
    out = get_micromodels(obj, iris_ds, {"vekDT": None, "vekNB": None}, ["accuracy", "f1_macro"], cv=2,
                          sample_size=100)
    assert len(out) == 8
    mf, names, times, tnames, cvs, cvt, shape, imps = out
    assert names == ["micromodel_vekDT_0", "micromodel_vekDT_1", "micromodel_vekNB_0", "micromodel_vekNB_1"]
    assert tnames == ["micromodel_vekDT", "micromodel_vekNB"]
    assert all(0.5 < v <= 1 for v in mf) and all(t > 0 for t in times)
    assert list(cvs) == list(cvt) == list(imps) == ["vekDT", "vekNB"]
    assert shape == (100, 4)
    for i, m in enumerate(["vekDT", "vekNB"]):
        assert len(cvs[m]) == 2 and np.mean(cvs[m]) == pytest.approx(mf[2 * i + 1])   # the f1_macro row
        assert times[i] == pytest.approx(np.sum(cvt[m]))
        assert len(imps[m]) == 4      # no importances from these builds: NaN per feature
    # a metric the list does not hold: the first metric's folds
    obj.scoring, obj._models = "roc_auc", ["vekNB"]
    out = get_micromodels(obj, iris_ds, {"vekNB": None}, ["accuracy", "f1_macro"], cv=2, sample_size=100)
    assert np.mean(out[4]["vekNB"]) == pytest.approx(out[0][0])


def test_validation_mode_and_a_past_stop_time(make_ds, config, ms):
    rng = np.random.RandomState(1)
    X = rng.normal(size=(80, 3))
    y = (X[:, 0] > 0).astype(int)
    config.set(task="classification", scoring="accuracy", backend="zul",
               xengine="threading", xengine_opts={"n_jobs": 2, "shared_dir": None})
    train, valid = make_ds(X[:60], y[:60]), make_ds(X[60:], y[60:])
    obj = ms("classification", ["vekNB"])
    out = get_micromodels(obj, train, {"vekNB": None}, ["accuracy"], ds_valid=valid, cv=None, sample_size=10)
    assert out[6] == (60, 3) and len(out[4]["vekNB"]) == 1
    with pytest.raises(AssertionError):
        get_micromodels(obj, train, {"vekNB": None}, ["accuracy"], cv=None)
    from vek.automl.xengine import core as xcore
    xcore._reset_ctx()
    obj.n_jobs = 2
    try:
        out = get_micromodels(obj, train, {"vekNB": None}, ["accuracy"], cv=2, stoptime=time.time() - 5)
    finally:
        xcore._reset_ctx()
    assert np.isnan(out[0][0]) and np.isnan(out[2][0]) and np.isnan(out[7]["vekNB"]).all()
    assert len(out[7]["vekNB"]) == 3 and out[6] == (60, 3)


def test_parameters_are_set_before_defaults_are_fixed(iris_ds, monkeypatch, ms):
    import vek.automl.models as models
    calls = []
    real_set, real_fix = models.set_estimator_params, models.fix_default_params
    monkeypatch.setattr(models, "set_estimator_params", lambda e, p: calls.append("set") or real_set(e, p))
    monkeypatch.setattr(models, "fix_default_params", lambda e, d: calls.append("fix") or real_fix(e, d))
    obj = ms("classification", ["vekDT", "vekNB"])
    get_micromodels(obj, iris_ds, {"vekDT": {"TREE_TERM_MAX_DEPTH": 3}, "vekNB": None}, ["accuracy"], cv=2,
                    sample_size=100)
    assert calls == ["set", "fix"]
    with pytest.raises(KeyError):
        get_micromodels(obj, iris_ds, {"vekDT": None}, ["accuracy"], cv=2)


def test_regression_metrics_include_explained_variance(diabetes_ds, ms):
    obj = ms("regression", ["vekGLM"], scoring="r2")
    out = get_micromodels(obj, diabetes_ds, {"vekGLM": None}, ["r2", "explained_variance"], cv=2,
                          sample_size=5000)
    r2, ev = out[0]
    assert 0.2 < r2 < 0.7 and r2 <= ev + 1e-9
    assert out[6] == (442, 10)


def test_base_metafeatures_past_the_stop_time_are_nan(iris_ds, ms):
    from vek.automl.model_selection.classification_zul import ms_cfg
    obj = ms("classification", [], config=ms_cfg)
    a = get_base_metafeatures(obj, iris_ds, sample_size=100)
    b = get_base_metafeatures(obj, iris_ds, sample_size=100, stoptime=time.time() - 10)
    c = get_base_metafeatures(obj, iris_ds, sample_size=100, stoptime=time.time() + 600)
    assert list(a.columns) == list(ms_cfg["base_metafeatures_names"]) == list(b.columns)
    assert a.shape == (1, 33) and a.equals(c) and b.shape == (1, 33) and b.isna().all(axis=None)
    assert a["n_classes"].iloc[0] == 3 and a["n_features"].iloc[0] == 4
    assert 90 <= a["n_instances"].iloc[0] <= 110      # a stratified sample of about 100 rows
