"""vek.automl.models.vek_scorers: the scorer table, input validation with its warning, the
confusion matrix, and the score of a fitted adapter on an in-database dataset."""
import functools
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn import metrics

from vek.automl.models import vek_scorers as vs

S = pd.Series


class Pushes:
    def __init__(self):
        self.calls = []

    def push(self, stage, update, status=1):
        self.calls.append((stage, update, status))


@pytest.fixture
def cfg(config):
    config.set(task="classification", scoring=None, pipeinfo=Pushes())
    return config


def test_table_and_lookup():
    assert list(vs.VEK_SCORERS) == [
        "accuracy", "balanced_accuracy", "f1", "precision", "recall", "roc_auc", "confusion_matrix", "r2",
        "neg_mean_absolute_error", "neg_mean_squared_error", "neg_mean_squared_log_error",
        "neg_median_absolute_error"]
    assert vs.get_vek_scorers("f1") is metrics.f1_score
    assert vs.get_vek_scorers("neg_mean_squared_error") is metrics.mean_squared_error
    assert vs.VEK_SCORERS["confusion_matrix"] is vs._confusion_matrix
    with pytest.raises(ValueError, match="^Invalid score metric f1_macro$"):
        vs.get_vek_scorers("f1_macro")
    with pytest.raises(AssertionError, match="scoring should be a string"):
        vs.get_vek_scorers(1)


F1_MACRO = functools.partial(metrics.f1_score, average="macro")


@pytest.mark.parametrize("y_true, y_pred, scoring, ok", [
    ([0, 1, 0], [1, 1, 0], "roc_auc", True),
    ([0, 0, 0], [0, 0, 0], "roc_auc", False),                 # one label
    ([0, 1, 2], [0, 1, 2], "roc_auc", False),                 # three labels
    ([0, 1, 0], [0, 1, 2], "f1", False),                      # binary averaging on three values
    ([0, 1, 0], [0, 1, 2], "f1_macro", True),
    ([0, 1, 0], [0, 1, 2], F1_MACRO, True),
    ([0, 1, 0], [0, 1, 2], "f1_binary", False),
    ([0, 1, 0], [0, 1, 2], "recall", False),
    ([0, 1, 0], [0, 1, 0], metrics.precision_score, True),
    ([0.0, 1.0], [0.0, 1.0], "accuracy", True),               # whole-number float labels
    ([0.0, 0.5], [0.0, 0.5], "accuracy", False),              # fractional labels
    ([0, 1, 1], [0, 1], "accuracy", False),                   # lengths differ
    ([], [], "accuracy", False),
    ([0, None], [0, 1], "accuracy", False),
    ([0, 1], [np.nan, 1], "accuracy", False),
])
def test_validation_rows_for_classification(cfg, y_true, y_pred, scoring, ok):
    assert vs.validate_score_inputs(S(y_true), S(y_pred), scoring) is ok


def test_validation_for_regression_and_missing_series(cfg):
    cfg.set(task="regression")
    assert vs.validate_score_inputs(S([0.1, 0.5, 7.25]), S([1.0, 2.0, 3.0]), "r2") is True
    assert vs.validate_score_inputs(S([0.1, 0.5, 7.25]), S([1.0, 2.0, 3.0]), "roc_auc") is True
    assert vs.validate_score_inputs(None, S([1.0]), "r2") is False
    assert vs.validate_score_inputs(S([1.0]), None, "r2") is False


def test_warning_and_push_only_for_the_tuned_metric(cfg, caplog):
    caplog.set_level(logging.WARNING)
    assert vs.validate_score_inputs(S([0, 1, 2]), S([0, 1, 2]), "roc_auc") is False
    assert cfg.pipeinfo.calls == [] and not caplog.records
    cfg.set(scoring="roc_auc")
    assert vs.validate_score_inputs(S([0, 1, 2]), S([0, 1, 2]), metrics.roc_auc_score) is False
    msg = "Tuning score metric roc_auc could not be computed."
    assert cfg.pipeinfo.calls == [("exception", {"exception": "WARNING: " + msg}, 1)]
    assert [(r.name, r.getMessage()) for r in caplog.records] == [(vs.__name__, msg)]
    assert vs.validate_score_inputs(S([0, 1]), S([0, 1]), "roc_auc") is True
    assert len(cfg.pipeinfo.calls) == 1


def test_confusion_matrix_examples(cfg):
    got = vs._confusion_matrix(S(list("bab")), S(list("bca")))
    assert list(got["confusion_matrix_labels"]) == ["b", "a", "c"]
    assert got["confusion_matrix"].tolist() == [[1, 1, 0], [0, 0, 1], [0, 0, 0]]
    assert got["confusion_matrix"].dtype.kind == "i"
    bad = vs._confusion_matrix(S(list("abb")), S(list("ab")))
    assert list(bad["confusion_matrix_labels"]) == ["b", "a"]
    assert bad["confusion_matrix"].tolist() == [[0.0, 0.0], [0.0, 0.0]]
    assert bad["confusion_matrix"].dtype.kind == "f"


def test_is_atml_ds(ds_cls):
    assert vs._is_atml_ds(ds_cls) is True and vs._is_atml_ds(object()) is False


# -- scoring an adapter on a dataset --------------------------------------------------------------

@pytest.fixture
def fitted_dt(ds_cls):
    from vek.automl.models import zul
    a = zul.vekDT(TREE_TERM_MAX_DEPTH=2)
    a.fit(ds_cls.X, ds_cls.y)
    frame = a.predict(ds_cls, supp_cols=["T"])
    return a, frame["T"], frame["PREDICTION"]


@pytest.mark.parametrize("name, fn, kw", [
    ("accuracy", metrics.accuracy_score, {}), ("balanced_accuracy", metrics.balanced_accuracy_score, {}),
    ("f1", metrics.f1_score, {}), ("precision", metrics.precision_score, {}),
    ("recall", metrics.recall_score, {}), ("f1_weighted", metrics.f1_score, {"average": "weighted"}),
    ("recall_micro", metrics.recall_score, {"average": "micro"}),
])
def test_classification_scores_equal_scikit_learn(cfg, ds_cls, fitted_dt, name, fn, kw):
    a, y, p = fitted_dt
    assert vs.vek_model_score(a, ds_cls, name) == pytest.approx(fn(y, p, **kw))


def test_callable_confusion_matrix_and_roc_auc(cfg, ds_cls, fitted_dt):
    a, y, p = fitted_dt
    assert vs.vek_model_score(a, ds_cls, lambda t, q: -len(t)) == -40
    cm = vs.vek_model_score(a, ds_cls, "confusion_matrix")
    assert cm["confusion_matrix"].sum() == 40
    proba = a.predict_proba(ds_cls, supp_cols=["T"])
    assert vs.vek_model_score(a, ds_cls, "roc_auc") == pytest.approx(
        metrics.roc_auc_score(proba["T"], proba["PROBABILITY_OF_1"]))


@pytest.mark.parametrize("scoring", ["roc_auc_x", "balanced_accuracy_macro", "f1_weighted_x", "nosuch", 3,
                                     None, ("f1",)])
def test_unusable_names_raise_before_predicting(cfg, ds_cls, fitted_dt, scoring, monkeypatch):
    a = fitted_dt[0]
    monkeypatch.setattr(type(a), "predict", lambda *x, **k: pytest.fail("predicted"))
    with pytest.raises(Exception, match=r"^Unsupported scoring function %s$" % __import__("re").escape(str(scoring))):
        vs.vek_model_score(a, ds_cls, scoring)


def test_suffix_on_a_metric_without_averaging(cfg, ds_cls, fitted_dt):
    a = fitted_dt[0]
    with pytest.raises(Exception, match="^Unsupported scoring function accuracy_macro$") as e:
        vs.vek_model_score(a, ds_cls, "accuracy_macro")
    assert e.value.__context__ is not None


def test_not_an_adapter(cfg, ds_cls):
    with pytest.raises(AssertionError):
        vs.vek_model_score(object(), ds_cls, "accuracy")


def test_roc_auc_on_text_labels_scores_the_greatest_label(cfg, cls_table, ZUL):
    from vek.automl.models import zul
    f = cls_table.frame
    ds = ZUL(f[["A", "B"]], f["L"])
    a = zul.vekNB()
    a.fit(ds.X, ds.y)
    proba = a.predict_proba(ds, supp_cols=["L"])
    want = metrics.roc_auc_score(proba["L"], proba["PROBABILITY_OF_yes"], )
    assert vs.vek_model_score(a, ds, "roc_auc") == pytest.approx(want)
    with pytest.raises(ValueError, match="pos_label"):   # the metric's own error passes through
        vs.vek_model_score(a, ds, "f1")


def test_regression_errors_are_negated(cfg, ds_reg):
    from vek.automl.models.regression.zul.qen_models import vekGLM
    cfg.set(task="regression")
    a = vekGLM()
    a.fit(ds_reg.X, ds_reg.y)
    frame = a.predict(ds_reg, supp_cols=["R"])
    y, p = frame["R"], frame["PREDICTION"]
    got = vs.vek_model_score(a, ds_reg, "neg_mean_squared_error")
    assert got == pytest.approx(-metrics.mean_squared_error(y, p)) and got <= 0
    assert vs.vek_model_score(a, ds_reg, "neg_mean_absolute_error") == \
        pytest.approx(-metrics.mean_absolute_error(y, p))
    assert vs.vek_model_score(a, ds_reg, "r2") == pytest.approx(metrics.r2_score(y, p))
    assert vs.vek_model_score(a, ds_reg, "r2") == pytest.approx(a.score(ds_reg, ds_reg))


def test_invalid_inputs_give_nan_or_an_empty_dict(cfg, ds_cls, fitted_dt, monkeypatch):
    a = fitted_dt[0]
    monkeypatch.setattr(vs, "validate_score_inputs", lambda *x: False)
    assert np.isnan(vs.vek_model_score(a, ds_cls, "neg_mean_squared_error"))
    assert np.isnan(vs.vek_model_score(a, ds_cls, "f1_macro"))
    assert np.isnan(vs.vek_model_score(a, ds_cls, "accuracy_macro"))
    assert vs.vek_model_score(a, ds_cls, "confusion_matrix") == {}
