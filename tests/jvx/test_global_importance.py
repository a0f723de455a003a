"""The global-feature-importance wrapper over frame proxies: the dataset it makes of a frame,
its "auto" sampling, and the metric set on it and on its explainer."""
import types

import pytest

from vek.jvx import GPIExplainer, GlobalFeatureImportance


@pytest.mark.parametrize("rows, sampling, expected", [
    (400, "auto", None),
    (10000, "auto", None),
    (40000, "auto", {"technique": "random", "sampling_fraction": 0.25}),
    (40000, None, None),
    (400, {"technique": "random", "sampling_fraction": 0.5}, {"technique": "random", "sampling_fraction": 0.5}),
])
def test_auto_sampling(rows, sampling, expected):
    ds = types.SimpleNamespace(n_instances=lambda: rows)
    assert GlobalFeatureImportance._sampling(ds, sampling) == expected


def test_explains_a_model_on_a_frame(config, gen_table):
    from vek.automl import models
    from vek.automl.dataset import ZULDataset
    config.set(task="classification", xengine="threading", xengine_opts={"n_jobs": 2, "shared_dir": None})
    f = gen_table.frame
    est = models.get_model("vekDT", TREE_TERM_MAX_DEPTH=4)
    ds = ZULDataset(f[["A", "B", "C"]], f["T"], f["ID"])
    est.fit(ds.X, ds.y)
    gfi = GlobalFeatureImportance(mining_function="Classification", score_metric=None, random_state=3,
                                  parallel=None)
    assert isinstance(gfi.super, GPIExplainer) and gfi.super._task == "classification"
    gfi._score_metric = gfi.super._score_metric = "accuracy"
    exp = gfi.explain(est, f, "T", case_id="ID", n_iter=2, selected_features=["B", "A"], sampling="auto")
    assert exp.features == ["B", "A"] and exp.score_metric == "accuracy" and len(exp.pi_scores) == 2
    imp = dict(zip(exp.features, exp.importances()))
    assert imp["A"] > imp["B"]
