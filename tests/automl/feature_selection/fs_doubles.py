"""Small doubles for the feature-selection unit tests: a dataset that only knows its
columns, a scripted subset evaluator, a subset predictor that returns fixed shares, and the
rankings, simple-ranking and training-row services they stand for."""
import math
import sys
import types

import numpy as np


class Ranking:
    """A feature ranking: ids best first by score (ties by id), a read cursor."""

    def __init__(self, name, values, runtime=0.0):
        self.previous_id = -1
        self.name = name
        self.runtime = runtime
        vals = [0.0 if v is None else abs(float(v)) for v in values]
        self.ranking = sorted(enumerate(vals), key=lambda p: -p[1])

    def get_next(self):
        self.previous_id += 1
        return self.ranking[self.previous_id]

    def reset_counter(self):
        self.previous_id = -1

    def prioritize_min_features(self, x):
        assert isinstance(x, list), "Expecting list of minimum features"
        self.ranking = ([p for p in self.ranking if p[0] in x]
                        + [p for p in self.ranking if p[0] not in x])
        return len(x)

    def get_first_x(self, x):
        x = max(0, min(x, len(self.ranking)))
        self.previous_id = x - 1
        return [p[0] for p in self.ranking[:x]]

    def get_all_IDs(self):
        return [p[0] for p in self.ranking]

    def __repr__(self):
        return "{0}".format(self.name)


class AVGRanking(Ranking):
    def __init__(self, rankings):
        n = len(rankings[0].ranking)
        tot = [0.0] * n
        for r in rankings:
            for i, s in r.ranking:
                tot[i] += s / len(rankings)
        super().__init__("AVGRanking", tot, sum(r.runtime for r in rankings))


class Dataset:
    """Knows its columns; a sample is itself, recorded in `samples`."""

    def __init__(self, columns, rows=100):
        self.columns = list(columns)
        self.rows = rows
        self.samples = []

    def n_features(self):
        return len(self.columns)

    def n_instances(self):
        return self.rows

    def get_sample(self, size=5000, random_state=7, stratify=False, per_class_sample=False,
                   valid_sample=False):
        self.samples.append((size, random_state, stratify))
        return self


class Evaluator:
    """Scores a case by `score(algo, ids)`; records keyed (algo, ids) kept across calls."""

    made = []

    def __init__(self, ds, score=None, **kw):
        self.ds, self.kw = ds, kw
        self.score = score or Evaluator.default_score
        self.execution_results = {}
        self.calls = []
        Evaluator.made.append(self)

    @staticmethod
    def default_score(algo, ids):
        return 0.5 + 0.01 * len(ids)

    def get_scores(self, cases):
        self.calls.append(list(cases))
        out = []
        for c in cases:
            algo, ids = c[0], list(c[2])
            s = float(self.score(algo, ids))
            self.execution_results.setdefault((algo, tuple(ids)),
                                              [algo, ids, s, {}, 0.0, 0.0, None, None])
            out.append(s)
        return out

    def get_stats(self):
        return {"cases": sum(len(c) for c in self.calls)}


class Predictor:
    """Predicts the share `share` of every ranking, as the subset predictor does."""

    share = 0.5
    loads = []

    def __init__(self):
        self.regressor = None
        self.regressor_file = "MM_FS_ACC"
        self.module = "FeatureSelection"
        self._state = {"predictions": {}, "metafeatures": {}, "metapreds": {}, "metaresults": {}}
        self.trained = []

    def get_subsets(self, rankings, algorithms, ds, subset_evaluator):
        n = ds.n_features()
        out = []
        for a in algorithms:
            for r in rankings:
                k = max(min(int(np.round(self.share * n)), n), 1)
                sub = r.get_all_IDs()[:k]
                out.append((a, str(r), sub))
                self._state["metapreds"][(a, str(r))] = {"subset": sorted(sub), "length": len(sub),
                                                        "score": math.nan}
                self._state["metaresults"][(a, str(r))] = {"scores": [0.6, 0.7, 0.8, 0.9],
                                                          "subsets": [], "lengths": [1, 2, 3, n]}
        return out

    def train(self, meta_dataset, tune_regressors=False, save=False):
        self.trained.append((meta_dataset, tune_regressors, save))


def install(monkeypatch, simple=None, model=object()):
    """Puts the doubles in place of the rankings, predictor, evaluator, training rows and
    the meta-feature services (`model` is what the meta-model loader gives). Returns the
    record of the training-row requests (`rows`) and of the loader's calls (`loads`)."""
    Evaluator.made = []
    for name, attrs in {
        "vek.automl.feature_selection.grellin": {"FeatureRanking": Ranking, "AVGRanking": AVGRanking},
        "vek.automl.feature_selection.nevket": {"SubsetPredictor": Predictor},
        "vek.automl.feature_selection.evaluator": {"SubsetEvaluator": Evaluator},
        "vek.automl.feature_selection.lostrum": {},
    }.items():
        mod = types.ModuleType(name)
        mod.__dict__.update(attrs)
        monkeypatch.setitem(sys.modules, name, mod)
    rows = []

    def generate_training_lostrum(algos, rankings, ds, best_detail, subset_evaluator):
        rows.append((list(algos), [str(r) for r in rankings], ds, dict(best_detail)))
        return [{"mf": [0], "n": ["data_id"]}]

    sys.modules["vek.automl.feature_selection.lostrum"].generate_training_lostrum = \
        generate_training_lostrum
    import vek.automl.metafeatures.core as core

    def get_simple_rankings(sample, stoptime=None):
        if simple is not None:
            return simple
        n = sample.n_features()
        return {"beta": ([n - i for i in range(n)], 0.25),
                "alpha": ([i + 1 for i in range(n)], 0.5)}

    monkeypatch.setattr(core, "get_simple_rankings", get_simple_rankings, raising=False)
    loads = []

    def load_metamodel(name, family=None):
        loads.append((name, family))
        return model

    monkeypatch.setattr(core, "load_metamodel", load_metamodel)
    return types.SimpleNamespace(rows=rows, loads=loads)
