"""Adaptive sampling on a 20,000-row in-database dataset with the in-database naive Bayes
and decision-tree adapters, in k-fold and hold-out mode."""
import gc

import numpy as np
import pandas as pd
import pytest

from vek.automl import models
from vek.automl.dataset import calvet


def big_data(n=20000):
    rng = np.random.RandomState(11)
    t = rng.randint(0, 2, size=n)
    a = np.round(rng.normal(size=n) + 1.2 * t, 3)
    b = np.round(rng.normal(size=n) - 0.8 * t, 3)
    return pd.DataFrame({"ID": np.arange(1, n + 1), "A": a, "B": b, "T": t})


@pytest.fixture
def big(vek_session):
    df = big_data()
    vek_session.create(df.iloc[:16000], table="BIG")
    vek_session.create(df.iloc[16000:], table="BIGV")
    return vek_session.sync(table="BIG"), vek_session.sync(table="BIGV")


@pytest.mark.parametrize("name, mode", [("vekNB", "kfold"), ("vekDT", "holdout")])
def test_sampling_in_the_database(config, big, ZUL, schema_objects, monkeypatch, name, mode):
    config.set(task="classification", visual=False)
    f, fv = big
    ds = ZUL(f[["A", "B"]], f["T"], f["ID"])
    dv = ZUL(fv[["A", "B"]], fv["T"], fv["ID"]) if mode == "holdout" else None
    fits, clones = [], []
    real_clone = calvet.clone

    def counting_clone(m):
        c = real_clone(m)
        fit = c.fit
        c.fit = lambda X, y: (fits.append(1), fit(X, y))[1]
        clones.append(c)
        return c

    monkeypatch.setattr(calvet, "clone", counting_clone)
    est = models.get_model(name)
    tr, va, folds, info = calvet.run_calvet(
        ds_train=ds, model=est, scoring="accuracy", cv=2 if mode == "kfold" else None, ds_valid=dv,
        random_state=7, min_samples_per_class=1000, sample_points_list=[1000, 2000, 4000],
        sample_valid_points_list=[1000, 2000], delay=0, threshold=0.05, stoptime=None)
    assert info["flag_sampler_ran"] is True
    chosen = info["final_sample_pt"]
    assert chosen in (1000, 2000, 4000) and chosen <= tr.get_ads_top_limit()
    assert all(0.5 < s <= 1 for s in info["record_trials"])
    if mode == "kfold":
        assert tr is ds and va is None and len(folds) == 2
        assert all(p[0].get_shape()[0] == chosen for p in folds)
        assert info["final_class_counts"] == info["original_class_counts"]
        assert fits == []
    else:
        assert folds is None and tr.get_shape()[0] == chosen and fits == [1]
        # the final validation sample is drawn by fraction: its top limit may fall below the size
        vpt = info["valid_final_sample_pt"]
        assert 900 < vpt <= 2000 and vpt <= va.get_ads_top_limit()
        assert va.get_shape()[0] == va.get_ads_top_limit()
    for c in clones:            # the counting fit refers to its clone
        del c.fit
    clones.clear()
    c = None
    del tr, va, folds, info, est, ds, dv
    gc.collect()
    left, tables, views = schema_objects()
    assert left == [] and tables == []
