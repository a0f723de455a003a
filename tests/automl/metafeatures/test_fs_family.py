"""The subset-size meta-models of feature selection: the committed training rows are
reproducible, each stored model beats the constant mean share, and feature selection
predicts its subsets with them."""
import json
import logging
import math
import os

import numpy as np
import pandas as pd
import pytest

from vek.automl.metafeatures import fs_family
from vek.automl.metafeatures.core import metamodel_path


def committed(metric):
    path = fs_family.ROWS[metric]
    if not os.path.exists(path):
        pytest.skip("no committed rows")
    return pd.read_csv(path)


# On the committed rows, held out by family, the mean absolute error of the kept share:
# MM_FS_ACC 0.207 against 0.249 for the other families' mean share (33 tasks), MM_FS_F1
# 0.238 against 0.266 (21 binary tasks). F1 loses on two families (digits and
# make_classification) and only just beats it on hastie, whose linear model and tree stay
# near chance; accuracy loses on moons only, by little: see the report's
# "meta_worse_families".
@pytest.mark.parametrize("metric", ["accuracy", "f1"])
def test_each_stored_model_beats_the_mean_share_on_held_out_families(metric):
    """The evaluation recomputed at set-up: fitted without the family of the task it
    predicts for, the meta-model's shares are nearer the searched ones than the other
    families' mean share."""
    path = metamodel_path(fs_family.MODELS[metric], fs_family.FAMILY)
    with open(path[:-len(".pklz")] + ".json") as f:
        report = json.load(f)
    rows = committed(metric)
    assert report["rows"] == len(rows) and set(report["tasks"]) == set(rows["task"])
    ev = report["leave_one_family_out"]
    assert set(ev["tasks"]) == set(rows["task"])
    assert set(ev["families"]) == {t["family"] for t in ev["tasks"].values()}
    assert set(report["versions"]) == {"scikit-learn", "numpy", "pandas"}
    assert fs_family.earns_its_place(ev), ev["summary"]


class _Constant:
    def __init__(self, value):
        self.value = value

    def predict(self, X):
        return np.full(len(X), self.value)


@pytest.mark.parametrize("substitute", ["zeros", "mean_share"])
@pytest.mark.parametrize("metric", ["accuracy", "f1"])
def test_the_evaluation_fails_models_that_add_nothing(metric, substitute):
    def fit(frame):
        return _Constant(0.0 if substitute == "zeros" else float(frame["target"].mean()))
    ev = fs_family.leave_one_family_out(committed(metric), fit=fit)
    assert not fs_family.earns_its_place(ev)


@pytest.mark.parametrize("metric", ["accuracy", "f1"])
def test_no_family_trains_the_model_that_scores_it(metric):
    from vek.automl.metafeatures import corpus
    rows = committed(metric)
    fam = {t["name"]: corpus.family(t) for t in corpus.tasks()}
    seen = []

    def spy(frame):
        seen.append(set(frame["task"]))
        return _Constant(float(frame["target"].mean()))
    ev = fs_family.leave_one_family_out(rows, fit=spy)
    families = {fam[t] for t in rows["task"]}
    assert len(seen) == len(families) > 2
    for f in families:
        members = {t for t in set(rows["task"]) if fam[t] == f}
        assert set(rows["task"]) - members in seen
        # the per-family table: the mean of its tasks' errors
        assert ev["families"][f]["tasks"] == sorted(members)
        assert ev["families"][f]["mean_share"] == pytest.approx(
            np.mean([ev["tasks"][t]["mean_share"] for t in members]))
    assert all(r["family"] == fam[task] for task, r in ev["tasks"].items())


def test_recollected_rows_match_the_committed_ones(vek_session, config):
    from vek.automl.metafeatures import corpus
    want = committed("accuracy")
    want = want[want["task"] == "iris"].reset_index(drop=True)
    got = fs_family.collect_task(corpus.task("iris"), n_jobs=1)
    assert list(got) == ["accuracy"]  # three classes: no f1 rows
    got = pd.DataFrame(got["accuracy"])
    assert list(got["model"] + "/" + got["ranking"]) == list(want["model"] + "/" + want["ranking"])
    assert list(got.columns) == list(want.columns)
    for col in got.columns[4:]:
        g = pd.to_numeric(got[col]).to_numpy(dtype=float)
        assert g == pytest.approx(want[col].to_numpy(dtype=float), rel=1e-6, abs=1e-9), col


def test_train_creates_the_predictor(config):
    from vek.automl.feature_selection.wendal import ExtendedFS
    config.set(task="classification", scoring="accuracy", backend="zul")
    rows = committed("accuracy")
    fs = ExtendedFS(use_meta_learning=False)
    assert fs.train(rows.drop(columns=["task"])) is None
    assert fs.subset_predictor is not None and fs.use_meta_learning is False
    assert "sklearn." in type(fs.subset_predictor.regressor).__module__


@pytest.fixture
def small(vek_session, config):
    from sklearn.datasets import make_classification
    from vek.automl.dataset import create_dataset
    X, y = make_classification(n_samples=300, n_features=12, n_informative=4, n_redundant=0,
                               shuffle=False, random_state=4)
    config.set(task="classification", scoring="accuracy", backend="zul")
    return create_dataset(np.round(X, 5), y)


def test_meta_learning_predicts_subsets_with_the_stored_model(small, caplog):
    from vek.automl.feature_selection.wendal import ExtendedFS
    if not os.path.exists(metamodel_path("MM_FS_ACC", fs_family.FAMILY)):
        pytest.skip("no trained model")
    caplog.set_level(logging.INFO)
    fs = ExtendedFS(train_sample_size=300, valid_sample_size=150)
    fs.enable_lostrum = True
    subset, score, algo = fs.run_wendal(small, ["vekNB"], cv=2)
    assert fs.use_meta_learning is True and fs.subset_predictor.regressor is not None
    st = fs._state
    assert st["growing_tests"] == {}
    sv = st["sorvik"]
    assert sv is fs.subset_predictor._state
    assert len(sv["metapreds"]) == len(st["rankings_computed"])
    # every predicted subset was evaluated and its score written back
    assert all(not math.isnan(p["score"]) for p in sv["metapreds"].values())
    # the four test subsets of each pair compete too; the winner is one of the records
    assert st["all_subset_scores"][st["best_id"]][:3] == (algo, subset, score)
    assert len(fs.lostrum) == len(st["rankings_computed"])
    assert all(0 < r["mf"][r["n"].index("target")] <= 1 for r in fs.lostrum)
    msgs = [r.getMessage() for r in caplog.records]
    assert msgs[0] == "Run metadata collection with meta-learning enabled!"
    assert any(m.startswith("Meta: Using Regressor ") for m in msgs)
