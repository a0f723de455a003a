"""Micro-model values recomputed independently: scikit-learn fits the same model kind on
the same sampled folds that algorithm selection uses and scores it with its own metrics;
the per-fold scores, their means and the ranking score must agree with the in-database run."""
import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.metrics import get_scorer

from vek.automl.model_selection import ModelSelection

METRICS = ["r2", "explained_variance", "neg_mean_absolute_error", "neg_mean_squared_error",
           "neg_median_absolute_error"]


def _frames(part):
    """(X, y) of one sampled part, pulled as one frame so that the rows stay paired."""
    whole = part._get_combined_qen_df().pull()
    X = whole[list(part.feature_names())].to_numpy(dtype=float)
    return X, whole[part._get_y_col_name()].to_numpy(dtype=float)


@pytest.fixture
def regression_ds(make_ds, config):
    rng = np.random.RandomState(3)
    X = np.round(rng.normal(size=(300, 4)), 4)
    y = np.round(X @ [1.5, -2.0, 0.5, 0.0] + rng.normal(scale=0.7, size=300), 4)
    config.set(task="regression", scoring="neg_mean_squared_error", backend="zul")
    return make_ds(X, y)


# samples no smaller than a fold: the training rows are the fold's (a smaller sample is drawn
# by the server's own model build, which no client computation sees)
@pytest.mark.parametrize("cv, sample_size", [(3, 5000), (2, 300)])
def test_micromodel_scores_match_scikit_learn_on_the_same_folds(regression_ds, cv, sample_size):
    ms = ModelSelection(sorvik=False, model_list=["vekGLM"], random_state=7, sample_size=sample_size)
    ranked = ms.predict(regression_ds, cv=cv)
    assert ms.config["micromodel_scoring"] == METRICS
    mf, names = ms._state["metafeatures_micromodels"][:2]
    want = np.zeros((len(METRICS), cv))
    for f in range(cv):
        train, test = regression_ds.get_sampled_fold(f, cv=cv, size=sample_size, shuffle=True, random_state=7,
                                                     stratify=False, return_indexes=True)
        X_train, y_train = _frames(train)
        X_test, y_test = _frames(test)
        assert len(X_train) > 0 and len(X_test) > 0
        model = LinearRegression().fit(X_train, y_train)
        for j, metric in enumerate(METRICS):
            want[j, f] = get_scorer(metric)(model, X_test, y_test)
    assert names == ["micromodel_vekGLM_%d" % j for j in range(len(METRICS))]
    np.testing.assert_allclose(mf, want.mean(axis=1), rtol=1e-6, atol=1e-9)
    j = METRICS.index("neg_mean_squared_error")
    # the folds of the run's own metric one by one, and the ranking score without a meta-model
    np.testing.assert_allclose(ms._state["metafeatures_micromodels_cvscores"]["vekGLM"], want[j], rtol=1e-6)
    assert ranked[0][0] == "vekGLM" and ranked[0][1] == pytest.approx(want[j].mean(), rel=1e-6)
