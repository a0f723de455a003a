"""The model registry's core stand-in: kind tests and the fold evaluator."""
import pickle
import types

import numpy as np
import pytest

from vek.automl.models import core


class Mean:
    """Predicts the training mean; scores are minus the absolute error, or by name."""
    _estimator_type = "regressor"

    def fit(self, X, y):
        self.mean_ = float(np.mean(y.values))
        self.feature_importances_ = np.array([1.0, 0.0])
        return self

    def predict(self, X):
        return np.full(len(X.values), self.mean_)

    def score(self, X, y, scoring=None):
        err = float(np.mean(np.abs(y.values - self.mean_)))
        return {"neg_mae": -err, "double": 2 * err}.get(scoring, -err)


def ds(values):
    d = types.SimpleNamespace(values=np.array(values, dtype=float))
    d.X = d.y = d
    return d


@pytest.mark.parametrize("kind, tests", [
    ("classifier", (True, False, False)),
    ("regressor", (False, True, False)),
    ("anomaly_detector", (False, False, True)),
    (None, (False, False, False)),
])
def test_kinds(kind, tests):
    est = types.SimpleNamespace(_estimator_type=kind)
    assert (core.is_classifier(est), core.is_regressor(est), core.is_anomaly_detector(est)) == tests


def test_evaluate_fold_fits_a_copy_and_scores_each_metric():
    est = Mean()
    # a metric function takes the true and the predicted values
    scorer = lambda y_true, y_pred: float(np.sum(y_true.values) - np.sum(y_pred))    # noqa: E731
    key, scores, preds, t, fit_t, imp = core.evaluate_fold(
        est, ds([1, 2, 3]), ds([2, 4]), [None, "double", scorer], "Mean_0", False)
    assert key == "Mean_0" and preds is None and not hasattr(est, "mean_")
    assert list(scores) == [-1.0, 2.0, 2.0] and scores.ndim == 1
    assert t >= fit_t >= 0 and list(imp) == [1.0, 0.0]
    assert core.evaluate_fold(est, ds([1]), ds([1]), None, "k", False)[1].shape == (1,)
    assert pickle.loads(pickle.dumps(core.evaluate_fold)) is core.evaluate_fold
