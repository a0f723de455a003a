"""Named AutoML pipeline runs end to end on small in-database tables (breast cancer, wine,
diabetes), every stage real: the attributes, the JSON files, the persisted models and the
predictions agree."""
import json

import numpy as np
import pandas as pd
import pytest
from sklearn import datasets


def _table(automl, name, bunch, n=None, n_features=8):
    X = pd.DataFrame(bunch.data[:n, :n_features], columns=["F%d" % i for i in range(n_features)]).round(5)
    X.insert(0, "ID", np.arange(1, len(X) + 1))
    X["TARGET"] = bunch.target[:n]
    automl.create(X, table=name)
    return automl.sync(table=name), X


def _read(path, name):
    with open(path / name) as f:
        return json.load(f)


CASES = [
    ("BREAST", datasets.load_breast_cancer, "classification", ["dt", "nb", "glm"], 300),
    ("WINE", datasets.load_wine, "classification", ["dt", "nb", "glm"], None),
    ("DIAB", datasets.load_diabetes, "regression", ["glm", "svm_linear"], 300),
]


@pytest.mark.parametrize("name, loader, task, algos, n", CASES, ids=[c[0] for c in CASES])
def test_named_run(automl, iv, config, tmp_path, monkeypatch, name, loader, task, algos, n):
    monkeypatch.chdir(tmp_path)
    frame, data = _table(automl, name, loader(), n)
    feats = [c for c in data.columns if c.startswith("F")]
    baselines = []
    real = iv.Pipeline._get_baseline_scores
    monkeypatch.setattr(iv.Pipeline, "_get_baseline_scores",
                        lambda self, ds, ds_valid: baselines.append(real(self, ds, ds_valid)) or baselines[-1])
    p = iv.Pipeline(mining_function=task, parallel=2, algo_list=algos, pipe_name="e2e_" + name.lower())
    p.fit(frame[["ID"] + feats], frame["TARGET"], case_id="ID", time_budget=80)

    inner = p.pipeline
    multiclass = task == "classification" and data["TARGET"].nunique() > 2
    assert p.all_trials_ == (p.model_selection_trials_ + p.adaptive_sampling_trials_ +
                             p.feature_selection_trials_ + p.tuning_trials_)
    evals = inner._state["tamsel_0"]["at_results"]["all_evals"]
    assert [(t[3], t[4]) for t in p.tuning_trials_] == [(e[0], e[1]) for e in evals]
    assert all(len(t) == 7 for t in p.all_trials_)
    model = inner.trained_model.get_model()
    settings = {k.upper(): str(v) for k, v in model.get_params().items()}
    assert all(settings.get(k.upper()) == str(v) for k, v in p.selected_model_params_.items())

    progress = _read(tmp_path, "progress.json")
    warnings = [d for d in json.dumps(progress).split('"') if d.startswith("WARNING: ")]
    if multiclass:
        # both GLM models dropped for the run, reported once
        assert "vekGLM" not in p.model_list and "vekGLMRidge" not in p.model_list
        assert len(warnings) == 1 and "['vekGLM'] models were dropped" in warnings[0]
        assert progress["status"]["currentStatus"] == "warning"
    else:
        assert warnings == [] and progress["status"]["currentStatus"] == "completed"
    assert all(i["status"] in ("completed", "warning") for i in progress["progressItems"])
    mot = [v["metricValue"] for v in progress["metricOverTime"]]
    assert mot[0] == pytest.approx(baselines[0][0]) and all(a <= b for a, b in zip(mot, mot[1:]))

    board = _read(tmp_path, "leaderboard.json")
    names = [m["name"] for m in board["models"]]
    assert names and sorted(names) == sorted(p.pipeinfo.persisted_models)
    server = {r.upper() for r in automl.sync(query="select model_name from user_mining_models").pull()["MODEL_NAME"]}
    assert {n.upper() for n in names} <= server
    best = [m for m in board["models"] if m.get("feature_impact")]
    assert best
    for entry in best:
        values = [fi["value"] for fi in entry["feature_impact"]]
        assert all(v >= 0 for v in values) and sum(values) == pytest.approx(1.0)
    raw = p.feature_impacts_[0].to_dict()["explanation"]
    clipped = np.clip([x["value"] for x in raw], 0, None)
    norm = clipped / (clipped.sum() or 1.0)
    board_first = [m for m in board["models"] if m["name"] == model.model_name] or best
    assert [fi["value"] for fi in board_first[0]["feature_impact"]] == pytest.approx(norm.tolist())

    test = frame[["ID"] + feats]
    pred = p.predict(test, case_id="ID")
    own = model.predict(frame[p.selected_features_names_])["PREDICTION"].pull()
    assert list(pred) == list(own)
    if task == "classification":
        proba = p.predict_proba(test, case_id="ID")
        assert proba.shape == (len(data), len(p.classes_))
        assert np.allclose(proba.sum(axis=1), 1.0)
        mp = model.predict_proba(frame[p.selected_features_names_]).pull()
        cols = ["PROBABILITY_OF_" + str(c) for c in p.classes_]
        assert np.allclose(proba, mp[cols].astype(float).to_numpy())
    else:
        with pytest.raises(TypeError):
            p.predict_proba(test, case_id="ID")
