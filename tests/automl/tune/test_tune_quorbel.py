"""The per-parameter state of the search: epoch ids, best points and their merging."""
import copy
import pickle

import pytest

from vek.automl.tune.harrik import EvalResult
from vek.automl.tune.quorbel import ParamState

from tune_stubs import messages

NAME = "vek.automl.tune.quorbel"
NaN = float("nan")


def pt(value, score):
    return (value, EvalResult({"a": value}, score, 1.0, "accuracy"))


def values(pts):
    return [p[0] for p in pts]


def fresh():
    return ParamState("a", 0.01, [])


def test_new_state():
    s = fresh()
    assert vars(s) == {"key": "a", "maj_eid": 0, "min_eid": 0, "maj_epochs": [[[]]],
                       "score_threshold": 0.01, "sig_change_map": {}}
    assert s.get_current_eid() == "0.0"
    assert s.get_best_pts("0.0") == [] and s.get_best_pts("0.7") == []
    assert s.get_state("0.0") == {"epoch_id": "0.0", "best_2pts": []}
    assert s.get_state("00.1")["epoch_id"] == "00.1"
    given = []
    assert ParamState("a", 0.01, given).maj_epochs[0][0] is given
    assert ParamState.__doc__ == ("\n    Maintains hyperparameter dimension exploration, their best points\n"
                                  "    in the search space and the asynchronous epochs.\n    ")


@pytest.mark.parametrize("eid, exc", [
    ("1.0", AssertionError), ("0.0.1", AssertionError), ("-1.0", AssertionError),
    ("0.-1", AssertionError), ("a.0", ValueError), (3, AttributeError)])
def test_bad_epoch_ids(eid, exc):
    with pytest.raises(exc):
        fresh().get_state(eid)


def test_private_helpers_are_mangled():
    s = fresh()
    assert s._ParamState__from_eid("0.3") == (0, 3)
    assert s._ParamState__to_eid(2, 0) == "2.0" and s._ParamState__to_eid(2.7, 1) == "2.1"
    assert not hasattr(ParamState, "__from_eid")


def test_state_pickles_with_points():
    s = fresh()
    s.add_best_pts("0.0", [pt(1, 0.5), pt(2, 0.6)])
    s.extra = 1
    for back in (pickle.loads(pickle.dumps(s)), copy.deepcopy(s)):
        assert back.extra == 1 and values(back.get_best_pts("0.0")) == [1, 2]


# ---------------------------------------------------------------- find_best_of_2

def test_find_best_of_2_small_sets():
    s = fresh()
    a, b, c, d = pt(3, 0.1), pt(1, 0.2), pt(2, 0.3), pt(4, 0.0)
    assert s.find_best_of_2([], []) == []
    assert s.find_best_of_2([a, b], [c]) == [b, c, a]
    assert s.find_best_of_2([a, b], [a]) == [b, a]
    assert s.find_best_of_2([a, b], [c, d]) == [b, c, a, d]
    n = pt(None, 0.9)
    assert s.find_best_of_2([n, a], [b]) == [b, a, n]


@pytest.mark.parametrize("scores, want", [
    # five values: 5 repeated, pairs (1, 2), (3, 4), (5, 5)
    ({1: .5, 2: .1, 3: .9, 4: .8, 5: .0}, [3, 4, 1, 2]),
    ({1: .1, 2: .7, 3: .6, 4: .0, 5: .9}, [5, 5, 1, 2]),
    # six values: best at the second, second best at the fifth
    ({1: .1, 2: .9, 3: .2, 4: .3, 5: .8, 6: .0}, [1, 2, 5, 6]),
    # the two best in one pair: the third-ranked point's pair comes second
    ({1: .1, 2: .2, 3: .9, 4: .8, 5: .7, 6: .0}, [3, 4, 5, 6]),
    # equal results: the lower values come first
    ({1: .5, 2: .5, 3: .5, 4: .5, 5: .5, 6: .5}, [1, 2, 3, 4]),
])
def test_find_best_of_2_pairs(scores, want):
    pts = [pt(v, s) for v, s in scores.items()]
    assert values(fresh().find_best_of_2(pts[:3], pts[3:])) == want


@pytest.mark.parametrize("nan_at", [1, 2, 3, 4, 6])
def test_find_best_of_2_never_ranks_a_failed_point_first(nan_at):
    scores = {1: .1, 2: .2, 3: .3, 4: .4, 5: .9, 6: .0}
    scores[nan_at] = NaN
    pts = [pt(v, s) for v, s in scores.items()]
    assert values(fresh().find_best_of_2(pts, []))[:2] == [5, 6]


def test_find_best_of_2_all_failed_keeps_value_order():
    pts = [pt(v, NaN) for v in range(1, 7)]
    assert values(fresh().find_best_of_2(pts, [])) == [1, 2, 3, 4]


def test_find_best_of_2_errors():
    s = fresh()
    with pytest.raises(TypeError):
        s.find_best_of_2([([1], 2)], [])
    with pytest.raises(ValueError):
        s.find_best_of_2([(v, 1, 2) for v in range(5)], [])


# ---------------------------------------------------------------- add_best_pts

def test_add_best_pts_first_and_repeat(caplog):
    caplog.set_level(10)
    s = fresh()
    first = [pt(1, 0.5), pt(2, 0.7)]
    assert s.add_best_pts("0.0", first) is True
    assert s.maj_epochs[0][0] is first
    assert messages(caplog, NAME) == ["[a] Best Pt.: (2, 0.700000)",
                                      "Best Pt. hp_name: a hp_val: 2 score: 0.700000"]
    caplog.clear()
    assert s.add_best_pts("0.0", list(first)) is False
    assert messages(caplog, NAME) == [] and s.maj_epochs[0][0] is not first
    assert s.maj_epochs[0][0] == first


def test_add_best_pts_position_and_threshold():
    a, b = pt(1, 0.5), pt(2, 0.52)
    s = fresh()
    s.add_best_pts("0.0", [b, a])          # not in value order
    assert s.add_best_pts("0.0", []) is True   # a and b changed places, 0.02 apart
    for score, changed in [(0.75, False), (0.875, True), (NaN, False)]:
        s = ParamState("a", 0.25, [])
        s.add_best_pts("0.0", [pt(1, 0.5)])
        # the new point takes position 0: its score differs by exactly, or more than, the threshold
        assert s.add_best_pts("0.0", [pt(0, score)]) is changed


def test_add_best_pts_change_without_new_best_is_silent(caplog):
    caplog.set_level(10)
    s = fresh()
    s.add_best_pts("0.0", [pt(5, 0.9), pt(6, 0.1)])
    caplog.clear()
    assert s.add_best_pts("0.0", [pt(1, 0.5)]) is True
    assert messages(caplog, NAME) == []


def test_add_best_pts_empty_first_list():
    s = fresh()
    with pytest.raises(IndexError):
        s.add_best_pts("0.0", [])
    assert s.get_best_pts("0.0") == []


# ---------------------------------------------------------------- get_next_eid

def test_epoch_transitions(caplog):
    caplog.set_level(10)
    s = fresh()
    s.add_best_pts("0.0", [pt(1, 0.5), pt(2, 0.6)])
    changed = {"b": 1}
    assert s.get_next_eid("0.0", changed, False) == "1.0"
    assert (s.maj_eid, s.min_eid, s.sig_change_map) == (1, 0, changed) and s.sig_change_map is changed
    assert len(s.maj_epochs) == 2 and s.maj_epochs[1][0] == s.maj_epochs[0][0]
    assert s.maj_epochs[1][0] is not s.maj_epochs[0][0]
    assert messages(caplog, NAME)[-1] == "[PSTATE] a to new major id: 0.0 -> 1.0"
    assert s.get_next_eid("1.0", {"b": 1}, False) == "1.0"
    assert s.get_next_eid("1.0", {"b": 2}, False) == "2.0"
    assert s.maj_eid == 2


def test_epoch_transition_from_an_older_major():
    s = fresh()
    s.add_best_pts("0.0", [pt(1, 0.5), pt(2, 0.6)])
    s.get_next_eid("0.0", {"b": 1}, False)
    one = s.maj_epochs[1][0]
    s.add_best_pts("1.0", [pt(9, 0.9)])
    one = s.maj_epochs[1][0]
    assert s.get_next_eid("0.3", {"c": 1}, True) == "1.0"
    assert s.maj_epochs[1][0] is one and values(one) == [1, 2, 9]
    assert (s.maj_eid, s.min_eid) == (1, 0)


def test_minor_steps(caplog):
    caplog.set_level(10)
    s = fresh()
    s.get_next_eid("0.0", {"b": 1}, False)
    assert s.get_next_eid("1.2", {}, True) == "1.3" and s.min_eid == 3
    assert messages(caplog, NAME)[-1] == "[PSTATE] a to new MINOR id: 1.2 -> 1.3"
    assert s.get_next_eid("1.0", {}, True) == "1.1" and s.min_eid == 3
    assert s.get_current_eid() == "1.3"
    same = "1.2"
    assert s.get_next_eid(same, {}, False) is same
    assert messages(caplog, NAME)[-1] == "[PSTATE] retaining same epoch"
