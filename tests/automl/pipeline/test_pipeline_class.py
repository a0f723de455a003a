"""The AutoML Pipeline of vek.automl.interface.vek around a double of the inner pipeline:
options, delegation, the fit protocol (checks, pushes, clean-up, failures), results and
trial tables, feature impact, prediction and reports, on small in-database tables."""
import builtins
import json
import math
import sys
import time
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.dummy import DummyClassifier, DummyRegressor
from sklearn.metrics import accuracy_score, balanced_accuracy_score, mean_squared_error, r2_score

from pipeline_doubles import FakeExplainer, Recorder, vekDT, vekRF

ALL_BINARY = ["vekDT", "vekGLM", "vekGLMRidge", "vekNN", "vekRF", "vekSVMGaussian",
              "vekSVMLinear", "vekNB"]


# ---------------------------------------------------------------- construction

def test_defaults(automl, iv, recorder, fake_inner, fake_explainer, config):
    p = iv.Pipeline()
    assert repr(p) == "AutoML Pipeline"
    assert p.ui_mode is False and p.pipe_name is None and p.pipeinfo is recorder
    assert recorder.pushes == [("Initialization", {"progress": {"models_queued": ["Starting"]}}, 1)]
    assert p.parallel == iv._get_default_parallel(None) and p.score_metric is None
    assert p.model_list == iv.get_supported_model_list() == ALL_BINARY
    assert p.feature_impact_opts == {"enable": True, "n_iterations": 1, "sampling": "auto",
                                     "cap_max_features": "auto"}
    for a in ("selected_features_", "ranked_models_", "train_score_", "cv_scores_", "selected_model_",
              "selected_model_params_", "tuning_trials_", "timings_", "feature_impacts_"):
        assert getattr(p, a) is None
    inner = fake_inner.made[-1]
    assert inner.kw == {"random_state": 7, "model_list": p.model_list, "subsample": True,
                        "sorvik": False, "optimization": 10}
    assert p.feature_impact_explainer.kw == {"mining_function": "classification",
                                             "score_metric": None, "random_state": 7,
                                             "parallel": None}
    assert config.task == "classification" and config.xengine_opts["n_jobs"] == p.parallel
    # the shared default algo_list is never changed
    assert iv.Pipeline.__init__.__defaults__[5] == []


@pytest.mark.parametrize("kw, n_iter, metric, models", [
    ({"optimization": 3}, 3, None, ALL_BINARY),
    ({"optimization": True}, 3, None, ALL_BINARY),
    ({"feature_impact_opts": {"n_iterations": 5}}, 5, None, ALL_BINARY),
    ({"feature_impact_opts": {}}, 1, None, ALL_BINARY),
    ({"score_metric": "f1_binary"}, 1, "f1", ALL_BINARY),
    ({"algo_list": ["DT", "rf"]}, 1, None, ["vekDT", "vekRF"]),
])
def test_options(automl, iv, recorder, fake_inner, fake_explainer, config, kw, n_iter, metric, models):
    p = iv.Pipeline(**kw)
    assert p.feature_impact_opts["n_iterations"] == n_iter
    assert p.score_metric == metric and config.scoring == (metric or config.scoring)
    assert p.feature_impact_explainer.kw["score_metric"] == metric
    assert p.model_list == models and fake_inner.made[-1].kw["model_list"] == models


@pytest.mark.parametrize("kw, exc, msg", [
    ({"adaptive_sampling": 1}, TypeError, "bool type expected for adaptive_sampling, received: <class 'int'>"),
    ({"optimization": 10.0}, TypeError, "int type expected for optimization, received: <class 'float'>"),
    ({"feature_impact_opts": []}, TypeError, "Invalid type for feature_impact_opts, <class 'list'> expected dict"),
    ({"feature_impact_opts": {"enable": False, "bogus": 1}}, ValueError, "Invalid feature impact options: ['bogus']"),
    ({"mining_function": "clustering"}, ValueError,
     "Pipeline does not support mining_function clustering, possible options are ['classification', 'regression']"),
    ({"parallel": 9}, ValueError, "parallel = 9 is not supported; a valid number between 1 and 8"),
])
def test_option_checks_clean_up(automl, iv, recorder, fake_inner, fake_explainer, config, engine_resets,
                                kw, exc, msg):
    from vek.automl.utils.rondix import PipelineInfoBase
    with pytest.raises(exc) as e:
        iv.Pipeline(**kw)
    assert str(e.value) == msg
    # unnamed: no report of the failure, but the clean-up
    assert recorder.stages() == ["Initialization", "Clean-up"]
    assert recorder.pushes[-1] == ("Clean-up", {}, 2)
    assert isinstance(config.pipeinfo, PipelineInfoBase) and engine_resets == [1]


def test_named_construction_reports_its_failure(automl, iv, fake_inner, fake_explainer, config, tmp_path,
                                                monkeypatch, caplog):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as e:
        iv.Pipeline(pipe_name=5)
    text = "pipe_name has to be a str type or None, received: <class 'int'>"
    assert str(e.value) == text
    assert text in [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    with open(tmp_path / "progress.json") as f:
        progress = json.load(f)
    assert progress["status"]["currentStatus"] == "error"
    assert text in json.dumps(progress)


def test_no_automl_connection(vek_session, iv, recorder, fake_inner, fake_explainer, config, monkeypatch):
    config.set(backend="zul")
    monkeypatch.setattr("vek.core.zul.__dbconn__", None)
    with pytest.raises(ValueError, match="^automl connection is not enabled$"):
        iv.Pipeline()
    assert recorder.stages() == ["Initialization", "Clean-up"]


def test_unknown_algorithm_refused_by_name(automl, iv, recorder, fake_explainer):
    with pytest.raises(ValueError, match="^algo_list holds 'no_such_algo', which is no algorithm for "
                                         "classification: choose among dt, glm, "):
        iv.Pipeline(algo_list=["dt", "no_such_algo"])
    assert recorder.stages() == ["Initialization", "Clean-up"]


def test_attribute_delegation(automl, iv, recorder, fake_inner, fake_explainer):
    p = iv.Pipeline()
    inner = fake_inner.made[-1]
    inner.only_inner = "inner"
    with pytest.raises(AttributeError) as e:
        p.__len__
    assert str(e.value) == "Pipeline object has no attribute '__len__'."
    assert p.only_inner == "inner" and p.random_state == 7
    with pytest.raises(AttributeError) as e:
        p.foo
    assert str(e.value) == "Pipeline object has no attribute 'foo'; Have you called fit?"
    inner.trained_model = types.SimpleNamespace(model_only=42)
    inner._fitted = True
    assert p.model_only == 42
    with pytest.raises(AttributeError) as e:
        p.foo
    assert str(e.value) == "Pipeline object has no attribute 'foo'; "


# ---------------------------------------------------------------- baseline and metrics

def _dummy_score(metric, y_train, y_eval, strategy="most_frequent"):
    est = DummyClassifier(strategy=strategy) if strategy == "most_frequent" else DummyRegressor()
    est.fit(np.zeros((len(y_train), 1)), y_train)
    pred = est.predict(np.zeros((len(y_eval), 1)))
    return {"accuracy": accuracy_score, "balanced_accuracy": balanced_accuracy_score,
            "neg_mean_squared_error": lambda a, b: -mean_squared_error(a, b),
            "r2": r2_score}[metric](y_eval, pred)


@pytest.mark.parametrize("task, metric, counts, valid_counts, pos", [
    ("classification", "accuracy", {"A": 70, "B": 30}, None, "B"),
    ("classification", "accuracy", {0: 50, 1: 50}, None, 0),
    ("classification", "balanced_accuracy", {0: 20, 1: 30, 2: 50}, None, None),
    ("classification", "accuracy", {"A": 40, "B": 20}, {"A": 5, "B": 15}, "B"),
    ("regression", "neg_mean_squared_error", {0.5: 10, 2.0: 20, 7.25: 5}, None, None),
    ("regression", "r2", {1.0: 10, 3.0: 30}, {1.0: 8, 3.0: 2}, None),
])
def test_baseline_against_dummy_estimators(automl, iv, make_table, recorder, fake_explainer, task, metric,
                                           counts, valid_counts, pos):
    from pipeline_doubles import labelled
    from vek.automl.dataset import ZULDataset
    tr = make_table("TR", labelled(counts))
    ds = ZULDataset(tr.frame[["A", "B"]], tr.frame["T"])
    y_eval, ds_valid = tr.data["T"], None
    if valid_counts is not None:
        va = make_table("VA", labelled(valid_counts, seed=9))
        ds_valid = ZULDataset(va.frame[["A", "B"]], va.frame["T"])
        y_eval = va.data["T"]
    p = iv.Pipeline(mining_function=task, score_metric=metric)
    score, pos_class = p._get_baseline_scores(ds, ds_valid)
    assert pos_class == pos
    expected = _dummy_score(metric, tr.data["T"], y_eval,
                            "most_frequent" if task == "classification" else "mean")
    assert score == pytest.approx(expected)
    if metric == "neg_mean_squared_error":
        assert score <= 0


def test_baseline_tie_predicts_the_greater_label(automl, iv, make_table, recorder, fake_explainer):
    from pipeline_doubles import labelled
    from vek.automl.dataset import ZULDataset
    tr = make_table("TIE", labelled({0: 3, 1: 3}))
    ds = ZULDataset(tr.frame[["A", "B"]], tr.frame["T"])
    p = iv.Pipeline(score_metric="recall")
    # the prior 1 on every row: recall of the positive class 0 is 0
    assert p._get_baseline_scores(ds, None) == (0.0, 0)


def test_baseline_roc_auc(automl, iv, make_table, recorder, fake_explainer, caplog):
    from pipeline_doubles import labelled
    from vek.automl.dataset import ZULDataset
    caplog.set_level("INFO", logger="vek.automl.interface.vek")
    one = make_table("ONE", labelled({1: 6}))
    two = make_table("TWO", labelled({0: 4, 1: 6}))
    p = iv.Pipeline(score_metric="roc_auc")
    score, pos = p._get_baseline_scores(ZULDataset(one.frame[["A"]], one.frame["T"]), None)
    assert math.isnan(score) and pos is None
    assert "Baseline score when predicting priors: nan" in caplog.messages
    assert p._get_baseline_scores(ZULDataset(two.frame[["A"]], two.frame["T"]), None) == (0.5, 0)


def test_compute_metrics(automl, iv, binary, make_table, recorder, fake_explainer):
    from pipeline_doubles import labelled
    from vek.automl.dataset import ZULDataset
    ds = ZULDataset(binary.frame[["A", "B"]], binary.frame["T"])
    p = iv.Pipeline(score_metric="accuracy")
    got = p._compute_metrics(ds, pos_class=1)
    names = iv._supported_score_metric["binary_classification"]
    want = [iv._supported_sklearn_metrics("accuracy", pos_class=1)] + \
        [iv._supported_sklearn_metrics(n, pos_class=1) for n in names if n != "accuracy"] + ["confusion_matrix"]
    assert len(got) == 19 and got[0] == "accuracy" and got[-1] == "confusion_matrix"
    assert [(g.func, g.keywords) if hasattr(g, "func") else g for g in got] == \
        [(w.func, w.keywords) if hasattr(w, "func") else w for w in want]
    assert p._compute_metrics(ds, ["f1", "recall", "f1"])[0] == "accuracy"
    assert len(p._compute_metrics(ds, ["f1", "recall"])) == 4
    for args, msg in [((ds, "f1"), "Score metrics must be a list of metric names, instead <class 'str'> was passed."),
                      (("ds", []), "Held-out dataset must be an ZULDataset, instead <class 'str'> was passed."),
                      ((ds, ["r2"]), "Unsupported score_metrics were provided ['r2'].")]:
        with pytest.raises(AssertionError) as e:
            p._compute_metrics(*args)
        assert str(e.value) == msg
    reg = make_table("REG", labelled({0.5: 5, 1.5: 5}))
    r = iv.Pipeline(mining_function="regression", score_metric="r2")
    got = r._compute_metrics(ZULDataset(reg.frame[["A"]], reg.frame["T"]))
    assert got[0] == "r2" and len(got) == 4 and "confusion_matrix" not in got


# ---------------------------------------------------------------- fit

def test_fit_protocol_and_results(automl, iv, binary, recorder, fake_inner, fake_explainer, config):
    from vek.automl.dataset import ZULDataset
    p = iv.Pipeline(n_algos_tuned=3, algo_list=["rf", "dt"], feature_impact_opts={"n_iterations": 2})
    recorder.pushes.clear()
    f = binary.frame
    assert p.fit(f[["ID", "A", "B"]], f["T"], case_id="ID") is p
    inner = fake_inner.made[-1]
    (ds, kw), = inner.fits
    assert isinstance(ds, ZULDataset) and ds.columns == ["A", "B"] and ds._get_caseid_col_name() == "ID"
    assert kw == {"ds_valid": None, "cv": 5, "k": 2, "time_budget": None}
    assert inner.subsample is True and p.score_metric == "balanced_accuracy"
    assert recorder.stages() == ["Prior scores", "Available score_metrics", "FeatureImpact", "FeatureImpact",
                                 "FeatureImpact", "FeatureImpact", "Clean-up"]
    assert recorder.pushes[0] == ("Prior scores", {"scores": [0.5], "pos_class": 1}, 1)
    assert p.train_shape_ == (100, 3) and p.validation_shape_ is None and p.cv_ == 5
    assert p.selected_model_ == "vekRF" and p.selected_model_params_ == {"RFOR_NUM_TREES": 20}
    assert p.train_score_ == 0.9 and p.num_total_trials_ == 7 and p.n_jobs_ == config.xengine_opts["n_jobs"]
    assert p.feature_importances_ == {"B": 0.7, "A": 0.3} and p.selected_features_names_ == ["B"]
    assert p.model_selection_trials_ == [("vekRF_AS", 100, 2, pytest.approx(0.85), {"a": 1}, [0.8, 0.9], 0.75),
                                         ("3_AS", 100, 2, 0.5, {}, [0.5], 0)]
    assert p.adaptive_sampling_trials_ == [("vekRF_ADS", 50, 2, 0.75, {}, [0.7, 0.8], 3.0),
                                           ("vekRF_ADS", 20, 2, 0.6, {"v": 1}, [0.6], 0.5)]
    assert p.feature_selection_trials_ == [("vekRF_AVG_FS", 100, 1, 0.85, {"x": 1}, [0.8, 0.9], pytest.approx(0.3))]
    assert p.tuning_trials_ == [("vekRF_HT", 100, 2, 0.9, {"p": 1}, [0.9, 0.9], 0.0),
                                ("vekRF_HT", 100, 2, 0.8, {"p": 2}, [0.8, 0.8], 0.0)]
    assert p.all_trials_ == p.model_selection_trials_ + p.adaptive_sampling_trials_ + \
        p.feature_selection_trials_ + p.tuning_trials_
    # timings_ is a copy that feature impact extends
    assert set(p.timings_) - set(inner._state["timings"]) == {"feature_impact_rf", "feature_impact_dt",
                                                               "total_feature_impact"}
    ex = p.feature_impact_explainer
    assert [(type(m).__name__, t, kw["selected_features"], kw["n_iter"]) for m, t, kw in ex.calls] == \
        [("vekRF", "T", ["B"], 2), ("vekDT", "T", ["B"], 2)]
    assert ex._score_metric == ex.super._score_metric == "balanced_accuracy"
    assert p.feature_impacts_ == [("impact", "vekRF"), ("impact", "vekDT")]
    assert p.classes_.tolist() == [0, 1]


@pytest.mark.parametrize("n_rows, n_cols, cv, kw", [
    (6, 2, "auto", {"cv": 5, "ds_valid": False}),
    (4, 2, "auto", {"cv": None, "ds_valid": True}),
    (6, 2, 3, {"cv": 3, "ds_valid": False}),
])
def test_fit_folds_or_hold_out(automl, iv, make_table, recorder, fake_inner, fake_explainer, n_rows, n_cols,
                               cv, kw):
    from pipeline_doubles import labelled
    t = make_table("SMALL", labelled({0: n_rows // 2, 1: n_rows - n_rows // 2}))
    p = iv.Pipeline(feature_impact_opts={"enable": False})
    p.fit(t.frame[["A", "B"]], t.frame["T"], cv=cv)
    ds, got = fake_inner.made[-1].fits[-1]
    assert got["cv"] == kw["cv"] and (got["ds_valid"] is not None) == kw["ds_valid"]
    assert p.train_shape_ == (n_rows, 2) and p.validation_shape_ is None


def test_fit_with_validation_data(automl, iv, make_table, recorder, fake_inner, fake_explainer):
    from pipeline_doubles import labelled
    tr = make_table("TRN", labelled({0: 20, 1: 20}))
    va = make_table("VAL", labelled({0: 4, 1: 6}, seed=8))
    p = iv.Pipeline(feature_impact_opts={"enable": False})
    p.fit(tr.frame[["A", "B"]], tr.frame["T"], X_valid=va.frame[["B", "A"]], y_valid=va.frame["T"],
          time_budget=60)
    ds, kw = fake_inner.made[-1].fits[-1]
    assert kw["cv"] is None and kw["ds_valid"].n_instances() == 10 and 59 < kw["time_budget"] <= 60
    assert p.validation_shape_ == (10, 2)


@pytest.mark.parametrize("kw, exc, msg", [
    ({"cv": 1}, TypeError, "When cv is an int, cv can only be a positive integer 0 < cv <= 10"),
    ({"cv": "Auto"}, ValueError, "if cv is string, it should only be exactly 'auto'"),
    ({"cv": 2.0}, TypeError, "cv should be an integer or 'auto' or None, got <class 'float'>"),
    ({"time_budget": 0}, ValueError, "time_budget should be a positive integer or float or None"),
    ({"time_budget": "60"}, TypeError, "time_budget should be of type int, float or None"),
    ({"case_id": 5}, TypeError, "case_id should be a string type"),
])
def test_fit_checks_push_only_the_clean_up(automl, iv, binary, recorder, fake_inner, fake_explainer,
                                           engine_resets, kw, exc, msg):
    p = iv.Pipeline()
    recorder.pushes.clear()
    with pytest.raises(exc) as e:
        p.fit(binary.frame[["A", "B"]], binary.frame["T"], **kw)
    assert str(e.value) == msg
    assert recorder.pushes == [("Clean-up", {}, 2)] and engine_resets == [1]
    assert fake_inner.made[-1].fits == []


def test_multiclass_drops_glm_for_its_run_only(automl, iv, make_table, binary, recorder, fake_inner,
                                               fake_explainer):
    from pipeline_doubles import labelled
    three = make_table("THREE", labelled({0: 10, 1: 10, 2: 10}))
    p = iv.Pipeline(n_algos_tuned=8, feature_impact_opts={"enable": False})
    inner = fake_inner.made[-1]
    recorder.pushes.clear()
    p.fit(three.frame[["A", "B"]], three.frame["T"])
    kept = [m for m in ALL_BINARY if "GLM" not in m]
    assert p.model_list == inner.model_list == kept and inner.model_list is p.model_list
    warnings = [u for s, u, st in recorder.pushes if s == "exception"]
    assert warnings == [{"exception": "WARNING: ['vekGLM', 'vekGLMRidge'] models were dropped because they do "
                                      "not support multiclass classification."}]
    assert inner.fits[-1][1]["k"] == 6
    recorder.pushes.clear()
    p.fit(binary.frame[["A", "B"]], binary.frame["T"])
    assert p.model_list == inner.model_list == ALL_BINARY and inner.fits[-1][1]["k"] == 8
    assert "exception" not in recorder.stages()


def test_a_fit_whose_feature_rankings_the_stop_time_cut_short(automl, iv, binary, fake_inner, fake_explainer):
    # past the stop time as the features were ranked, no subset was scored and the rankings
    # have no average: the fit keeps its other trials and takes the best model's importances
    p = iv.Pipeline(feature_impact_opts={"enable": False})

    def cut_short(inner, ds, kw):
        ext = inner.state["feature_selection"]["extFS"]
        del ext["all_subset_scores"]
        ext["rankings_computed"] = ext["rankings_computed"][:1]
        inner.state["best"]["feature_importances"] = [0.25, 0.75]
    fake_inner.made[-1].on_fit = cut_short
    p.fit(binary.frame[["A", "B"]], binary.frame["T"])
    assert p.feature_selection_trials_ == [] and len(p.tuning_trials_) == 2
    assert p._extract_fs_ranking_importances(types.SimpleNamespace(columns=["A", "B"])) == {"A": 0.25, "B": 0.75}


def test_budget_cut_of_feature_impact_is_for_one_run(automl, iv, binary, recorder, fake_inner, fake_explainer):
    p = iv.Pipeline(optimization=3, feature_impact_opts={"sampling": None})
    fake_inner.made[-1].on_fit = lambda inner, ds, kw: time.sleep(1.2) if kw["time_budget"] else None
    p.fit(binary.frame[["A", "B"]], binary.frame["T"], time_budget=1)
    assert p.feature_impact_opts["n_iterations"] == 1 and p.feature_impact_opts["sampling"] == "auto"
    # the stop time had passed: no model explained
    assert p.feature_impacts_ == [] and p.feature_impact_explainer.calls == []
    p.fit(binary.frame[["A", "B"]], binary.frame["T"])
    assert p.feature_impact_opts == {"enable": True, "n_iterations": 3, "sampling": None,
                                     "cap_max_features": "auto"}
    assert [kw["n_iter"] for m, t, kw in p.feature_impact_explainer.calls] == [3, 3]


def test_database_error_in_the_inner_run(automl, iv, binary, fake_inner, fake_explainer, config, engine_resets,
                                         tmp_path, monkeypatch, caplog):
    import cx_Tarvex
    from vek.automl.utils.rondix import PipelineInfoBase
    monkeypatch.chdir(tmp_path)
    raised = []

    def drop_and_read(inner, ds, kw):
        automl.drop(table="BIN")
        try:
            ds._qen_y.pull()
        except Exception as e:
            raised.append(e)
            raise
    p = iv.Pipeline(pipe_name="dberr")
    fake_inner.made[-1].on_fit = drop_and_read
    with pytest.raises(cx_Tarvex.DatabaseError) as e:
        p.fit(binary.frame[["A", "B"]], binary.frame["T"])
    assert e.value is raised[0]
    text = "Database error: " + e.value.args[0].message
    assert text in [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert isinstance(config.pipeinfo, PipelineInfoBase) and engine_resets == [1]
    with open(tmp_path / "progress.json") as f:
        progress = json.load(f)
    assert progress["status"]["currentStatus"] == "error"
    assert "Database error: " in json.dumps(progress)


def test_keyboard_interrupt_is_cleaned_up_not_reported(automl, iv, binary, fake_inner, fake_explainer, config,
                                                       engine_resets, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    p = iv.Pipeline(pipe_name="stop")
    rec = Recorder()
    config.set(pipeinfo=rec)

    def interrupt(inner, ds, kw):
        raise KeyboardInterrupt
    fake_inner.made[-1].on_fit = interrupt
    with pytest.raises(KeyboardInterrupt):
        p.fit(binary.frame[["A", "B"]], binary.frame["T"])
    assert "exception" not in rec.stages() and rec.pushes[-1] == ("Clean-up", {}, 2)
    assert engine_resets == [1]


def test_named_pipeline_second_fit_installs_a_new_progress_object(automl, iv, binary, fake_inner,
                                                                  fake_explainer, config, tmp_path, monkeypatch):
    from vek.automl.utils.vek_info import VEKPipelineInfo
    monkeypatch.chdir(tmp_path)
    p = iv.Pipeline(pipe_name="twice", feature_impact_opts={"enable": False})
    first = p.pipeinfo
    p.fit(binary.frame[["A", "B"]], binary.frame["T"])
    assert p.pipeinfo is first
    p.fit(binary.frame[["A", "B"]], binary.frame["T"])
    assert isinstance(p.pipeinfo, VEKPipelineInfo) and p.pipeinfo is not first


# ---------------------------------------------------------------- feature impact

class _DS:
    """The dataset calls feature impact makes, for a given row count."""

    def __init__(self, n):
        self.n = n

    def n_instances(self):
        return self.n

    def _get_combined_qen_df(self):
        return "frame"

    def _get_y_col_name(self):
        return "T"

    def _get_caseid_col_name(self):
        return "ID"


@pytest.fixture
def fi_pipeline(automl, iv, recorder, fake_inner, fake_explainer):
    p = iv.Pipeline()
    p.timings_ = {}
    p.feature_importances_ = {"f%d" % i: float(i % 4) for i in range(40)}
    recorder.pushes.clear()
    return p


@pytest.mark.parametrize("cap, n_feat, n_rows, kept", [
    ("auto", 12, 200, 12), ("auto", 40, 1000, 25), ("auto", 40, 60, 12), ("auto", 12, 3, 0),
    (5, 12, 200, 5), (30, 12, 200, 12), (-1, 12, 200, 12), (0, 12, 200, 0), (True, 12, 200, 1),
])
def test_feature_impact_cap(fi_pipeline, recorder, cap, n_feat, n_rows, kept):
    p = fi_pipeline
    p.feature_impact_opts["cap_max_features"] = cap
    feats = ["f%d" % i for i in range(n_feat)]
    p._compute_feature_impact(_DS(n_rows), [vekRF()], [feats], None)
    (model, target, kw), = p.feature_impact_explainer.calls
    ranked = sorted(feats, key=lambda f: -p.feature_importances_[f])
    assert kw["selected_features"] == ranked[:kept] and kw["case_id"] == "ID" and target == "T"
    assert recorder.stages() == ["FeatureImpact"] * 3
    assert recorder.pushes[1] == ("FeatureImpact", {"models_scored": {"model_name": "vekRF",
                                                                      "impact": ("impact", "vekRF")}}, None)
    assert recorder.pushes[2] == ("FeatureImpact", {"progress": {"models_completed": ["Starting"]}}, 2)
    assert set(p.timings_) == {"feature_impact_rf", "total_feature_impact"}


@pytest.mark.parametrize("cap", [2.5, None, "all"])
def test_feature_impact_cap_of_another_type(fi_pipeline, cap):
    fi_pipeline.feature_impact_opts["cap_max_features"] = cap
    with pytest.raises(TypeError) as e:
        fi_pipeline._compute_feature_impact(_DS(50), [vekRF()], [["f1"]], None)
    assert str(e.value) == "feature impact:cap_max_features has invalid type " + str(type(cap))
    assert fi_pipeline.feature_impacts_ == [] and "total_feature_impact" not in fi_pipeline.timings_


def test_feature_impact_stop_time_and_too_few_rows(fi_pipeline, recorder, monkeypatch, iv):
    p = fi_pipeline
    clock = iter([100.0, 100.0, 100.0, 101.0, 101.0, 101.0, 102.0, 105.0, 105.0, 105.0])
    monkeypatch.setattr(iv, "time", types.SimpleNamespace(time=lambda: next(clock, 200.0)))
    models = [vekRF(), vekDT(), vekRF(), vekDT()]
    p._compute_feature_impact(_DS(50), models, [["f1"]] * 4, 104.0)
    assert p.feature_impacts_ == [("impact", "vekRF"), ("impact", "vekDT")]
    assert "feature_impact_dt" in p.timings_ and "total_feature_impact" in p.timings_
    monkeypatch.setattr(iv, "time", time)
    recorder.pushes.clear()
    p._compute_feature_impact(_DS(1), models, [["f1"]] * 4, None)
    assert recorder.pushes[0] == ("exception", {"exception": "WARNING: Feature impact cannot be calculated when "
                                                              "dataset has less than 2 rows"}, None)
    assert p.feature_impacts_ == [("impact", "vekRF"), ("impact", "vekDT")]
    for models, feats, msg in [
        ((vekRF(),), [["f1"]], "Feature impact analysis requires a list of models and selected features per model."),
        ([], [], "Feature impact analysis: List of models and selected features should be non-empty and contain "
                 "the same number of elements.")]:
        with pytest.raises(AssertionError) as e:
            p._compute_feature_impact(_DS(50), models, feats, None)
        assert str(e.value) == msg


def test_ranking_importances_fall_back_to_the_best_model(fi_pipeline, fake_inner):
    p = fi_pipeline
    ds = types.SimpleNamespace(columns=["A", "B"])
    state = fake_inner.made[-1]._state = fake_inner.made[-1].state
    assert p._extract_fs_ranking_importances(ds) == {"B": 0.7, "A": 0.3}
    state["feature_selection"]["extFS"]["rankings_computed"] = []
    state["best"]["feature_importances"] = [0.25, 0.75]
    assert p._extract_fs_ranking_importances(ds) == {"A": 0.25, "B": 0.75}
    state["feature_selection"] = None
    state["best"]["feature_importances"] = [1.0]
    assert p._extract_fs_ranking_importances(ds) == {"A": 0, "B": 0}


# ---------------------------------------------------------------- prediction

def test_predict_builds_the_dataset_without_the_case_id(automl, iv, binary, recorder, fake_inner,
                                                        fake_explainer, config):
    p = iv.Pipeline(mining_function="regression", parallel=2)
    config.set(task="classification")
    tag, ds = p.predict(binary.frame[["ID", "A", "B"]], case_id="ID")
    assert tag == "predicted" and ds.columns == ["A", "B"] and ds._get_caseid_col_name() == "ID"
    assert config.task == "regression" and config.xengine_opts["n_jobs"] == 2
    with pytest.raises(TypeError, match="^Only classification algorithm could call predict_proba function$"):
        p.predict_proba(binary.frame[["A", "B"]])
    with pytest.raises(ValueError, match="^case_id column name nope not in data frame$"):
        p.predict(binary.frame[["A", "B"]], case_id="nope")
    c = iv.Pipeline()
    assert c.predict_proba(binary.frame[["A", "B"]])[0] == "probabilities"


# ---------------------------------------------------------------- reports

@pytest.fixture
def fitted(automl, iv, binary, recorder, fake_inner, fake_explainer):
    p = iv.Pipeline(feature_impact_opts={"enable": False})
    p.fit(binary.frame[["A", "B"]], binary.frame["T"])
    return p


@pytest.fixture
def all_columns():
    """Text reports show every column (the reports set only their four display options)."""
    with pd.option_context("display.max_columns", None, "display.expand_frame_repr", False):
        yield


def test_reports_as_text(fitted, capsys, all_columns):
    fitted.all_trials_[1] = ("3_AS", 100, 2, 0.123456, {}, [0.5], 0)
    fitted._print_trials()
    out = capsys.readouterr().out
    assert "All Validation Scores" not in out and "Hyperparameters" in out
    assert "0.1235" in out and "0.123456" not in out
    rows = [line.split()[0] for line in out.splitlines()[1:]]
    # sorted by mean score, descending, with their positions in all_trials_ as labels
    assert rows[0] == "5" and set(rows[1:3]) == {"0", "4"} and rows[3:] == ["6", "2", "3", "1"]
    fitted._print_times()
    lines = capsys.readouterr().out.splitlines()
    assert lines[2].split()[-1] == "NaN"                             # adaptive sampling: no wall time
    assert lines[1].split()[-1] == "0.7500"                          # 0.75 s of CPU over 1 s
    assert lines[4].split()[-1] == "0.0000"                          # tuning trials count no CPU time
    assert float(lines[5].split()[-1]) == pytest.approx(4.55 / 8, abs=1e-4)   # all CPU over total_fit
    fitted._print_summary()
    out = capsys.readouterr().out
    assert "Selected Algorithm" in out and "vekRF" in out and sys.version in out
    assert out.count("_HT") == 2


def test_reports_need_a_fit(automl, iv, recorder, fake_inner, fake_explainer):
    p = iv.Pipeline()
    for report in (p._print_summary, p._print_times, p._print_trials):
        with pytest.raises(AssertionError, match="^No summary to print. Have you called fit\\?$"):
            report()


@pytest.fixture
def notebook(monkeypatch):
    """An IPython shell double: the accessor among the builtins and a display module."""
    shown = []
    display_mod = types.ModuleType("IPython.core.display")
    display_mod.HTML = lambda text: ("HTML", text)
    display_mod.display = shown.append
    core = types.ModuleType("IPython.core")
    core.display = display_mod
    ipython = types.ModuleType("IPython")
    ipython.core = core
    for name, mod in [("IPython", ipython), ("IPython.core", core), ("IPython.core.display", display_mod)]:
        monkeypatch.setitem(sys.modules, name, mod)
    monkeypatch.setattr(builtins, "get_ipython", lambda: object(), raising=False)
    return types.SimpleNamespace(shown=shown, module=display_mod)


def test_reports_in_a_notebook(fitted, notebook, capsys):
    fitted._print_trials()
    fitted._print_trials(max_rows=2)
    (kind, full), (kind2, html) = notebook.shown
    assert kind == kind2 == "HTML"
    assert full.count("<tr>") == 7 and html.count("<tr>") == 3     # all rows; two rows and the ellipsis
    assert "All Validation Scores" not in full and "<td>vekRF_HT</td>" in full
    notebook.shown.clear()
    fitted._print_summary()
    assert len(notebook.shown) == 2 and "Selected Hyperparameters" in notebook.shown[0][1]
    assert "<thead>" not in notebook.shown[0][1]
    assert capsys.readouterr().out == ""


def test_display_options_restored_after_a_failure(fitted, notebook):
    before = [pd.get_option(o) for o in ("display.max_rows", "display.precision", "display.max_colwidth")]

    def broken(obj):
        raise RuntimeError("no display")
    notebook.module.display = broken
    with pytest.raises(RuntimeError, match="no display"):
        fitted._print_times()
    assert [pd.get_option(o) for o in ("display.max_rows", "display.precision", "display.max_colwidth")] == before


_OPTIMIZED = r'''
import json, sys
cred, here = json.loads(sys.argv[1]), sys.argv[2]
sys.path.insert(0, here)
import vek.core.methods as mt
import vek.automl.pipeline, vek.jvx
from pipeline_doubles import FakeExplainer, FakeInner, labelled
vek.automl.pipeline.Pipeline = FakeInner
vek.jvx.GlobalFeatureImportance = FakeExplainer
mt.connect(user=cred["user"], password=cred["password"], host=cred["host"], port=cred["port"],
           service_name=cred["service_name"], automl=True)
import vek.automl.interface.vek as iv
p = iv.Pipeline(feature_impact_opts={"enable": False})
try:
    p._print_trials()
except AttributeError as e:
    print("unfitted:", e)
mt.create(labelled({0: 6, 1: 4}), table="OPT")
t = mt.sync(table="OPT")
p.fit(t[["A", "B"]], t["T"])
p._print_times()
mt.disconnect()
'''


def test_reports_without_assertions(tarvex_user):
    """Under -O the fitted check is skipped, and outside IPython the reports are text."""
    import os
    import subprocess
    here = os.path.dirname(os.path.abspath(__file__))
    run = subprocess.run([sys.executable, "-O", "-c", _OPTIMIZED, json.dumps(tarvex_user), here],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    assert "unfitted: Pipeline object has no attribute 'all_trials_'; Have you called fit?" in run.stdout
    assert "Hyperparameter Optimization" in run.stdout and "Overall" in run.stdout
