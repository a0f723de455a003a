"""Algorithm selection by meta-learning against full cross-validation of every candidate.

Six held-out tasks of 20,000 rows (four classification, two regression; not in the
training corpus). Ours: ``ModelSelection.predict`` (base meta-features, micro-models on
sampled folds, the stored meta-models), timed as T_select. Anchors in the same run: every
candidate's 5-fold cross-validation on all rows (the oracle's score S* and its time T*),
and the algorithm that is best on average over the corpus's collected rows. For each task
it prints the selected algorithm's share (S - S_worst) / (S* - S_worst), the anchor's
share, whether the oracle's best is in our top 3, and T_select / T*.

Set BENCH_AS_ROWS to use fewer rows per task. Uses the stand-in's test user from the
credentials file ($VEK_CREDENTIALS, else $VEK_HOME/credentials.json)."""
import os
import time

import numpy as np
import pandas as pd

ROWS = int(os.environ.get("BENCH_AS_ROWS", "20000"))


def tasks():
    from sklearn import datasets
    out = []
    for name, kw in [("clf_a", dict(n_features=20, n_informative=8, n_classes=2, flip_y=0.05, random_state=101)),
                     ("clf_b", dict(n_features=35, n_informative=6, n_classes=3, random_state=102)),
                     ("clf_c", dict(n_features=12, n_informative=10, n_classes=5, n_clusters_per_class=1,
                                    random_state=103)),
                     ("clf_d", dict(n_features=50, n_informative=5, n_classes=2, weights=[0.8, 0.2],
                                    random_state=104))]:
        X, y = datasets.make_classification(n_samples=ROWS, **kw)
        out.append((name, "classification", X, y))
    X, y = datasets.make_friedman1(n_samples=ROWS, n_features=15, noise=1.0, random_state=105)
    out.append(("reg_a", "regression", X, y))
    X, y = datasets.make_regression(n_samples=ROWS, n_features=25, n_informative=12, noise=30.0, random_state=106)
    out.append(("reg_b", "regression", X, y))
    return out


def best_on_average(kind):
    from vek.automl.metafeatures import collect
    rows = pd.read_csv(collect.ROWS)
    metric = "score_accuracy" if kind == "classification" else "score_r2"
    return rows[rows["kind"] == kind].groupby("algo")[metric].mean()


def share(s, scores):
    lo, hi = min(scores.values()), max(scores.values())
    return 1.0 if hi == lo else (s - lo) / (hi - lo)


def main():
    from vek.automl import models
    from vek.automl.core import get_config
    from vek.automl.dataset import create_dataset
    from vek.automl.metafeatures.collect import connect
    from vek.automl.model_selection import ModelSelection
    connect()
    ours, anchors, top3, times = [], [], 0, []
    for name, kind, X, y in tasks():
        metric = "accuracy" if kind == "classification" else "r2"
        get_config().set(task=kind, scoring=metric, backend="zul", xengine="threading",
                         xengine_opts={"n_jobs": 2, "shared_dir": None})
        ds = create_dataset(np.round(X, 6), y if kind == "classification" else np.round(y, 6))
        ms = ModelSelection()
        t = time.time()
        ranked = ms.predict(ds, cv=5)
        t_select = time.time() - t
        t = time.time()
        full = ds.cross_validate([models.get_model(a) for a in ms._models], scoring=[metric], cv=5, n_jobs=2)
        t_full = time.time() - t
        truth = {a: float(np.mean(r["scores"][0])) for a, r in zip(ms._models, full)}
        avg = best_on_average(kind)
        anchor = max((a for a in truth if a in avg.index), key=lambda a: avg[a])
        chosen = ranked[0][0]
        oracle = max(truth, key=truth.get)
        in3 = oracle in [a for a, _ in ranked[:3]]
        ours.append(share(truth[chosen], truth))
        anchors.append(share(truth[anchor], truth))
        top3 += in3
        times.append(t_select / t_full)
        print("%s: selected %s share %.3fx; best-on-average %s share %.3fx; oracle %s in top 3: %s; "
              "time T_select/T*: %.3fx" % (name, chosen, ours[-1], anchor, anchors[-1], oracle, in3, times[-1]),
              flush=True)
        del ds
    print("median share, selected: %.3fx" % float(np.median(ours)))
    print("median share, best on average: %.3fx" % float(np.median(anchors)))
    print("oracle best in the top 3: %d of %d" % (top3, len(ours)))
    print("median time T_select/T*: %.3fx" % float(np.median(times)))


if __name__ == "__main__":
    main()
