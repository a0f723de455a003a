"""Each metric of a cross-validation of an in-database model is that metric, computed on
the fold's predictions (an adapter's own score knows only its default metric)."""
import numpy as np
import pytest
from sklearn import metrics as skm

from vek.automl.models import get_model
from vek.automl.models.core import evaluate_fold


def test_every_named_metric_of_a_fold(make_ds, config):
    rng = np.random.RandomState(2)
    X = rng.normal(size=(150, 3))
    y = np.where(X[:, 0] > 0.8, 2, np.where(X[:, 1] > 0, 1, 0))   # three unequal classes
    config.set(task="classification", scoring="accuracy", backend="zul")
    train, test = make_ds(X[:100], y[:100]), make_ds(X[100:], y[100:])
    names = ["accuracy", "f1_macro", "recall_weighted", "precision_macro"]
    _, scores, _, _, _, _ = evaluate_fold(get_model("vekDT"), train, test, names, "k", False)
    est = get_model("vekDT")
    est.fit(train.X, train.y)
    pred = est.predict(test.X, supp_cols=[test._get_y_col_name()])
    yt, yp = np.asarray(pred[test._get_y_col_name()]), np.asarray(pred["PREDICTION"])
    want = [skm.accuracy_score(yt, yp), skm.f1_score(yt, yp, average="macro"),
            skm.recall_score(yt, yp, average="weighted"), skm.precision_score(yt, yp, average="macro")]
    assert list(scores) == pytest.approx(want)
    assert len(set(np.round(scores, 6))) > 1


def test_regression_errors_are_negated_and_explained_variance_is_scored(make_ds, config):
    rng = np.random.RandomState(3)
    X = rng.normal(size=(120, 2))
    y = 3 * X[:, 0] + rng.normal(size=120) + 5
    config.set(task="regression", scoring="r2", backend="zul")
    train, test = make_ds(X[:80], y[:80]), make_ds(X[80:], y[80:])
    names = ["r2", "explained_variance", "neg_mean_absolute_error"]
    _, scores, _, _, _, _ = evaluate_fold(get_model("vekGLM"), train, test, names, "k", False)
    r2, ev, nmae = scores
    assert 0.7 < r2 <= ev + 1e-12 and nmae < 0
    from vek.automl.models import model_score
    est = get_model("vekGLM")
    est.fit(train.X, train.y)
    assert model_score(est, test, "explained_variance") == pytest.approx(ev)


CLASSIFICATION_METRICS = ["accuracy", "f1_micro", "f1_macro", "f1_weighted", "precision_micro",
                          "precision_macro", "precision_weighted", "recall_micro", "recall_macro",
                          "recall_weighted", "f1", "recall_binary", "balanced_accuracy"]


# (true values, predicted values): two classes, three with a class never predicted, a
# predicted class that no row holds, text labels, float labels
@pytest.mark.parametrize("y_true, y_pred", [
    ([0, 1, 1, 0, 1, 1, 0, 0], [0, 1, 0, 0, 1, 1, 1, 0]),
    ([0, 1, 2, 2, 1, 0, 2, 2, 1], [0, 1, 1, 1, 1, 0, 1, 0, 1]),
    ([0, 1, 1, 0, 1, 0], [0, 2, 1, 0, 1, 1]),
    (["a", "b", "c", "a", "c"], ["a", "c", "c", "b", "c"]),
    ([1.0, 2.0, 2.0, 1.0, 3.0, 3.0], [1.0, 2.0, 1.0, 1.0, 3.0, 2.0]),
])
def test_metrics_of_one_prediction_are_each_metric_alone(config, y_true, y_pred):
    import pandas as pd
    from vek.automl.models.registry import _metric_on_predictions, _metrics_on_predictions
    config.set(task="classification", scoring="accuracy", backend="zul")
    yt, yp = pd.Series(y_true), pd.Series(y_pred)
    got = _metrics_on_predictions(yt, yp, CLASSIFICATION_METRICS)
    assert sorted(got) == sorted(CLASSIFICATION_METRICS)
    for m in CLASSIFICATION_METRICS:
        alone = _metric_on_predictions(yt, yp, m)
        assert (np.isnan(alone) and np.isnan(got[m])) or got[m] == alone, m


def test_a_selection_computes_precision_recall_and_f1_of_an_averaging_once(make_ds, config, monkeypatch):
    """The micro-models are scored by ten classification metrics: per fold and candidate, the
    precision, recall and F1 of each of the three averagings come from one computation."""
    import sklearn.metrics
    import sklearn.metrics._classification as cl
    from vek.automl.model_selection import ModelSelection
    rng = np.random.RandomState(5)
    X = np.round(rng.normal(size=(240, 3)), 4)
    y = np.where(X[:, 0] + 0.5 * rng.normal(size=240) > 0.3, 1, 0)
    config.set(task="classification", scoring="accuracy", backend="zul")
    ds = make_ds(X, y)
    import vek.automl.models.vek_scorers as vs
    calls, checks = [], []
    prfs, check = cl.precision_recall_fscore_support, vs.validate_score_inputs

    def spy(*a, **kw):
        calls.append(kw.get("average"))
        return prfs(*a, **kw)

    def check_spy(y_true, y_pred, scoring):
        checks.append(scoring)
        return check(y_true, y_pred, scoring)
    monkeypatch.setattr(cl, "precision_recall_fscore_support", spy)
    monkeypatch.setattr(sklearn.metrics, "precision_recall_fscore_support", spy)
    monkeypatch.setattr(vs, "validate_score_inputs", check_spy)
    ms = ModelSelection(sorvik=False, model_list=["vekNB", "vekDT"], sample_size=5000)
    ms.predict(ds, cv=3)
    assert ms.config["micromodel_scoring"][1:4] == ["f1_micro", "f1_macro", "f1_weighted"]
    assert sorted(calls) == sorted(["micro", "macro", "weighted"] * 2 * 3)
    # the inputs checked for accuracy and once for each averaging, as long as they pass
    assert sorted(checks) == sorted(["accuracy", "f1_micro", "f1_macro", "f1_weighted"] * 2 * 3)
    mf, names = ms._state["metafeatures_micromodels"][:2]
    assert len(mf) == 2 * 10 and np.all(np.isfinite(mf))
