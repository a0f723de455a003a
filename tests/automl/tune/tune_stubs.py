"""Small estimators and datasets of the tuning tests (importable by worker processes)."""
import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin

from vek.automl.dataset.base import NumpyDataset


class Stub(BaseEstimator, ClassifierMixin):
    """A classifier that predicts the most frequent class; its setters turn numeric texts
    into numbers, as the in-database adapters do."""

    fits = 0

    def __init__(self, depth=1, kind="gini", l1_neurons=4, l1_layers=1):
        self.depth = depth
        self.kind = kind
        self.l1_neurons = l1_neurons
        self.l1_layers = l1_layers

    def set_params(self, **params):
        for k, v in params.items():
            if isinstance(v, str) and v.isdigit():
                params[k] = int(v)
        return super().set_params(**params)

    def fit(self, X, y):
        type(self).fits += 1
        values, counts = np.unique(y, return_counts=True)
        self.classes_ = values
        self.top_ = values[np.argmax(counts)]
        return self

    def predict(self, X):
        return np.full(len(X), self.top_)


class NoFit(Stub):
    def fit(self, X, y):
        raise RuntimeError("fit must not run")


def classes(n=60, seed=0):
    """A small two-class dataset that a decision tree separates well."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    y = (X[:, 0] + 0.3 * X[:, 1] > 0).astype(int)
    return NumpyDataset(X, y)


class MetricInfo:
    """A pipeline-info object with a list of score metrics."""

    def __init__(self, metrics):
        self._all_score_metrics = list(metrics)

    def push(self, stage, update, status=1):
        return None


def messages(caplog, name=None, level=None):
    return [r.getMessage() for r in caplog.records
            if (name is None or r.name == name) and (level is None or r.levelno == level)]
