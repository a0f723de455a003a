"""Evaluation results, the evaluation cache, score comparison and scoring names."""
import copy
import math
import pickle
from functools import partial

import numpy as np
import pytest
from sklearn.metrics import accuracy_score, f1_score, precision_score, recall_score, roc_auc_score

from vek.automl.tune import harrik
from vek.automl.tune.harrik import EvalCache, EvalResult, _get_scoring_name, round_int, score_compare
from vek.automl.utils.log import LOGL_VERB

from tune_stubs import messages

NAME = "vek.automl.tune.harrik"


def er(score, cv_scores=(), **kw):
    return EvalResult({"a": 1}, score, 1.0, "accuracy", cv_scores=list(cv_scores), **kw)


# ---------------------------------------------------------------- cache keys

@pytest.mark.parametrize("params, key", [
    ({}, ""),
    ({"B": 2, "A": 0.5, "__GD_key": "A", "zz": 5}, "0.5,2,'A','zz'"),
    ({"A": 1}, "1"),
    ({"B": 1}, "1"),
    ({"A": 1.0}, "1.0"),
    ({"A": "GINI"}, "'GINI'"),
    ({"A": np.float64(0.5), "B": np.int64(3)}, "0.5,3"),
    ({"A": np.str_("GINI"), "B": np.bool_(True)}, "'GINI',True"),
    ({"A": 0.5, "__GD_best_pt": [(np.float64(1.5), 2)]}, "0.5,[(1.5, 2)]"),
    ({"A": 1, "zz": 5}, "1,'zz'"),
    ({"A": 1, "zz": 6}, "1,'zz'"),
])
def test_hash_params(params, key):
    assert EvalCache(["A", "B"]).hash_params(params) == key


def test_numpy_and_python_values_share_a_key():
    c = EvalCache(["A", "B"])
    c.put({"A": np.float64(0.25), "B": np.str_("x")}, "first")
    assert c.get({"A": 0.25, "B": "x"}) == ("0.25,'x'", "first")


def test_hash_params_logs(verbose):
    c = EvalCache(["A", "B"])
    c.hash_params({})
    c.hash_params({"B": 2, "A": 0.5, "__GD_key": "A", "zz": 5})
    assert messages(verbose, NAME, LOGL_VERB) == [
        "[EC] -- {} -> ",
        "[EC] -- {'B': 2, 'A': 0.5, '__GD_key': 'A', 'zz': 5} -> 0.5,2,'A','zz'"]
    assert messages(verbose, NAME, 30) == [
        "[WARN] Some eval-results doesn't have all the params set "
        "({'B': 2, 'A': 0.5, '__GD_key': 'A', 'zz': 5} doesn't have zz hp)"]


def test_keys_that_cannot_be_sorted():
    with pytest.raises(TypeError):
        EvalCache(["A"]).hash_params({"A": 1, 2: 3})


# ---------------------------------------------------------------- cache store

def test_put_get_and_duplicates(caplog):
    c = EvalCache(["A"])
    assert c.get({"A": 1}) == ("1", None)
    assert c.put({"A": 1}, er(0.5)) is None
    first = c.get({"A": 1})[1]
    assert c.put_with_key("1", er(0.7)) is None
    assert c.get({"A": 1})[1] is first
    assert messages(caplog, NAME, 40) == [
        "Duplicate Param list already exists (score match? 0.700000 =?  0.500000)"]
    assert c.get_with_key("2") == ("2", None)


def test_copies_are_independent():
    keys = ["A"]
    given = {"x": 1}
    c = EvalCache(keys, given)
    c.put({"A": 1}, 10)
    assert given == {"x": 1}
    d = c.copy()
    assert type(d) is EvalCache and d.all_keys is keys and d.cache_param_eval == c.cache_param_eval
    d.put({"A": 2}, 20)
    c.put({"A": 3}, 30)
    assert set(c.cache_param_eval) == {"x", "1", "3"} and set(d.cache_param_eval) == {"x", "1", "2"}
    assert EvalCache(keys).cache_param_eval == {}


class Mine(EvalCache):
    pass


def test_cache_pickles_and_subclass_copies():
    c = Mine(["A"])
    c.put({"A": 1}, er(0.5))
    c.note = "later"
    assert type(c.copy()) is Mine
    for back in (pickle.loads(pickle.dumps(c)), copy.deepcopy(c)):
        assert back.note == "later" and back.get({"A": 1})[1].score == 0.5


# ---------------------------------------------------------------- EvalResult

def test_eval_result_fields():
    r = EvalResult({"a": 1}, 0.8, 1.5, "accuracy")
    assert list(vars(r)) == ["params", "score", "time", "scoring", "cv_id", "cv_scores",
                             "completion_time", "max_completion_time", "paramkey", "runtimes"]
    assert (r.cv_id, r.cv_scores, r.paramkey, r.completion_time, r.max_completion_time) == \
        (-1, [0.8], None, None, None)
    assert len(r.runtimes) == 1 and math.isnan(r.runtimes[0])
    assert EvalResult({"a": 1}, 0.8, 1.5, "accuracy", cv_id=2).cv_scores == []
    assert EvalResult({}, 0.8, 1.5, "a", cv_id=-1, cv_scores=[0.7, 0.9]).cv_scores == [0.7, 0.9]
    assert EvalResult.__doc__ == ("\n    A class for gathering all relevant results for each model\n"
                                  "    evaluation as required for the user\n    ")


@pytest.mark.parametrize("score, cv_id, text, rep", [
    (0.8, -1, "{'a': 1}: 0.8, cv_scores: [0.8]", "0.800000"),
    (0.8, 2, "{'a': 1}: 0.8", "0.800000"),
    (float("nan"), 2, "{'a': 1}: nan", "nan"),
    (np.float64(0.25), 2, "{'a': 1}: 0.25", "0.250000"),
    ({"confusion_matrix": 1}, 2, "{'a': 1}: {'confusion_matrix': 1}", "{'confusion_matrix': 1}"),
])
def test_eval_result_texts(score, cv_id, text, rep):
    r = EvalResult({"a": 1}, score, 1.0, "accuracy", cv_id=cv_id)
    assert (str(r), repr(r)) == (text, rep)


def test_eval_result_survives_copies_with_added_fields():
    r = EvalResult({"a": 1}, 0.8, 1.5, "accuracy")
    r.cv_ids = [0, 1]
    r.key = "a"
    for back in (copy.copy(r), copy.deepcopy(r), pickle.loads(pickle.dumps(r))):
        assert vars(back).keys() == vars(r).keys() and back.cv_ids == [0, 1] and back.key == "a"


# ---------------------------------------------------------------- score_compare

NaN = float("nan")


@pytest.mark.parametrize("digits, threshold, a, b, want", [
    (-1, 0.0, er(0.81), er(0.80), 0.81 - 0.80),
    (-1, 0.0, er(0.5), er(0.5), 0.0),
    (-1, 0.0, er(0.8001, [0.8, 0.8002]), er(0.8, [0.1, 1.5]), 0.8001 - 0.8),
    (3, 0.01, er(0.8126, [0.80, 0.82]), er(0.8121, [0.70, 0.92]), math.sqrt(0.012)),
    (3, 0.01, er(0.8121, [0.70, 0.92]), er(0.8126, [0.80, 0.82]), -math.sqrt(0.012)),
    (3, 0.01, er(0.8135, [0.8, 0.82]), er(0.8125, [0.7, 0.92]), 1),
    (-1, 0.01, er(0.800, [0.8, 0.8]), er(0.799, [0.7, 0.9]), 0.001 + 0.1),
    (-1, 0.01, er(0.800, [0.8]), er(0.799, [0.7, 0.9]), 0.001),
    (-1, 0.02, er(-0.30, [-0.3, -0.3]), er(-0.31, [-0.2, -0.4]), 0.01 + 0.1),
    (-1, 0.01, er(-0.30, [-0.3, -0.3]), er(-0.31, [-0.2, -0.4]), 0.01),
    (0, 0.0, er(0.9), er(0.1), 0),
    (3, 0.0, er(-0.1239), er(0.0), -123),
])
def test_score_compare_table(digits, threshold, a, b, want):
    harrik.g_score_precision_digits, harrik.g_score_sort_threhold = digits, threshold
    got = score_compare(a, b)
    assert got == pytest.approx(want)
    if isinstance(want, int) and not isinstance(want, bool):
        assert type(got) is int


@pytest.mark.parametrize("digits, threshold", [(-1, 0.0), (3, 0.01), (6, 0.5)])
def test_score_compare_nan(digits, threshold):
    harrik.g_score_precision_digits, harrik.g_score_sort_threhold = digits, threshold
    assert math.isnan(score_compare(er(NaN), er(0.5)))
    assert math.isnan(score_compare(er(0.5), er(NaN)))


def test_score_compare_settings_read_at_each_call():
    a, b = er(0.8126), er(0.8121)
    assert score_compare(a, b) == pytest.approx(0.0005)
    harrik.g_score_precision_digits = 3
    assert score_compare(a, b) == 0


def test_score_compare_containers_and_errors():
    a, b = er(0.9), er(0.1)
    assert score_compare((0.9, {"a": 1}, a), b) == score_compare(a, b)
    assert score_compare([a, b], b) == 0   # a list is compared by its last result
    with pytest.raises(ValueError, match=r"^Objects are not EvalResult: <class 'NoneType'>, "):
        score_compare((1, 2), a)
    with pytest.raises(ValueError, match=r"^EvalResult is not contained in passed object: \{\}$"):
        score_compare({}, 3)
    with pytest.raises(ValueError, match=r"passed object: 3$"):
        score_compare(a, 3)
    with pytest.raises(TypeError):
        score_compare(a)
    assert score_compare(first=a, second=b) > 0


# ---------------------------------------------------------------- round_int, names

@pytest.mark.parametrize("val, want", [
    (2.5, 3), (-2.5, -3), (2.4999, 2), (-0.4, 0), (0.5, 1), (-0.5, -1), (7, 7), (7.5, 8),
    (np.float64(1.5), 2)])
def test_round_int(val, want):
    got = round_int(val)
    assert got == want and type(got) is int


@pytest.mark.parametrize("val, exc", [(float("nan"), ValueError), (float("inf"), OverflowError)])
def test_round_int_errors(val, exc):
    with pytest.raises(exc):
        round_int(val)


@pytest.mark.parametrize("scoring, name", [
    ("accuracy", "accuracy"),
    ("neg_mean_squared_error", "neg_mean_squared_error"),
    ("f1_weighted", "f1_weighted"),
    ("f1", "f1"),
    (accuracy_score, "accuracy"),
    (roc_auc_score, "roc_auc"),
    (partial(recall_score, average="weighted"), "recall_weighted"),
    (partial(f1_score, average="macro"), "f1_macro"),
    (partial(precision_score, average=None), "precision"),
    (partial(f1_score), "f1"),
    (None, "None"),
    (3, "3"),
])
def test_scoring_names(scoring, name):
    assert _get_scoring_name(scoring) == name


def test_scoring_name_of_a_nameless_callable():
    class Scorer:
        def __call__(self, *a):
            return 0
    with pytest.raises(AttributeError):
        _get_scoring_name(Scorer())
