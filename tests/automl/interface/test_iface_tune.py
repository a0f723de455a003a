"""ModelTuning.tune around the tuning driver: the checks after the datasets are built, the
parameter space and its fixed keys, K, the budget handed on, the driver's internal error,
the refit with the best set and the returned dictionary.  The driver here is a recording
double (the interface binds it by name); the model refit is real."""
import logging
import time

import pytest

from vek.automl.tune import tamsel as tamsel_module


class FakeTamsel:
    made = []
    results = None
    raises = False

    def __init__(self, **kw):
        self.kw, self.runs = kw, []
        FakeTamsel.made.append(self)

    def run(self, est, train, **kw):
        self.runs.append((est, train, kw))
        if FakeTamsel.raises:
            raise tamsel_module.TamselException(FakeTamsel.results)
        return FakeTamsel.results


@pytest.fixture
def driver(iface, monkeypatch):
    FakeTamsel.made, FakeTamsel.raises = [], False
    FakeTamsel.results = {
        "all_evals": [(0.93, {"TREE_TERM_MAX_DEPTH": 3, "TREE_IMPURITY_METRIC":
                              "TREE_IMPURITY_GINI"}, "result-1"),
                      (0.81, {"TREE_TERM_MAX_DEPTH": 9}, "result-2")],
        "runtime": 1.0, "def_score": 0.8, "def_params": {}, "scoring": "accuracy",
        "train_data_shape": (48, 2), "validate_data_shape": None}
    monkeypatch.setattr(iface, "DefaultModelTuning", FakeTamsel)
    return FakeTamsel


def test_tune_runs_the_driver_and_refits_the_best_set(automl, iface, cls_table, driver, engine_resets,
                                                      caplog, user_models):
    f = cls_table.frame
    mt = iface.ModelTuning(score_metric="accuracy")
    with caplog.at_level(logging.DEBUG, logger="vek.automl"):
        out = mt.tune("DT", f[["A", "B"]], f["T"], adaptive_sampling=False)
    assert list(out) == ["best_model", "all_evals"]
    assert out["all_evals"] == [(0.93, {"TREE_TERM_MAX_DEPTH": 3, "TREE_IMPURITY_METRIC":
                                        "TREE_IMPURITY_GINI"}),
                                (0.81, {"TREE_TERM_MAX_DEPTH": 9})]
    assert mt.super is driver.made[0]
    assert driver.made[0].kw == {"shared_dir": None, "metalearn": False, "checkpoint": False,
                                 "sync": False}
    [(est, train, kw)] = driver.made[0].runs
    assert type(est).__name__ == "vekDT" and train.n_instances() == 60
    assert kw == {"param_space": None, "K": 4, "cv": 5, "valid": None, "scoring": "accuracy",
                  "random_state": 7, "subsample": None, "resume": False, "solver": "hypergd",
                  "time_budget": None, "score_sort_threshold": 0.0, "max_trials": None}
    model = out["best_model"]
    assert model is est.get_model()
    settings = {k.upper(): str(v) for k, v in model.settings.items()}
    assert settings["TREE_TERM_MAX_DEPTH"] == "3"
    assert settings["TREE_IMPURITY_METRIC"] == "TREE_IMPURITY_GINI"
    # the refit used every row of the training set
    assert settings.get("KULM_SAMPLING") != "KULM_SAMPLING_ENABLE"
    assert user_models() == [model.model_name]
    msgs = [r.getMessage() for r in caplog.records]
    assert "Tuning on scoring metric: accuracy" in msgs
    final = [m for m in msgs if m.startswith("Final fit time took: ")]
    assert len(final) == 1 and float(final[0].split(": ")[1]) >= 0
    assert engine_resets == [1] and mt._ads_info is None


@pytest.mark.parametrize("K", [2, 5, 18, 4.0, True, "4"])
def test_tune_refuses_K(automl, iface, cls_table, driver, engine_resets, K):
    f = cls_table.frame
    with pytest.raises(ValueError, match="^K should be an integer and vary between 4 and 16 "
                                         "and must be a multiple of 2$"):
        iface.ModelTuning().tune("dt", f[["A", "B"]], f["T"], K=K, adaptive_sampling=False)
    assert engine_resets == [1] and driver.made[0].runs == []


def test_tune_accepts_every_even_K(automl, iface, cls_table, driver, monkeypatch):
    # the run stops right after the checks: K passes for 4, 6, ..., 16
    def stop(*a, **k):
        raise LookupError("checks passed")
    monkeypatch.setattr(iface, "_check_txtpolicy_needs", stop)
    f = cls_table.frame
    mt = iface.ModelTuning()
    for K in range(4, 17, 2):
        with pytest.raises(LookupError):
            mt.tune("dt", f[["A", "B"]], f["T"], K=K, adaptive_sampling=False)


@pytest.mark.parametrize("algo,task,message", [
    ("glm", "classification", None),
    ("xyz", "classification", "model xyz is not a valid model, supported models: "
     "dt,nn,rf,svm_gaussian,svm_linear,nb"),
    ("rf", "regression", "model rf is not a valid model, supported models: "
     "glm,glm_ridge,nn,svm_gaussian,svm_linear"),
])
def test_tune_checks_the_algorithm_for_the_target(automl, iface, driver, engine_resets, algo, task,
                                                  message):
    import numpy as np
    import pandas as pd
    df = pd.DataFrame({"A": np.arange(30) * 0.1, "T": [0, 1, 2] * 10})
    automl.create(df, table="MC")
    t = automl.sync(table="MC")
    if message is None:
        message = ("model glm is not a valid model, supported models: "
                   "dt,nn,rf,svm_gaussian,svm_linear,nb")
    with pytest.raises(ValueError) as err:
        iface.ModelTuning(task).tune(algo, t[["A"]], t["T"], adaptive_sampling=False)
    assert str(err.value) == message and engine_resets == [1]


def test_tune_parameter_space(automl, iface, cls_table, driver, engine_resets, caplog):
    f = cls_table.frame
    mt = iface.ModelTuning()
    with pytest.raises(ValueError, match="^param_space should be a dictionary$"):
        mt.tune("dt", f[["A", "B"]], f["T"], param_space=None, adaptive_sampling=False)
    assert engine_resets == [1]
    space = {"SVMS_KERNEL_FUNCTION": {"type": "categorical", "range": ["SVMS_LINEAR"]},
             "SVMS_COMPLEXITY_FACTOR": {"type": "continuous", "range": [0.1, 10]}}
    driver.results = {"all_evals": [(0.9, {"SVMS_COMPLEXITY_FACTOR": 2.0}, None)]}
    with caplog.at_level(logging.ERROR, logger="vek.automl"):
        out = mt.tune("svm_gaussian", f[["A", "B"]], f["T"], param_space=space,
                      adaptive_sampling=False)
    assert list(space) == ["SVMS_COMPLEXITY_FACTOR"]
    assert driver.made[-1].runs[0][2]["param_space"] is space
    assert [r.getMessage() for r in caplog.records] == [
        "Warning: Ignoring param_space ranges for ['SVMS_KERNEL_FUNCTION'] hyperparameter(s) "
        "already fixed for svm_gaussian"]
    assert out["all_evals"] == [(0.9, {"SVMS_COMPLEXITY_FACTOR": 2.0})]
    only_fixed = {"SVMS_KERNEL_FUNCTION": {"type": "categorical", "range": ["SVMS_LINEAR"]}}
    mt.tune("svm_gaussian", f[["A", "B"]], f["T"], param_space=only_fixed,
            adaptive_sampling=False)
    assert only_fixed == {} and driver.made[-1].runs[0][2]["param_space"] == {}


def test_tune_budget_used_up_by_sampling_still_refits(automl, iface, cls_table, driver,
                                                      monkeypatch):
    def slow_sample(adaptive_sampling, algo_name, score_metric, ds, ds_valid=None, cv=5,
                    stoptime=None):
        time.sleep(max(0.0, stoptime - time.time()) + 0.05)
        return ds, ds_valid, cv, {"flag_sampler_ran": False}
    monkeypatch.setattr(iface, "_adaptive_sample", slow_sample)
    f = cls_table.frame
    mt = iface.ModelTuning()
    out = mt.tune("dt", f[["A", "B"]], f["T"], time_budget=0.2)
    budget = driver.made[0].runs[0][2]["time_budget"]
    assert budget < 0 and out["best_model"] is not None
    assert mt._ads_info == {"flag_sampler_ran": False}


def test_tune_takes_the_results_of_the_drivers_internal_error(automl, iface, cls_table, driver,
                                                              caplog):
    driver.raises = True
    f = cls_table.frame
    with caplog.at_level(logging.DEBUG, logger="vek.automl"):
        out = iface.ModelTuning().tune("dt", f[["A", "B"]], f["T"], adaptive_sampling=False)
    assert out["all_evals"][0][0] == 0.93
    assert "ModelTuning Internal Error, terminated abruptly" in \
        [r.getMessage() for r in caplog.records]


def test_tune_holdout_refits_on_training_and_validation(automl, iface, cls_table, driver):
    f = cls_table.frame
    mt = iface.ModelTuning()
    train, valid = f[f["ID"] <= 40], f[f["ID"] > 40]
    out = mt.tune("dt", train[["ID", "A", "B"]], train["T"], case_id="ID", cv=None,
                  X_valid=valid[["ID", "A", "B"]], y_valid=valid["T"], adaptive_sampling=False)
    est, ds, kw = driver.made[0].runs[0]
    assert kw["cv"] is None and kw["valid"].n_instances() == 20 and ds.n_instances() == 40
    assert out["best_model"] is est.get_model()


def test_tune_writes_the_configuration_before_the_split(automl, iface, cls_table, driver,
                                                        cv_tasks):
    f = cls_table.frame
    mt = iface.ModelTuning("classification")
    iface.ModelTuning("regression")
    mt.tune("dt", f[["A", "B"]], f["T"], adaptive_sampling=False)
    assert cv_tasks == ["classification"]


def test_tune_failure_before_the_guard_does_not_reset(automl, iface, cls_table, driver, engine_resets):
    f = cls_table.frame
    with pytest.raises(ValueError):
        iface.ModelTuning("regression", "r2").tune("glm", f[["A", "B"]], f["T"], time_budget=0)
    assert engine_resets == [] and driver.made == []


def test_tune_without_a_result_says_so(automl, iface, cls_table, driver, engine_resets):
    # the driver gives nothing back for a model without a parameter space for the task
    driver.results = None
    f = cls_table.frame
    with pytest.raises(RuntimeError, match="^Tuning of nn gave no result: the model has no "
                                           "parameter space for the task, give one in "
                                           "param_space$"):
        iface.ModelTuning().tune("nn", f[["A", "B"]], f["T"], adaptive_sampling=False)
    assert engine_resets == [1]
