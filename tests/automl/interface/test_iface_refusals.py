"""Wrong arguments and data that no stage can use, on the user's path: each is refused at
once, before any model is built, naming the argument or column and what is allowed."""
import re

import numpy as np
import pandas as pd
import pytest

ALL = "dt, glm, glm_ridge, nn, rf, svm_gaussian, svm_linear, nb"


@pytest.fixture
def clob_table(automl):
    """TXT: 60 rows like CLS, with a CLOB column TXT among the features."""
    rng = np.random.RandomState(2)
    df = pd.DataFrame({"ID": np.arange(1, 61), "A": np.round(rng.normal(size=60), 3),
                       "TXT": ["some words %d" % (i % 5) for i in range(60)], "T": [0, 1] * 30})
    automl.create(df, table="TXT", dbtypes={"TXT": "CLOB"})
    return automl.sync(table="TXT")


def one_row():
    """X and y of a table of one row."""
    import vek
    d = vek.push(pd.DataFrame({"ID": [1], "A": [0.5], "B": [1.5], "T": [1]}))
    return d[["ID", "A", "B"]], d["T"]


TOO_FEW = "Invalid split: the table has too few rows (1) for two parts that both hold rows"

# (what, call with the interface module, the CLS frame and the TXT frame, kind, message)
CASES = [
    ("task of another type", lambda iv, f, t: iv.Pipeline(mining_function=5), AttributeError,
     "mining_function should be 'classification' or 'regression', got 5 of <class 'int'>"),
    ("task of another type, stage", lambda iv, f, t: iv.FeatureSelection(mining_function=None),
     AttributeError, "mining_function should be 'classification' or 'regression', got None of "
                     "<class 'NoneType'>"),
    ("unknown algorithm", lambda iv, f, t: iv.Pipeline(algo_list=["dt", "xgboost"]), ValueError,
     "algo_list holds 'xgboost', which is no algorithm for classification: choose among " + ALL),
    ("algorithms of another task", lambda iv, f, t: iv.Pipeline("regression", algo_list=["DT", "rf"]),
     ValueError, "algo_list holds 'DT', 'rf', which are no algorithms for regression: choose among "
                 "glm, glm_ridge, nn, svm_gaussian, svm_linear"),
    ("one name for a list", lambda iv, f, t: iv.Pipeline(algo_list="dt"), TypeError,
     "algo_list should be a list of algorithm names, such as ['dt', 'nb'], got the text 'dt'"),
    ("a name of another type", lambda iv, f, t: iv.Pipeline(algo_list=("dt", 5)), TypeError,
     "algo_list should hold algorithm names (str), got 5 of <class 'int'> at position 1"),
    ("count of algorithms as text", lambda iv, f, t: iv.Pipeline(n_algos_tuned="x"), TypeError,
     "n_algos_tuned should be a whole number of at least 1, got 'x' of <class 'str'>"),
    ("no algorithm to tune", lambda iv, f, t: iv.Pipeline(n_algos_tuned=0), ValueError,
     "n_algos_tuned should be a whole number of at least 1, got 0"),
    ("unknown algorithm of a stage",
     lambda iv, f, t: iv.FeatureSelection().reduce("foo", f[["ID", "A", "B"]], f["T"], case_id="ID"),
     ValueError, "algo_name 'foo' is no algorithm for classification: choose among " + ALL),
    ("algorithm of another task, stage",
     lambda iv, f, t: iv.FeatureSelection("regression").reduce("nb", f[["A", "B"]], f["R"]),
     ValueError, "algo_name 'nb' is no algorithm for regression: choose among "
                 "glm, glm_ridge, nn, svm_gaussian, svm_linear"),
    ("unknown solver",
     lambda iv, f, t: iv.ModelSelection().select(f[["A", "B"]], f["T"], solver="x"), ValueError,
     "solver should be 'fast' or 'exhaustive', got 'x'"),
    ("a target of two columns",
     lambda iv, f, t: iv.Pipeline(algo_list=["dt"]).fit(f[["ID", "A", "B"]], f[["T", "R"]], case_id="ID"),
     ValueError, "y should be one column, the target: it has 2 (T, R)"),
    ("a target of two columns, stage",
     lambda iv, f, t: iv.AlgorithmSelection().select(f[["A", "B"]], f[["T", "R"]]), ValueError,
     "y should be one column, the target: it has 2 (T, R)"),
    ("classification of a continuous target",
     lambda iv, f, t: iv.Pipeline(algo_list=["dt"]).fit(f[["ID", "A", "B"]], f["R"], case_id="ID"),
     ValueError, "mining_function 'classification' needs class labels in the target, but column R "
                 "holds numbers with fractions (60 distinct values, such as "),
    ("classification of a continuous target, stage",
     lambda iv, f, t: iv.ModelTuning().tune("dt", f[["A", "B"]], f["R"]), ValueError,
     "mining_function 'classification' needs class labels in the target, but column R "),
    ("a CLOB feature",
     lambda iv, f, t: iv.Pipeline(algo_list=["dt"]).fit(t[["ID", "A", "TXT"]], t["T"], case_id="ID"),
     ValueError, "X holds the column TXT (CLOB), without a length limit of 4000: the stage takes "
                 "numbers, dates and text or binary values of at most 4000 characters as features; "
                 "drop it from X"),
    ("a CLOB feature, stage",
     lambda iv, f, t: iv.ModelSelection().select(t[["A", "TXT"]], t["T"]), ValueError,
     "X holds the column TXT (CLOB), without"),
    ("a table of one row",
     lambda iv, f, t: iv.Pipeline(algo_list=["dt"]).fit(*one_row(), case_id="ID"), AssertionError,
     TOO_FEW),
    ("a table of one row, stage",
     lambda iv, f, t: iv.AlgorithmSelection().select(*one_row(), case_id="ID"), AssertionError,
     TOO_FEW),
]


def test_wrong_arguments_and_unusable_data_are_refused_before_any_model_build(
        automl, iface, cls_table, clob_table, sent, user_models):
    failures = []
    for what, call, kind, message in CASES:
        del sent[:]
        try:
            call(iface, cls_table.frame, clob_table)
        except kind as e:
            if not str(e).startswith(message):
                failures.append("%s: %r" % (what, str(e)))
        except Exception as e:
            failures.append("%s: %s %r" % (what, type(e).__name__, str(e)))
        else:
            failures.append("%s: no error" % what)
        builds = [s for s in sent if re.search(r"CREATE_MODEL", str(s), re.I)]
        if builds:
            failures.append("%s: %d model builds sent" % (what, len(builds)))
    assert not failures, "\n".join(failures)
    assert user_models() == []


def test_column_checks_on_data_they_let_pass(automl, iface, cls_table):
    """Numbers with fractions are a regression target; integral labels stored as numbers are
    classes; a single text column of identifiers is named, once."""
    f = cls_table.frame
    ds = iface._check_and_get_ds(f[["A", "B"]], f["R"], None)
    assert iface._check_columns(ds, "regression") == []
    ds = iface._check_and_get_ds(f[["A", "B"]], f["T"], None)
    assert iface._check_columns(ds, "Classification") == []
    automl.create(pd.DataFrame({"A": np.arange(60.0), "S": ["s%d" % i for i in range(60)],
                                "T": [0, 1] * 30}), table="IDS")
    ids = automl.sync(table="IDS")
    ds = iface._check_and_get_ds(ids[["A", "S"]], ids["T"], None)
    with pytest.warns(UserWarning, match="^Column S of X has a distinct value in 60 of its 60 rows"):
        assert iface._check_columns(ds, "classification") == [
            ("S", "has a distinct value in 60 of its 60 rows, like an identifier")]
