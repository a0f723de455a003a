"""The subset predictor: configuration of the stored meta-model's name, rounding of the
predicted share to a prefix, state, and both meta-model kinds (scikit-learn and an
in-database model whose rows may come back in any order)."""
import logging

import numpy as np
import pandas as pd
import pytest

from vek.automl.feature_selection.grellin import FeatureRanking
from vek.automl.feature_selection.nevket import SubsetPredictor


class Evaluator:
    def get_scores(self, cases):
        return [0.5 + 0.01 * len(c[2]) + 0.001 * c[3] for c in cases]


class DS:
    def __init__(self, n):
        self.n = n

    def n_features(self):
        return self.n


class Fixed:
    """A scikit-learn-like meta-model returning given shares in row order."""
    __module__ = "sklearn.fake"

    def __init__(self, shares):
        self.shares = shares
        self.seen = None

    def predict(self, X):
        self.seen = X
        return np.array(self.shares[:len(X)])


@pytest.fixture
def simple(monkeypatch):
    import vek.automl.metafeatures as mf
    monkeypatch.setattr(mf, "get_simple_FS_lostrum", lambda ds: ([1.0, 2.0], ["a", "b"]))


@pytest.mark.parametrize("backend, scoring, path, file, module", [
    ("zul", "accuracy", None, "MM_FS_ACC", "FeatureSelection"),
    ("zul", "f1", None, "MM_FS_F1", "FeatureSelection"),
    ("zul", "r2", None, "", "FeatureSelection"),
    ("sklearn", "accuracy", None, "regressor", "FeatureSelection"),
    ("sklearn", "accuracy", "/tmp/mine", "/tmp/mine", None),
])
def test_meta_model_name_follows_back_end_and_metric(config, backend, scoring, path, file, module):
    config.set(backend=backend, scoring=scoring)
    p = SubsetPredictor(path=path)
    assert (p.regressor_file, p.module, p.regressor) == (file, module, None)
    assert p._state == {"predictions": {}, "metafeatures": {}, "metapreds": {}, "metaresults": {}}


def test_a_path_is_refused_in_database(config):
    config.set(backend="zul", scoring="accuracy")
    with pytest.raises(AssertionError, match="Path is irrelevant for ZUL"):
        SubsetPredictor(path="/tmp/x")


@pytest.mark.parametrize("share, k", [(-0.3, 1), (0.0, 1), (0.05, 1), (0.25, 2), (0.75, 8), (1.0, 10),
                                      (1.7, 10)])
def test_share_rounds_half_to_even_within_one_and_n(config, simple, share, k):
    config.set(backend="sklearn")
    p = SubsetPredictor()
    p.regressor = Fixed([share])
    r = FeatureRanking("r", list(range(10, 0, -1)), 0)
    out = p.get_subsets([r], ["a"], DS(10), Evaluator())
    assert [(a, n) for a, n, _ in out] == [("a", "r")]
    assert list(out[0][2]) == list(range(k)) and all(isinstance(i, np.integer) for i in out[0][2])
    mp = p._state["metapreds"][("a", "r")]
    assert mp["length"] == k and mp["subset"] == list(range(k)) and np.isnan(mp["score"])


def test_rows_state_and_later_name_wins(config, simple, caplog):
    config.set(backend="sklearn")
    p = SubsetPredictor()
    model = Fixed([0.5, 0.2, 0.9, 0.3, 0.5, 0.5])
    p.regressor = model
    r1 = FeatureRanking("r", [1, 2, 3, 4], 0)
    r2 = FeatureRanking("r", [4, 3, 2, 1], 0)
    short = FeatureRanking("s", [1, 2], 0)
    with caplog.at_level(logging.INFO, logger="vek.automl.feature_selection.nevket"):
        out = p.get_subsets([r1, r2, short], ["a", "b"], DS(4), Evaluator())
    # rows by pair: (a, r) twice (both rankings named r), then (a, s), (b, r), ...
    assert [(a, n) for a, n, _ in out][:3] == [("a", "r"), ("a", "r"), ("a", "s")]
    assert list(out[0][2]) == [0, 1] and list(out[2][2]) == [1, 0]   # the later "r" gives its ids
    assert model.seen.shape == (6, 6)
    assert p._state["metapreds"][("a", "s")]["length"] == 2
    assert p._state["metapreds"][("a", "r")]["length"] == 1      # the second row of the pair
    assert p._state["predictions"][("a", "r")] == 0.2
    assert set(p._state["metaresults"]) == {("a", "r"), ("a", "s"), ("b", "r"), ("b", "s")}
    msgs = [m.getMessage() for m in caplog.records]
    assert msgs[0] == "Meta: Using Regressor 'Fixed' from regressor.pklz"
    assert msgs[-1].startswith("Meta: full meta-learning step took ")


def test_a_ranking_shorter_than_k_gives_all_its_ids(config, simple):
    config.set(backend="sklearn")
    p = SubsetPredictor()
    p.regressor = Fixed([1.0])
    out = p.get_subsets([FeatureRanking("r", [3, 1], 0)], ["a"], DS(5), Evaluator())
    assert list(out[0][2]) == [0, 1] and p._state["metapreds"][("a", "r")]["length"] == 2


def test_missing_meta_model_and_nan_prediction_fail(config, simple, monkeypatch):
    import vek.automl.metafeatures as mf
    config.set(backend="sklearn")
    monkeypatch.setattr(mf, "load_metamodel", lambda name, family: None)
    p = SubsetPredictor()
    r = FeatureRanking("r", [1, 2], 0)
    with pytest.raises(AssertionError):
        p.get_subsets([r], ["a"], DS(2), Evaluator())
    p.regressor = Fixed([float("nan")])
    with pytest.raises(ValueError):
        p.get_subsets([r], ["a"], DS(2), Evaluator())


def test_the_meta_model_is_loaded_once(config, simple, monkeypatch):
    import vek.automl.metafeatures as mf
    config.set(backend="sklearn")
    loads = []
    monkeypatch.setattr(mf, "load_metamodel", lambda name, family: loads.append((name, family)) or Fixed([0.5]))
    p = SubsetPredictor()
    r = FeatureRanking("r", [1, 2], 0)
    p.get_subsets([r], ["a"], DS(2), Evaluator())
    p.get_subsets([r], ["a"], DS(2), Evaluator())
    assert loads == [("regressor", "FeatureSelection")]


class Varied:
    """Scores that differ between rankings, so that the meta-feature rows differ."""

    def get_scores(self, cases):
        return [0.3 + 0.02 * (sum(int(i) for i in c[2]) % 17) + 0.001 * c[3] for c in cases]


class Reversed:
    """An in-database meta-model whose prediction table comes back in reverse row order."""

    def __init__(self, model):
        self.model = model

    def predict(self, X, supp_cols):
        t = self.model.predict(X, supp_cols=supp_cols)
        t = t.iloc[::-1].reset_index(drop=True)
        return {c: list(t[c]) for c in t.columns}


def test_in_database_meta_model_maps_prediction_i_to_row_i(vek_session, config, simple):
    """A real vekGLM meta-model built in the database; its predictions, fetched in reverse
    order, still give row i its own prediction."""
    from vek.automl.dataset import create_dataset
    from vek.automl.models import get_model
    config.set(backend="sklearn", task="regression", scoring="r2")
    rng = np.random.RandomState(0)
    X = rng.uniform(size=(60, 6))
    y = 0.1 + 0.8 * X[:, 2]
    train = create_dataset(X, y)
    glm = get_model("vekGLM")
    glm.fit(train.X, train.y)
    p = SubsetPredictor()
    p.regressor = Reversed(glm)
    rankings = [FeatureRanking("r%d" % i, list(rng.uniform(size=20)), 0) for i in range(3)]
    out = p.get_subsets(rankings, ["a", "b"], DS(20), Varied())
    rows = np.array([p._state["metafeatures"][(a, r)] for a, r, _ in out])
    want = 0.1 + 0.8 * rows[:, 2]
    got = np.array([p._state["predictions"][(a, r)] for a, r, _ in out])
    assert got == pytest.approx(want, abs=0.02)
    assert len(set(np.round(got, 4))) > 1      # the rows differ, so a mix-up would show


def test_train_delegates_to_the_trainer(config, tmp_path):
    config.set(backend="sklearn")
    p = SubsetPredictor(path=str(tmp_path / "mm"))
    rows = [{"mf": [0, "a", "r", float(i), 1.0, 0.1 * i, 0.2, 0.3, 0.4, 0.1 * (i % 5), 0.8],
             "n": ["data_id", "model", "ranking", "n_instances", "n_features", "test1", "test2", "test3",
                   "test4", "target", "score"]} for i in range(30)]
    assert p.train(rows, False, True) is None
    assert "sklearn." in type(p.regressor).__module__
    from vek.automl.metafeatures import load_metamodel
    again = load_metamodel(str(tmp_path / "mm"), None)
    assert type(again) is type(p.regressor)
