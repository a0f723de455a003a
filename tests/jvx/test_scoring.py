"""Scoring for explanations: metric names, the check of pulled values, predictions made in
the database with the target beside them, and ``model_score`` in its three forms."""
import math

import numpy as np
import pandas as pd
import pytest
from sklearn import metrics

from vek.automl.models.qen_base import QENBaseModel
from vek.jvx import utils as jvxutils
from vek.jvx.utils import scoring

KEYS = ["balanced_accuracy", "accuracy", "f1", "precision", "recall", "roc_auc", "r2",
        "neg_mean_absolute_error", "neg_mean_squared_error", "neg_mean_squared_log_error",
        "neg_median_absolute_error"]


class Pulled:
    def __init__(self, frame):
        self.frame = frame

    def pull(self):
        return self.frame


class FakeQen:
    """A wrapped model whose predictions are given frames; records the calls."""

    def __init__(self, predict=None, proba=None, error=None):
        self.frames = {"predict": predict, "predict_proba": proba}
        self.error = error
        self.calls = []

    def _answer(self, kind, x, supplemental_cols):
        self.calls.append((kind, list(x._desc["name"]), list(supplemental_cols._desc["name"])))
        if self.error is not None:
            raise self.error
        return Pulled(self.frames[kind])

    def predict(self, x, supplemental_cols=None):
        return self._answer("predict", x, supplemental_cols)

    def predict_proba(self, x, supplemental_cols=None):
        return self._answer("predict_proba", x, supplemental_cols)


def fake_model(**kw):
    model = QENBaseModel.__new__(QENBaseModel)
    model._qenmodel = FakeQen(**kw)
    return model


def pred_frame(true, pred):
    return pd.DataFrame({"T": true, "PREDICTION": pred})


# --------------------------------------------------------------------- metric names

def test_table_order_and_functions():
    assert list(scoring.QEN_SCORERS) == KEYS
    assert scoring.QEN_SCORERS["roc_auc"] is metrics.roc_auc_score
    assert scoring.QEN_SCORERS["neg_mean_squared_error"] is metrics.mean_squared_error
    assert jvxutils.model_score is scoring.model_score
    assert jvxutils.validate_score_metric is scoring.validate_score_metric


@pytest.mark.parametrize("args, expected", [
    ((None,), "f1_weighted"),
    ((None, "classification"), "f1_weighted"),
    ((None, "regression"), "r2"),
    ((None, None), "r2"),
    ((None, "classification", "accuracy"), "accuracy"),
    ((None, "regression", "f1", "neg_mean_absolute_error"), "neg_mean_absolute_error"),
    (("roc_auc",), "roc_auc"),
    (("neg_mean_squared_error", "regression"), "neg_mean_squared_error"),
    (("balanced_accuracy",), "balanced_accuracy"),
    (("f1_macro",), "f1_macro"),
    (("r2_weighted",), "r2_weighted"),
])
def test_validate_score_metric_accepts(args, expected):
    assert scoring.validate_score_metric(*args) == expected


@pytest.mark.parametrize("name, exc, match", [
    ("auc_macro", ValueError, r"^Unsupported scoring function auc_macro\. Available scoring metrics are: "
                              r"dict_keys\(\['balanced_accuracy', 'accuracy'.*'neg_median_absolute_error'\]\)\. "
                              r"Also supports <metric>_<average> \(e\.g\., f1_macro\)$"),
    ("F1", ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
    ("mse", ValueError, r"^not enough values to unpack"),
    ("roc_auc_macro", ValueError, r"^too many values to unpack \(expected 2\)$"),
    ("balanced_accuracy_macro", ValueError, r"^too many values to unpack"),
    (len, AttributeError, "split"),
    ([1], TypeError, "unhashable"),
])
def test_validate_score_metric_refuses(name, exc, match):
    with pytest.raises(exc, match=match):
        scoring.validate_score_metric(name)


# --------------------------------------------------------------------- value checks

S = pd.Series


@pytest.mark.parametrize("task, y_true, y_pred, ok", [
    ("classification", None, S([1]), False),
    ("classification", S([1]), None, False),
    ("classification", S([1.0, np.nan, 0.0]), S([1, 1]), False),
    ("classification", S([1, 0]), S([1, None]), False),
    ("classification", S([], dtype=float), S([], dtype=float), False),
    ("classification", S([1, 0, 1]), S([1, 0, 1, 0]), False),
    ("classification", S([0.0, 1.0, 1.0]), S([0, 1, 1]), True),
    ("regression", S([0.0, 1.0, 1.0]), S([0, 1, 1]), True),
    ("classification", S([0.5, 1.0, 1.5]), S([1, 1, 1]), False),
    ("regression", S([0.5, 1.0, 1.5]), S([1, 1, 1]), True),
    ("classification", S(["no", "yes"]), S(["yes", "yes"]), True),
    ("regression", S([-0.5, 0.5]), S([0.0, 0.0]), True),
])
def test_validate_score_inputs(config, task, y_true, y_pred, ok):
    config.set(task=task)
    for third in (None, "accuracy", len):
        assert scoring.validate_score_inputs(y_true, y_pred, third) is ok


def test_validate_score_inputs_errors(config):
    config.set(task="classification")
    with pytest.raises(OverflowError):
        scoring.validate_score_inputs(S([1.0, np.inf]), S([1, 1]), None)
    with pytest.raises(AttributeError):
        scoring.validate_score_inputs([1, 0], [1, 0], None)


# --------------------------------------------------------------------- predictions

@pytest.mark.parametrize("true, columns, expected", [
    ([0] * 7 + [1] * 3, ["PROBABILITY_OF_0", "PROBABILITY_OF_1"], "PROBABILITY_OF_1"),
    ([0] * 5 + [1] * 5, ["PROBABILITY_OF_0", "PROBABILITY_OF_1"], "PROBABILITY_OF_1"),
    (["b"] * 8 + ["a"] * 2, ["PROBABILITY_OF_a", "PROBABILITY_OF_b"], "PROBABILITY_OF_b"),
    ([0] * 2 + [1] * 4 + [2] * 4, ["PROBABILITY_OF_0", "PROBABILITY_OF_1", "PROBABILITY_OF_2"], "PROBABILITY_OF_2"),
    ([0] * 7 + [1] * 3, ["PROBABILITY_OF_0"], None),
])
def test_predict_proba_takes_the_greatest_label(gen_table, true, columns, expected):
    frame = pd.DataFrame({"T": true, **{c: np.linspace(0, 1, len(true)) for c in columns}})
    model = fake_model(proba=frame)
    y_true, y_score = scoring._predict_proba(model, gen_table.frame, ["A", "B"], "T")
    assert y_true.tolist() == true
    if expected is None:
        assert y_score is None
    else:
        assert y_score.name == expected
    # only the features go to the model, the target beside them
    assert model._qenmodel.calls == [("predict_proba", ["A", "B"], ["T"])]


def test_predict_pairs_rows_and_refuses_bad_calls(gen_table):
    model = fake_model(predict=pred_frame([1, 0, 1], [1, 1, 1]))
    y_true, y_pred = scoring._predict(model, gen_table.frame, ["C"], "T")
    assert y_true.tolist() == [1, 0, 1] and y_pred.tolist() == [1, 1, 1]
    with pytest.raises(TypeError):
        scoring._predict(model, gen_table.frame, ["C"])
    with pytest.raises(IndexError):
        scoring._predict_proba(fake_model(proba=pd.DataFrame({"T": [], "PROBABILITY_OF_1": []})),
                               gen_table.frame, ["C"], "T")
    with pytest.raises(AttributeError):
        scoring._predict(object(), gen_table.frame, ["C"], "T")


# --------------------------------------------------------------------- model_score

TRUE = [0, 1, 2, 1, 0, 2, 1, 1]
PRED = [0, 1, 1, 1, 0, 2, 2, 1]
REG_T = [1.0, 2.0, 3.0, 4.5]
REG_P = [1.5, 2.0, 2.5, 5.0]


@pytest.mark.parametrize("task, true, pred, scoring_, expected", [
    ("classification", TRUE, PRED, "accuracy", metrics.accuracy_score(TRUE, PRED)),
    ("classification", TRUE, PRED, "balanced_accuracy", metrics.balanced_accuracy_score(TRUE, PRED)),
    ("classification", TRUE, PRED, "f1_macro", metrics.f1_score(TRUE, PRED, average="macro")),
    ("classification", TRUE, PRED, "precision_weighted", metrics.precision_score(TRUE, PRED, average="weighted")),
    # the default averaging of f1 refuses three classes: NaN
    ("classification", TRUE, PRED, "f1", float("nan")),
    ("regression", REG_T, REG_P, "neg_mean_squared_error", -metrics.mean_squared_error(REG_T, REG_P)),
    ("regression", REG_T, REG_P, "neg_median_absolute_error", -metrics.median_absolute_error(REG_T, REG_P)),
    ("regression", REG_T, REG_P, "r2", metrics.r2_score(REG_T, REG_P)),
    # refused pulled values: NaN in every form, no negation
    ("regression", REG_T, [1.0, None, 2.0, 3.0], "neg_mean_squared_error", float("nan")),
    ("regression", REG_T, [1.0, None, 2.0, 3.0], "r2_weighted", float("nan")),
    ("regression", REG_T, [1.0, None, 2.0, 3.0], lambda t, p: 1 / 0, float("nan")),
    ("regression", REG_T, REG_P, lambda t, p: float(np.sum(np.abs(t - p))), 1.5),
])
def test_model_score_forms(config, gen_table, task, true, pred, scoring_, expected):
    config.set(task=task)
    model = fake_model(predict=pred_frame(true, pred))
    got = scoring.model_score(model, gen_table.frame, ["A"], "T", scoring_)
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(expected)


@pytest.mark.parametrize("scoring_, exc, match", [
    ("f1_macro_x", ValueError, "^Unsupported scoring function f1_macro_x$"),
    ("r2_weighted", ValueError, "^Unsupported scoring function r2_weighted$"),
    ("recall_nonsense", ValueError, "^Unsupported scoring function recall_nonsense$"),
])
def test_suffixed_name_failures_become_value_errors(config, gen_table, scoring_, exc, match):
    config.set(task="regression")
    model = fake_model(predict=pred_frame(REG_T, REG_P))
    with pytest.raises(exc, match=match) as info:
        scoring.model_score(model, gen_table.frame, ["A"], "T", scoring_)
    assert info.value.__cause__ is None and info.value.__context__ is not None


@pytest.mark.parametrize("scoring_", ["roc_auc_macro", "balanced_accuracy_macro", "mean_squared_error",
                                      "nothing", 42, None])
def test_unknown_forms_are_refused_before_predicting(gen_table, scoring_):
    model = fake_model(predict=pred_frame(REG_T, REG_P))
    with pytest.raises(TypeError, match=r"^Score function must be a string or callable\. Provided %s$" % scoring_):
        scoring.model_score(model, gen_table.frame, ["A"], "T", scoring_)
    assert model._qenmodel.calls == []


def test_prediction_errors_by_form(config, gen_table):
    config.set(task="classification")
    boom = RuntimeError("server says no")
    for form in ("accuracy", len):
        with pytest.raises(RuntimeError, match="server says no"):
            scoring.model_score(fake_model(error=boom), gen_table.frame, ["A"], "T", form)
    with pytest.raises(ValueError, match="^Unsupported scoring function f1_macro$") as info:
        scoring.model_score(fake_model(error=boom), gen_table.frame, ["A"], "T", "f1_macro")
    assert info.value.__context__ is boom


def test_metric_errors_by_form(config, gen_table, monkeypatch):
    config.set(task="classification")
    model = fake_model(predict=pred_frame(TRUE, PRED))

    def fails(*a, **k):
        raise ValueError("metric failed")
    monkeypatch.setitem(scoring.QEN_SCORERS, "accuracy", fails)
    assert math.isnan(scoring.model_score(model, gen_table.frame, ["A"], "T", "accuracy"))
    with pytest.raises(ValueError, match="^Unsupported scoring function accuracy_macro$"):
        scoring.model_score(model, gen_table.frame, ["A"], "T", "accuracy_macro")
    with pytest.raises(ValueError, match="^Unsupported scoring function <function") as info:
        scoring.model_score(model, gen_table.frame, ["A"], "T", fails)
    assert str(info.value.__context__) == "metric failed"


def test_interrupts_propagate_from_every_form(config, gen_table, monkeypatch):
    config.set(task="classification")
    model = fake_model(predict=pred_frame(TRUE, PRED))

    def interrupted(*a, **k):
        raise KeyboardInterrupt()
    monkeypatch.setitem(scoring.QEN_SCORERS, "accuracy", interrupted)
    monkeypatch.setitem(scoring.QEN_SCORERS, "f1", interrupted)
    for form in ("accuracy", "f1_macro", interrupted):
        with pytest.raises(KeyboardInterrupt):
            scoring.model_score(model, gen_table.frame, ["A"], "T", form)


def test_wrong_classes_are_assertions(gen_table):
    with pytest.raises(AssertionError):
        scoring.model_score(object(), gen_table.frame, ["A"], "T", "accuracy")
    with pytest.raises(AssertionError):
        scoring.model_score(fake_model(), gen_table.data, ["A"], "T", "accuracy")


# --------------------------------------------------------------------- in the database

@pytest.fixture
def skewed(vek_session):
    """70 rows of class 0 and 30 of class 1, the feature X telling them apart noisily."""
    rng = np.random.RandomState(4)
    t = np.array([0] * 70 + [1] * 30)
    x = np.round(t * 1.2 + rng.normal(size=100), 4)
    z = np.round(rng.normal(size=100), 4)
    vek_session.create(pd.DataFrame({"ID": np.arange(100), "X": x, "Z": z, "T": t}), table="SKEW")
    return vek_session.sync(table="SKEW")


def test_roc_auc_equals_the_library_on_pulled_values(config, skewed, ZUL):
    from vek.automl import models
    config.set(task="classification")
    ds = ZUL(skewed[["X", "Z"]], skewed["T"], skewed["ID"])
    est = models.get_model("vekDT", TREE_TERM_MAX_DEPTH=3)
    est.fit(ds.X, ds.y)
    got = scoring.model_score(est, skewed, ["X", "Z"], "T", "roc_auc")
    pulled = est._qenmodel.predict_proba(skewed[:, ["X", "Z"]], supplemental_cols=skewed["T"]).pull()
    expected = metrics.roc_auc_score(pulled["T"], pulled["PROBABILITY_OF_1"])
    assert 0.5 < got == pytest.approx(expected)
    acc = scoring.model_score(est, skewed, ["X", "Z"], "T", "accuracy")
    pred = est._qenmodel.predict(skewed[:, ["X", "Z"]], supplemental_cols=skewed["T"]).pull()
    assert acc == pytest.approx(metrics.accuracy_score(pred["T"], pred["PREDICTION"]))
