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
