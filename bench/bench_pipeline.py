"""The AutoML Pipeline against FLAML at the same 120-s budget on the same rows.

Eight generated tasks, four classification and four regression, each of a shape of its own
(XOR of signs, a checkerboard, angle sectors of a ring, a noisy logistic model with
interactions; sums of sines and squares, a piecewise surface, products of features, a
linear model with collinear columns and noise growing with one feature), 3,000-6,000 rows,
seeds 1701-1708. 25 % of the rows are held out (stratified for classification, seed 0).
The Pipeline trains on the in-database training table (case id "ID") and predicts the test
table; FLAML trains on the same rows in memory, in a process of its own running at the same
time (each with 2 workers). HistGradientBoosting at its defaults is the floor. Scores:
accuracy, R^2, both in the client on the held-out rows.

Printed per task: each score, the Pipeline's time used (and its share of the budget), the
algorithm chosen, how many ranked algorithms were tuned; then the mean gaps to FLAML.
Targets: mean gap <= 0.02 (classification), <= 0.04 R^2 (regression), and at least 80 % of
the budget used while a ranked algorithm is still untuned.

    python bench/bench_pipeline.py [task ...] [--budget=120]

FLAML pins an xgboost older than the one the stand-in server's models need, so it lives in
an interpreter of its own: ``$VEK_BENCH_PEER_PYTHON`` (with bench/requirements-flaml.txt
installed; bench/run.py makes one) runs the FLAML side; by default this one does.
"""
import json
import os
import statistics
import subprocess
import sys
import time
import warnings

import numpy as np
import pandas as pd
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
from sklearn.metrics import accuracy_score, r2_score
from sklearn.model_selection import train_test_split

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import credentials  # noqa: E402

WORKERS = 2


def _xor(rng):
    X = rng.normal(size=(5000, 8))
    y = ((X[:, 0] > 0) ^ (X[:, 1] > 0)).astype(int)
    flip = rng.random_sample(len(y)) < 0.05
    return X, np.where(flip, 1 - y, y)


def _checker(rng):
    X = rng.uniform(-2, 2, size=(5000, 6))
    y = ((np.floor(X[:, 0]) + np.floor(X[:, 1])) % 2).astype(int)
    return X, y


def _sectors(rng):
    r = rng.uniform(0.5, 2.0, 4000)
    a = rng.uniform(0, 2 * np.pi, 4000)
    X = np.column_stack([r * np.cos(a), r * np.sin(a), rng.normal(size=(4000, 5))])
    y = (np.floor((a + 0.4 * r) / (2 * np.pi / 3)) % 3).astype(int)
    return X, y


def _logit(rng):
    X = rng.normal(size=(6000, 10))
    z = X[:, 0] - 0.8 * X[:, 1] + 1.2 * X[:, 2] * X[:, 3] - 0.5 * X[:, 4] ** 2
    y = (rng.random_sample(6000) < 1 / (1 + np.exp(-2 * z))).astype(int)
    return X, y


def _sines(rng):
    X = rng.uniform(-2, 2, size=(6000, 8))
    y = np.sin(3 * X[:, 0]) + X[:, 1] ** 2 - np.abs(X[:, 2]) + 0.3 * rng.normal(size=6000)
    return X, y


def _piecewise(rng):
    X = rng.uniform(0, 1, size=(5000, 7))
    y = (3 * (X[:, 0] > 0.5) - 2 * (X[:, 1] > 0.3) * (X[:, 2] < 0.6) + 1.5 * X[:, 3]
         + 0.2 * rng.normal(size=5000))
    return X, y


def _products(rng):
    X = rng.normal(size=(5000, 9))
    y = X[:, 0] * X[:, 1] + X[:, 2] * X[:, 3] + np.exp(X[:, 4] / 2) + 0.2 * rng.normal(size=5000)
    return X, y


def _collinear(rng):
    base = rng.normal(size=(3000, 5))
    X = np.column_stack([base, base[:, :3] + 0.05 * rng.normal(size=(3000, 3)),
                         rng.normal(size=(3000, 2))])
    w = np.array([1.5, -2.0, 0.7, 0.0, 1.0, 0.5, 0.0, -0.3, 0.0, 0.0])
    y = X @ w + (0.5 + np.abs(X[:, 0])) * rng.normal(size=3000)
    return X, y


TASKS = {
    "xor": ("classification", _xor, 1701),
    "checker": ("classification", _checker, 1702),
    "sectors": ("classification", _sectors, 1703),
    "logit": ("classification", _logit, 1704),
    "sines": ("regression", _sines, 1705),
    "piecewise": ("regression", _piecewise, 1706),
    "products": ("regression", _products, 1707),
    "collinear": ("regression", _collinear, 1708),
}


def split(name):
    task, make, seed = TASKS[name]
    X, y = make(np.random.RandomState(seed))
    X = np.round(X, 6)
    return (task,) + tuple(train_test_split(X, y, test_size=0.25, random_state=0,
                                            stratify=y if task == "classification" else None))


def score(task, y_true, y_pred):
    return accuracy_score(y_true, y_pred) if task == "classification" else r2_score(y_true, y_pred)


def run_flaml(name, budget):
    from flaml import AutoML
    task, X_tr, X_te, y_tr, y_te = split(name)
    automl = AutoML()
    start = time.time()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        automl.fit(X_tr, y_tr, task=task, time_budget=budget, n_jobs=WORKERS, seed=0, verbose=0,
                   metric="accuracy" if task == "classification" else "r2")
    took = time.time() - start
    return {"score": score(task, y_te, automl.predict(X_te)), "time": took,
            "algo": automl.best_estimator}


def run_floor(task, X_tr, X_te, y_tr, y_te):
    from threadpoolctl import threadpool_limits
    est = HistGradientBoostingClassifier() if task == "classification" else HistGradientBoostingRegressor()
    # as many threads as the others get: a team of one per core spins for minutes on a
    # loaded machine
    with threadpool_limits(WORKERS):
        est.fit(X_tr, y_tr)
        return score(task, y_te, est.predict(X_te))


def run_pipeline(name, budget):
    import vek
    import vek.automl
    task, X_tr, X_te, y_tr, y_te = split(name)
    cols = ["F%d" % i for i in range(X_tr.shape[1])]
    train = pd.DataFrame(X_tr, columns=cols)
    train.insert(0, "ID", np.arange(1, len(train) + 1))
    train["TARGET"] = y_tr
    test = pd.DataFrame(X_te, columns=cols)
    table = "BP_" + name.upper()
    vek.create(train, table=table + "_TRAIN")
    vek.create(test, table=table + "_TEST")
    try:
        tr = vek.sync(table=table + "_TRAIN")
        te = vek.sync(table=table + "_TEST")
        pipe = vek.automl.Pipeline(mining_function=task, parallel=WORKERS,
                                   score_metric="accuracy" if task == "classification" else "r2")
        start = time.time()
        pipe.fit(tr[["ID"] + cols], tr["TARGET"], case_id="ID", time_budget=budget)
        took = time.time() - start
        pred = np.asarray(pipe.predict(te[cols]))
        state = pipe.pipeline._state
        ranked = list(state.get("ranked_models") or [])
        tuned = sum(1 for k in state if k.startswith("tamsel_"))
        timings = {k: round(v, 1) for k, v in state.get("timings", {}).items()}
        return {"score": score(task, y_te, pred), "time": took, "algo": pipe.selected_model_,
                "ranked": ranked, "tuned": tuned, "timings": timings}
    finally:
        vek.drop(table=table + "_TRAIN")
        vek.drop(table=table + "_TEST")


def main():
    budget = 120
    names = []
    for a in sys.argv[1:]:
        if a.startswith("--budget="):
            budget = int(a.split("=", 1)[1])
        elif a.startswith("--flaml="):
            print(json.dumps(run_flaml(a.split("=", 1)[1], budget)))
            return
        else:
            names.append(a)
    names = names or list(TASKS)
    import vek
    c = credentials()
    vek.connect(user=c["test"]["user"], password=c["test"]["password"], host=c["host"],
                port=c["port"], service_name=c["service_name"], automl=True)
    gaps = {"classification": [], "regression": []}
    short = []
    try:
        for name in names:
            task, X_tr, X_te, y_tr, y_te = split(name)
            floor = run_floor(task, X_tr, X_te, y_tr, y_te)
            peer = subprocess.Popen([os.environ.get("VEK_BENCH_PEER_PYTHON") or sys.executable,
                                     os.path.abspath(__file__), "--flaml=" + name,
                                     "--budget=%d" % budget], stdout=subprocess.PIPE, text=True)
            ours = run_pipeline(name, budget)
            out, _ = peer.communicate()
            flaml = json.loads(out.strip().splitlines()[-1])
            gap = flaml["score"] - ours["score"]
            gaps[task].append(gap)
            share = ours["time"] / budget
            untuned = len(ours["ranked"]) > ours["tuned"]
            if untuned and share < 0.8:
                short.append(name)
            print("%-9s %-14s Pipeline %.4f (%s, %.0f s = %.0f %% of budget, %d of %d ranked tuned; %s) "
                  "FLAML %.4f (%s, %.0f s) HGB %.4f gap %+.4f"
                  % (name, task, ours["score"], ours["algo"], ours["time"], 100 * share, ours["tuned"],
                     len(ours["ranked"]), ours["timings"], flaml["score"], flaml["algo"], flaml["time"],
                     floor, gap), flush=True)
    finally:
        vek.disconnect()
    for task, target in (("classification", 0.02), ("regression", 0.04)):
        if gaps[task]:
            print("%s mean gap FLAML - Pipeline: %+.4f (target <= %.2f)"
                  % (task, statistics.mean(gaps[task]), target))
    print("tasks ending before 80 %% of the budget with a ranked algorithm untuned: %s"
          % (", ".join(short) or "none"))


if __name__ == "__main__":
    main()
