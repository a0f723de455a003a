"""AutoML runs started as a new user starts them: a task name in capitals, a "Yes"/"No"
target under f1, precision and recall through Pipeline and FeatureSelection, the modes of
the report files, and a warning the run recovers from."""
import json
import math
import os
import stat

import numpy as np
import pandas as pd
import pytest
from sklearn import datasets

FEATURES = ["F%d" % i for i in range(5)]


def yes_no(automl, name="YESNO", n=160):
    """Breast-cancer rows with a text target: "Yes" (benign) or "No"."""
    bunch = datasets.load_breast_cancer()
    df = pd.DataFrame(bunch.data[:n, :len(FEATURES)], columns=FEATURES).round(4)
    df.insert(0, "ID", np.arange(1, n + 1))
    df["TARGET"] = np.where(bunch.target[:n] == 1, "Yes", "No")
    automl.create(df, table=name)
    return automl.sync(table=name)


@pytest.mark.parametrize("metric", ["f1", "precision", "recall"])
def test_a_yes_no_target_under_a_label_metric(automl, iv, config, tmp_path, monkeypatch, metric):
    monkeypatch.chdir(tmp_path)
    frame = yes_no(automl)
    p = iv.Pipeline(mining_function="classification", score_metric=metric, parallel=2, algo_list=["dt"])
    p.fit(frame[["ID"] + FEATURES], frame["TARGET"], case_id="ID", time_budget=90)
    evals = p.pipeline._state["tamsel_0"]["at_results"]["all_evals"]
    scored = [e[0] for e in evals if not math.isnan(e[0])]
    assert scored and all(0.0 <= s <= 1.0 for s in scored)

    fs = iv.FeatureSelection(mining_function="classification", score_metric=metric, parallel=2)
    kept = fs.reduce("dt", frame[FEATURES], frame["TARGET"], cv=3)
    assert 1 <= len(kept) <= len(FEATURES)


def test_a_task_name_in_capitals_is_the_task(automl, iv, config, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    frame = yes_no(automl)
    p = iv.Pipeline("Classification", parallel=2, algo_list=["dt"])
    assert p.mining_function == "classification" and config.task == "classification"
    p.fit(frame[["ID"] + FEATURES], frame["TARGET"], case_id="ID", time_budget=60)
    assert p.is_fitted() and sorted(p.pipeline.classes_) == ["No", "Yes"]


def test_reports_follow_the_umask(automl, iv, config, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    frame = yes_no(automl)
    old = os.umask(0o022)
    try:
        p = iv.Pipeline(mining_function="classification", parallel=2, algo_list=["dt"], pipe_name="modes")
        p.fit(frame[["ID"] + FEATURES], frame["TARGET"], case_id="ID", time_budget=60)
    finally:
        os.umask(old)
    for name in ("progress.json", "leaderboard.json", "feature_importance.json"):
        found = [os.path.join(d, f) for d, _, fs in os.walk(tmp_path) for f in fs if f == name]
        assert found, name
        assert all(stat.S_IMODE(os.stat(f).st_mode) == 0o644 for f in found), name


@pytest.mark.parametrize("text, code", [
    ("Not enough unique samples ((160, 6)) use_hash = True; X_train / X_test shapes: 0 / 160 - retry 1/2", 201),
    ("7 tasks timedout", 301),
    ("something no table knows", 100),
])
def test_a_warning_the_run_recovers_from_stays_a_warning(config, tmp_path, text, code):
    from vek.automl.utils.vek_info import VEKPipelineInfo
    config.set(backend="zul")
    info = VEKPipelineInfo(str(tmp_path))
    info.push("exception", {"exception": "WARNING: " + text})
    doc = json.load(open(tmp_path / "progress.json"))
    details = [d for item in doc["progressItems"] for d in item["statusDetail"]]
    assert [(d["code"], d["severity"]) for d in details] == [(code, "warning")]
