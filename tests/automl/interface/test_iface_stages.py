"""The stage runs around their inner components: argument order, the cross-validation
choice, the configuration write, adaptive sampling, the k and solver rules, the result
forms and the engine reset at the end of the guarded section.  The inner components are
recording doubles here (the interface binds them by name); the runs on real components are
in test_iface_runs.py."""
import logging
import time

import pytest

RANKING = [("vekRF", 0.91), ("vekDT", 0.85), ("vekNB", 0.7), ("vekSVMLinear", 0.6)]


class vekRF:
    """The winning adapter of a model-selection double: its class name is the algorithm."""

    def get_model(self):
        return "model-of-vekRF"


class FakeModelSelection:
    made = []

    def __init__(self, **kw):
        self.kw, self.calls = kw, []
        FakeModelSelection.made.append(self)

    def predict(self, ds, **kw):
        self.calls.append(("predict", ds, kw))
        return list(RANKING)

    def select(self, ds, **kw):
        self.calls.append(("select", ds, kw))
        return vekRF()


class FakeExtendedFS:
    train_sample_size = 5000


class FakeFeatureSelection:
    def __init__(self, **kw):
        self.kw, self.calls = kw, []
        self.extended_fs = FakeExtendedFS()

    def reduce(self, ds, algo, **kw):
        self.calls.append((ds, algo, kw, self.extended_fs.train_sample_size))
        return [2, 0], None, None


@pytest.fixture
def doubles(iface, monkeypatch):
    FakeModelSelection.made = []
    monkeypatch.setattr(iface, "DefaultModelSelection", FakeModelSelection)
    monkeypatch.setattr(iface, "DefaultFeatureSelection", FakeFeatureSelection)
    samples = []

    def sample(adaptive_sampling, algo_name, score_metric, ds, ds_valid=None, cv=5,
               stoptime=None):
        samples.append(dict(adaptive_sampling=adaptive_sampling, algo_name=algo_name,
                            score_metric=score_metric, ds=ds, ds_valid=ds_valid, cv=cv,
                            stoptime=stoptime))
        if not adaptive_sampling:
            return ds, ds_valid, cv, None
        return ds, ds_valid, 3, {"flag_sampler_ran": True, "final_sample_pt": samples_pt[0]}
    samples_pt = [1000]
    monkeypatch.setattr(iface, "_adaptive_sample", sample)
    return samples, samples_pt


# ---- AlgorithmSelection

@pytest.mark.parametrize("k,expected", [
    (None, [("rf", 0.91), ("dt", 0.85), ("nb", 0.7), ("svm_linear", 0.6)]),
    (10, [("rf", 0.91), ("dt", 0.85), ("nb", 0.7), ("svm_linear", 0.6)]),
    (3, [("rf", 0.91), ("dt", 0.85), ("nb", 0.7)]),
    (1, [("rf", 0.91)]),
])
def test_algorithm_selection_k(automl, iface, cls_table, doubles, engine_resets, k, expected):
    f = cls_table.frame
    sel = iface.AlgorithmSelection()
    assert sel.select(f[["A", "B"]], f["T"], k=k) == expected
    comp = sel.super
    assert comp.kw == {"sorvik": True, "model_list": [], "random_state": 7, "sample_size": 5000}
    [(name, ds, kw)] = comp.calls
    assert name == "predict" and kw == {"ds_valid": None, "cv": 5, "stoptime": None}
    assert ds.n_instances() == 60 and engine_resets == [1]


@pytest.mark.parametrize("k", [0, -1])
def test_algorithm_selection_k_below_one(automl, iface, cls_table, doubles, engine_resets, k):
    f = cls_table.frame
    sel = iface.AlgorithmSelection()
    with pytest.raises(ValueError, match=r"^k can either be None \(all models\) or greater "
                                         r"than 1$"):
        sel.select(f[["A", "B"]], f["T"], k=k)
    assert [c[0] for c in sel.super.calls] == ["predict"] and engine_resets == [1]


def test_algorithm_selection_budget_and_holdout(automl, iface, cls_table, doubles, engine_resets,
                                                config):
    f = cls_table.frame
    sel = iface.AlgorithmSelection("classification", "f1")
    start = time.time()
    sel.select(f[["ID", "A", "B"]], f["T"], case_id="ID", cv=None, X_valid=f[["ID", "A", "B"]],
               y_valid=f["T"], time_budget=60)
    [(_, ds, kw)] = sel.super.calls
    assert kw["cv"] is None and kw["ds_valid"] is not None
    assert start + 60 <= kw["stoptime"] <= time.time() + 60
    assert ds.feature_names() == ["A", "B"] and ds._get_caseid_col_name() == "ID"
    # the configuration holds the scorer of this run: T has 30 rows of 0 and of 1, so the
    # positive label of f1 is the smaller one
    assert config.scoring.keywords == {"pos_label": 0} and config.task == "classification"
    first = sel.super
    sel.select(f[["A", "B"]], f["T"])
    assert sel.super is not first and len(FakeModelSelection.made) == 2 and engine_resets == [1, 1]


@pytest.mark.parametrize("call,kind", [
    (lambda s, f: s.select(f[["A", "B"]], f["T"], cv="Auto"), ValueError),
    (lambda s, f: s.select(f[["A", "B"]], f["T"], time_budget=-1), ValueError),
    (lambda s, f: s.select(f[["A", "B"]].pull(), f["T"]), TypeError),
])
def test_front_failures_do_not_reset(automl, iface, cls_table, doubles, engine_resets, call, kind):
    sel = iface.AlgorithmSelection()
    with pytest.raises(kind):
        call(sel, cls_table.frame)
    assert engine_resets == [] and sel.super is None


def test_stage_runs_need_init(automl, iface, cls_table, doubles, config):
    sel = iface.ModelSelection()
    config.set(backend=None)
    try:
        with pytest.raises(RuntimeError, match="^vek.automl.init should be called"):
            sel.select(cls_table.frame[["A", "B"]], cls_table.frame["T"])
    finally:
        config.set(backend="zul")


# ---- ModelSelection

@pytest.mark.parametrize("kw,select_kw,predicted", [
    ({}, {"k": 3, "solver": "exhaustive", "algos": ["vekRF", "vekDT", "vekNB"]}, True),
    ({"solver": "exhaustive"}, {"k": -1, "solver": "exhaustive",
                                "algos": [n for n, _ in RANKING]}, True),
    ({"k": None}, {"k": -1, "solver": "exhaustive", "algos": [n for n, _ in RANKING]}, True),
    ({"k": 10}, {"k": 10, "solver": "exhaustive", "algos": [n for n, _ in RANKING]}, True),
    ({"k": 2, "adaptive_sampling": False}, {"k": 2, "solver": "fast", "algos": []}, False),
])
def test_model_selection_k_and_solver(automl, iface, cls_table, doubles, engine_resets, kw, select_kw,
                                      predicted):
    samples, _ = doubles
    f = cls_table.frame
    ms = iface.ModelSelection()
    ms._ads_info = "earlier"
    model, name = ms.select(f[["A", "B"]], f["T"], **kw)
    assert (model, name) == ("model-of-vekRF", "rf")
    calls = ms.super.calls
    assert [c[0] for c in calls] == (["predict", "select"] if predicted else ["select"])
    _, _, got = calls[-1]
    assert {k: got[k] for k in select_kw} == select_kw
    assert got["stoptime"] is None
    if predicted:
        assert samples[0]["algo_name"] == "rf" and samples[0]["stoptime"] is None
        assert got["cv"] == 3 and ms._ads_info["flag_sampler_ran"] is True
    else:
        assert samples == [] and ms._ads_info == "earlier" and got["cv"] == 5
    assert engine_resets == [1]


@pytest.mark.parametrize("kw,message", [
    ({"solver": "exhaustive", "k": 5},
     "Invalid parameter combination, k != None with 'exhaustive' solver"),
    ({"k": 0}, "Invalid parameter k, k > 0 or None"),
    ({"k": -2}, "Invalid parameter k, k > 0 or None"),
])
def test_model_selection_refusals_after_reset(automl, iface, cls_table, doubles, engine_resets, kw,
                                              message):
    f = cls_table.frame
    ms = iface.ModelSelection()
    with pytest.raises(ValueError) as err:
        ms.select(f[["A", "B"]], f["T"], **kw)
    assert str(err.value) == message and engine_resets == [1]
    assert isinstance(ms.super, FakeModelSelection) and ms.super.calls == []


def test_model_selection_sampling_type_error_resets(automl, iface, cls_table, engine_resets,
                                                    monkeypatch):
    monkeypatch.setattr(iface, "DefaultModelSelection", FakeModelSelection)
    f = cls_table.frame
    with pytest.raises(TypeError, match="^adaptive_sampling should be of type bool$"):
        iface.ModelSelection().select(f[["A", "B"]], f["T"], adaptive_sampling=1)
    assert engine_resets == [1]


# ---- FeatureSelection

@pytest.mark.parametrize("point,size", [(30, 30), (60, 5000), (1000, 5000)])
def test_feature_selection(automl, iface, cls_table, doubles, engine_resets, point, size):
    samples, samples_pt = doubles
    samples_pt[0] = point
    f = cls_table.frame
    fs = iface.FeatureSelection()
    start = time.time()
    names = fs.reduce("RF", f[["ID", "A", "B", "R"]], f["T"], case_id="ID", cv=4, time_budget=30)
    assert names == ["R", "A"]
    assert fs.super.kw == {"use_meta_learning": True, "train_sample_size": 5000,
                           "valid_sample_size": 1000, "random_state": 7}
    [(ds, algo, kw, train_size)] = fs.super.calls
    assert algo == "vekRF" and train_size == size
    # the sampling's own cv (3) is not passed on; the budget starts after the sampling
    assert kw["cv"] == 4 and kw["score_diff"] == 0 and kw["min_features"] == 1
    assert start + 30 <= kw["stoptime"] <= time.time() + 30
    assert samples[0]["algo_name"] == "RF" and samples[0]["stoptime"] is None
    assert fs._ads_info["final_sample_pt"] == point and engine_resets == [1]


def test_feature_selection_without_sampling(automl, iface, cls_table, doubles, engine_resets):
    f = cls_table.frame
    fs = iface.FeatureSelection()
    fs._ads_info = "earlier"
    assert fs.reduce("dt", f[["A", "B", "R"]], f["T"], adaptive_sampling=False) == ["R", "A"]
    assert fs._ads_info is None and fs.super.calls[0][3] == 5000 and engine_resets == [1]


# ---- _auto_cv sees what the stage object wrote last

def test_cv_choice_reads_the_configured_task(automl, iface, cls_table, doubles, config,
                                            cv_tasks):
    f = cls_table.frame
    clf = iface.AlgorithmSelection("classification")
    iface.AlgorithmSelection("regression")
    clf.select(f[["A", "B"]], f["T"])
    assert cv_tasks == ["regression"] and config.task == "classification"


def test_stage_log_lines_hide_nothing_and_name_the_metric(automl, iface, cls_table, doubles,
                                                          caplog):
    f = cls_table.frame
    with caplog.at_level(logging.INFO, logger="vek.automl"):
        iface.AlgorithmSelection(score_metric="accuracy").select(f[["A", "B"]], f["T"])
    msgs = [r.getMessage() for r in caplog.records]
    assert "Optimizing for score metric: accuracy" in msgs
    assert "cv: 5; ds instances: 60; ds_valid instances: None" in msgs
