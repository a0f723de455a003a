"""The subset evaluator (a stand-in of the outside component): scores feature subsets for
algorithms by cross-validation of small builds on folds that are made once.

A case is (algorithm, ranking name, sorted feature ids[, ...]). Each distinct (algorithm,
ids) is built once per fold, the folds of all new cases running together on the AutoML
execution engine; its record stays in ``execution_results`` under (algorithm,
tuple(ids)) for later calls. A record has eight members: algorithm, ids, mean score, the
fold scores, the fold times, ranking name, parameters and the training shape. An empty id
list is scored by the prior-only prediction (the majority class, or the mean target) and
makes no record, so no run can choose zero features."""
import time

import numpy as np
import pandas as pd

from vek.automl.core import get_config
from vek.automl.utils.log import getLogger


def _fold_job(est, train, valid, scoring, key, ids):
    """One fold of one case: the parts cut to the case's features, then fit and score."""
    from vek.automl.models.core import evaluate_fold
    return evaluate_fold(est, train.get_data_subset(ids), valid.get_data_subset(ids),
                         scoring, key, False)


class SubsetEvaluator:
    """Scores of feature subsets on sampled folds of ``ds`` (or on the pair ``ds``,
    ``ds_valid`` when ``cv`` is None)."""

    def __init__(self, ds, ds_valid=None, cv=5, train_sample_size=5000, valid_sample_size=5000,
                 random_state=7, stoptime=None):
        cfg = get_config()
        self.ds = ds
        self.ds_valid = ds_valid
        self.cv = cv
        self.train_sample_size = train_sample_size
        self.valid_sample_size = valid_sample_size
        self.random_state = random_state
        self.stoptime = stoptime
        self.task = cfg.task
        self.scoring = cfg.scoring
        self.execution_results = {}
        self.logger = getLogger(__name__)
        self._stats = {"cases": 0, "builds": 0, "hits": 0, "nans": 0, "seconds": 0.0}
        self._prior = None
        self.folds = self._make_folds()

    def _make_folds(self):
        stratify = str(self.task).lower() == "classification"
        if self.cv is None:
            assert self.ds_valid is not None, "a validation set is needed without cv"
            pairs = [(self.ds, self.ds_valid)]
        else:
            pairs = [self.ds.get_fold(i, cv=self.cv, shuffle=True, random_state=self.random_state,
                                      stratify=stratify)
                     for i in range(self.ds.get_n_splits(cv=self.cv))]
        return [(train.get_sample(int(self.train_sample_size), random_state=self.random_state,
                                  per_class_sample=True),
                 valid.get_sample(int(self.valid_sample_size), random_state=self.random_state,
                                  per_class_sample=True, valid_sample=True))
                for train, valid in pairs]

    def _estimator(self, algorithm):
        from vek.automl.feature_selection.defaults import get_micro_model_params
        from vek.automl.models import get_model, set_estimator_params
        est = get_model(algorithm)
        params = get_micro_model_params(algorithm)
        if params:
            set_estimator_params(est, params)
        return est

    def _prior_score(self):
        """The score of predicting the prior alone (majority class or mean target) on the
        validation parts, averaged over the folds."""
        if self._prior is None:
            from vek.automl.models.registry import _metric_on_predictions
            classif = str(self.task).lower() == "classification"
            metric = self.scoring if isinstance(self.scoring, str) else ("accuracy" if classif else "r2")
            scores = []
            for train, valid in self.folds:
                y_train = pd.Series(list(train._qen_y.pull()))
                y_valid = pd.Series(list(valid._qen_y.pull()))
                guess = y_train.mode().iloc[0] if classif else float(y_train.mean())
                pred = y_valid.copy()
                pred[:] = guess
                scores.append(float(_metric_on_predictions(y_valid, pred, metric)))
            self._prior = float(np.mean(scores))
        return self._prior

    def get_scores(self, cases):
        """One score per case, in case order: the mean fold score, NaN when a fold did not
        finish before the stop time."""
        start = time.time()
        cases = list(cases)
        self._stats["cases"] += len(cases)
        todo = {}
        for case in cases:
            ids = [int(i) for i in case[2]]
            key = (case[0], tuple(ids))
            if not ids:
                continue
            if key in self.execution_results or key in todo:
                self._stats["hits"] += 1
            else:
                todo[key] = (case[1], ids)
        if todo:
            self._run(todo)
        out = []
        for case in cases:
            ids = tuple(int(i) for i in case[2])
            out.append(self._prior_score() if not ids else self.execution_results[(case[0], ids)][2])
        self._stats["seconds"] += time.time() - start
        return out

    def _run(self, todo):
        scoring = [self.scoring]
        jobs, keys = [], []
        for key, (ranking, ids) in todo.items():
            est = self._estimator(key[0])
            for f, (train, valid) in enumerate(self.folds):
                jobs.append((est, train, valid, scoring, "%s_%d" % (key[0], f), ids))
                keys.append(key)
        from vek.automl.xengine import parallel_sync
        results = list(parallel_sync(_fold_job, jobs, stoptime=self.stoptime))
        self._stats["builds"] += len(jobs)
        per_key = {}
        for key, r in zip(keys, results):
            if r is None:
                per_key.setdefault(key, []).append((np.nan, np.nan))
            else:
                per_key.setdefault(key, []).append((float(r[1][0]), float(r[3])))
        for key, folds in per_key.items():
            ranking, ids = todo[key]
            scores = np.array([s for s, _ in folds], dtype=float)
            times = np.array([t for _, t in folds], dtype=float)
            mean = float(np.mean(scores))
            if np.isnan(mean):
                self._stats["nans"] += 1
            est = self._estimator(key[0])
            shape = (min(int(self.folds[0][0].n_instances()), int(self.train_sample_size)), len(ids))
            self.execution_results[key] = (key[0], list(ids), mean, scores, times, ranking,
                                           est.get_params(), shape)

    def get_stats(self):
        """Counts of cases asked, fold builds run, cases answered from earlier records, NaN
        results, and the seconds spent in ``get_scores``."""
        return dict(self._stats)
