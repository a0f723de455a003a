"""The selection run of the default model selection: which candidates are tuned, how the
winner is chosen, the stop time, and the refit of the winner's best set (the tuning driver
is a recording double; the refit is a real model build)."""
import math
import time

import numpy as np
import pytest

from vek.automl.model_selection import ModelSelection, _select

RANKING = [("vekRF", 0.9), ("vekDT", 0.8), ("vekNB", 0.7)]
PARAMS = {"vekDT": {"TREE_TERM_MAX_DEPTH": 4}, "vekRF": {"RFOR_NUM_TREES": 7},
          "vekNB": {}}


class Driver:
    runs = []
    scores = {}

    def __init__(self, **kw):
        assert kw == {"shared_dir": None, "metalearn": False, "checkpoint": False,
                      "sync": False}

    def run(self, est, ds, **kw):
        name = type(est).__name__
        Driver.runs.append((name, kw))
        score = Driver.scores.get(name, 0.5)
        if score is None:
            return None
        return {"all_evals": [(score, PARAMS[name], "r")]}


@pytest.fixture
def sel(make_ds, config, monkeypatch):
    import vek.automl.tune as tune
    X = np.column_stack([np.arange(40) % 7, np.arange(40) * 0.25])
    y = np.array([0, 1] * 20)
    ds = make_ds(X, y)
    monkeypatch.setattr(tune, "Tamsel", Driver, raising=False)
    Driver.runs, Driver.scores = [], {}
    ms = ModelSelection(model_list=["vekDT", "vekRF", "vekNB"])
    predicted = []

    def predict(ds, ds_valid=None, cv=5, stoptime=None):
        predicted.append(stoptime)
        return list(RANKING)
    ms.predict = predict
    ms.predicted = predicted
    config.set(task="classification", scoring="accuracy", backend="zul")
    return ms, ds


@pytest.mark.parametrize("kw,tuned,predicted", [
    ({"k": 2, "solver": "fast"}, ["vekRF", "vekDT"], True),
    ({"k": 1, "solver": "fast", "algos": ["vekNB", "vekDT"]}, ["vekNB"], False),
    ({"k": -1, "solver": "fast", "algos": ["vekNB", "vekDT"]}, ["vekNB", "vekDT"], False),
    ({"k": 3, "solver": "exhaustive", "algos": ["vekDT"]}, ["vekDT"], False),
    ({"k": -1, "solver": "exhaustive"}, ["vekDT", "vekRF", "vekNB"], False),
])
def test_candidates(sel, kw, tuned, predicted):
    ms, ds = sel
    Driver.scores = {"vekDT": 0.99}
    est = ms.select(ds, cv=2, **kw)
    assert [n for n, _ in Driver.runs] == tuned
    assert bool(ms.predicted) == predicted
    assert list(ms._state["tuning_results"]) == tuned
    run_kw = Driver.runs[0][1]
    assert (run_kw["K"], run_kw["cv"], run_kw["scoring"], run_kw["random_state"]) == \
        (4, 2, "accuracy", 7)
    if "vekDT" in tuned:
        assert type(est).__name__ == "vekDT"
        assert est.get_model().settings["tree_term_max_depth"] in (4, "4")


def test_nan_and_missing_results_lose(sel):
    ms, ds = sel
    Driver.scores = {"vekRF": math.nan, "vekDT": None, "vekNB": 0.1}
    est = ms.select(ds, cv=2, k=-1, algos=["vekRF", "vekDT", "vekNB"], solver="exhaustive")
    assert type(est).__name__ == "vekNB"
    assert list(ms._state["tuning_results"]) == ["vekRF", "vekNB"]
    Driver.scores = {"vekDT": None}
    with pytest.raises(RuntimeError, match=r"^None of the candidate algorithms \['vekDT'\] "
                                           r"could be tuned$"):
        ms.select(ds, cv=2, k=-1, algos=["vekDT"])


def test_a_past_stop_time_tunes_the_first_candidate_only(sel):
    ms, ds = sel
    est = ms.select(ds, cv=2, k=-1, algos=["vekNB", "vekDT"], stoptime=time.time() - 1)
    assert [(n, kw["time_budget"]) for n, kw in Driver.runs] == [("vekNB", -1.0)]
    assert type(est).__name__ == "vekNB"
