"""The stage runs on real components: algorithm selection, model selection, feature
selection and model tuning on small in-database copies of iris (three classes), breast
cancer (two classes) and diabetes (regression), with small budgets."""
import math
import time

import numpy as np
import pandas as pd
import pytest
from sklearn import datasets

from vek.automl import models


EXTERNAL = {"dt", "glm", "glm_ridge", "nn", "rf", "svm_gaussian", "svm_linear", "nb"}


def _table(automl, name, bunch, n_features=None, target_name="TARGET"):
    X = bunch.data[:, :n_features] if n_features else bunch.data
    cols = ["F%d" % i for i in range(X.shape[1])]
    df = pd.DataFrame(np.round(X, 4), columns=cols)
    df.insert(0, "ID", np.arange(1, len(df) + 1))
    df[target_name] = bunch.target
    automl.create(df, table=name)
    t = automl.sync(table=name)
    return t[["ID"] + cols], t[target_name], cols


@pytest.fixture
def iris(automl):
    return _table(automl, "IRIS", datasets.load_iris())


@pytest.fixture
def cancer(automl):
    return _table(automl, "CANCER", datasets.load_breast_cancer(), n_features=8)


@pytest.fixture
def diabetes(automl):
    return _table(automl, "DIABETES", datasets.load_diabetes())


def test_algorithm_selection_on_iris(iface, iris, engine_resets):
    X, y, _ = iris
    sel = iface.AlgorithmSelection(score_metric="accuracy", parallel=2)
    ranked = sel.select(X, y, case_id="ID", k=None, time_budget=120)
    names = [n for n, _ in ranked]
    # no GLM for a target of three classes
    assert set(names) == {"dt", "nn", "rf", "svm_gaussian", "svm_linear", "nb"}
    assert all(isinstance(s, float) for _, s in ranked)
    assert isinstance(sel.super, iface.DefaultModelSelection) and not hasattr(sel, "_ads_info")
    assert sel.select(X, y, case_id="ID", k=2)[0][0] in names and engine_resets == [1, 1]


def test_model_selection_on_breast_cancer(iface, cancer, engine_resets, user_models):
    X, y, _ = cancer
    ms = iface.ModelSelection(parallel=2)
    model, name = ms.select(X, y, case_id="ID", k=2, time_budget=20)
    assert name in EXTERNAL and ms._ads_info["flag_sampler_ran"] is False
    tuned = ms.super._state["tuning_results"]
    assert 1 <= len(tuned) <= 2 and iface._get_internal_model_name(name) in tuned
    assert model.model_name in user_models()
    assert engine_resets == [1]


def test_feature_selection_on_iris(iface, iris, engine_resets):
    X, y, cols = iris
    fs = iface.FeatureSelection(score_metric="accuracy", parallel=2)
    names = fs.reduce("dt", X, y, case_id="ID", time_budget=60)
    assert names and set(names) <= set(cols) and len(set(names)) == len(names)
    assert fs._ads_info["flag_sampler_ran"] is False and engine_resets == [1]


def test_model_tuning_on_diabetes(iface, diabetes, engine_resets, user_models):
    X, y, _ = diabetes
    mt = iface.ModelTuning("regression", "r2", parallel=2)
    out = mt.tune("glm", X, y, case_id="ID", adaptive_sampling=False, time_budget=20)
    assert list(out) == ["best_model", "all_evals"]
    evals = out["all_evals"]
    assert evals and all(isinstance(e, tuple) and len(e) == 2 for e in evals)
    best_score, best_params = evals[0]
    assert not math.isnan(best_score)
    settings = {k.upper(): v for k, v in out["best_model"].settings.items()}
    for k, v in best_params.items():
        assert str(settings[k.upper()]) == str(v)
    # the trials left nothing behind: the schema holds the returned model only (a trial
    # given up at the stop time on a loaded machine drops its model when it ends)
    deadline = time.monotonic() + 60
    while user_models() != [out["best_model"].model_name] and time.monotonic() < deadline:
        time.sleep(0.5)
    assert user_models() == [out["best_model"].model_name]
    assert engine_resets == [1] and isinstance(mt.super, iface.DefaultModelTuning)


def test_model_tuning_failure_resets_once(iface, diabetes, engine_resets):
    X, y, _ = diabetes
    with pytest.raises(ValueError, match="^model dt is not a valid model"):
        iface.ModelTuning("regression").tune("dt", X, y, case_id="ID")
    assert engine_resets == [1]


@pytest.mark.parametrize("task, algo, data", [
    ("regression", "glm_ridge", "diabetes"), ("regression", "svm_gaussian", "diabetes"),
    ("regression", "svm_linear", "diabetes"), ("classification", "glm", "cancer"),
    ("classification", "nn", "cancer")])
def test_model_tuning_default_space_of_every_ranked_model(iface, request, config, task, algo, data):
    """The models the rankings can put on top are tuned with the registry's default space:
    several settings of that space are tried and the best is returned."""
    X, y, _ = request.getfixturevalue(data)
    mt = iface.ModelTuning(task, "r2" if task == "regression" else "accuracy", parallel=2)
    out = mt.tune(algo, X, y, case_id="ID", adaptive_sampling=False, time_budget=25)
    config.set(task=task)
    space = models.get_model_pspace(iface._get_internal_model_name(algo))
    evals = out["all_evals"]
    assert space and set(space) & set(evals[0][1])
    tried = {tuple(str(params.get(k)) for k in space) for _, params in evals}
    assert len(tried) > 1 and not math.isnan(evals[0][0])
