"""A run that goes well stays quiet: a fold on which a model never predicts a class makes
precision, recall and F1 ill-defined there (scored as 0), which is a debug note, not a
console warning per fold."""
import logging
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import UndefinedMetricWarning


@pytest.fixture
def rare_class(automl):
    """300 rows, 12 of class 1, and features that say nothing about the class: the models
    predict class 0 everywhere on most folds."""
    rng = np.random.RandomState(11)
    n = 300
    t = np.zeros(n, dtype=int)
    t[rng.choice(n, 12, replace=False)] = 1
    df = pd.DataFrame({"ID": np.arange(1, n + 1), "A": np.round(rng.normal(size=n), 4),
                       "B": np.round(rng.normal(size=n), 4), "T": t})
    automl.create(df, table="RARE")
    frame = automl.sync(table="RARE")
    return frame[["ID", "A", "B"]], frame["T"]


@pytest.mark.parametrize("metric", ["f1", "precision", "f1_macro"])
def test_ill_defined_scores_raise_no_warning(automl, iface, rare_class, metric, caplog):
    X, y = rare_class
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with caplog.at_level(logging.DEBUG, logger="vek.automl"):
            ranked = iface.AlgorithmSelection(score_metric=metric, parallel=1).select(
                X, y, case_id="ID", k=2, cv=3, time_budget=60)
    assert ranked
    assert [w for w in seen if issubclass(w.category, UndefinedMetricWarning)] == []
    notes = [r for r in caplog.records if "ill-defined" in r.getMessage()]
    assert notes and all(r.levelno == logging.DEBUG for r in notes)
