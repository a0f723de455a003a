"""Adaptive balanced sampling on a scripted dataset: candidate sizes, the search loop with
its stopping rule, the driver's paths and the sampling plot."""
import logging
import time

import matplotlib
import numpy as np
import pytest

from vek.automl import core
from vek.automl.dataset import calvet

matplotlib.use("Agg")
NAN = float("nan")


class Scripted:
    """A dataset offering the sampling services; the score of a sample size is scripted
    (`scores`: size -> score) and every call is recorded in the shared `calls` list."""

    def __init__(self, rows, scores=None, cols=3, top=None, calls=None):
        self.rows, self.scores, self.cols = rows, scores or {}, cols
        self.shape = (rows, cols)
        self.top = top
        self.calls = [] if calls is None else calls
        self.X = self.y = self

    def _new(self, rows):
        return Scripted(rows, self.scores, self.cols, calls=self.calls)

    def get_shape(self):
        return self.shape

    def class_counts(self, return_dict=False, **kw):
        return [self.rows // 2, self.rows - self.rows // 2]

    def get_sample(self, size=5000, random_state=7, stratify=False, per_class_sample=False,
                   valid_sample=False):
        assert isinstance(size, (int, np.integer))
        self.calls.append(("sample", int(size), valid_sample))
        return self._new(min(int(size), self.rows))

    def get_1fold_cv_indices(self, ds_valid):
        return self._new(self.rows + ds_valid.rows), [(self, ds_valid)]

    def get_n_splits(self, cv=5, **kw):
        return 1 if cv is None else cv if isinstance(cv, int) else len(cv)

    def get_fold(self, fold_id, cv=3, shuffle=False, random_state=7, stratify=False,
                 return_indexes=False):
        return cv[fold_id] if not isinstance(cv, int) else (self._new(self.rows), self._new(1))

    def get_sampled_fold(self, fold_id, cv=3, size=5000, shuffle=False, random_state=7,
                         stratify=False, return_indexes=False):
        return self._new(int(size)), self._new(max(1, int(size) // 4))

    def cross_validate(self, estimators, ds_valid, scoring, cv, n_jobs, random_state,
                       return_preds=False, stoptime=None):
        size = cv[0][0].rows
        self.calls.append(("cv", size, len(cv), n_jobs))
        s = self.scores.get(size, NAN)
        return [{"scores": np.full((len(cv), 1), s), "times": np.zeros(len(cv)),
                 "fit_times": np.zeros(len(cv)), "feat_importances": None}]

    def get_ads_top_limit(self, cv=None, random_state=7):
        return self.top if self.top is not None and self.top < self.rows else self.rows


class Est:
    def __init__(self, n_jobs=None, with_jobs=True):
        self.n_jobs, self.with_jobs, self.fitted = n_jobs, with_jobs, 0

    def get_params(self, deep=True):
        return {"n_jobs": self.n_jobs} if self.with_jobs else {}

    def set_params(self, **kw):
        self.n_jobs = kw["n_jobs"]
        return self

    def fit(self, X, y):
        self.fitted += 1
        return self


@pytest.fixture
def env(monkeypatch, caplog):
    cfg = core.get_config()
    saved = cfg.snapshot()
    cfg.set(task="classification", visual=False, model_n_jobs=2)
    monkeypatch.setattr(calvet, "get_xengine_n_jobs", lambda: 3)
    clones = []

    def clone(m):
        c = Est(m.n_jobs, m.with_jobs)
        clones.append(c)
        return c

    monkeypatch.setattr(calvet, "clone", clone)
    monkeypatch.setattr(calvet, "model_score", lambda model, ds, scoring: 0.9)
    caplog.set_level(logging.INFO)
    yield clones
    cfg.set(**saved)


def messages(caplog):
    return [r.getMessage() for r in caplog.records]


def run_pass(ds, points, delay=1, threshold=0.05, cv=5, ds_valid=None, stoptime=None,
             valid=False, model=None):
    return calvet.run_sample_iterations(
        model=model or Est(), ds_train=None if valid else ds, ds_valid=ds_valid,
        random_state=7, sample_points_list=np.array(points), scoring="accuracy", cv=cv,
        delay=delay, threshold=threshold, n_jobs=3, flag_valid_sample=valid, stoptime=stoptime)


# ---------------------------------------------------------------- candidate sizes

@pytest.mark.parametrize("bottom, top, want", [
    (1000, 5000, [1000, 1380, 1800, 1904, 2600, 2627, 3400, 3624, 4200, 5000]),
    (1000, 100000, [1000, 2512, 6310, 15849, 20800, 39811, 40600, 60400, 80200, 100000]),
    (10, 100000, [10, 63, 398, 2512, 15849, 20008, 40006, 60004, 80002, 100000]),
    (100, 150, [100, 108, 110, 118, 120, 128, 130, 138, 140, 150]),
    (5, 8, [5, 6, 7, 8]), (1000, 1001, [1000, 1001]), (5000, 5000, [5000]), (6000, 5000, [5000]),
])
def test_points_list(env, caplog, bottom, top, want):
    got = calvet.get_points_list(Scripted(10), None, bottom, top)
    assert got.tolist() == want and got.dtype == np.int64
    skipped = [m for m in messages(caplog) if "sampling process will be skipped" in m]
    assert skipped == ([] if bottom < top else
                       ["Balanced Sampling: top_limit: %d < bottom_limit: %d, sampling process "
                        "will be skipped" % (top, bottom)])


@pytest.mark.parametrize("cv, bottom, top, message", [
    (5, 3, 2, "min_samples_per_class: 3 should be not smaller than cv_splits: 5"),
    ([(1, 2)] * 3, 2, 100, "min_samples_per_class: 2 should be not smaller than cv_splits: 3"),
    (None, 0, 100, "min_samples_per_class: 0 should be positive"),
    (None, -5, 100, "min_samples_per_class: -5 should be not smaller than cv_splits: 0"),
])
def test_points_list_errors(env, cv, bottom, top, message):
    with pytest.raises(ValueError, match=message):
        calvet.get_points_list(Scripted(10), cv, bottom, top)
    assert calvet.get_points_list(Scripted(10), [(1, 2)] * 3, 3, 5).tolist() == [3, 4, 5]


def test_point_list_handler(env):
    ds, dv = Scripted(5000), Scripted(1001)
    given, gv = [5000.7, 1000, 1000], []
    tr, va = calvet.sample_point_list_handler(ds, dv, None, 1000, given, gv, 7)
    assert tr.tolist() == [5000, 1000, 1000] and va.tolist() == [1000, 1001]
    assert given == [5000.7, 1000, 1000] and gv == []
    for dsv, cv in [(dv, 5), (None, None), (None, 5)]:
        tr, va = calvet.sample_point_list_handler(ds, dsv, cv, 1000, None, gv, 7)
        assert va == [] and va is not gv and tr[-1] == 5000


# ---------------------------------------------------------------- the search loop

def test_worked_example(env, caplog):
    ds = Scripted(10000, {500: 0.70, 1000: 0.80, 2000: 0.84, 4000: 0.85})
    out_ds, folds, rec = run_pass(ds, [500, 1000, 2000, 4000])
    assert out_ds is ds and len(folds) == 5 and all(f[0].rows == 2000 for f in folds)
    assert rec["record_trials"] == pytest.approx([0.70, 0.80, 0.84, 0.85])
    assert rec["final_score"] == pytest.approx(0.85)
    assert rec["score_diff"] == pytest.approx([0.125, 0.04761904, 0.01176470])
    assert rec["final_sample_pt"] == 2000
    assert list(rec) == ["record_trials", "score_diff", "final_score", "final_sample_pt",
                         "original_class_counts", "original_dataset_shape", "final_class_counts",
                         "final_dataset_shape", "train_trials"]
    assert rec["final_class_counts"] == rec["original_class_counts"] == [5000, 5000]
    t = rec["train_trials"][0]
    assert list(t) == ["current_sample_pt", "ds_shape", "cv_scores", "cv_times", "model_params"]
    assert t["ds_shape"] == (500, 3) and t["cv_scores"].tolist() == [0.7] * 5
    msgs = messages(caplog)
    assert "Balanced Sampling process: threshold met!" in msgs
    assert "Balanced Sampling: model = Est delay = 1, threshold = 0.05" == msgs[0]
    assert "Balanced Sampling process: current score: 0.7, current diff: N/A" in msgs
    assert msgs[-1] == "Balanced Sampling" + "final_sample_pt: 2000"


@pytest.mark.parametrize("points, scores, delay, threshold, chosen, stop_msg", [
    ([1, 2, 3], [0.5, 0.52, 0.53], 0, 0.05, 1, "threshold met!"),  # delay 0: stop at the second
    ([1, 2, 3], [0.1, 0.5, 0.9], 1, 0.05, 3, None),              # large differences throughout
    ([7], [0.5], 1, 0.05, 7, None),                               # a single candidate
    ([1, 2, 3], [0.5, NAN, 0.6], 1, 0.05, 1, "task timed out during Adaptive Sampling"),
    ([1, 2, 3], [0.0, 0.0, 0.6], 1, 0.05, 1, "task timed out during Adaptive Sampling"),
    ([1, 2, 3, 4], [0.5, 0.0, 0.0, 0.0], 1, 0.05, 2, "task timed out during Adaptive Sampling"),
])
def test_stop_table(env, caplog, points, scores, delay, threshold, chosen, stop_msg):
    ds = Scripted(100, dict(zip(points, scores)))
    _, folds, rec = run_pass(ds, points, delay, threshold)
    assert folds[0][0].rows == chosen
    stops = [m.split(": ", 1)[1] for m in messages(caplog)
             if m.endswith("threshold met!") or m.endswith("during Adaptive Sampling")
             and m.startswith("Balanced")]
    assert stops == ([] if stop_msg is None else [stop_msg])
    if stop_msg and "timed out" in stop_msg:
        assert messages(caplog).count("Task timed out during Adaptive Sampling") == 1
    if len(points) == 1:
        assert rec["score_diff"] == []


def test_window_equal_to_threshold_does_not_stop(env):
    ds = Scripted(100, {1: 0.375, 2: 0.75, 3: 1.0})
    # differences 0.5 and 0.25: with threshold 0.25 the second is not below it
    _, folds, rec = run_pass(ds, [1, 2, 3], 0, 0.25)
    assert rec["score_diff"][-1] == 0.25 and folds[0][0].rows == 3


def test_negative_scores(env):
    _, _, rec = run_pass(Scripted(100, {1: -10.0, 2: -8.0}), [1, 2], 1)
    assert rec["score_diff"] == [0.25]


def test_nan_past_the_deadline_takes_the_top_limit(env, caplog):
    ds = Scripted(100, {1: 0.5, 2: 0.6}, top=90)
    _, folds, rec = run_pass(ds, [1, 2, 3], stoptime=time.time() - 1)
    assert folds[0][0].rows == 90 and rec["final_sample_pt"] == 90
    assert "Timebudget exceeeded during Adaptive Sampling" in messages(caplog)


def test_hold_out_training_pass(env):
    ds, dv = Scripted(800, {100: 0.5, 200: 0.9, 400: 0.91, 800: 0.91}), Scripted(200)
    out, folds, rec = run_pass(ds, [100, 200, 400, 800], cv=None, ds_valid=dv)
    assert folds is None and out.rows == 400 and rec["original_dataset_shape"] == (800, 3)
    assert rec["final_sample_pt"] == 400
    with pytest.raises(AssertionError, match="^ds_valid and cv cannot both be None$"):
        run_pass(ds, [100], cv=None)


def test_validation_pass(env, monkeypatch):
    scored = {100: 0.8, 200: 0.9, 300: 0.9}
    monkeypatch.setattr(calvet, "model_score", lambda model, ds, scoring: scored[ds.rows])
    dv = Scripted(300)
    out, folds, rec = run_pass(None, [100, 200, 300], delay=0, cv=None, ds_valid=dv, valid=True)
    assert folds is None and out.rows == 200 and all(k.startswith("valid_") for k in rec)
    assert rec["valid_train_trials"][1]["cv_scores"].tolist() == [0.9]
    # past the deadline the sample is not scored: one NaN
    _, _, rec = run_pass(None, [100, 200], cv=None, ds_valid=dv, valid=True, stoptime=time.time() - 1)
    assert np.isnan(rec["valid_train_trials"][0]["cv_scores"]).tolist() == [True]


def test_an_empty_candidate_list_is_refused_before_any_trial(env):
    ds = Scripted(100)
    with pytest.raises(ValueError, match=r"no sample points to try: \[\]"):
        run_pass(ds, [])
    assert ds.calls == []


# ---------------------------------------------------------------- the driver

def drive(ds, model, cv=5, ds_valid=None, points=(), stoptime=None, min_samples=1000, vpoints=()):
    return calvet.run_calvet(ds_train=ds, model=model, scoring="accuracy", cv=cv, ds_valid=ds_valid,
                             random_state=7, min_samples_per_class=min_samples,
                             sample_points_list=list(points), sample_valid_points_list=list(vpoints),
                             delay=1, threshold=0.05, stoptime=stoptime)


def test_driver_skips_when_the_bottom_reaches_the_top(env, caplog):
    ds, m = Scripted(800), Est(n_jobs=7)
    out = drive(ds, m)
    assert out[:3] == (ds, None, 5) and m.n_jobs == 7
    info = out[3]
    assert list(info) == ["flag_sampler_ran", "params", "run_time", "train_trials"]
    assert info["flag_sampler_ran"] is False and info["run_time"] == 0
    assert list(info["params"]) == ["cv", "delay", "min_samples_per_class", "model", "random_state",
                                    "sample_points_list", "sample_valid_points_list", "scoring",
                                    "stoptime", "threshold"]
    assert info["params"]["model"] == "Est" and info["params"]["sample_points_list"].tolist() == [800]
    assert not [m for m in messages(caplog) if "Balanced Sampling: Get" in m]


@pytest.mark.parametrize("cv, with_jobs, want_jobs, desc", [
    (5, True, 2, "because of cv: 5"),
    ("folds", True, 2, "because of cv: [(1500, 375), (1500, 375)]"),
    (None, True, 3, "because of cv: None"),
    (5, False, None, None),
])
def test_driver_sets_the_estimator_parallelism(env, caplog, cv, with_jobs, want_jobs, desc):
    scores = {s: 0.9 for s in range(1, 20001)}
    ds, dv = Scripted(4000, scores), Scripted(2000, scores)
    if cv == "folds":
        cv = [(Scripted(1500), Scripted(375))] * 2
    m = Est(with_jobs=with_jobs)
    out = drive(ds, m, cv=cv, ds_valid=dv if cv is None else None)
    assert m.n_jobs == want_jobs
    jobs = [x for x in messages(caplog) if x.startswith("ADS auto model_n_jobs is ")]
    assert jobs == ([] if desc is None else
                    ["ADS auto model_n_jobs is %s; n_jobs: 3 %s" % (want_jobs, desc)])
    assert out[3]["flag_sampler_ran"] is True and list(out[3])[-1] == "run_time"


def test_driver_hold_out_mode_and_the_deadline(env, caplog):
    scores = {s: 0.9 for s in range(1, 20001)}
    clones = env
    ds, dv = Scripted(4000, scores), Scripted(2000, scores)
    tr, va, cv, info = drive(ds, Est(), cv=None, ds_valid=dv)
    assert cv is None and va.rows == 1149 and len(clones) == 1 and clones[0].fitted == 1
    assert [k for k in info if k.startswith("valid_")][0] == "valid_record_trials"
    # k-fold with a validation set: None back while time is left, unchanged past the deadline
    _, va, _, info = drive(ds, Est(), cv=5, ds_valid=dv)
    assert va is None
    _, va, _, info = drive(ds, Est(), cv=5, ds_valid=dv, stoptime=time.time() - 1)
    assert va is dv and "Timebudget exceeded before Balanced Valid Sampling" in messages(caplog)
    _, va, _, info = drive(ds, Est(), cv=None, ds_valid=dv, stoptime=time.time() - 1)
    assert va is dv and not [k for k in info if k.startswith("valid_")]


def test_driver_plots_only_with_two_trials(env, monkeypatch):
    drawn = []
    monkeypatch.setattr(calvet, "visualize_ads", lambda info, size: drawn.append(size))
    core.get_config().set(visual=True)
    scores = {s: 0.9 for s in range(1, 20001)}
    drive(Scripted(4000, scores), Est(), points=[3000])
    assert drawn == []
    drive(Scripted(4000, scores), Est(), points=[1000, 2000])
    assert drawn == [4000]


# ---------------------------------------------------------------- the plot

@pytest.mark.parametrize("final, ring", [(2000, (2000, 0.85)), (1500, None)])
def test_visualize_ads(final, ring):
    import matplotlib.pyplot as plt
    info = {"train_trials": [{"cv_scores": np.array([0.81234567, 0.8]), "ds_shape": (1000, 3)},
                             {"cv_scores": np.array([0.85, 0.85]), "ds_shape": (2000, 3)}]}
    plt.close("all")
    assert calvet.visualize_ads(info, final) is None
    ax = plt.gcf().axes[0]
    curve, highlight = ax.get_lines()
    assert list(curve.get_xdata()) == [1000, 2000]
    assert list(curve.get_ydata()) == pytest.approx([0.806175, 0.85], abs=1e-12)
    assert curve.get_color() == (0.5, 0.0, 1.0, 1.0)
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["Sample Size Quality"]
    assert ax.get_title() == "Adaptive Sampling Evaluations"
    y = highlight.get_ydata()[0]
    assert (ring is None and np.isnan(y)) or (highlight.get_xdata()[0], y) == ring
    plt.close("all")
