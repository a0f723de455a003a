"""A tuned in-database model kept under its leaderboard name by the pipeline-info object;
the models of the other entries are dropped at clean-up."""
import json
import os

from vek.automl import models


def test_persisted_model_keeps_its_leaderboard_name(config, ds_cls, schema_objects, tmp_path):
    from vek.automl.utils.vek_info import VEKPipelineInfo
    config.set(task="classification", backend="zul")
    info = VEKPipelineInfo(str(tmp_path), name="exp")
    info.push("AlgorithmSelection", {"models_scored": {"models": ["vekDT", "vekNB"],
                                                      "score_metric": "accuracy"}})
    est = models.get_model("vekDT", TREE_TERM_MAX_DEPTH=3)
    est.fit(ds_cls.X, ds_cls.y)
    name = info.leaderboard["models"]["vekDT"]["name"]
    info.push("Tamsel", {"tuning_model": "vekDT", "best_model": {"vek_model": est, "best_model": "vekDT"}})
    assert info.persisted_models == [name]
    assert name.upper() in [m.upper() for m in schema_objects()[0]]
    info.push("Clean-up", {}, 2)
    with open(os.path.join(str(tmp_path), "leaderboard.json")) as f:
        lb = json.load(f)
    assert [m["name"] for m in lb["models"]] == [name]
    with open(os.path.join(str(tmp_path), "progress.json")) as f:
        subs = json.load(f)["progressItems"][4]["subItems"]
    assert [s["status"] for s in subs] == ["completed", "aborted"]
