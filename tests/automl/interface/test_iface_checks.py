"""Argument checks, name translation, score metrics and the default degree of parallelism
of the AutoML interface (the checks that need data run on real tables)."""
import logging
import types
from functools import partial

import numpy as np
import pandas as pd
import pytest
import sklearn.metrics as skm

ABSENT = object()


# ---- _check_inputs without a target

@pytest.mark.parametrize("args,kind,message", [
    (("ModelTuning", "Classification", None, None), None, None),
    (("Pipeline", "REGRESSION", "r2", 8), None, None),
    (("ModelTuning", "clustering", None, None), ValueError,
     "ModelTuning does not support mining_function clustering, possible options are "
     "['classification', 'regression']"),
    (("ModelTuning", "regression", "accuracy", None), ValueError,
     "regression does not support score_metric accuracy, possible options are "
     "['neg_mean_absolute_error', 'neg_mean_squared_error', 'neg_median_absolute_error', 'r2']"),
    (("FeatureSelection", "classification", "f1_binary", None), None, None),
    (("FeatureSelection", "classification", partial(skm.f1_score, pos_label=0), None),
     ValueError, None),
    (("ModelTuning", "classification", None, 9), ValueError,
     "parallel = 9 is not supported; a valid number between 1 and 8"),
    (("ModelTuning", "classification", None, 0), ValueError,
     "parallel = 0 is not supported; a valid number between 1 and 8"),
    (("ModelTuning", "classification", None, 4.0), ValueError,
     "parallel = 4.0 is not supported; a valid number between 1 and 8"),
    (("ModelTuning", "classification", None, True), None, None),
    (("ModelTuning", "classification", None, np.int64(3)), None, None),
])
def test_check_inputs_table(iface, args, kind, message):
    if kind is None:
        assert iface._check_inputs(*args) is None
        return
    with pytest.raises(kind) as err:
        iface._check_inputs(*args)
    if message is not None:
        assert str(err.value) == message


@pytest.mark.parametrize("budget,kind,message", [
    (0, ValueError, "time_budget should be a positive integer or float or None"),
    (-5, ValueError, "time_budget should be a positive integer or float or None"),
    ("60", TypeError, "time_budget should be of type int, float or None"),
    (0.5, None, None),
    (None, None, None),
])
def test_check_inputs_time_budget(iface, budget, kind, message):
    call = lambda: iface._check_inputs("ModelTuning", "regression", None, None,  # noqa: E731
                                       time_budget=budget)
    if kind is None:
        assert call() is None
    else:
        with pytest.raises(kind, match="^%s$" % message):
            call()


def test_check_inputs_unknown_class_is_an_assertion(iface):
    with pytest.raises(AssertionError):
        iface._check_inputs("Explainer", "classification", None, None)


# ---- _check_cv_and_valid

V = object()


@pytest.mark.parametrize("xv,yv,cv,kind,message", [
    (None, None, "Auto", ValueError, "if cv is string, it should only be exactly 'auto'"),
    (None, None, 1, TypeError, "When cv is an int, cv can only be a positive integer 0 < cv <= 10"),
    (None, None, 11, TypeError, "When cv is an int, cv can only be a positive integer 0 < cv <= 10"),
    (None, None, True, TypeError, "When cv is an int, cv can only be a positive integer 0 < cv <= 10"),
    (None, None, 5.0, TypeError, "cv should be an integer or 'auto' or None, got <class 'float'>"),
    (None, None, 2, None, None),
    (None, None, 10, None, None),
    (None, None, "auto", None, None),
    (None, None, [1, 2], None, None),
    (V, V, 5, ValueError, "cv should be None when X_valid and y_valid are not None"),
    (V, V, None, None, None),
    (V, V, "auto", None, None),
    (V, None, "auto", ValueError, "X_valid and y_valid should both be given or None."),
    (None, V, None, ValueError, "X_valid and y_valid should both be given or None."),
    (None, None, None, ValueError, "cv cannot be None if X_valid and y_valid are None"),
])
def test_check_cv_and_valid_table(iface, xv, yv, cv, kind, message):
    if kind is None:
        assert iface._check_cv_and_valid(xv, yv, cv) is None
    else:
        with pytest.raises(kind) as err:
            iface._check_cv_and_valid(X_valid=xv, y_valid=yv, cv=cv)
        assert str(err.value) == message


# ---- name translation

def test_model_names(iface):
    assert iface._get_internal_model_name("RF") == iface._get_internal_model_name("rf") == "vekRF"
    assert iface._get_external_model_name("vekRF") == "rf"
    for missing in ("vekrf", "VEKRF", "nb"):
        assert iface._get_external_model_name(missing) is None
    assert iface._get_internal_model_name("vekNB") is None
    with pytest.raises(AttributeError):
        iface._get_internal_model_name(3)
    assert iface._get_supported_algorithm_list("classification") is \
        iface._supported_algorithm_list["binary_classification"]
    assert iface._get_supported_algorithm_list("binary_classification") == \
        iface._supported_algorithm_list["binary_classification"]
    assert iface._get_supported_algorithm_list("regression", y=ABSENT) == \
        iface._supported_algorithm_list["regression"]
    with pytest.raises(KeyError):
        iface._get_supported_algorithm_list("clustering")
    with pytest.raises(AttributeError):
        iface._get_supported_algorithm_list("classification", None)


# ---- metrics

def _same(a, b):
    if isinstance(a, partial) or isinstance(b, partial):
        return (isinstance(a, partial) and isinstance(b, partial) and a.func is b.func
                and a.keywords == b.keywords and a.args == b.args)
    return a is b or a == b


@pytest.mark.parametrize("args,expected", [
    (("accuracy",), "accuracy"),
    (("accuracy", None, True), skm.accuracy_score),
    (("accuracy", "yes"), "accuracy"),
    (("f1", "yes"), partial(skm.f1_score, pos_label="yes")),
    (("f1", 0), partial(skm.f1_score, pos_label=0)),
    (("f1",), "f1"),
    (("f1", None, True), skm.f1_score),
    (("f1_macro", "yes"), partial(skm.f1_score, average="macro", pos_label=None)),
    (("recall_binary", "yes"), partial(skm.recall_score, average="binary", pos_label="yes")),
    (("precision_weighted",), partial(skm.precision_score, average="weighted", pos_label=None)),
    (("neg_median_absolute_error", None, True), skm.median_absolute_error),
    (("neg_median_absolute_error",), "neg_median_absolute_error"),
    (("confusion_matrix",), "confusion_matrix"),
    (("confusion_matrix", None, True), skm.confusion_matrix),
    (("no_such_metric", None, True), None),
    (("roc_auc", None, True), skm.roc_auc_score),
])
def test_supported_sklearn_metrics_table(iface, args, expected):
    got = iface._supported_sklearn_metrics(*args)
    assert _same(got, expected), got


def test_supported_sklearn_metrics_refuses_a_non_string(iface):
    with pytest.raises(AssertionError, match=r"^Metric name should be a string, instead "
                                             r"<class 'int'>$"):
        iface._supported_sklearn_metrics(5)


def test_default_scoring(iface):
    assert iface._get_default_scoring("classification") == "balanced_accuracy"
    assert iface._get_default_scoring("multi_classification") == "balanced_accuracy"
    assert iface._get_default_scoring("regression") == "neg_mean_squared_error"
    with pytest.raises(KeyError):
        iface._get_default_scoring("Classification")


# ---- default degree of parallelism

class _Util:
    def __init__(self, cloud, limit):
        self.cloud, self.limit, self.calls, self.warnings = cloud, limit, [], []
        setattr(self, "__get_tolby_dop", self._dop)

    def _check_tolby(self):
        self.calls.append("tolby")
        return self.cloud

    def _dop(self):
        self.calls.append("dop")
        return self.limit

    def _warn(self, text):
        self.warnings.append(text)


LIMIT = "Parallelism exceeds the DOP limit 4 (reverting to parallel=4)"
WIN = "Parallelism is not supported on Windows (reverting parallel=1)"


@pytest.mark.parametrize("osname,cloud,parallel,expected,warnings", [
    ("nt", False, None, 1, []),
    ("nt", True, None, 1, []),
    ("posix", True, None, 4, []),
    ("posix", False, None, 4, []),
    ("posix", True, 8, 4, [LIMIT]),
    ("posix", True, 4, 4, []),
    ("posix", True, 2, 2, []),
    ("nt", False, 1, 1, []),
    ("nt", False, 1.0, 1.0, []),
    ("nt", False, 3, 1, [WIN]),
    ("nt", True, 8, 1, [LIMIT, WIN]),
    ("posix", False, 16, 16, []),
    ("posix", False, 0, 0, []),
    ("posix", False, -2, -2, []),
])
def test_default_parallel_table(iface, monkeypatch, osname, cloud, parallel, expected, warnings):
    util = _Util(cloud, 4)
    monkeypatch.setattr(iface, "ut", util)
    monkeypatch.setattr(iface, "os", types.SimpleNamespace(name=osname))
    got = iface._get_default_parallel(parallel)
    assert got == expected and type(got) is type(expected)
    assert util.warnings == warnings
    if parallel is None and osname == "nt":
        assert util.calls == []


def test_default_parallel_limit_is_returned_as_reported(iface, monkeypatch):
    limit = np.int64(6)
    util = _Util(True, limit)
    monkeypatch.setattr(iface, "ut", util)
    monkeypatch.setattr(iface, "os", types.SimpleNamespace(name="posix"))
    assert iface._get_default_parallel(None) is limit


# ---- checks on real tables

@pytest.fixture
def targets(vek_session):
    df = pd.DataFrame({"ID": np.arange(1, 13), "A": np.arange(12) * 0.5,
                       "B": np.arange(12) % 4, "T2": [0, 1] * 6, "T3": [0, 1, 2] * 4})
    vek_session.create(df, table="TGT")
    return vek_session.sync(table="TGT")


def test_check_inputs_refines_the_task_by_the_target(iface, targets):
    iface._check_inputs("ModelTuning", "classification", "roc_auc", None, targets["T2"])
    with pytest.raises(ValueError) as err:
        iface._check_inputs("ModelTuning", "classification", "roc_auc", None, targets["T3"])
    assert str(err.value).startswith("multi_classification does not support score_metric "
                                     "roc_auc, possible options are ['accuracy', ")
    assert iface._get_supported_algorithm_list("classification", targets["T3"]) == \
        iface._supported_algorithm_list["multi_classification"]
    assert iface._get_supported_algorithm_list("classification", targets["T2"]) == \
        iface._supported_algorithm_list["binary_classification"]


def test_check_and_get_ds(iface, targets):
    X, y = targets[["ID", "A", "B"]], targets["T2"]
    with pytest.raises(TypeError, match=r"^Input X and y are of invalid type "
                                        r"<class 'pandas.core.frame.DataFrame'> or "):
        iface._check_and_get_ds(pd.DataFrame({"A": [1]}), y, None)
    with pytest.raises(TypeError, match="^case_id should be a string type$"):
        iface._check_and_get_ds(X, y, 3)
    with pytest.raises(ValueError, match="^case_id column name CID not in data frame$"):
        iface._check_and_get_ds(X, y, "CID")
    ds = iface._check_and_get_ds(X, y, "ID")
    assert ds.feature_names() == ["A", "B"] and ds._get_caseid_col_name() == "ID"
    assert X.columns == ["ID", "A", "B"]
    assert ds.n_instances() == 12
    plain = iface._check_and_get_ds(X, y, None)
    assert plain.feature_names() == ["ID", "A", "B"] and plain._get_caseid_col_name() is None


def test_check_and_get_ds_valid(iface, targets, caplog):
    X, y = targets[["ID", "A", "B"]], targets["T2"]
    with pytest.raises(ValueError, match="^When cv is disabled, X_valid and y_valid should be "
                                         "provided$"):
        iface._check_and_get_ds_valid(None, y, "ID", None, X)
    ds = iface._check_and_get_ds_valid(targets[["B", "ID", "A"]], y, "ID", None, X)
    assert ds.feature_names() == ["B", "A"] and ds._get_caseid_col_name() == "ID"
    assert iface._check_and_get_ds_valid(targets[["B", "ID", "A"]], y, "ID", "auto", X) is not None
    for other in (targets[["ID", "A"]], targets[["ID", "A", "B", "T3"]]):
        with pytest.raises(ValueError, match="^X and X_valid have different feature columns$"):
            iface._check_and_get_ds_valid(other, y, "ID", None, X)
    assert iface._check_and_get_ds_valid(None, None, "ID", "auto", X) is None
    caplog.clear()
    with caplog.at_level(logging.ERROR, logger="vek.automl"):
        assert iface._check_and_get_ds_valid(X, y, "ID", 5, X) is None
        assert iface._check_and_get_ds_valid(X, None, "ID", "auto", X) is None
        assert iface._check_and_get_ds_valid(None, None, "ID", 5, X) is None
    assert [r.getMessage() for r in caplog.records] == \
        ["Warning: Ignoring X_valid, y_valid when cv is not None"] * 2


@pytest.fixture
def texts(vek_session):
    df = pd.DataFrame({"A": [1.0, 2.0, 3.0], "V": ["a", "b", "c"], "C": ["x", "y", "z"],
                       "T": [0, 1, 0]})
    vek_session.create(df, table="TXT", dbtypes={"V": "VARCHAR2(4000)", "C": "CLOB"})
    return vek_session.sync(table="TXT")


@pytest.mark.parametrize("cols,space,fails", [
    (["A", "V"], None, False),
    (["A", "C"], None, True),
    (["A", "C"], {"KULM_TEXT_POLICY_NAME": "P"}, False),
    (["A", "C"], {"kulm_text_policy_name": "P"}, False),
    (["A", "C"], {"SVMS_COMPLEXITY_FACTOR": {"type": "continuous", "range": [0.1, 1]}}, True),
])
def test_check_txtpolicy_needs(iface, texts, cols, space, fails):
    ds = iface._check_and_get_ds(texts[cols], texts["T"], None)
    if fails:
        with pytest.raises(ValueError, match="^Missing text mining policy in param_space, create "
                                             "and add a text mining policy$"):
            iface._check_txtpolicy_needs(ds, space)
    else:
        assert iface._check_txtpolicy_needs(ds, space) is None


# ---- the positive label of f1, precision and recall

@pytest.fixture
def labels(vek_session):
    df = pd.DataFrame({"A": np.arange(1000) % 7,
                       "S": ["maj"] * 900 + ["min"] * 100,
                       "N": [0] * 900 + [1] * 100,
                       "R": [1] * 900 + [0] * 100,
                       "E": [5, 2] * 500})
    vek_session.create(df, table="LBL", dbtypes={"S": "VARCHAR2(5)"})
    return vek_session.sync(table="LBL")


def test_fix_spl_scoring_metrics(iface, labels, monkeypatch, caplog):
    from vek.automl.models.vek_scorers import get_vek_scorers
    warnings = []
    monkeypatch.setattr(iface.ut, "_warn", lambda text, *a: warnings.append(text))

    def ds(col):
        return iface._check_and_get_ds(labels[["A"]], labels[col], None)

    with caplog.at_level(logging.INFO, logger="vek.automl"):
        caplog.clear()
        got = iface._fix_spl_scoring_metrics("f1", ds("S"))
        assert isinstance(got, partial) and got.func is get_vek_scorers("f1")
        assert got.keywords == {"pos_label": "min"}
        assert warnings == ["Setting positive label for f1 computation to minory class "
                            "<class 'str'>: min"]
        assert not [r for r in caplog.records if "Optimizing" in r.getMessage()]

        warnings.clear()
        assert iface._fix_spl_scoring_metrics("f1", ds("N")) == "f1"
        assert warnings == []
        assert [r.getMessage() for r in caplog.records][-1] == "Optimizing for score metric: f1"

        got = iface._fix_spl_scoring_metrics("recall", ds("R"))
        assert got.keywords["pos_label"] == 0 and got.func is get_vek_scorers("recall")

        # equally frequent values: the smaller one
        got = iface._fix_spl_scoring_metrics("precision", ds("E"))
        assert got.keywords["pos_label"] == 2

        for metric, data in (("f1_binary", ds("S")), ("accuracy", ds("S")), ("f1", None)):
            caplog.clear()
            assert iface._fix_spl_scoring_metrics(metric, data) == metric
            assert [r.getMessage() for r in caplog.records] == \
                ["Optimizing for score metric: " + metric]


def test_fix_spl_scoring_metrics_tie_goes_to_the_smallest_label(iface, vek_session, monkeypatch):
    # 3 rows each of 9 and 4, 5 rows of 7: the minority is tied between 9 and 4
    df = pd.DataFrame({"A": np.arange(11), "T": [9, 9, 9, 7, 7, 7, 7, 7, 4, 4, 4]})
    vek_session.create(df, table="TIE")
    t = vek_session.sync(table="TIE")
    monkeypatch.setattr(iface.ut, "_warn", lambda *a: None)
    got = iface._fix_spl_scoring_metrics("f1", iface._check_and_get_ds(t[["A"]], t["T"], None))
    assert got.keywords == {"pos_label": 4}
