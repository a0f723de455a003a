"""Feature rankings and their aggregations: score repair, order, cursor, prioritising, and
the three aggregations on worked cases."""
import copy
import logging
import math
import pickle

import numpy as np
import pytest

from vek.automl.feature_selection.grellin import (AVGRanking, ConsentsRanking, FeatureRanking,
                                                  MajorityRanking)

INF = float("inf")


def ids(r):
    return r.get_all_IDs()


@pytest.mark.parametrize("scores, order, values", [
    ([0.5, None, 2.0], [2, 0, 1], [2.0, 0.5, 0.0]),
    ([1.0, INF, 3.0], [1, 2, 0], [300000.0, 3.0, 1.0]),
    ([-1.0, INF], [1, 0], [100000.0, 1.0]),
    ([0, 0, INF], [0, 1, 2], [0.0, 0.0, 0.0]),
    ([-INF, 1.0], [0, 1], [INF, 1.0]),
    ([3, 1, 3], [0, 2, 1], [3, 3, 1]),
    ([-5.0, 2.0], [0, 1], [5.0, 2.0]),
    ([], [], []),
])
def test_scores_become_an_ordered_ranking(scores, order, values):
    r = FeatureRanking("m", scores, 0.25)
    assert ids(r) == order
    assert r.get_all_values() == values
    assert r.previous_id == -1 and r.name == "m" and r.runtime == 0.25
    assert all(isinstance(i, int) for i in ids(r))
    assert all(isinstance(v, np.generic) for v in r.get_all_values())


@pytest.mark.parametrize("scores, logged", [
    ([0.5, None, 2.0], "m - applying nan(1) or inf (0) processing"),
    ([1.0, INF, float("nan")], "m - applying nan(1) or inf (1) processing"),
    ([-INF, 1.0], None),
    ([], None),
])
def test_repair_is_logged_with_its_counts(caplog, scores, logged):
    with caplog.at_level(logging.DEBUG, logger="vek.automl.feature_selection.grellin"):
        FeatureRanking("m", scores, 0)
    infos = [r.getMessage() for r in caplog.records if r.levelno == logging.INFO]
    assert infos == ([] if logged is None else [logged])
    debug = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    assert len(debug) == 1 and debug[0].startswith("(RS) m Ranking Scores [")


def test_all_infinite_scores_make_no_ranking():
    with pytest.raises(ValueError):
        FeatureRanking("m", [INF, INF], 0)


def test_cursor_walks_and_prefixes_position_it():
    r = FeatureRanking("m", [5, 4, 3, 2, 1], 0)
    assert [r.get_next()[0] for _ in range(3)] == [0, 1, 2]
    r.reset_counter()
    assert r.get_next()[0] == 0
    assert r.get_first_x(2) == [0, 1] and r.get_next()[0] == 2
    assert r.get_first_x(9) == [0, 1, 2, 3, 4]
    with pytest.raises(IndexError):
        r.get_next()
    assert r.previous_id == 5          # the failed step stays taken
    for x in (0, -1):
        assert r.get_first_x(x) == [] and r.get_next()[0] == 0


def test_empty_ranking_cursor():
    r = FeatureRanking("m", [], 0)
    assert r.get_first_x(3) == [] and r.previous_id == -1
    with pytest.raises(IndexError):
        r.get_next()


def test_prioritize_min_features_moves_them_ahead_in_ranking_order():
    r = FeatureRanking("m", [2, 4, 1, 3, 5], 0)
    assert ids(r) == [4, 1, 3, 0, 2]
    r.get_next()
    assert r.prioritize_min_features([0, 3, 7]) == 3
    assert ids(r) == [3, 0, 4, 1, 2] and r.previous_id == 0
    assert r.prioritize_min_features([2, 2]) == 2 and ids(r) == [2, 3, 0, 4, 1]
    with pytest.raises(AssertionError, match="Expecting list of minimum features"):
        r.prioritize_min_features((0,))


def test_results_are_new_lists_and_text_form_is_the_name():
    r = FeatureRanking("anova", [1, 2], 0)
    r.get_all_IDs().append(9)
    r.get_first_x(2).append(9)
    assert ids(r) == [1, 0]
    assert str(r) == repr(r) == "anova" and str([r]) == "[anova]"
    assert str(FeatureRanking(5, [1], 0)) == "5"


def test_a_ranking_copies_and_pickles_with_its_state():
    r = FeatureRanking("m", [1.0, None, 3.0], 0.5)
    r.get_next()
    for twin in (copy.deepcopy(r), pickle.loads(pickle.dumps(r))):
        assert type(twin) is FeatureRanking and vars(twin).keys() == vars(r).keys()
        assert ids(twin) == ids(r) and twin.previous_id == 0 and twin.name == "m"
    a = AVGRanking([r])
    assert type(pickle.loads(pickle.dumps(a))) is AVGRanking


def rk(scores, name="r"):
    return FeatureRanking(name, scores, 0)


def order(ids_list, name="r"):
    """A ranking whose ids come in the given order."""
    n = len(ids_list)
    scores = [0] * n
    for pos, i in enumerate(ids_list):
        scores[i] = n - pos
    return rk(scores, name)


def test_average_of_normalised_scores():
    a = AVGRanking([rk([2, 1, 1]), rk([0, 3, 1]), rk([0, 0, 0])])
    assert ids(a) == [1, 0, 2]
    assert a.get_all_values() == pytest.approx([1.0, 0.5, 0.5])
    assert sum(a.get_all_values()) == pytest.approx(2.0)
    assert a.name == "AVGRanking" and a.runtime >= 0


def test_average_edge_cases():
    zeros = AVGRanking([rk([0, 0, 0]), rk([0, 0, 0])])
    assert ids(zeros) == [0, 1, 2] and zeros.get_all_values() == [0, 0, 0]
    single = rk([1, 5, 2])
    assert ids(AVGRanking([single])) == ids(single)
    moved = rk([1, 5, 2])
    moved.prioritize_min_features([0])
    assert AVGRanking([moved]).ranking == AVGRanking([single]).ranking
    # -inf stays infinite in a ranking: its ranking's total is infinite, inf / inf is NaN,
    # which the average's own construction repairs to 0
    inf = AVGRanking([rk([1.0, -INF]), rk([1.0, 3.0])])
    assert ids(inf) == [0, 1] and inf.get_all_values() == pytest.approx([0.25, 0.0])
    with pytest.raises(AssertionError):
        AVGRanking([])


def test_majority_and_consents_worked_cases():
    three = [order([0, 1, 2]), order([1, 0, 2]), order([1, 2, 0])]
    maj, con = MajorityRanking(three), ConsentsRanking(three)
    assert ids(maj) == [1, 0, 2] and maj.get_all_values() == [3.0, 2.0, 1.0]
    assert ids(con) == [1, 2, 0] and con.get_all_values() == [3.0, 2.0, 1.0]
    two = [order([0, 1]), order([1, 0])]
    assert ids(MajorityRanking(two)) == [0, 1]
    assert ids(ConsentsRanking(two)) == [1, 0]
    one = [order([2, 0, 1])]
    assert ids(MajorityRanking(one)) == ids(ConsentsRanking(one)) == [2, 0, 1]
    assert (MajorityRanking(one).name, ConsentsRanking(one).name) == ("MajorityRanking", "ConsentsRanking")
    assert ids(three[0]) == [0, 1, 2]          # inputs untouched


@pytest.mark.parametrize("cls", [MajorityRanking, ConsentsRanking])
def test_vote_aggregations_refuse_short_or_empty_inputs(cls):
    with pytest.raises(IndexError):
        cls([])
    with pytest.raises(IndexError):
        cls([order([0, 1, 2]), order([0, 1])])


def test_a_subclass_is_named_after_itself():
    class Mine(AVGRanking):
        pass
    assert Mine([rk([1, 2])]).name == "Mine"
    assert math.isfinite(Mine([rk([1, 2])]).runtime)
