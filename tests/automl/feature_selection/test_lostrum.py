"""Ranking meta-features: the test cases sent to the evaluator in one batch, the table, the
prediction rows and the training rows."""
import logging

import numpy as np
import pytest

from vek.automl.feature_selection import lostrum
from vek.automl.feature_selection.grellin import FeatureRanking


class Evaluator:
    """Scores a case by its id count and test index; records every batch."""

    def __init__(self):
        self.calls = []

    def get_scores(self, cases):
        self.calls.append(list(cases))
        return [len(c[2]) + c[3] / 10.0 for c in cases]


class DS:
    def __init__(self, n):
        self.n = n

    def n_features(self):
        return self.n


@pytest.fixture
def simple(monkeypatch):
    import vek.automl.metafeatures as mf
    monkeypatch.setattr(mf, "get_simple_FS_lostrum", lambda ds: ([100.0, float(ds.n_features())],
                                                                 ["n_instances", "n_features"]))


def ranking(name, n, reverse=False):
    return FeatureRanking(name, list(range(n, 0, -1)) if not reverse else list(range(1, n + 1)), 0)


@pytest.mark.parametrize("n, lengths", [
    (1, [0, 0, 0, 1]), (2, [0, 1, 0, 2]), (3, [0, 1, 2, 3]), (4, [1, 0, 2, 4]),
    (5, [1, 2, 4, 5]), (10, [1, 4, 7, 10]), (45, [4, 16, 31, 45]), (50, [5, 18, 35, 50]),
])
def test_test_sizes_by_feature_count(n, lengths):
    ev = Evaluator()
    t = lostrum.get_ranking_lostrum(DS(n), ["a"], [ranking("r", n, reverse=True)], ev)
    e = t[("a", "r")]
    assert e["lengths"] == lengths
    assert e["subsets"][3] == list(range(n))
    assert e["subsets"][0] == sorted(list(range(n))[::-1][:lengths[0]])   # the best ids, sorted
    assert e["scores"] == [lengths[i] + i / 10.0 for i in range(4)]
    assert all(type(v) is float for v in e["scores"]) and all(type(v) is int for v in e["lengths"])


def test_one_batch_in_nesting_order_and_cursor_left_on_test_four():
    ev = Evaluator()
    r1, r2 = ranking("r1", 10), ranking("r2", 10, reverse=True)
    t = lostrum.get_ranking_lostrum(DS(10), ["a", "b"], [r1, r2], ev)
    assert len(ev.calls) == 1
    cases = ev.calls[0]
    assert [(c[0], c[1], c[3]) for c in cases[:4]] == [("a", "r1", 0), ("a", "r2", 0), ("a", "r1", 1),
                                                      ("a", "r2", 1)]
    assert len(cases) == 4 * 2 * 2 and all(c[2] == sorted(c[2]) for c in cases)
    assert list(t) == [("a", "r1"), ("a", "r2"), ("b", "r1"), ("b", "r2")]
    assert list(t[("a", "r1")]) == ["scores", "subsets", "lengths"]
    assert r1.previous_id == 9 and r2.previous_id == 9


def test_empty_inputs_still_ask_the_evaluator(simple):
    ev = Evaluator()
    assert lostrum.get_ranking_lostrum(DS(3), [], [ranking("r", 3)], ev) == {}
    assert lostrum.get_all_metafeatures(DS(3), ["a"], [], ev) == ([], {})
    assert lostrum.generate_training_lostrum([], [], DS(3), {}, ev) == []
    assert ev.calls == [[], [], []]


def test_same_name_twice_keeps_the_later_ranking():
    ev = Evaluator()
    t = lostrum.get_ranking_lostrum(DS(5), ["a"], [ranking("r", 5), ranking("r", 5, reverse=True)], ev)
    assert list(t) == [("a", "r")] and t[("a", "r")]["subsets"][0] == [4]


def test_no_sizes_for_no_features():
    with pytest.raises(KeyError):
        lostrum.get_ranking_lostrum(DS(0), ["a"], [], Evaluator())


def test_prediction_rows_end_with_the_pair_scores(simple, caplog):
    ev = Evaluator()
    with caplog.at_level(logging.INFO, logger="vek.automl.feature_selection.lostrum"):
        rows, table = lostrum.get_all_metafeatures(DS(10), ["a", "b"], [ranking("r", 10)], ev)
    assert [(a, r) for a, r, _ in rows] == [("a", "r"), ("b", "r")]
    for a, r, arr in rows:
        assert arr.shape == (1, 6)
        assert list(arr[0, :2]) == [100.0, 10.0] and list(arr[0, -4:]) == table[(a, r)]["scores"]
    msgs = [m.getMessage() for m in caplog.records]
    assert msgs[0].startswith("Meta: simple meta-features took ") and msgs[0].endswith(" sec")
    assert msgs[1].startswith("Meta: ranking meta-features took ")


def test_training_rows(simple):
    ev = Evaluator()
    best = {("a", "r"): (10, 0.9), ("b", "r"): (3, 0.7)}
    rows = lostrum.generate_training_lostrum(["a", "b"], [ranking("r", 10)], DS(10), best, ev)
    assert rows[0]["n"] == ["data_id", "model", "ranking", "n_instances", "n_features", "test1", "test2",
                            "test3", "test4", "target", "score"]
    assert rows[0]["mf"][:5] == [0, "a", "r", 100.0, 10.0]
    assert rows[0]["mf"][-2:] == [1.0, 0.9] and rows[1]["mf"][-2:] == [0.3, 0.7]
    assert all(len(r["mf"]) == len(r["n"]) for r in rows)
    with pytest.raises(KeyError):
        lostrum.generate_training_lostrum(["c"], [ranking("r", 10)], DS(10), best, ev)


def test_simple_metafeatures_must_be_a_pair(monkeypatch):
    import vek.automl.metafeatures as mf
    monkeypatch.setattr(mf, "get_simple_FS_lostrum", lambda ds: ([1.0], ["x"], "extra"))
    with pytest.raises(ValueError):
        lostrum.get_all_metafeatures(DS(3), ["a"], [ranking("r", 3)], Evaluator())
