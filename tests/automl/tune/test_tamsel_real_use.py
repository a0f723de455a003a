"""Tuning runs as a user starts them: a numeric range of zero width, a trained run-time
predictor, a resumed run on the "zul" back end, and the end of a run at its time budget."""
import logging
import math
import os
import subprocess
import sys
import textwrap

import pytest
from sklearn.tree import DecisionTreeClassifier

from vek.automl import runtime_prediction
from vek.automl.tune import tamsel as tm
from vek.automl.tune.ferrow import ParamSearch

from tamsel_help import TAMSEL_LOG, blobs, fresh_engine, lines, sklearn_config  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def info(config, caplog):
    caplog.set_level(logging.INFO, logger=TAMSEL_LOG)
    return sklearn_config(config)


ZERO_WIDTH = textwrap.dedent("""
    import sys
    sys.path.insert(0, %r)
    from sklearn.tree import DecisionTreeClassifier
    from tamsel_help import blobs, sklearn_config
    from vek.automl.core import get_config
    from vek.automl.tune import Tamsel
    sklearn_config(get_config())
    space = {"min_impurity_decrease": {"type": "continuous", "range": [%s, %s]},
             "max_depth": {"type": "discrete", "range": [1, 8]}}
    out = Tamsel().run(DecisionTreeClassifier(random_state=0, max_depth=3), blobs(), param_space=space, cv=3,
                       scoring="accuracy", max_trials=6, time_budget=60)
    sets = [e[1] for e in out["all_evals"] if e[0] == e[0]]
    print(len(sets), sorted(set(k for s in sets for k in s)))
""")


@pytest.mark.parametrize("bound", ["0.0", "0.05"])
def test_a_numeric_range_of_zero_width_is_a_fixed_setting(tmp_path, bound):
    # the run is a process of its own: a walk that never ends must not hold the test run
    proc = subprocess.run([sys.executable, "-c", ZERO_WIDTH % (HERE, bound, bound)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stderr
    n, keys = proc.stdout.split(" ", 1)
    assert int(n) >= 2 and keys.strip() == "['max_depth']"


def test_a_trained_runtime_predictor_is_used_by_the_search(info, caplog):
    seen = []

    def predict(mfs, params):
        seen.append((dict(mfs), dict(params)))
        return 0.01 + params["max_depth"] / 100.0
    runtime_prediction.train("DecisionTreeClassifier", predict)
    try:
        out = tm.Tamsel().run(DecisionTreeClassifier(random_state=0, max_depth=3), blobs(120),
                              param_space={"max_depth": {"type": "discrete", "range": [1, 60]}}, cv=3,
                              scoring="accuracy", max_trials=8, random_state=1)
    finally:
        runtime_prediction.forget("DecisionTreeClassifier")
    assert "Runtime prediction is disabled." not in lines(caplog)
    assert seen and all(m == {"n_rows": 120, "n_features": 3} for m, _ in seen)
    assert len([e for e in out["all_evals"] if not math.isnan(e[0])]) >= 4


def test_the_predictor_returns_what_the_search_unpacks():
    runtime_prediction.train("M", lambda mfs, p: 1.0 + p["a"])
    try:
        rt = runtime_prediction.RuntimePrediction(model="M")
        times, spread, took, mfs = rt.predict_ds_runtimes("M", blobs(30), [{"a": 1}, {"a": 3}],
                                                          metafeatures_df=None)
        assert list(times) == [2.0, 4.0] and spread == pytest.approx(1 / 3) and took >= 0
        assert mfs == {"n_rows": 30, "n_features": 3}
        again = rt.predict_ds_runtimes("M", blobs(30), [{"a": 0}], metafeatures_df={"n_rows": 1, "n_features": 1})
        assert list(again[0]) == [1.0] and again[3] == {"n_rows": 1, "n_features": 1}
        runtime_prediction.train("M", lambda mfs, p: 0.0)
        with pytest.raises(ValueError, match="not a positive number"):
            rt.predict_ds_runtimes("M", blobs(30), [{"a": 0}])
    finally:
        runtime_prediction.forget("M")


class Interrupt(Exception):
    pass


def test_a_resumed_run_on_the_zul_back_end_logs_no_error(info, config, caplog, monkeypatch):
    config.set(backend="zul")
    ds = blobs(150)
    space = {"max_depth": {"type": "discrete", "range": [1, 8]},
             "criterion": {"type": "categorical", "range": ["gini", "entropy"]}}
    calls = []
    real = ParamSearch.process_results

    def process_results(self, results, gatrel):
        calls.append(1)
        if len(calls) == 3:
            raise Interrupt()
        return real(self, results, gatrel)
    monkeypatch.setattr(ParamSearch, "process_results", process_results)

    def run(resume):
        return tm.Tamsel(checkpoint=not resume).run(DecisionTreeClassifier(random_state=0, max_depth=3), ds,
                                                    param_space=space, cv=3, scoring="accuracy", random_state=1,
                                                    resume=resume)
    with pytest.raises(Interrupt):
        run(False)
    caplog.clear()
    caplog.set_level(logging.INFO)
    out = run(True)
    assert any(m.startswith("Restoring from: ") for m in lines(caplog))
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == []
    default = [e for e in out["all_evals"] if e[1] == out["def_params"]]
    assert len(default) == 1 and default[0][0] == out["def_score"] and not math.isnan(out["def_score"])


def test_a_run_without_a_metric_scores_by_the_estimators_own_score(config):
    """No metric given and no run's metric list (a plain configuration): each parameter set
    is scored by the estimator's own ``score``, as scikit-learn does; a tree's is its
    accuracy, so the run finds what a run on "accuracy" finds."""
    from vek.automl.utils.rondix import PipelineInfoBase
    config.set(backend="sklearn", task="classification", xengine="threading",
               xengine_opts={"n_jobs": 2, "shared_dir": None}, pipeinfo=PipelineInfoBase(), visual=False)
    space = {"max_depth": {"type": "discrete", "range": [1, 8]}}
    runs = {}
    for scoring in (None, "accuracy"):
        kw = {} if scoring is None else {"scoring": scoring}
        runs[scoring] = tm.Tamsel().run(DecisionTreeClassifier(random_state=0, max_depth=3), blobs(), cv=3,
                                        param_space=space, max_trials=4, time_budget=60, **kw)
    assert runs[None]["scoring"] is None
    assert runs[None]["def_score"] == runs["accuracy"]["def_score"] > 0.8
    assert [e[0] for e in runs[None]["all_evals"]] == [e[0] for e in runs["accuracy"]["all_evals"]]
