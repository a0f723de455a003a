"""vek.algo.glm and vek.algo.svm, and the server settings the AutoML adapters rely on: the
linear models built for real, a build on a row sample, the bin limit of the trees, the
naive Bayes thresholds and the two further network activations; every setting reads back as
given."""
import numpy as np
import pytest
from sklearn import metrics

from vek.algo import glm, svm


def frame_xy(ds):
    return ds.frame[ds.features], ds.frame[ds.target]


def pulled(model, ds, proba=False):
    x, y = frame_xy(ds)
    f = (model.predict_proba if proba else model.predict)(ds.frame[ds.features + ["ID"]],
                                                          supplemental_cols=ds.frame[["ID", ds.target]])
    return f.pull().sort_values("ID").reset_index(drop=True)


def test_constructor_settings_and_names():
    m = glm(GLMS_RIDGE_REGRESSION="GLMS_RIDGE_REG_ENABLE", GLMS_RIDGE_VALUE=0.5)
    assert m.mining_function == "CLASSIFICATION" and m.settings == {
        "glms_ridge_regression": "GLMS_RIDGE_REG_ENABLE", "glms_ridge_value": 0.5}
    assert m.get_params() == {"GLMS_RIDGE_REGRESSION": "GLMS_RIDGE_REG_ENABLE", "GLMS_RIDGE_VALUE": "0.5"}
    m.set_params(GLMS_NUM_ITERATIONS=20)
    assert m.get_params()["GLMS_NUM_ITERATIONS"] == "20"
    assert svm(mining_function="regression").mining_function == "REGRESSION"
    with pytest.raises(ValueError, match="^mining_function clustering is invalid$"):
        svm(mining_function="clustering")
    with pytest.raises(TypeError, match="Only classification"):
        svm(mining_function="REGRESSION").predict_proba(None)


@pytest.mark.parametrize("cls, settings", [
    (glm, {}),
    (glm, {"GLMS_RIDGE_REGRESSION": "GLMS_RIDGE_REG_ENABLE", "GLMS_RIDGE_VALUE": 2.5, "GLMS_SOLVER": "GLMS_SOLVER_SGD",
           "GLMS_NUM_ITERATIONS": 50}),
    (svm, {"SVMS_KERNEL_FUNCTION": "SVMS_LINEAR", "SVMS_COMPLEXITY_FACTOR": 0.5}),
    (svm, {"SVMS_KERNEL_FUNCTION": "SVMS_LINEAR", "SVMS_SOLVER": "SVMS_SOLVER_SGD"}),
    (svm, {"SVMS_KERNEL_FUNCTION": "SVMS_GAUSSIAN", "SVMS_STD_DEV": 3, "SVMS_NUM_PIVOTS": 40}),
])
def test_classification_builds_scores_and_reads_back(breast_cancer, cls, settings):
    m = cls(**settings)
    x, y = frame_xy(breast_cancer)
    m.fit(x, y, case_id=None)
    got = pulled(m, breast_cancer)
    acc = float(np.mean(got["DIAGNOSIS"] == got["PREDICTION"]))
    assert acc > 0.9 and m.score(x, y) == pytest.approx(acc)
    proba = pulled(m, breast_cancer, proba=True)
    assert list(proba.columns) == ["ID", "DIAGNOSIS", "PROBABILITY_OF_benign", "PROBABILITY_OF_malignant"]
    assert np.allclose(proba["PROBABILITY_OF_benign"] + proba["PROBABILITY_OF_malignant"], 1.0)
    assert metrics.roc_auc_score(proba["DIAGNOSIS"] == "malignant", proba["PROBABILITY_OF_malignant"]) > 0.95
    params = m.get_params()
    for k, v in settings.items():
        assert params[k] == str(v)


@pytest.mark.parametrize("cls, settings, floor", [
    (glm, {}, 0.45), (glm, {"GLMS_RIDGE_REGRESSION": "GLMS_RIDGE_REG_ENABLE", "GLMS_RIDGE_VALUE": 10}, 0.45),
    (glm, {"GLMS_SOLVER": "GLMS_SOLVER_SGD"}, 0.4),
    (svm, {"SVMS_KERNEL_FUNCTION": "SVMS_LINEAR"}, 0.4),
    (svm, {"SVMS_KERNEL_FUNCTION": "SVMS_GAUSSIAN", "SVMS_NUM_PIVOTS": 100}, 0.3),
])
def test_regression_builds_and_matches_its_r2(diabetes, cls, settings, floor):
    m = cls(mining_function="REGRESSION", **settings)
    x, y = frame_xy(diabetes)
    m.fit(x, y)
    got = pulled(m, diabetes)
    r2 = metrics.r2_score(got["PROGRESSION"], got["PREDICTION"])
    assert r2 > floor and m.score(x, y) == pytest.approx(r2)


def test_plain_linear_regression_equals_scikit_learn(diabetes):
    from sklearn.linear_model import LinearRegression
    m = glm(mining_function="REGRESSION")
    x, y = frame_xy(diabetes)
    m.fit(x, y)
    got = pulled(m, diabetes)
    d = diabetes.data
    local = LinearRegression().fit(d[diabetes.features], d["PROGRESSION"]).predict(d[diabetes.features])
    assert np.allclose(got["PREDICTION"], local, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("settings", [{"SVMS_COMPLEXITY_FACTOR": 0}, {"GLMS_SOLVER": "GLMS_SOLVER_X"},
                                      {"SVMS_KERNEL_FUNCTION": "SVMS_POLY"}])
def test_bad_settings_are_refused(iris, settings):
    m = (glm if "GLMS_SOLVER" in settings else svm)(**settings)
    with pytest.raises(Exception, match="invalid value|must be positive"):
        m.fit(*frame_xy(iris))
    assert m.model_name == ""


# -- settings that take effect ------------------------------------------------------------------

def dt_root(m):
    nodes = m.nodes.pull()
    return int(nodes[nodes["parent"].isna()]["row.count"].iloc[0])


def test_build_on_a_seeded_row_sample(iris):
    from vek.algo.dt import dt
    x, y = frame_xy(iris)
    a = dt(KULM_SAMPLING="KULM_SAMPLING_ENABLE", KULM_SAMPLE_SIZE=60).fit(x, y)
    b = dt(KULM_SAMPLING="KULM_SAMPLING_ENABLE", KULM_SAMPLE_SIZE=60).fit(x, y)
    assert dt_root(a) == 60 and a.nodes.pull().equals(b.nodes.pull())
    assert dt_root(dt(KULM_SAMPLING="KULM_SAMPLING_ENABLE", KULM_SAMPLE_SIZE=500).fit(x, y)) == 150
    assert dt_root(dt(KULM_SAMPLE_SIZE=60).fit(x, y)) == 150          # no sampling without its switch
    assert a.get_params()["KULM_SAMPLE_SIZE"] == "60"


def test_bin_limit_of_the_trees(breast_cancer):
    from vek.algo.dt import dt
    from vek.algo.rf import rf
    x, y = frame_xy(breast_cancer)
    few = dt(CLAS_MAX_SUP_BINS=2, TREE_TERM_MAX_DEPTH=2).fit(x, y)
    many = dt(CLAS_MAX_SUP_BINS=250, TREE_TERM_MAX_DEPTH=2).fit(x, y)
    assert few.score(x, y) < many.score(x, y) and few.get_params()["CLAS_MAX_SUP_BINS"] == "2"
    assert rf(CLAS_MAX_SUP_BINS=2, RFOR_NUM_TREES=5).fit(x, y).score(x, y) < \
        rf(RFOR_NUM_TREES=5).fit(x, y).score(x, y)


def test_naive_bayes_thresholds(iris):
    from vek.algo.nb import nb
    x, y = frame_xy(iris)
    base = pulled(nb().fit(x, y), iris, proba=True)
    same = pulled(nb(NABS_SINGLETON_THRESHOLD=0, NABS_PAIRWISE_THRESHOLD=0).fit(x, y), iris, proba=True)
    assert base.equals(same)
    for kw in ({"NABS_SINGLETON_THRESHOLD": 0.1}, {"NABS_PAIRWISE_THRESHOLD": 0.1}):
        m = nb(**kw).fit(x, y)
        assert not pulled(m, iris, proba=True).equals(base)
        assert m.get_params()[next(iter(kw))] == "0.1"


@pytest.mark.parametrize("act", ["NNET_ACTIVATIONS_ARCTAN", "NNET_ACTIVATIONS_BIPOLAR_SIG"])
def test_further_network_activations_train(iris, diabetes, act):
    from vek.algo.nn import nn
    x, y = frame_xy(iris)
    m = nn(NNET_ACTIVATIONS="'%s'" % act, NNET_NODES_PER_LAYER="8").fit(x, y)
    assert m.score(x, y) > 0.9 and m.get_params()["NNET_ACTIVATIONS"] == "'%s'" % act
    r = nn(mining_function="REGRESSION", NNET_ACTIVATIONS="'%s'" % act, NNET_NODES_PER_LAYER="4")
    r.fit(*frame_xy(diabetes))
    assert r.score(*frame_xy(diabetes)) > 0.3
