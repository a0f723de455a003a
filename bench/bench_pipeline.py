"""The AutoML Pipeline against FLAML at equal time budgets.

Data sets: scikit-learn's breast cancer, wine, digits and diabetes, and generated
20,000-row classification and regression sets. Each is split 80/20 once (stratified for
classification, seed 0); the Pipeline trains on the in-database training table and predicts
the test table, FLAML trains on the same rows in memory; both test predictions are scored
in the client with the same metric (balanced accuracy; mean squared error for regression)
and 4 workers each. FLAML runs with its default estimators and again restricted to forest
and linear models.

Printed per data set and budget (60 and 180 s): the test-score gap Pipeline minus FLAML
(for regression the MSE ratio Pipeline/FLAML), and the budget the Pipeline needs to reach
FLAML's 60-s score (doubling from 30 s, up to 480 s), as a ratio to 60 s.
Targets: median gap >= -0.01 (worst >= -0.03; regression MSE within 5 %), budget ratio <= 2x.

    python bench/bench_pipeline.py [data set ...] [--budgets 60,180]

Uses the stand-in's test user (credentials file of tarvex/README.md); its tables and models
are dropped with the session."""
import json
import os
import statistics
import sys
import time
import warnings

import numpy as np
import pandas as pd
from sklearn import datasets
from sklearn.metrics import balanced_accuracy_score, mean_squared_error
from sklearn.model_selection import train_test_split

import vek
import vek.automl

WORKERS = 4
FLAML_LIMITED = {"classification": ["rf", "lrl1"], "regression": ["rf", "lassolars"]}


def _generated(kind):
    if kind == "classification":
        X, y = datasets.make_classification(n_samples=20000, n_features=20, n_informative=8,
                                            random_state=0)
    else:
        X, y = datasets.make_regression(n_samples=20000, n_features=20, n_informative=8,
                                        noise=10.0, random_state=0)
    return X, y


SETS = {
    "breast_cancer": ("classification", lambda: datasets.load_breast_cancer(return_X_y=True)),
    "wine": ("classification", lambda: datasets.load_wine(return_X_y=True)),
    "digits": ("classification", lambda: datasets.load_digits(return_X_y=True)),
    "diabetes": ("regression", lambda: datasets.load_diabetes(return_X_y=True)),
    "gen_classification": ("classification", lambda: _generated("classification")),
    "gen_regression": ("regression", lambda: _generated("regression")),
}


def score(task, y_true, y_pred):
    if task == "classification":
        return balanced_accuracy_score(y_true, y_pred)
    return mean_squared_error(y_true, y_pred)


def better_or_equal(task, a, b):
    return a >= b if task == "classification" else a <= b * 1.05


class Split:
    def __init__(self, name, task, X, y):
        self.name, self.task = name, task
        strat = y if task == "classification" else None
        self.X_tr, self.X_te, self.y_tr, self.y_te = train_test_split(
            X, y, test_size=0.2, random_state=0, stratify=strat)
        cols = ["F%d" % i for i in range(X.shape[1])]
        train = pd.DataFrame(self.X_tr, columns=cols).round(6)
        train["TARGET"] = self.y_tr
        test = pd.DataFrame(self.X_te, columns=cols).round(6)
        vek.create(train, table="BP_TRAIN_" + name.upper())
        vek.create(test, table="BP_TEST_" + name.upper())
        self.cols = cols
        self.train = vek.sync(table="BP_TRAIN_" + name.upper())
        self.test = vek.sync(table="BP_TEST_" + name.upper())

    def drop(self):
        for t in ("BP_TRAIN_", "BP_TEST_"):
            vek.drop(table=t + self.name.upper())


def run_pipeline(split, budget):
    pipe = vek.automl.Pipeline(mining_function=split.task, parallel=WORKERS,
                               score_metric="balanced_accuracy" if split.task == "classification"
                               else "neg_mean_squared_error",
                               feature_impact_opts={"enable": False})
    start = time.time()
    pipe.fit(split.train[split.cols], split.train["TARGET"], time_budget=budget)
    took = time.time() - start
    pred = np.asarray(pipe.predict(split.test[split.cols]))
    return score(split.task, split.y_te, pred), took


def run_flaml(split, budget, estimators="auto"):
    from flaml import AutoML
    automl = AutoML()
    metric = "balanced_accuracy" if split.task == "classification" else "mse"
    if metric == "balanced_accuracy":
        def metric(X_val, y_val, estimator, labels, X_train, y_train, *a, **k):
            return 1 - balanced_accuracy_score(y_val, estimator.predict(X_val)), {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        automl.fit(split.X_tr, split.y_tr, task=split.task, time_budget=budget, metric=metric,
                   n_jobs=WORKERS, estimator_list=estimators, seed=0, verbose=0)
    return score(split.task, split.y_te, automl.predict(split.X_te))


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    budgets = [60, 180]
    for a in sys.argv[1:]:
        if a.startswith("--budgets="):
            budgets = [int(b) for b in a.split("=", 1)[1].split(",")]
    names = args or list(SETS)
    home = os.environ.get("VEK_HOME", "/opt/vek")
    with open(os.path.join(home, "credentials.json")) as f:
        cred = json.load(f)
    vek.connect(user=cred["test"]["user"], password=cred["test"]["password"], host=cred["host"],
                port=cred["port"], service_name=cred["service_name"], automl=True)
    gaps, mse_ratios, budget_ratios = [], [], []
    try:
        for name in names:
            task, load = SETS[name]
            X, y = load()
            split = Split(name, task, np.asarray(X, dtype=float), np.asarray(y))
            try:
                flaml60 = None
                for budget in budgets:
                    ours, took = run_pipeline(split, budget)
                    full = run_flaml(split, budget)
                    limited = run_flaml(split, budget, FLAML_LIMITED[task])
                    if budget == budgets[0]:
                        flaml60 = full
                    if task == "classification":
                        gap = ours - full
                        gaps.append(gap)
                        print("%s %ds: Pipeline %.4f (%.0f s), FLAML %.4f, FLAML forest/linear %.4f; "
                              "gap %+.4f" % (name, budget, ours, took, full, limited, gap))
                        print("%s %ds balanced accuracy Pipeline/FLAML: %.3fx" % (name, budget, ours / full))
                    else:
                        ratio = ours / full
                        mse_ratios.append(ratio)
                        print("%s %ds: Pipeline MSE %.4g (%.0f s), FLAML %.4g, FLAML forest/linear %.4g"
                              % (name, budget, ours, took, full, limited))
                        print("%s %ds MSE Pipeline/FLAML: %.3fx" % (name, budget, ratio))
                need = None
                b = 30
                while b <= 480:
                    ours, _ = run_pipeline(split, b)
                    if better_or_equal(task, ours, flaml60):
                        need = b
                        break
                    b *= 2
                ratio = (need / budgets[0]) if need else float("inf")
                budget_ratios.append(ratio)
                print("%s budget to reach FLAML's %ds score: %s -> %.2fx"
                      % (name, budgets[0], "%d s" % need if need else "> 480 s", ratio))
            finally:
                split.drop()
    finally:
        vek.disconnect()
    if gaps:
        print("classification gap median %+.4f, worst %+.4f (targets >= -0.01, >= -0.03)"
              % (statistics.median(gaps), min(gaps)))
    if mse_ratios:
        print("regression MSE Pipeline/FLAML worst: %.3fx (target <= 1.05x)" % max(mse_ratios))
    if budget_ratios:
        print("budget ratio to reach FLAML's score, median: %.2fx (target <= 2x)"
              % statistics.median(budget_ratios))


if __name__ == "__main__":
    main()
