"""The inner pipeline stand-in vek.automl.pipeline with its ranking, feature-selection and
tuning stages replaced (the refit, the pushes, the state and the predictions are its own,
in the database)."""
import json
import time

import numpy as np
import pytest

from vek.automl import pipeline as inner_mod


class _ER:
    def __init__(self, s):
        self.cv_scores = s


@pytest.fixture
def binary(vek_session, config):
    from pipeline_doubles import Table, labelled
    vek_session.create(labelled({0: 70, 1: 30}), table="BIN")
    config.set(backend="zul")
    return Table("BIN", vek_session.sync(table="BIN"), None)


_real_tune = inner_mod.Pipeline._tune


@pytest.fixture
def staged(monkeypatch):
    """The stages of the inner pipeline replaced: ranking vekDT then vekNB, both features
    kept, and tuning results whose best settings are recorded per algorithm."""
    calls = []

    def rank(self, ds, ds_valid, cv, stoptime):
        calls.append(("rank", cv))
        return ["vekDT", "vekNB"], {"metafeatures_micromodels_cvscores": {}}

    def select(self, algo, ds, ds_valid, cv, stoptime, size):
        calls.append(("select", algo))
        return [1, 0], None

    def tune(self, algo, ds, ds_valid, cv, scoring, stoptime):
        from vek.automl.models import get_model
        calls.append(("tune", algo, tuple(ds.columns)))
        params = {"TREE_TERM_MAX_DEPTH": 3} if algo == "vekDT" else {}
        score = 0.7 if algo == "vekDT" else 0.8
        return ({"all_evals": [(score, params, _ER([score, score])), (0.1, {}, _ER([0.1]))],
                 "train_data_shape": (ds.n_instances(), 2)}, get_model(algo))
    monkeypatch.setattr(inner_mod.Pipeline, "_rank", rank)
    monkeypatch.setattr(inner_mod.Pipeline, "_select_features", select)
    monkeypatch.setattr(inner_mod.Pipeline, "_tune", tune)
    return calls


def test_refuses_unknown_algorithms():
    with pytest.raises(ValueError, match=r"None at position\(s\) \[1\]"):
        inner_mod.Pipeline(model_list=["vekDT", None])
    p = inner_mod.Pipeline(model_list=["vekDT"])
    p.model_list = [None]
    with pytest.raises(ValueError, match="None at position"):
        p.fit(None)


def test_run_state_and_predictions(vek_session, binary, config, staged, tmp_path):
    from vek.automl.dataset import ZULDataset
    from vek.automl.utils.vek_info import VEKPipelineInfo
    config.set(task="classification", scoring="accuracy")
    info = VEKPipelineInfo(path=str(tmp_path), name="inner")
    config.set(pipeinfo=info)
    f = binary.frame
    ds = ZULDataset(f[["A", "B"]], f["T"], f["ID"])
    p = inner_mod.Pipeline(model_list=["vekDT", "vekNB"], subsample=False)
    assert not p.is_fitted()
    p.fit(ds, cv=3, k=2)
    assert p.is_fitted() and staged[0] == ("rank", 3)
    assert [c[2] for c in staged if c[0] == "tune"] == [("A", "B"), ("A", "B")]
    assert p.selected_features == [0, 1] and p.selected_features_names == ["A", "B"]
    assert p.classes_.tolist() == [0, 1] and p.total_evals == 4
    s = p._state
    assert s["ranked_models"] == ["vekDT", "vekNB"] and s["cv"] == 3
    assert s["best"]["model"] == "vekNB" and s["best"]["score"] == 0.8
    assert set(s["timings"]) == {"model_selection", "adaptive_sampling", "feature_selection", "tamsel",
                                 "total_fit"}
    assert s["tamsel_0"]["at_results"]["all_evals"][0][0] == 0.7 and "adaptive_sampling" not in s
    assert [t["model"] for t in p.top_k_tuned_models] == ["vekNB", "vekDT"]
    assert p.trained_model is p.top_k_tuned_models[0]["fitted_model"]
    dt = p.top_k_tuned_models[1]["fitted_model"].get_model()
    assert dt.get_params()["TREE_TERM_MAX_DEPTH"] in (3, "3")
    pred = p.predict(ds)
    own = p.trained_model.get_model().predict(f[["A", "B"]])["PREDICTION"].pull()
    assert pred.tolist() == list(own) and len(pred) == 100
    proba = p.predict_proba(ds)
    assert proba.shape == (100, 2) and np.allclose(proba.sum(axis=1), 1.0)
    assert (proba.argmax(axis=1) == pred).mean() > 0.95
    # both tuned models are kept under their leaderboard names
    info.push("Clean-up", {}, 2)
    with open(tmp_path / "leaderboard.json") as fh:
        names = [m["name"].upper() for m in json.load(fh)["models"]]
    assert len(names) == 2
    assert set(names) <= {n.upper() for n in vek_session.sync(query="select model_name from user_mining_models")
                          .pull()["MODEL_NAME"]}
    with open(tmp_path / "progress.json") as fh:
        items = {i["name"] if "name" in i else i.get("type"): i["status"] for i in json.load(fh)["progressItems"]}
    # every stage of the inner run completed; feature impact is the caller's
    assert {k: v for k, v in items.items() if k != "feature_impact"} == dict.fromkeys(
        ["initialization", "algorithm_selection", "adaptive_sampling", "feature_selection", "hyperparameter_tuning"],
        "completed")


def test_adaptive_sampling_state(binary, config, staged):
    from vek.automl.dataset import ZULDataset
    config.set(task="classification", scoring="accuracy")
    f = binary.frame
    ds = ZULDataset(f[["A", "B"]], f["T"], f["ID"])
    p = inner_mod.Pipeline(model_list=["vekDT"], subsample=True)
    p.fit(ds, cv=2, k=1)
    ads = p._state["adaptive_sampling"]
    assert isinstance(ads["train_trials"], list)
    for t in ads["train_trials"]:
        assert {"ds_shape", "cv_scores", "model_params", "cv_times"} <= set(t)


def test_restrict_keeps_samples_and_folds(binary):
    from vek.automl.dataset import ZULDataset
    f = binary.frame
    ds = ZULDataset(f[["A", "B"]], f["T"], f["ID"])
    ds.set_sample_size(40)
    folds = [ds.get_fold(i, cv=2, shuffle=True, random_state=7, stratify=True) for i in range(2)]
    one, (fold,) = inner_mod.restrict(ds, ["B"]), inner_mod.restrict(folds[:1], ["B"])
    assert one.columns == ["B"] and one.get_sample_size() == ds.get_sample_size()
    assert one.n_instances() == 40 and one._get_caseid_col_name() == "ID"
    assert isinstance(fold, tuple) and [d.columns for d in fold] == [["B"], ["B"]]
    assert [d.n_instances() for d in fold] == [d.n_instances() for d in folds[0]]
    assert inner_mod.restrict(None, ["B"]) is None and inner_mod.restrict(5, ["B"]) == 5


def test_tuning_without_a_result_keeps_the_defaults(binary, config, staged, monkeypatch):
    from vek.automl.dataset import ZULDataset

    class NoResult:
        def run(self, *a, **k):
            return None
    # the real tuning stage, with a driver that could not finish its default run
    monkeypatch.setattr(inner_mod.Pipeline, "_tune", _real_tune)
    monkeypatch.setattr("vek.automl.tune.Tamsel", NoResult)
    config.set(task="classification", scoring="accuracy")
    f = binary.frame
    ds = ZULDataset(f[["A", "B"]], f["T"], f["ID"])
    p = inner_mod.Pipeline(model_list=["vekDT"], subsample=False)
    p.fit(ds, cv=2, k=1, time_budget=30)
    score, params, er = p._state["tamsel_0"]["at_results"]["all_evals"][0]
    assert np.isnan(score) and params == {} and er.cv_scores == []
    assert p._state["best"]["model"] == "vekDT" and len(p.predict(ds)) == 100


@pytest.mark.parametrize("budget, tuned", [(None, ["vekDT"]), (60, ["vekDT", "vekNB"])])
def test_time_left_by_an_early_search_tunes_the_next_ranked(binary, config, staged, budget, tuned):
    """With a budget, a search that ends early leaves its time to the next ranked algorithm;
    the better of the two is the trained model, and k models are kept."""
    from vek.automl.dataset import ZULDataset
    config.set(task="classification", scoring="accuracy")
    f = binary.frame
    ds = ZULDataset(f[["A", "B"]], f["T"], f["ID"])
    p = inner_mod.Pipeline(model_list=["vekDT", "vekNB"], subsample=False)
    p.fit(ds, cv=2, k=1, time_budget=budget)
    assert [c[1] for c in staged if c[0] == "tune"] == tuned
    assert [t["model"] for t in p.top_k_tuned_models] == [tuned[-1]]
    assert p._state["best"]["model"] == tuned[-1] and len(p.predict(ds)) == 100


@pytest.mark.parametrize("first, tuned", [(0.025, ["vekDT"]), (0.09, ["vekDT", "vekNB"])])
def test_a_search_stopping_early_still_leaves_the_run_most_of_its_budget(binary, config, staged, monkeypatch,
                                                                         first, tuned):
    """A search stops when its next evaluation would not fit before its stop time (here 2.5 %
    of the budget before it), or sooner when it runs out of candidates (the first search, by
    `first`): with a ranked algorithm left untuned, the run still ends past 80 % of its
    budget, tuning the next ranked algorithm where the time left is worth it (the refits
    here take no time)."""
    from vek.automl.dataset import ZULDataset
    tune = inner_mod.Pipeline._tune
    budget = 10.0

    class Instant:
        def set_params(self, **params):
            return self

        def fit(self, X, y):
            return self

    def early(self, algo, ds, ds_valid, cv, scoring, stoptime):
        time.sleep(max(stoptime - (first if algo == "vekDT" else 0.025) * budget - time.time(), 0))
        return tune(self, algo, ds, ds_valid, cv, scoring, stoptime)[0], Instant()
    monkeypatch.setattr(inner_mod.Pipeline, "_tune", early)
    config.set(task="classification", scoring="accuracy")
    f = binary.frame
    ds = ZULDataset(f[["A", "B"]], f["T"], f["ID"])
    p = inner_mod.Pipeline(model_list=["vekDT", "vekNB"], subsample=False)
    t0 = time.time()
    p.fit(ds, cv=2, k=1, time_budget=budget)
    used = time.time() - t0
    assert [c[1] for c in staged if c[0] == "tune"] == tuned
    assert 0.8 * budget <= used <= budget, used
