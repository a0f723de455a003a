"""Algorithm selection by meta-learning against full cross-validation of every candidate,
side by side in one run, on tasks that are not in the training corpus.

Ten held-out tasks: generated ones (three of 50,000 rows or more) and the bundled digits
(ten classes, which the corpus does not hold). For each task, timed by the wall clock:
``ModelSelection.predict`` (base meta-features, micro-models on sampled folds, the stored
meta-models) as T_select, and every candidate's 5-fold cross-validation on all rows as
T_full (the truth: each candidate's score S, and the best S*). Also from the same run: the
pick of the micro-models alone (the best micro-model mean), and the algorithm best on
average over the corpus's collected rows. For each pick it prints the regret S* - S and the
share (S - S_worst) / (S* - S_worst); then the means, and T_select / T_full summed over
the tasks and as the median per task.

    python bench/bench_algo_selection.py [--jobs N] [--scale F] [--save FILE] [TASK ...]
    python bench/bench_algo_selection.py --repick FILE

``--save`` keeps each task's meta-model inputs, micro-model means, truth and times in a JSON
file; ``--repick`` prints the table again from such a file with the meta-models stored now
(after a retraining, without running the tasks again).

``--scale`` multiplies the row counts (a quick run). Uses the stand-in's test user from
the credentials file ($VEK_CREDENTIALS, else $VEK_HOME/credentials.json)."""
import argparse
import os
import sys
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import connect  # noqa: E402


def tasks(scale=1.0):
    """(name, kind, X, y) of the held-out tasks."""
    from sklearn import datasets
    rng = np.random.RandomState(901)

    def n(k):
        return max(500, int(k * scale))

    out = []
    X, y = datasets.make_classification(n_samples=n(60000), n_features=24, n_informative=9,
                                        n_classes=2, flip_y=0.03, random_state=901)
    out.append(("clf_60k_24f_2c", "classification", X, y))
    X, y = datasets.make_classification(n_samples=n(30000), n_features=18, n_informative=7,
                                        n_classes=4, n_clusters_per_class=2, random_state=902)
    out.append(("clf_30k_18f_4c", "classification", X, y))
    X, y = datasets.make_classification(n_samples=n(25000), n_features=35, n_informative=5,
                                        n_classes=2, weights=[0.85, 0.15], random_state=903)
    out.append(("clf_25k_35f_2c_imb", "classification", X, y))
    X, y = datasets.make_moons(n_samples=n(50000), noise=0.25, random_state=904)
    X = np.hstack([X, rng.normal(size=(len(X), 3))])
    out.append(("moons_50k", "classification", X, y))
    X, y = datasets.make_gaussian_quantiles(n_samples=n(20000), n_features=6, n_classes=3,
                                            random_state=905)
    out.append(("quantiles_20k_3c", "classification", X, y))
    X, y = datasets.load_digits(return_X_y=True)
    out.append(("digits_10c", "classification", X, y))
    X, y = datasets.make_friedman1(n_samples=n(60000), n_features=12, noise=1.5, random_state=906)
    out.append(("friedman1_60k", "regression", X, y))
    X, y = datasets.make_regression(n_samples=n(25000), n_features=30, n_informative=12,
                                    noise=40.0, random_state=907)
    out.append(("reg_25k_30f", "regression", X, y))
    X, y = datasets.make_friedman3(n_samples=n(20000), noise=0.2, random_state=908)
    X = np.hstack([X, rng.normal(size=(len(X), 4))])
    out.append(("friedman3_20k_noise", "regression", X, y))
    X, y = datasets.make_sparse_uncorrelated(n_samples=n(30000), n_features=15, random_state=909)
    out.append(("sparse_uncorr_30k", "regression", X, y))
    return out


def best_on_average(kind):
    from vek.automl.metafeatures import collect
    rows = pd.read_csv(collect.ROWS)
    metric = "score_accuracy" if kind == "classification" else "score_r2"
    return rows[rows["kind"] == kind].groupby("algo")[metric].mean()


def share(s, scores):
    lo, hi = min(scores.values()), max(scores.values())
    return 1.0 if hi == lo else (s - lo) / (hi - lo)


def meta_pick(kind, metric, inputs, truth, n_rows):
    """The stored meta-models' pick among the candidates in ``truth`` of a task of ``n_rows``
    rows from their input rows (each algorithm's ``algorithm_features`` row with the base-10
    logarithm of the task's rows appended), as ``ModelSelection.predict`` picks."""
    from vek.automl.metafeatures import load_metamodel
    from vek.automl.metafeatures.train import SAMPLE_SIZE
    from vek.automl.model_selection.default import meta_scores, task_config
    stored = load_metamodel("MM_AS_%s" % kind, "ModelSelection")
    rows = {a: np.asarray(x[:-1], dtype=float) for a, x in inputs.items()}
    pred = meta_scores(stored, task_config(kind), metric, rows, n_rows, SAMPLE_SIZE)[0]
    ok = [a for a in pred if a in truth and np.isfinite(pred[a])]
    return max(ok, key=pred.get)


def scored(r):
    """Regret and share of each pick of a task's result."""
    truth, best = r["truth"], max(r["truth"].values())
    r["regret"] = {k: best - truth[a] for k, a in r["picks"].items()}
    r["share"] = {k: share(truth[a], truth) for k, a in r["picks"].items()}
    return r


def run_task(name, kind, X, y, jobs):
    import math
    from vek.automl import models
    from vek.automl.core import get_config
    from vek.automl.dataset import create_dataset
    from vek.automl.model_selection import ModelSelection
    from vek.automl.model_selection.default import algorithm_features
    metric = "accuracy" if kind == "classification" else "r2"
    get_config().set(task=kind, scoring=metric, backend="zul", xengine="threading",
                     xengine_opts={"n_jobs": jobs, "shared_dir": None})
    ds = create_dataset(np.round(X, 6), y if kind == "classification" else np.round(y, 6))
    ms = ModelSelection()
    t = time.time()
    ranked = ms.predict(ds, cv=5)
    t_select = time.time() - t
    micro = {a: float(np.mean(s)) for a, s in ms._state["metafeatures_micromodels_cvscores"].items()}
    t = time.time()
    full = ds.cross_validate([models.get_model(a) for a in ms._models], scoring=[metric], cv=5,
                             n_jobs=jobs, random_state=7)
    t_full = time.time() - t
    del ds
    truth = {a: float(np.mean(r["scores"][0])) for a, r in zip(ms._models, full)}
    truth = {a: s for a, s in truth.items() if np.isfinite(s)}
    avg = best_on_average(kind)
    inputs = {a: [float(v) for v in np.append(algorithm_features(
        ms._state["metafeatures_base"], ms._state["metafeatures_micromodels"], a, ms.config),
        math.log10(len(y)))] for a in ms._models}
    picks = {"meta": next(a for a, _ in ranked if a in truth),
             "micro": max((a for a in micro if a in truth and np.isfinite(micro[a])), key=micro.get),
             "average": max((a for a in truth if a in avg.index), key=lambda a: avg[a]),
             "full_cv": max(truth, key=truth.get)}
    return scored({"task": name, "kind": kind, "metric": metric, "rows": len(y), "picks": picks,
                   "truth": truth, "inputs": inputs, "t_select": t_select, "t_full": t_full,
                   "metamodel_used": bool(ms._state.get("metamodel_used"))})


def line(r):
    p = r["picks"]
    return "%-22s %6d  %-15s %-15s %-15s %-15s %8.4f %8.4f %8.3f %8.3f %7.1f %7.1f %6.3f" % (
        r["task"], r["rows"], p["meta"], p["micro"], p["average"], p["full_cv"],
        r["regret"]["meta"], r["regret"]["micro"], r["share"]["meta"], r["share"]["micro"],
        r["t_select"], r["t_full"], r["t_select"] / r["t_full"])


HEADER = ("%-22s %6s  %-15s %-15s %-15s %-15s %8s %8s %8s %8s %7s %7s %6s" % (
    "task", "rows", "meta pick", "micro pick", "average pick", "full-CV pick", "reg meta",
    "reg micr", "shr meta", "shr micr", "T_sel", "T_full", "ratio"))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--save", default=None)
    ap.add_argument("--repick", default=None)
    ap.add_argument("names", nargs="*")
    a = ap.parse_args(argv)
    if a.repick:
        import json
        with open(a.repick) as f:
            res = json.load(f)
        print(HEADER)
        for r in res:
            r["picks"]["meta"] = meta_pick(r["kind"], r["metric"], r["inputs"], r["truth"],
                                         r["rows"])
            print(line(scored(r)))
        return summary(res)
    import vek.core.methods as mt
    connect(mt)
    print(HEADER, flush=True)
    res = []
    for name, kind, X, y in tasks(a.scale):
        if a.names and name not in a.names:
            continue
        r = run_task(name, kind, X, y, a.jobs)
        res.append(r)
        print(line(r), flush=True)
        if a.save:
            import json
            with open(a.save, "w") as f:
                json.dump(res, f)
    return summary(res)


def summary(res):
    if not res:
        return 0
    for k in ("meta", "micro", "average", "full_cv"):
        print("%-8s mean regret %.4f  mean share %.3f" % (
            k, np.mean([r["regret"][k] for r in res]), np.mean([r["share"][k] for r in res])))
    print("T_select / T_full: %.3fx summed over the tasks, %.3fx median per task" % (
        sum(r["t_select"] for r in res) / sum(r["t_full"] for r in res),
        float(np.median([r["t_select"] / r["t_full"] for r in res]))))
    print("stored meta-models used on %d of %d tasks" % (sum(r["metamodel_used"] for r in res), len(res)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
