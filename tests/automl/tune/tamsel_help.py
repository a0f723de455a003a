"""Helpers of the tuning-driver tests: a small in-memory dataset, the driver's log lines and
a configuration for runs on the thread engine with scikit-learn estimators."""
import time

import numpy as np
import pytest

from vek.automl.dataset.base import NumpyDataset

TAMSEL_LOG = "vek.automl.tune.tamsel"


def blobs(n=90, seed=0):
    """Three features, two classes that a shallow tree separates (not perfectly)."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    y = (X[:, 0] + 0.5 * X[:, 1] + 0.3 * rng.normal(size=n) > 0).astype(int)
    return NumpyDataset(X, y)


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == TAMSEL_LOG and (level is None or r.levelno == level)]


class Pushes:
    """A pipeline-info object that records its pushes and names the score metrics."""

    def __init__(self, metrics=("accuracy",)):
        self._all_score_metrics = list(metrics)
        self.pushed = []

    def push(self, stage, update, status=1):
        self.pushed.append((stage, update))


def sklearn_config(config, metrics=("accuracy",), n_jobs=2):
    info = Pushes(metrics)
    config.set(backend="sklearn", task="classification", xengine="threading",
               xengine_opts={"n_jobs": n_jobs, "shared_dir": None}, pipeinfo=info, visual=False)
    return info


def search_args(driver, ds, **changes):
    """The arguments of a search, as the driver hands them to its state-file naming."""
    from sklearn.tree import DecisionTreeClassifier
    args = dict(self=driver, est=DecisionTreeClassifier(max_depth=3, random_state=0),
                param_space={"max_depth": {"type": "discrete", "range": [1, 8]}}, ds_train=ds, K=4, cv=3,
                enable_CV=True, ds_valid=None, enable_cost_model=True, scoring="accuracy", default_run=False,
                metafeatures=None, resume=False, time_budget=0, random_state=7, solver="hypergd",
                total_rounds=2, samples_per_round=300, topN=8, score_sort_threshold=0.0, max_trials=None,
                default_pspace=False, early_term=False)
    args.update(changes)
    return args


def state_name_here():
    """The state-file name of the standard search, computed in this process."""
    from vek.automl.tune.tamsel import Tamsel
    t = Tamsel(checkpoint=True)
    t.rename_state(search_args(t, blobs()))
    return t.state_name


@pytest.fixture(autouse=True)
def fresh_engine(monkeypatch, tmp_path):
    """Each test runs in a directory of its own and starts and ends without an engine."""
    from vek.automl import core
    monkeypatch.chdir(tmp_path)
    core.reset_xengine_ctx()
    yield tmp_path
    core.reset_xengine_ctx()


class Clock:
    """A clock for the driver: real time, moved a long way forward once `jump` is set."""

    def __init__(self):
        self.jump = 0.0

    def time(self):
        return time.time() + self.jump


class ClockPushes(Pushes):
    """Moves `clock` past any time budget at the `arm_at`-th progress report of a run."""
    clock = None
    arm_at = 1

    def push(self, stage, update, status=1):
        super().push(stage, update, status)
        if stage == "ModelTuning" and type(self).clock is not None and \
                sum(s == "ModelTuning" for s, _ in self.pushed) == type(self).arm_at:
            type(self).clock.jump = 10 ** 6
