"""A run that scored nothing does not return as if it succeeded: it warns, naming why (the
time budget too short for one trial, the columns that slow every trial). Columns that hold
identifiers or binary values are named as the run starts."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest


def odd_data(n=1000, seed=4):
    """ID, F0..F2, a text id per row (SID), a few binary values (RB) and a 0/1 target T."""
    rng = np.random.RandomState(seed)
    x = np.round(rng.normal(size=(n, 3)), 4)
    t = (x[:, 0] + rng.normal(size=n) * 0.5 > 0).astype(int)
    return pd.DataFrame({"ID": np.arange(1, n + 1), "F0": x[:, 0], "F1": x[:, 1], "F2": x[:, 2],
                         "SID": ["c-%06d" % rng.randint(10 ** 6) + str(i) for i in range(n)],
                         "RB": [bytes([i % 7, 1]) for i in range(n)], "T": t})


def messages(record):
    return [str(w.message) for w in record if issubclass(w.category, UserWarning)]


def test_a_pipeline_past_its_budget_warns_why_it_scored_nothing(automl, iface):
    automl.create(odd_data(), table="ODD", dbtypes={"RB": "RAW(8)"})
    frame = automl.sync(table="ODD")
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        p = iface.Pipeline(algo_list=["dt"], parallel=2).fit(
            frame[["ID", "F0", "F1", "F2", "SID", "RB"]], frame["T"], case_id="ID", time_budget=0.1)
    texts = messages(record)
    assert "Column SID of X has a distinct value in 1000 of its 1000 rows, like an identifier; it " \
           "cannot help a model and slows every trial: give it as case_id, or drop it from X." in texts
    assert "Column RB of X holds binary (RAW) values, which the models take as categories; that " \
           "seldom helps a model and slows every trial: drop it from X unless its values name " \
           "categories." in texts
    assert math.isnan(p.train_score_)
    [final] = [t for t in texts if "scored no trial" in t]
    assert final.startswith("The fit scored no trial of its chosen algorithm vekDT: train_score_ is "
                            "NaN and the model keeps its default settings. The time budget of 0.1 s "
                            "was too short for one trial on 1000 training rows (the run took ")
    assert final.endswith("s): give a larger time_budget. Column SID of X has a distinct value in "
                          "1000 of its 1000 rows, like an identifier, which slows every trial. "
                          "Column RB of X holds binary (RAW) values, which the models take as "
                          "categories, which slows every trial.")


class Driver:
    """The tuning driver, giving back the scores a test chooses."""
    scores = []

    def __init__(self, **kw):
        pass

    def run(self, est, train, **kw):
        return {"all_evals": [(s, {}, None) for s in Driver.scores]}


@pytest.mark.parametrize("scores,budget,why", [
    ([float("nan")], 30, " The time budget of 30 s was too short for one trial on 60 training "
                         "rows (the run took "),
    ([float("nan"), float("nan")], None, " Every trial failed: the AutoML log "
                                         "(vek.automl.utils.log, at level DEBUG) tells why."),
    ([0.75, float("nan")], 30, None),
], ids=["past the budget", "without a budget", "one scored"])
def test_tuning_that_scored_nothing_warns(automl, iface, cls_table, monkeypatch, scores, budget, why):
    monkeypatch.setattr(iface, "DefaultModelTuning", Driver)
    Driver.scores = scores
    f = cls_table.frame
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        out = iface.ModelTuning(score_metric="accuracy").tune(
            "dt", f[["A", "B"]], f["T"], adaptive_sampling=False, time_budget=budget)
    assert len(out["all_evals"]) == len(scores)
    texts = [t for t in messages(record) if "scored no trial" in t]
    if why is None:
        assert texts == []
        return
    [text] = texts
    assert text.startswith("Tuning of dt scored no trial: every score of all_evals is NaN and "
                           "best_model is fitted with untuned settings." + why)
