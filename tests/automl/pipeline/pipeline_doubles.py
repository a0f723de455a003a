"""Doubles of the pipeline tests: a recording pipeline-info object, the inner pipeline
with a state the test chooses, the feature-impact wrapper and fitted models named like the
adapters."""
import collections

import numpy as np
import pandas as pd

Table = collections.namedtuple("Table", "name frame data")


def labelled(counts, seed=3):
    """Rows ID, A, B and target T with the given {label: rows}; A follows the label."""
    rng = np.random.RandomState(seed)
    labels = [lab for lab, n in counts.items() for _ in range(n)]
    codes = {lab: i for i, lab in enumerate(counts)}
    a = np.round([codes[lab] + rng.normal() * 0.3 for lab in labels], 4)
    b = np.round(rng.normal(size=len(labels)), 4)
    return pd.DataFrame({"ID": np.arange(1, len(labels) + 1), "A": a, "B": b, "T": labels})




class Recorder:
    """A pipeline-info double keeping every push as (stage, update, status or None)."""

    def __init__(self, **kw):
        self.pushes = []

    def push(self, stage, update, status=None):
        self.pushes.append((stage, update, status))

    def stages(self):
        return [p[0] for p in self.pushes]


class EvalResult:
    def __init__(self, cv_scores):
        self.cv_scores = cv_scores


class Ranking:
    def __init__(self, name, ranking):
        self.name = name
        self.ranking = ranking


class vekRF:
    """A fitted-model double named like the random-forest adapter."""


class vekDT:
    """A fitted-model double named like the decision-tree adapter."""


def inner_state():
    return {
        "ranked_models": ["vekRF", "vekDT"],
        "best": {"model": "vekRF", "model_params": {"RFOR_NUM_TREES": 20}, "score": 0.9,
                 "cv_scores": [0.875, 0.925], "feature_importances": None},
        "model_selection": {
            "metafeatures_micromodels_cvscores": {"vekRF": [0.8, 0.9], 3: [0.5]},
            "metafeatures_micromodels_train_shape": (100, 2),
            "metafeatures_micromodels_params": {"vekRF": {"a": 1}, 3: {}},
            "metafeatures_micromodels_cvtimes": {"vekRF": [0.5, 0.25], 3: []}},
        "adaptive_sampling": {
            "train_trials": [{"ds_shape": (50, 2), "cv_scores": [0.7, 0.8], "model_params": {},
                              "cv_times": [1.0, 2.0]}],
            "valid_trials": [{"ds_shape": (20, 2), "cv_scores": [0.6], "model_params": {"v": 1},
                              "cv_times": [0.5]}]},
        "feature_selection": {"extFS": {
            "all_subset_scores": [("vekRF", [0], 0.85, [0.8, 0.9], [0.1, 0.2], "AVG", {"x": 1},
                                   (100, 1))],
            "rankings_computed": [Ranking("ANOVA", [(0, 0.9)]),
                                  Ranking("AVGRanking", [(1, 0.7), (0, 0.3)])]}},
        "tamsel_0": {"at_results": {"all_evals": [(0.9, {"p": 1}, EvalResult([0.9, 0.9])),
                                                  (0.8, {"p": 2}, EvalResult([0.8, 0.8]))],
                                    "train_data_shape": (100, 2)}},
        "timings": {"model_selection": 1.0, "adaptive_sampling": 0.0, "feature_selection": 2.0,
                    "tamsel": 4.0, "total_fit": 8.0},
        "cv": 5,
    }


class FakeInner:
    """A double of the inner pipeline: keeps its constructor keywords and the arguments of
    every fit, runs ``on_fit`` (when set) and then takes ``state``."""
    made = []

    def __init__(self, **kw):
        self.kw = kw
        self.random_state = kw["random_state"]
        self.model_list = kw["model_list"]
        self.subsample = kw["subsample"]
        self.fits = []
        self.on_fit = None
        self.state = inner_state()
        self._fitted = False
        self.trained_model = None
        self.top_k_tuned_models = [{"fitted_model": vekRF()}, {"fitted_model": vekDT()}]
        FakeInner.made.append(self)

    def is_fitted(self):
        return self._fitted

    def fit(self, ds, **kw):
        self.fits.append((ds, kw))
        if self.on_fit is not None:
            self.on_fit(self, ds, kw)
        self._state = self.state
        self.classes_ = np.array([0, 1])
        self.selected_features = [1]
        self.selected_features_names = ["B"]
        self.total_evals = 7
        self._fitted = True
        return self

    def predict(self, ds):
        return ("predicted", ds)

    def predict_proba(self, ds):
        return ("probabilities", ds)


class FakeExplainer:
    """A double of the feature-impact wrapper keeping every explain call."""

    def __init__(self, **kw):
        self.kw = kw
        self.calls = []
        self.super = type("Super", (), {"_score_metric": None})()
        self._score_metric = None

    def explain(self, model, df, target, **kw):
        self.calls.append((model, target, kw))
        return ("impact", type(model).__name__)


