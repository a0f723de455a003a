"""Adaptive balanced sampling against the full learning curve, in the database.

Four generated tasks of 50,000 rows each (10,000 by default, to keep a run of all the
benchmarks short): three classification tasks whose learning curves flatten early (easy),
midway (medium) and late (hard), scored by accuracy with the in-database decision tree, and
make_friedman1, scored by R2 with the in-database linear model. Ours: `run_calvet` in
k-fold mode (5 folds, delay 1, the AutoML interface's bottom size of 1000 rows and
computed candidate sizes), at the thresholds 0.05 and 0.01. Anchor, in the same run: the
learning curve, 5-fold cross-validation at every candidate size on the same sampled folds;
its knee is the smallest size whose score is within 1 % of the best. Printed per task and
threshold: the size found / the knee, the curve's score at the size found / its best score
(targets >= 0.95 at 0.05, >= 0.99 at 0.01) and the sampling time / the curve's time
(target <= 0.35).

    python bench/bench_calvet.py            # 10,000 rows per task (about ten minutes here)
    python bench/bench_calvet.py 50000      # the full size (about half an hour here)

Uses the stand-in's test user from the credentials file ($VEK_CREDENTIALS, else
$VEK_HOME/credentials.json, else /opt/vek/credentials.json)."""
import sys
import time

import numpy as np
import pandas as pd
from sklearn.datasets import make_classification, make_friedman1
from _common import connect, credentials

FOLDS = 5
SEED = 7
BOTTOM = 1000
SCORE_TARGET = {0.05: 0.95, 0.01: 0.99}


def tasks(n):
    """(name, task, model, scoring, X, y) of the four generated tasks."""
    def clf(informative, sep, flip, clusters, seed):
        return make_classification(n_samples=n, n_features=12, n_informative=informative, n_redundant=0,
                                   n_clusters_per_class=clusters, class_sep=sep, flip_y=flip, random_state=seed)
    out = []
    for name, args in (("easy", (2, 2.0, 0.01, 1, 1)), ("medium", (6, 1.0, 0.02, 2, 2)),
                       ("hard", (12, 0.6, 0.02, 4, 3))):
        X, y = clf(*args)
        out.append((name, "classification", "vekDT", "accuracy", X, y))
    X, y = make_friedman1(n_samples=n, n_features=10, noise=1.0, random_state=4)
    out.append(("friedman1", "regression", "vekGLM", "r2", X, y))
    return out


def learning_curve(ds, model, scoring, sizes, is_clf):
    """The mean 5-fold score at every size, on the folds the sampling draws at that size."""
    scores = []
    for size in sizes:
        folds = [ds.get_sampled_fold(k, cv=FOLDS, size=int(size), shuffle=True, random_state=SEED,
                                     stratify=is_clf, return_indexes=True) for k in range(FOLDS)]
        res = ds.cross_validate(estimators=[model], ds_valid=None, scoring=[scoring], cv=folds, n_jobs=1,
                                random_state=SEED, stoptime=None)
        scores.append(float(np.mean(np.asarray(res[0]["scores"]).ravel())))
    return scores


def run_task(mt, name, task, algo, scoring, X, y):
    from vek.automl import models
    from vek.automl.core import get_config
    from vek.automl.dataset import ZULDataset
    from vek.automl.dataset import calvet

    table = "BENCH_CALVET_" + name.upper()
    feats = ["F%d" % (i + 1) for i in range(X.shape[1])]
    df = pd.DataFrame(np.round(X, 6), columns=feats)
    df.insert(0, "ID", np.arange(1, len(df) + 1))
    df["T"] = y if task == "classification" else np.round(y, 6)
    try:
        mt.drop(table=table)
    except Exception:
        pass
    mt.create(df, table)
    try:
        frame = mt.sync(table=table)
        get_config().set(task=task, visual=False)
        ds = ZULDataset(frame[feats], frame["T"], frame["ID"])
        is_clf = task == "classification"
        sizes = calvet.get_points_list(ds, FOLDS, BOTTOM, ds.get_ads_top_limit(cv=FOLDS, random_state=SEED))
        t = time.perf_counter()
        curve = learning_curve(ds, models.get_model(algo), scoring, sizes, is_clf)
        t_curve = time.perf_counter() - t
        at = dict(zip((int(s) for s in sizes), curve))
        best = max(curve)
        knee = next(int(s) for s, c in zip(sizes, curve) if c >= best - 0.01 * abs(best))
        print("%s (%s, %s): sizes %s" % (name, algo, scoring, [int(s) for s in sizes]))
        print("  curve %s, knee %d, %.1fs" % (["%.4f" % c for c in curve], knee, t_curve))
        for threshold in (0.05, 0.01):
            t = time.perf_counter()
            info = calvet.run_calvet(
                ds_train=ds, model=models.get_model(algo), scoring=scoring, cv=FOLDS, ds_valid=None,
                random_state=SEED, min_samples_per_class=BOTTOM, sample_points_list=[],
                sample_valid_points_list=[], delay=1, threshold=threshold, stoptime=None)[3]
            spent = time.perf_counter() - t
            found = int(info["final_sample_pt"])
            print("  threshold %.2f: found %d / knee %d = %.2f; score at found / best: %.3fx (target >= %.2fx); "
                  "time / curve time: %.2fx (target <= 0.35x)  [%.1fs, %d of %d sizes]"
                  % (threshold, found, knee, found / knee, at[found] / best, SCORE_TARGET[threshold],
                     spent / t_curve, spent, len(info["record_trials"]), len(sizes)), flush=True)
        del ds, frame
    finally:
        mt.drop(table=table)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    c = credentials()
    from vek.core import methods as mt
    connect(mt, c)
    try:
        print("rows per task: %d, %d-fold, bottom size %d, delay 1" % (n, FOLDS, BOTTOM))
        for spec in tasks(n):
            run_task(mt, *spec)
    finally:
        mt.disconnect()


if __name__ == "__main__":
    main()
