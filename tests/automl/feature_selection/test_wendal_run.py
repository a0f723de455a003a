"""ExtendedFS end to end on in-database datasets: real rankings, the real subset evaluator
building decision trees in the server, and the default feature-selection class."""
import logging
import time

import numpy as np
import pytest
from sklearn import datasets

from vek.automl.feature_selection.wendal import ExtendedFS


class Recorder:
    """A pipeline-info object that keeps what is pushed."""

    def __init__(self):
        self.pushes = []

    def push(self, stage, update, status=1):
        self.pushes.append((stage, update))


@pytest.fixture
def env(vek_session, config, caplog):
    rec = Recorder()
    config.set(task="classification", scoring="accuracy", backend="zul", pipeinfo=rec)
    caplog.set_level(logging.INFO)
    return rec


def dataset(X, y):
    from vek.automl.dataset import create_dataset
    return create_dataset(np.round(X, 5), y)


@pytest.fixture
def cancer_noise(env):
    """breast_cancer (30 features) with ten noise columns after them (ids 30..39)."""
    X, y = datasets.load_breast_cancer(return_X_y=True)
    noise = np.random.RandomState(5).normal(size=(X.shape[0], 10))
    return dataset(np.hstack([X, noise]), y)


@pytest.fixture
def informative(env):
    """30 generated features, the first five informative, the rest noise."""
    X, y = datasets.make_classification(n_samples=400, n_features=30, n_informative=5,
                                        n_redundant=0, n_repeated=0, shuffle=False,
                                        class_sep=2.0, flip_y=0.0, random_state=3)
    return dataset(X, y)


def messages(caplog):
    return [r.getMessage() for r in caplog.records]


def test_run_on_breast_cancer_with_noise(cancer_noise, env, schema_left):
    fs = ExtendedFS(use_meta_learning=False, train_sample_size=400, valid_sample_size=200,
                    growth_factor=2)
    subset, score, algo = fs.run_wendal(cancer_noise, ["vekDT"], score_diff=0.01, cv=2)
    assert algo == "vekDT" and 0.85 < score <= 1.0
    assert subset and all(0 <= i < 30 for i in subset), "a noise column was kept"
    st = fs._state
    assert set(st) == {"rankings_computed", "growing_tests", "best_id", "all_subset_scores",
                       "best_ranking_from", "subset_evaluator"}
    best = st["all_subset_scores"][st["best_id"]]
    assert (best[1], best[2], best[0]) == (subset, score, algo)
    names = [r.name for r in st["rankings_computed"]]
    assert names == sorted(names[:-1]) + ["AVGRanking"] and len(names) >= 3
    # the rankings the run walked moved on; the stored copies did not
    assert all(r.previous_id == -1 for r in st["rankings_computed"])
    assert len(env.pushes) == 1
    stage, update = env.pushes[0]
    assert stage == "FeatureSelection"
    assert update["important_features"]["feat_imps"] == st["rankings_computed"][-1].ranking
    assert list(update["important_features"]["feat_names"]) == list(cancer_noise.columns)
    for (a, r), rec in st["growing_tests"].items():
        # factor 2 along the ranking (a zero-scored feature may stop it early), full set last
        grown = [1, 2, 3, 5, 9, 17, 33]
        assert rec["lengths"][-1] == 40 and rec["lengths"][:-2] == grown[:len(rec["lengths"]) - 2]
        assert len(rec["scores"]) == len(rec["lengths"])
    assert st["subset_evaluator"]["builds"] > 0
    models, _, _ = schema_left()
    assert models == []


def test_default_class_keeps_the_informative_features(informative, env):
    from vek.automl.feature_selection import FeatureSelection
    fsel = FeatureSelection(use_meta_learning=False, valid_sample_size=200)
    fsel.extended_fs.growth_factor = 2
    fsel.extended_fs.train_sample_size = 300  # set by the caller before the run, read by it
    subset, score, algo = fsel.reduce(informative, "vekDT", score_diff=0.02, cv=2)
    assert algo == "vekDT" and score > 0.8
    assert subset and set(subset) <= set(range(5)), "a noise feature was kept"
    assert fsel.extended_fs.train_sample_size == 300
    assert fsel.extended_fs._state["subset_evaluator"]["cases"] > 0
    names = [informative.columns[i] for i in subset]
    df = informative._qen_X[names].pull()
    assert list(df.columns) == names


def test_no_meta_model_for_the_metric_grows_subsets(informative, env, config, caplog):
    config.set(scoring="f1_macro")
    fs = ExtendedFS(train_sample_size=300, valid_sample_size=200, growth_factor=3)
    assert fs.subset_predictor.regressor_file == ""
    fs.run_wendal(informative, ["vekNB"], cv=2)
    fs.run_wendal(informative, ["vekNB"], cv=2)
    line = ("*****Feature Selection meta-model not available. Turning off meta-learning. "
            "This might increase runtime.*****")
    assert messages(caplog).count(line) == 1
    assert fs.use_meta_learning is False and fs._state["growing_tests"]
    assert fs._state["sorvik"] is fs.subset_predictor._state


def test_run_with_a_stop_time_grows_subsets(informative, env, caplog):
    fs = ExtendedFS(train_sample_size=300, valid_sample_size=200, growth_factor=3)
    fs.run_wendal(informative, ["vekNB"], cv=2, stoptime=time.time() + 600)
    assert fs.use_meta_learning is False and fs.subset_predictor.regressor is None
    assert fs._state["growing_tests"] and "sorvik" in fs._state
    assert "*****Feature Selection sorvik is disabled when timebudget is provided" in messages(caplog)
