"""Collects the training rows of the algorithm-selection meta-models (a developer's run,
not part of set-up or of the tests' routine): for every corpus task, what
``ModelSelection.predict`` computes (base meta-features and micro-model means and times),
and as targets every candidate's 5-fold cross-validated score on all rows, per metric.

    python -m vek.automl.metafeatures.collect [--out FILE] [--jobs N] [TASK ...]

It connects with the test account of ``$VEK_HOME/credentials.json`` (or
``$VEK_CREDENTIALS``) and leaves nothing in its schema. Rows are written to
``data/as_rows.csv`` beside this file unless ``--out`` names another file."""
import argparse
import csv
import json
import math
import os
import sys
import time

import numpy as np

from vek.automl.metafeatures import corpus

ROWS = os.path.join(corpus.DATA_DIR, "as_rows.csv")
N_BASE = 33
N_MICRO = 10
METRICS = ("accuracy", "f1_micro", "f1_macro", "f1_weighted", "precision_micro", "precision_macro",
           "precision_weighted", "recall_micro", "recall_macro", "recall_weighted", "r2",
           "explained_variance", "neg_mean_absolute_error", "neg_mean_squared_error",
           "neg_median_absolute_error")
COLUMNS = (["task", "kind", "algo"] + ["base_%d" % i for i in range(N_BASE)] +
           ["mm_%d" % j for j in range(N_MICRO)] + ["mm_time"] +
           ["score_%s" % m for m in METRICS] + ["full_time"])


def connect():
    """Connects the session with the test account of the stand-in's credentials file."""
    import vek.core.methods as mt
    path = os.environ.get("VEK_CREDENTIALS",
                          os.path.join(os.environ.get("VEK_HOME", "/opt/vek"), "credentials.json"))
    with open(path) as f:
        cred = json.load(f)
    mt.connect(user=cred["test"]["user"], password=cred["test"]["password"], host=cred["host"],
               port=cred["port"], service_name=cred["service_name"])
    return mt


def _value(v):
    v = float(v)
    return "" if math.isnan(v) else repr(round(v, 10))


def collect_task(t, n_jobs=1):
    """The rows of one corpus task: one per candidate algorithm."""
    from vek.automl import models
    from vek.automl.core import get_config
    from vek.automl.dataset import create_dataset
    from vek.automl.model_selection.default import ModelSelection, algorithm_features
    from vek.automl.model_selection.sorvik import get_base_metafeatures, get_micromodels
    X, y = corpus.load(t)
    kind = t["kind"]
    scoring = "accuracy" if kind == "classification" else "r2"
    get_config().set(task=kind, scoring=scoring, backend="zul", xengine="threading",
                     xengine_opts={"n_jobs": n_jobs, "shared_dir": None})
    ds = create_dataset(X, y)
    ms = ModelSelection(random_state=7, sample_size=5000)
    ms._configure(ds)
    metrics = ms.config["micromodel_scoring"]
    base = get_base_metafeatures(ms, ds, sample_size=ms.sample_size)
    micro = {m: ms.config["models"].get(m) for m in ms._models}
    mm = get_micromodels(ms, ds, micro, metrics, cv=5, sample_size=ms.sample_size)
    full = ds.cross_validate([models.get_model(a) for a in ms._models], scoring=list(metrics),
                             cv=5, n_jobs=n_jobs, random_state=7)
    rows = []
    for algo, res in zip(ms._models, full):
        x = algorithm_features(base, mm, algo, ms.config)
        row = {"task": t["name"], "kind": kind, "algo": algo}
        for i in range(N_BASE):
            row["base_%d" % i] = _value(x[i])
        for j in range(N_MICRO):
            row["mm_%d" % j] = _value(x[N_BASE + j]) if j < len(metrics) else ""
        row["mm_time"] = _value(x[-1])
        means = np.mean(res["scores"], axis=1)
        for m in METRICS:
            row["score_%s" % m] = _value(means[metrics.index(m)]) if m in metrics else ""
        row["full_time"] = _value(np.sum(res["times"]))
        rows.append(row)
    del ds
    return rows


def write_rows(rows, path):
    tmp = path + ".tmp"
    with open(tmp, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=COLUMNS)
        w.writeheader()
        for r in rows:
            w.writerow(r)
    os.replace(tmp, path)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    fam = argparse.ArgumentParser(add_help=False)
    fam.add_argument("--family", default="ModelSelection", choices=("ModelSelection", "FeatureSelection"))
    known, argv = fam.parse_known_args(argv)
    if known.family == "FeatureSelection":
        from vek.automl.metafeatures.fs_family import collect_main
        return collect_main(argv)
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=ROWS)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("tasks", nargs="*")
    a = ap.parse_args(argv)
    connect()
    chosen = [t for t in corpus.tasks() if not a.tasks or t["name"] in a.tasks]
    rows = []
    for t in chosen:
        start = time.time()
        rows += collect_task(t, n_jobs=a.jobs)
        print("%-24s %6.1f s" % (t["name"], time.time() - start), file=sys.stderr, flush=True)
        write_rows(rows, a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
