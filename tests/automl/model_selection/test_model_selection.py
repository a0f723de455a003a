"""The default model-selection class: ranking a held-out table, the state it keeps, the
fallback without a stored meta-model, and the stored meta-models' own reports."""
import json
import math
import os

import numpy as np
import pytest

from vek.automl.model_selection import ModelSelection


@pytest.fixture
def heldout(make_ds, config):
    from sklearn.datasets import make_classification
    X, y = make_classification(n_samples=400, n_features=6, n_informative=4, n_redundant=0, n_classes=3,
                               n_clusters_per_class=1, random_state=99)
    config.set(task="classification", scoring="accuracy", backend="zul")
    return make_ds(np.round(X, 5), y)


def test_predict_ranks_a_held_out_table(heldout, tarvex_admin, tarvex_user):
    ms = ModelSelection(sorvik=True, model_list=[], random_state=7, sample_size=5000)
    ranked = ms.predict(heldout, cv=2)
    names = [n for n, _ in ranked]
    assert set(names) == {"vekDT", "vekRF", "vekNN", "vekSVMGaussian", "vekSVMLinear", "vekNB"}  # no GLM
    scores = [s for _, s in ranked]
    finite = [s for s in scores if not math.isnan(s)]
    assert finite == sorted(finite, reverse=True) and len(finite) == len(scores)
    st = ms._state
    assert list(st["metafeatures_micromodels_cvscores"]) == ms._models
    assert set(st["metafeatures_micromodels_cvtimes"]) == set(ms._models)
    assert st["metafeatures_micromodels_train_shape"] == (400, 6)
    assert set(st["metafeatures_micromodels_params"]) == set(ms._models)
    assert ms.task == "classification" and ms.config["0_timebudget_model"] == "vekNB"
    del heldout, ms
    import gc
    gc.collect()
    u = tarvex_user["user"]
    assert tarvex_admin.execute("select count(*) from tarvex.mining_models where owner = %s",
                                (u,)).fetchone()[0] == 0
    assert tarvex_admin.execute("select count(*) from pg_views where schemaname = %s", (u,)).fetchone()[0] == 0


def test_without_a_meta_model_the_micro_models_rank(heldout, monkeypatch):
    import vek.automl.metafeatures as mf
    monkeypatch.setattr(mf, "load_metamodel", lambda name, family: None)
    ms = ModelSelection(model_list=["vekNB", "vekDT"])
    ranked = ms.predict(heldout, cv=2)
    means = {m: float(np.mean(v)) for m, v in ms._state["metafeatures_micromodels_cvscores"].items()}
    assert ranked == sorted(means.items(), key=lambda kv: -kv[1])
    assert ms._state["metamodel_used"] is False


def test_select_is_the_interface_run(monkeypatch):
    import sys
    import types
    fake = types.ModuleType("vek.automl.model_selection._select")
    fake.select = lambda self, *a, **k: ("selected", self, a, k)
    monkeypatch.setitem(sys.modules, "vek.automl.model_selection._select", fake)
    import vek.automl.model_selection as pkg
    monkeypatch.setattr(pkg, "_select", fake, raising=False)
    ms = ModelSelection()
    assert ms.select("ds", k=2) == ("selected", ms, ("ds",), {"k": 2})


@pytest.mark.parametrize("kind", ["classification", "regression"])
def test_stored_meta_models_beat_the_best_on_average(kind):
    from vek.automl.metafeatures.core import metamodel_path, load_metamodel
    path = metamodel_path("MM_AS_" + kind, "ModelSelection")
    if not os.path.exists(path):
        pytest.skip("no stored meta-model (no collected training rows)")
    with open(path[:-len(".pklz")] + ".json") as f:
        report = json.load(f)
    lo = report["leave_one_task_out"]
    assert report["rows"] > 0 and len(report["tasks"]) >= 3
    assert lo["mean_share"] >= lo["mean_anchor_share"]
    stored = load_metamodel("MM_AS_" + kind, "ModelSelection")
    assert stored["kind"] == kind and stored["metrics"]
