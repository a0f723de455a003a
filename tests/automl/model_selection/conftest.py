"""Fixtures of the model-selection tests: in-database datasets of small local tasks."""
import types

import numpy as np
import pytest


@pytest.fixture
def make_ds(vek_session, config):
    """A function loading (X, y) into the session and giving its dataset."""
    from vek.automl.dataset import create_dataset

    def make(X, y):
        return create_dataset(np.asarray(X, dtype=float), np.asarray(y))
    return make


@pytest.fixture
def iris_ds(make_ds, config):
    from sklearn.datasets import load_iris
    X, y = load_iris(return_X_y=True)
    config.set(task="classification", scoring="accuracy", backend="zul")
    return make_ds(X, y)


@pytest.fixture
def diabetes_ds(make_ds, config):
    from sklearn.datasets import load_diabetes
    X, y = load_diabetes(return_X_y=True)
    config.set(task="regression", scoring="r2", backend="zul")
    return make_ds(np.round(X, 5), np.round(y, 3))


@pytest.fixture
def ms():
    """A function making a model-selection object as the meta-learning inputs read it."""
    def make(task, models, scoring="accuracy", config=None, random_state=7, n_jobs=1):
        return types.SimpleNamespace(task=task, _models=list(models), scoring=scoring, n_jobs=n_jobs,
                                     random_state=random_state, config=config or {})
    return make
