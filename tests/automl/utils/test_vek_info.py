"""The pipeline-info object: construction, weights and estimates, the push protocol, stage
progress, tuning sub-items, scores, the leaderboard with persisted models, error codes,
feature importance and the three files on disk."""
import functools
import hashlib
import json
import math
import os
import pickle
import threading

import numpy as np
import pandas as pd
import pytest

from vek.automl.tune.harrik import EvalResult
from vek.automl.utils import vek_info
from vek.automl.utils.rondix import PipelineInfoBase
from vek.automl.utils.vek_info import JSON_VERSION, VEKPipelineInfo, _score_comp

STAGES = ["Initialization", "AlgorithmSelection", "AdaptiveSampling", "FeatureSelection",
          "ModelTuning", "FeatureImpact"]


def read(info, name):
    with open(os.path.join(info.config["path"], name)) as f:
        return f.read()


def doc(info, name="progress.json"):
    return json.loads(read(info, name))


def expected_progress(info):
    d = json.loads(json.dumps(info.overall_progress))
    d["progressItems"] = list(d["progressItems"].values())
    return json.dumps(d)


def expected_leaderboard(info):
    d = json.loads(json.dumps(info.leaderboard))
    d["models"] = list(d["models"].values())
    return json.dumps(d)


def er(score):
    r = EvalResult.__new__(EvalResult)
    r.score = score
    return r


def select(info, models, metric="accuracy"):
    info.push("AlgorithmSelection", {"models_scored": {"models": list(models), "score_metric": metric}})


# ---------------------------------------------------------------- construction

def test_a_new_object_writes_nothing_and_has_its_defaults(zul_config, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    info = VEKPipelineInfo()
    assert (info.n_algos, info._n_algo_adjust, info.experiment_name) == (1, 0.0, None)
    assert info.config == {"path": str(tmp_path), "progress_fname": "progress.json",
                           "feat_imp_fname": "feature_importance.json",
                           "leaderboard_fname": "leaderboard.json"}
    assert os.listdir(tmp_path) == []
    op = info.overall_progress
    assert list(op) == ["version", "status", "statusDetailId", "totalStepsCurrentEstimate",
                        "totalStepsEstimate", "completedSteps", "elapsedRuntime", "startTime",
                        "metricOverTime", "progressItems"]
    assert [i["type"] for i in op["progressItems"].values()] == [
        "initialization", "algorithm_selection", "adaptive_sampling", "feature_selection",
        "hyperparameter_tuning", "feature_impact"]
    assert all(op["startTime"] <= i["timestamp"] <= info.start_time
               for i in op["progressItems"].values())
    assert info.stage_time_bkdwn == dict(zip(STAGES, [0.0, 20.0, 15.0, 25.0, 30.0, 10.0]))
    assert list(vars(VEKPipelineInfo)).index("_update_stage_time_bkdwn") < \
        list(vars(VEKPipelineInfo)).index("getinfo")
    # the working directory is read once: a later change of it does not move the files
    other = tmp_path / "other"
    other.mkdir()
    monkeypatch.chdir(other)
    info.push("Initialization", {"progress": {"models_queued": ["Starting"]}})
    assert os.listdir(tmp_path) == ["other", "progress.json"] or \
        sorted(os.listdir(tmp_path)) == ["other", "progress.json"]


@pytest.mark.parametrize("n, adjust", [(2, 1.5), (4, 4.5), (5, 6.0), (12, 6.0), (0, 0.0),
                                       (-3, 0.0), (1.4, 0.6), (True, 0.0)])
def test_the_algorithm_adjustment(zul_config, tmp_path, n, adjust):
    assert VEKPipelineInfo(str(tmp_path), n_algos=n)._n_algo_adjust == pytest.approx(adjust)


def test_construction_checks(zul_config, tmp_path):
    with pytest.raises(AssertionError, match=r"^n_algos has to be numeric, <class 'str'> was provided\.$"):
        VEKPipelineInfo(str(tmp_path), n_algos="3")
    zul_config.set(backend="ZUL")
    with pytest.raises(AssertionError, match="only valid for ZUL backend"):
        VEKPipelineInfo(str(tmp_path))
    zul_config.set(backend="zul")
    # a json name changes no file name
    info = VEKPipelineInfo(str(tmp_path), json_name="x")
    assert info.json_name == "x" and info.config["progress_fname"] == "progress.json"


def test_weights_follow_the_leaderboard_and_estimates_stay(zul_config, tmp_path):
    info = VEKPipelineInfo(str(tmp_path), name="", n_algos=2)
    assert info.stage_est_tasks == dict(zip(STAGES, [1.0, 2, 1, 4, 20, 2]))
    select(info, ["vekNB", "vekDT", "vekRF", "vekNN", "vekGLM"])
    assert info.n_algos == 5 and info._n_algo_adjust == 6.0
    assert info.stage_time_bkdwn == dict(zip(STAGES, [0.0, 20.0, 7.0, 17.0, 54.0, 2.0]))
    assert info.stage_est_tasks == dict(zip(STAGES, [1.0, 2, 1, 4, 20, 2]))
    assert sum(info.stage_time_bkdwn.values()) == 100.0


@pytest.mark.parametrize("shape, sampling, fs", [((1000, 16), 1, 4), ((1001, 17), 10, 4),
                                                 ((5000, 1000), 10, 9), ((5000, 1), 10, 0)])
def test_task_estimates(zul_config, tmp_path, shape, sampling, fs):
    est = VEKPipelineInfo(str(tmp_path), ds_shape=shape, n_algos=3).stage_est_tasks
    assert (est["AdaptiveSampling"], est["FeatureSelection"], est["ModelTuning"]) == (sampling, fs, 30)


# ---------------------------------------------------------------- comparator and top score

def test_score_comp():
    nan = float("nan")
    assert [_score_comp(nan, 3.0), _score_comp(3.0, nan), _score_comp(nan, nan),
            _score_comp(2, 5)] == [-1, 1, 0, -3]
    assert _score_comp(("x", 0.5), ("y", 0.75)) == -0.25
    assert _score_comp(np.float32(0.5), np.int64(1)) == -0.5
    for a, b in [(("x", 0.5), 0.75), (None, 1.0), ("1", 2)]:
        with pytest.raises(ValueError, match="^Scores have to be numeric type$"):
            _score_comp(a, b)
    out = sorted([0.7, nan, 0.2, nan], key=functools.cmp_to_key(_score_comp))
    assert math.isnan(out[0]) and math.isnan(out[1]) and out[2:] == [0.2, 0.7]


@pytest.mark.parametrize("top, change, scores, overwrite, result, points, new_top", [
    (None, True, [0.6, 0.7], True, (True, 1), [("start", 0.6), ("now", 0.7)], 0.7),
    (0.7, True, [0.7], True, (True, 0), [("now", 0.7)], 0.7),
    (0.7, True, [0.7], False, (False, 0), [], 0.7),
    (None, True, 0.5, False, (False, 0), [], 0.5),
    (0.8, True, [0.75], True, (False, 0), [("now", 0.8)], 0.8),
    (None, True, [0.9, float("nan"), 0.7], True, (True, 1), [("now", 0.7), ("now", 0.9)], 0.9),
    (None, True, None, True, (False, 0), [], None),
    (0.8, False, [0.9, 0.5], True, (True, 0), [("now", 0.9)], 0.9),
    (0.8, True, [0.9, 0.5], True, (True, 0), [("start", 0.8), ("now", 0.9)], 0.9),
    (None, True, np.array([0.6, 0.7]), True, (True, 1), [("start", 0.6), ("now", 0.7)], 0.7),
])
def test_update_top_score(info, top, change, scores, overwrite, result, points, new_top):
    info.top_score, info._score_change = top, change
    assert info._update_top_score(scores, overwrite) == result
    start = info.overall_progress["startTime"]
    got = [("start" if p["timestamp"] == start else "now", p["metricValue"])
           for p in info.overall_progress["metricOverTime"]]
    assert got == points and info.top_score == new_top
    # the points reach the file
    assert [p["metricValue"] for p in doc(info)["metricOverTime"]] == [v for _, v in points]


def test_update_top_score_refuses(info):
    for bad, exc in [([], ValueError), ((0.1, 0.2), TypeError), ("x", TypeError),
                     ([0.1, "a"], ValueError)]:
        with pytest.raises(exc):
            info._update_top_score(bad)


# ---------------------------------------------------------------- push protocol

def test_push_dispatch_and_errors(info):
    assert info._rename("Tamsel") == "ModelTuning" and info._rename("Other") == "Other"
    assert info.push("ExtendedFS", {"progress": {"models_queued": ["Starting"]}}) is info
    assert info.progress["FeatureSelection"]["status"] == "running"
    assert info.overall_progress["progressItems"]["FeatureSelection"]["status"] == "running"
    with pytest.raises(AssertionError, match=r"^Unknown stage Other not one of \['Initialization'"):
        info.push("Other", {})
    info.push("Initialization", {"progress": {"models_queued": ["Starting"]}})
    with pytest.raises(AssertionError, match=r"^More than one stage cannot be running at the same "
                                             r"time: \['Initialization', 'FeatureSelection'\]$"):
        info.push("Unknown", {})
    with pytest.raises(TypeError, match="^Unknown AutoML progress state: important_features$"):
        info.push("AdaptiveSampling", {"important_features": {}})
    with pytest.raises(KeyError):
        info.push("Initialization", {}, status=3)
    assert info.push("name_experiment", {"name": ""}) is info and info.experiment_name == ""
    with pytest.raises(AssertionError, match="^Experiment name has to be string$"):
        info.push("name_experiment", {"name": 3})
    m = {"accuracy": 1, "f1": 2}
    info.push("Available score_metrics", m)
    assert info._all_score_metrics == ["accuracy", "f1"]
    names = ["a"]
    info.push("Available score_metrics", names)
    names.append("b")
    assert info._all_score_metrics == ["a"]


def test_unknown_without_a_running_stage(info):
    with pytest.raises(AssertionError, match=r"at the same time: \[\]$"):
        info.push("Unknown", {"progress": {"models_queued": ["x"]}})


def test_all_stages_completed_and_the_percentage(info):
    for s in STAGES:
        info.push(s, {"progress": {"models_queued": ["Starting"]}})
        info.push(s, {"progress": {"models_completed": ["Starting"]}}, status=2)
    d = doc(info)
    assert d["status"]["currentStatus"] == "completed"
    assert d["status"]["progressPercentage"] == 100.0
    assert d["totalStepsCurrentEstimate"] == 6 and d["completedSteps"] == 6
    assert d["totalStepsEstimate"] == 0
    assert read(info, "progress.json") == expected_progress(info)


@pytest.mark.parametrize("before, update, status, reason, items", [
    ("all", {}, "completed", None, None),
    ("warning", {}, "warning", "AutoML pipeline completed with warnings.", None),
    ("sampling", {}, "error", "AutoML pipeline failed in AdaptiveSampling stages.",
     ["completed", "completed", "error", "aborted", "aborted", "aborted"]),
    ("all", {"status": None}, "aborted", None, None),
    ("sampling", {"status": 1}, "aborted", "AutoML pipeline failed in AdaptiveSampling stages.",
     ["completed", "completed", "aborted", "aborted", "aborted", "aborted"]),
])
def test_clean_up(info, before, update, status, reason, items):
    stages = STAGES if before != "sampling" else STAGES[:2]
    for s in stages:
        info.push(s, {"progress": {"models_queued": ["Starting"]}})
        info.push(s, {"progress": {"models_completed": ["Starting"]}}, status=2)
    if before == "sampling":
        info.push("AdaptiveSampling", {"progress": {"models_queued": ["Starting"]}})
    if before == "warning":
        info.overall_progress["progressItems"]["ModelTuning"]["statusDetail"].append(
            {"code": 1, "severity": "warning", "detail": "w"})
    pct = info.overall_progress["status"]["progressPercentage"]
    elapsed = info.overall_progress["elapsedRuntime"]
    info.push("Clean-up", update, 2)
    d = doc(info)
    assert (d["status"]["currentStatus"], d["status"]["errorReason"]) == (status, reason)
    assert d["status"]["progressPercentage"] == pct and d["elapsedRuntime"] == elapsed
    if items:
        assert [i["status"] for i in d["progressItems"]] == items
    assert read(info, "leaderboard.json") == expected_leaderboard(info)


# ---------------------------------------------------------------- stage progress

def test_step_fractions_floor_and_completion(info):
    info.stage_est_tasks["FeatureSelection"] = 4
    info.push("FeatureSelection", {"progress": {"models_completed": ["a", "b"]}})
    assert info.stage_progress["FeatureSelection"] == 0.5
    info.push("FeatureSelection", {"progress": {"models_completed": ["c", "d", "e"]}})
    assert info.stage_progress["FeatureSelection"] == 1.0
    # the floor: third of four ranked algorithms
    info.n_algos, info.ranked_models, info.model_tuning = 4, ["a", "b", "c", "d"], "c"
    info.stage_progress["FeatureImpact"] = 0.1
    info.stage_est_tasks["FeatureImpact"] = 10
    info._update_progress("FeatureImpact", {"models_completed": ["x"]})
    assert info.stage_progress["FeatureImpact"] == pytest.approx(0.6)


def test_zero_estimates_and_no_algorithms_advance_by_whole_steps(zul_config, tmp_path):
    info = VEKPipelineInfo(str(tmp_path), name="", n_algos=0, ds_shape=(10, 1))
    assert info.stage_est_tasks["FeatureSelection"] == 0
    info.push("FeatureSelection", {"progress": {"models_completed": ["x"]}})
    assert info.stage_progress["FeatureSelection"] == 1.0
    info.push("ModelTuning", {"progress": {"models_completed": ["x"]}})
    assert info.stage_progress["ModelTuning"] == 1.0


@pytest.mark.parametrize("severities, status, detail", [
    ([], "completed", "AdaptiveSampling completed."),
    (["warning", "info"], "warning", "AdaptiveSampling completed with warning"),
    (["error", "warning"], "error", "AdaptiveSampling completed with error"),
    (["aborted"], "running", "Running"),
])
def test_completion_takes_the_most_severe_detail(info, severities, status, detail):
    item = info.overall_progress["progressItems"]["AdaptiveSampling"]
    item["statusDetail"] = [{"code": i, "severity": s, "detail": ""} for i, s in enumerate(severities)]
    info.push("AdaptiveSampling", {"progress": {"models_queued": ["Starting"]}})
    info.push("AdaptiveSampling", {"progress": {"models_completed": ["x", "Starting"]}})
    assert (item["status"], item["additionalDetail"]) == (status, detail)
    assert info.stage_progress["AdaptiveSampling"] == 1.0
    info2 = item.copy()
    info.push("AdaptiveSampling", {"progress": {"models_completed": ["Starting", "x"]}})
    assert item["status"] == info2["status"]


# ---------------------------------------------------------------- tuning sub-items

@pytest.mark.parametrize("normal, statuses", [
    (True, ["completed", "completed", "running", "queued", "queued"]),
    (False, ["completed", "completed", "aborted", "aborted", "aborted"]),
])
def test_tuning_sub_items(info, normal, statuses):
    keys = ["vekNB", "vekDT", "vekRF", "vekNN", "vekGLM"]
    select(info, keys)
    subs = info.overall_progress["progressItems"]["ModelTuning"]["subItems"]
    stamps = [s["timestamp"] for s in subs]
    info.model_tuning = "vekRF"
    info._update_tune_progress(normal)
    assert [s["status"] for s in doc(info)["progressItems"][4]["subItems"]] == statuses
    changed = [a != s["timestamp"] for a, s in zip(stamps, subs)]
    assert changed == [False, False, normal, False, False]


def test_tuning_updates_persist_and_complete(info, monkeypatch):
    select(info, ["vekNB", "vekDT"])

    class Proxy:
        model_name = "old"

    class Adapter:
        def __init__(self):
            self.p = Proxy()

        def get_model(self):
            return self.p

    # the persisted model is registered for the session's clean-up under its new name
    registered = []
    import vek.core.sarnow as sarnow
    monkeypatch.setattr(sarnow, "_Sarnow", lambda name, kind, *a: registered.append((name, kind)) or object())

    ad = Adapter()
    info.push("Tamsel", {"tuning_model": "vekDT", "models_scored": {"scores": [0.7]}})
    assert info.tuning_metric == "accuracy" and info._score_change is True
    info.push("Tamsel", {"best_model": {"vek_model": ad, "best_model": "vekDT"}})
    assert info.persisted_models == [info.leaderboard["models"]["vekDT"]["name"]]
    assert ad.p.model_name == info.persisted_models[0]
    assert registered == [(info.persisted_models[0], "model")]
    info.push("Clean-up", {}, 2)
    lb = doc(info, "leaderboard.json")
    assert [m["algorithm"] for m in lb["models"]] == ["dt"]
    assert [s["status"] for s in doc(info)["progressItems"][4]["subItems"]] == ["aborted", "completed"]


def test_tuning_fold_results_as_a_list(info):
    # the engine's task queue reports a tuning task's fold results as a list of metric maps
    select(info, ["vekDT"])
    info.push("Tamsel", {"tuning_model": "vekDT", "models_scored": {}})
    info.push("Tamsel", {"models_scored": [{"accuracy": 0.5}, {"accuracy": 0.7}]})
    assert info.persisted_models == []


# ---------------------------------------------------------------- names and leaderboard

@pytest.mark.parametrize("exp, key, brief, length", [
    ("", "vekSVMGaussian", "svmg", 15), ("", "vekNN", "nn", 13), ("churn", "vekNN", "nn", 19),
    ("quarterly_forecast", "SVM Linear", "svml", 25), ("a_very_long_experiment_name", "vekRF", "rf", 25),
])
def test_model_names(info, exp, key, brief, length):
    info.push("name_experiment", {"name": exp})
    select(info, [key])
    e = info.leaderboard["models"][key]
    digest = hashlib.md5(repr(e["time"]).encode("utf-8")).hexdigest()[:10]
    want = brief + "_" + (exp + "_" if exp else "") + digest
    assert e["name"] == want[:25] and len(e["name"]) == length
    assert e["algorithm"] == e["id"]
    assert doc(info, "leaderboard.json")["models"][0]["name"] == e["name"]


def test_leaderboard_failures_and_file(info):
    assert (info.push("AdaptiveSampling", {"models_scored": [1]}) is info)
    assert read(info, "leaderboard.json") == \
        '{"version": "1.0.0", "models": [], "tuningMetricPosLabel": null}'
    info.experiment_name = None
    with pytest.raises(TypeError):
        select(info, ["vekNB"])
    info.experiment_name = ""
    with pytest.raises(KeyError):
        select(info, ["XGB"])
    info.leaderboard["models"].clear()
    select(info, ["vekNB"])
    info.model_tuning = "vekDT"
    with pytest.raises(AssertionError, match=r"^Unknown model - vekDT being tuned, not one of \['vekNB'\]$"):
        info.push("ModelTuning", {"models_scored": {}})


def test_feature_impact_and_non_ascii(info):
    select(info, ["vekNB"])

    class Expl:
        def to_dict(self):
            return {"explanation": [{"name": "größe", "value": 2.0}, {"name": "b", "value": -1.0},
                                    {"name": "c", "value": 2.0}, {"name": "d", "value": float("nan")}]}

    info.push("FeatureImpact", {"models_scored": {"model_name": "vekNB", "impact": Expl()}})
    fi = info.leaderboard["models"]["vekNB"]["feature_impact"]
    assert [f["value"] for f in fi] == [0.5, 0.0, 0.5, 0.0]
    text = read(info, "leaderboard.json")
    assert "gr\\u00f6\\u00dfe" in text and text == expected_leaderboard(info)


def test_update_scores(info, caplog):
    select(info, ["vekNB"])
    info.push("Tamsel", {"tuning_model": "vekNB", "models_scored": {}})
    cm = {"confusion_matrix": np.array([[3, 1], [0, 4]]), "confusion_matrix_labels": np.array(["a", "b"])}
    info.push("Score metrics", {"vekNB": {"accuracy": [er(0.6), er(0.8)], "f1": np.array([0.5, 0.7]),
                                          "confusion_matrix": [er(cm), er(cm)], "lift": 3}})
    e = info.leaderboard["models"]["vekNB"]
    assert e["metrics"] == [{"name": "accuracy", "value": 0.8}, {"name": "f1", "value": 0.7}]
    assert e["results"] == [{"name": "confusion_matrix", "value": [[3, 1], [0, 4]]},
                            {"name": "confusion_matrix_labels", "value": ["a", "b"]},
                            {"name": "lift", "value": 3}]
    # a worse trial leaves the entry; both files are still rewritten
    os.remove(os.path.join(info.config["path"], "leaderboard.json"))
    info.push("Score metrics", {"vekNB": {"accuracy": [er(0.5)], "f1": 0.1}})
    assert e["metrics"][0]["value"] == 0.8
    assert read(info, "leaderboard.json") == expected_leaderboard(info)
    # a matrix of zeros
    zero = {"confusion_matrix": np.zeros((2, 2)), "confusion_matrix_labels": np.array([0, 1])}
    info.push("Score metrics", {"vekNB": {"accuracy": [er(0.9)], "confusion_matrix": [er(zero)]}})
    assert e["results"] == [{"name": "confusion_matrix", "value": None},
                            {"name": "confusion_matrix_labels", "value": None}]
    with pytest.raises(KeyError):
        info.push("Score metrics", {"vekNB": {"f1": [er(0.9)]}})
    # a trial whose evaluation failed has no matrix: warned about, the scores still recorded
    info.push("Score metrics", {"vekNB": {"accuracy": [er(0.95)], "confusion_matrix": [er(np.nan)]}})
    assert e["metrics"] == [{"name": "accuracy", "value": 0.95}]
    assert any("score_value is not scalar" in r.getMessage() for r in caplog.records)


def test_numpy_scalars_are_written_as_their_numbers(info):
    info.push("Prior scores", {"scores": [np.float64(0.5)], "pos_class": np.int64(1)})
    select(info, ["vekNB"])
    assert doc(info, "leaderboard.json")["tuningMetricPosLabel"] == 1
    assert doc(info)["metricOverTime"][0]["metricValue"] == 0.5
    info.push("Initialization", {"progress": {"models_queued": ["Starting"]}})
    assert read(info, "progress.json") == expected_progress(info)


def test_a_failed_write_keeps_the_previous_file(info):
    info.push("Initialization", {"progress": {"models_queued": ["Starting"]}})
    before = read(info, "progress.json")
    info.overall_progress["statusDetailId"] = object()
    with pytest.raises(TypeError):
        info._save_progress()
    assert read(info, "progress.json") == before
    assert os.listdir(info.config["path"]) == ["progress.json"]


# ---------------------------------------------------------------- error codes

@pytest.mark.parametrize("report, code, severity", [
    ("WARNING: 4 tasks timedout", 301, "warning"),
    ("Feature impact cannot be calculated when dataset has less than 2 rows", 601, "warning"),
    ("Database error: ORA-00942: table or view does not exist", 100, "error"),
    ("Database error", 101, "error"),
    ("nothing like any known text at all", 100, "error"),
])
def test_error_matching(info, report, code, severity):
    info.push("exception", {"exception": report}, 2)
    (entry,) = doc(info)["progressItems"][0]["statusDetail"]
    assert entry == {"code": code, "severity": severity, "detail": report}
    assert pd.get_option("display.max_colwidth") is None


def test_error_entries_dedupe_and_the_top_level(info):
    info.push("Initialization", {"progress": {"models_queued": ["Starting"]}})
    info.push("Initialization", {"progress": {"models_completed": ["Starting"]}}, 2)
    info.push("exception", {"exception": "WARNING: 1 tasks timedout"})
    info.push("exception", {"exception": "WARNING: 2 tasks timedout"})
    info.push("exception", {"exception": "Database error"})
    sd = info.overall_progress["progressItems"]["AlgorithmSelection"]["statusDetail"]
    assert [(e["code"], e["detail"]) for e in sd] == [(301, "WARNING: 1 tasks timedout"),
                                                      (101, "Database error")]
    info._populate_error_code(exception="x: é")
    assert info.overall_progress["statusDetailId"]["detail"] == "x: é"
    assert "\\u00e9" in read(info, "progress.json")


def test_an_exception_with_no_stage_left_is_recorded_at_the_top(info):
    for s in STAGES:
        info.push(s, {"progress": {"models_completed": ["Starting"]}}, 2)
    info.push("exception", {"exception": "boom"}, 2)
    assert doc(info)["statusDetailId"] == {"code": 100, "severity": "error", "detail": "boom"}


# ---------------------------------------------------------------- feature importance

@pytest.mark.parametrize("imps, values", [
    ({"a": 3, "b": float("nan"), "c": 1}, [0.75, 0.0, 0.25]),
    ({"a": -2, "b": 2}, [0.5, 0.5]),
    ({"a": 0, "b": float("nan")}, [0.0, 0.0]),
    ({}, []),
])
def test_feature_importance_file(info, imps, values):
    names = {k: k.upper() for k in imps}
    info.push("ExtendedFS", {"important_features": {"feat_imps": pd.Series(imps, dtype=float),
                                                    "feat_names": names}})
    want = {"version": JSON_VERSION,
            "important_features": [{"name": n, "value": v} for n, v in zip(names.values(), values)]}
    assert read(info, "feature_importance.json") == json.dumps(want)
    with pytest.raises(KeyError):
        info._store_feat_importance({"feat_imps": {"zz": 1.0}, "feat_names": {}})
    assert read(info, "feature_importance.json") == json.dumps(want)


# ---------------------------------------------------------------- threads, copies, no-op twin

def test_threads_pushing_at_once(info):
    info.push("ModelTuning", {"progress": {"models_queued": ["Starting"]}})
    n, k = 8, 25

    def work(t):
        for i in range(k):
            info.push("Unknown", {"progress": {"models_queued": ["t%d-%d" % (t, i)]}})
            info.push("Unknown", {"progress": {"models_completed": ["t%d-%d" % (t, i)]}})

    threads = [threading.Thread(target=work, args=(t,)) for t in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    d = doc(info)
    assert d["totalStepsCurrentEstimate"] == 1 + n * k and d["completedSteps"] == n * k
    assert sorted(os.listdir(info.config["path"])) == ["progress.json"]


def test_a_pickled_copy_keeps_its_fields_and_writes_nothing(info):
    info.push("Available score_metrics", ["accuracy", "f1"])
    info.push("Initialization", {"progress": {"models_queued": ["Starting"]}})
    before = read(info, "progress.json")
    copy = pickle.loads(pickle.dumps(info))
    assert copy._all_score_metrics == ["accuracy", "f1"]
    copy.push("Initialization", {"progress": {"models_completed": ["Starting"]}}, 2)
    assert read(info, "progress.json") == before
    assert "_lock" in vars(info) and "_lock" in vars(copy)


def test_getinfo_prints_none(info, capsys):
    assert info.getinfo() is None
    assert capsys.readouterr().out == "None\n"


def test_the_no_op_twin(zul_config):
    from vek.automl import core
    assert isinstance(core._Config().pipeinfo, PipelineInfoBase)
    assert core._Config().model_n_jobs == 1
    p = PipelineInfoBase(path="/x", name="n")
    assert vars(p) == {} and PipelineInfoBase.__doc__ == " Dummy PipelineInfo class"
    assert p.push("AlgorithmSelection", {"a": 1}) is None
    assert p.push("Clean-up", None, 2) is None
    assert p.push(stage=1, update=2, status=3) is None and p.getinfo() is None
    for call in [lambda: p.push("x"), lambda: p.push(1, 2, 3, 4), lambda: PipelineInfoBase(1),
                 lambda: p.push("x", {}, state=1), lambda: p.getinfo(1)]:
        with pytest.raises(TypeError):
            call()


def worker_push(x):
    from vek.automl.core import get_config
    info = get_config().pipeinfo
    info.push("Initialization", {"progress": {"models_completed": ["Starting"]}}, 2)
    return type(info).__name__, list(info._all_score_metrics), info.overall_progress["completedSteps"]


def test_process_workers_get_a_copy_that_writes_nothing(info, zul_config):
    import signal
    from vek.automl.xengine import core as xcore
    from vek.automl.xengine import parallel_sync
    info.push("Available score_metrics", ["accuracy", "f1"])
    info.push("Initialization", {"progress": {"models_queued": ["Starting"]}})
    before = read(info, "progress.json")
    old = signal.getsignal(signal.SIGINT)
    zul_config.set(pipeinfo=info, xengine="local", xengine_opts={"n_jobs": 2, "spawn_type": "fork"})
    xcore._reset_ctx()          # a fresh forked pool, whatever engine an earlier test left
    try:
        # the calls of one map share their worker's copy (a worker may take both): each map
        # of one call starts from a fresh copy of the master's
        out = parallel_sync(worker_push, [(1,)]) + parallel_sync(worker_push, [(2,)])
    finally:
        xcore._reset_ctx()
        signal.signal(signal.SIGINT, old)
    assert out == [("VEKPipelineInfo", ["accuracy", "f1"], 1)] * 2
    assert read(info, "progress.json") == before
    assert sorted(os.listdir(info.config["path"])) == ["progress.json"]
