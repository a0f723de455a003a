"""The subset evaluator on the server: its scores are cross-validation scores of the
subset on the same folds, each distinct case is built once, an empty subset scores the
prior, and nothing is left in the schema."""
import numpy as np
import pytest

from vek.automl.feature_selection.evaluator import SubsetEvaluator


def test_scores_equal_cross_validation_on_the_same_folds(fs_ds, config):
    from vek.automl.feature_selection.defaults import get_micro_model_params
    from vek.automl.models import get_model, set_estimator_params
    ev = SubsetEvaluator(fs_ds, cv=2, train_sample_size=5000, valid_sample_size=5000, random_state=7)
    got = ev.get_scores([("vekDT", "r", [0, 1]), ("vekNB", "r", [0, 2, 5])])
    for (algo, ids), score in zip([("vekDT", [0, 1]), ("vekNB", [0, 2, 5])], got):
        est = get_model(algo)
        set_estimator_params(est, get_micro_model_params(algo)) if get_micro_model_params(algo) else None
        folds = [(a.get_data_subset(ids), b.get_data_subset(ids)) for a, b in ev.folds]
        ref = folds[0][0].cross_validate([est], scoring=["accuracy"], cv=folds)[0]["scores"]
        assert score == pytest.approx(float(np.mean(ref)))
        rec = ev.execution_results[(algo, tuple(ids))]
        assert len(rec) == 8 and rec[0] == algo and rec[1] == ids and rec[2] == score
        assert rec[5] == "r" and len(rec[3]) == len(rec[4]) == 2 and rec[7][1] == len(ids)


def test_duplicates_run_once_and_records_are_kept(fs_ds, monkeypatch):
    ev = SubsetEvaluator(fs_ds, cv=2, random_state=7)
    import vek.automl.xengine as xe
    calls = []
    real = xe.parallel_sync

    def counting(func, jobs, **kw):
        calls.append(len(jobs))
        return real(func, jobs, **kw)
    monkeypatch.setattr(xe, "parallel_sync", counting)
    a = ev.get_scores([("vekNB", "r1", [0, 1]), ("vekNB", "r2", [0, 1]), ("vekNB", "r1", [1])])
    assert calls == [4] and a[0] == a[1]
    b = ev.get_scores([("vekNB", "r3", [0, 1], 2)])
    assert calls == [4] and b == [a[0]]
    st = ev.get_stats()
    assert st["cases"] == 4 and st["builds"] == 4 and st["hits"] == 2 and st["nans"] == 0
    assert st["seconds"] > 0


def test_an_empty_subset_scores_the_prior_and_makes_no_record(fs_ds, schema_left):
    ev = SubsetEvaluator(fs_ds, cv=2, random_state=7)
    score = ev.get_scores([("vekDT", "r", [])])[0]
    assert 0.3 < score < 0.7 and ev.execution_results == {}
    del ev
    models, tables, views = schema_left()
    assert models == [] and views == []


def test_a_past_stop_time_gives_nan(fs_ds, config):
    import time
    from vek.automl.xengine import core as xcore
    config.set(xengine="threading", xengine_opts={"n_jobs": 2, "shared_dir": None})
    xcore._reset_ctx()
    try:
        ev = SubsetEvaluator(fs_ds, cv=2, random_state=7, stoptime=time.time() - 1)
        got = ev.get_scores([("vekNB", "r", [0, 1])])
    finally:
        xcore._reset_ctx()
    assert np.isnan(got[0]) and ev.get_stats()["nans"] == 1


def test_validation_pair_without_cv(fs_ds, fs_table):
    from vek.automl.dataset import ZULDataset
    frame, _ = fs_table
    valid = ZULDataset(frame[["F0", "F1", "F2", "F3", "F4", "F5"]], frame["T"], frame["ID"])
    ev = SubsetEvaluator(fs_ds, ds_valid=valid, cv=None, random_state=7)
    assert len(ev.folds) == 1
    assert 0.5 < ev.get_scores([("vekNB", "r", [0, 1])])[0] <= 1.0
    with pytest.raises(AssertionError):
        SubsetEvaluator(fs_ds, cv=None)
