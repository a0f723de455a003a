"""A date-time feature through the AutoML layer: its proxy is a date-time column, the
dataset counts it with the non-numeric features (no mean, spread or F-ratio of its own, and
no error for it), and the stages build and score their in-database models with it."""
import datetime
import math

import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def dated(automl):
    """200 rows: ID, a numeric A that carries the class, a date-time W, a text S; target T."""
    rng = np.random.RandomState(3)
    n = 200
    a = np.round(rng.normal(size=n), 4)
    start = datetime.datetime(2024, 1, 1)
    w = pd.to_datetime([start + datetime.timedelta(hours=int(h)) for h in rng.randint(0, 5000, n)])
    t = (a + 0.3 * rng.normal(size=n) > 0).astype(int)
    automl.create(pd.DataFrame({"ID": np.arange(1, n + 1), "A": a, "W": w,
                                "S": np.array(["x", "y", "z"])[rng.randint(0, 3, n)], "T": t}),
                  table="DATED")
    frame = automl.sync(table="DATED")
    return frame[["ID", "A", "W", "S"]], frame["T"]


def test_dataset_counts_a_date_time_feature_as_non_numeric(automl, dated):
    from vek.core import DateTime, Float, String
    from vek.automl.dataset.zul import ZULDataset
    X, y = dated
    ds = ZULDataset(X[["A", "W", "S"]], y, X["ID"])
    assert list(ds._qen_X.dtypes) == [Float, DateTime, String]
    assert ds._numeric_features() == ["A"]
    assert (ds.n_numeric_features(), ds.n_categorical_features()) == (1, 2)
    for stat in (ds.features_mean(), ds.features_stddev(), ds._get_prop_cache("features_f_classif")):
        assert not math.isnan(stat[0]) and math.isnan(stat[1]) and math.isnan(stat[2])
    # its values come back as date-times
    assert str(ds._qen_X["W"].pull()[0].__class__.__name__) in ("Timestamp", "datetime")


def test_pipeline_fits_and_scores_with_a_date_time_feature(automl, iface, dated):
    X, y = dated
    p = iface.Pipeline(mining_function="classification", parallel=2, algo_list=["dt", "nb"])
    p.fit(X, y, case_id="ID", time_budget=60)
    assert p.selected_model_ is not None
    assert "A" in [X.columns[i] if isinstance(i, int) else i for i in p.selected_features_]
    pred = np.asarray(p.predict(X, case_id="ID")).ravel()
    truth = y.pull()
    assert len(pred) == len(truth) == 200
    assert np.mean(pred.astype(int) == np.asarray(truth, dtype=int)) > 0.7
