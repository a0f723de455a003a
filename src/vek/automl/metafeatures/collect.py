"""Collects the training rows of the algorithm-selection meta-models (a developer's run,
not part of set-up or of the tests' routine): for every corpus task, what
``ModelSelection.predict`` computes (base meta-features and micro-model means and times),
the number of rows of the whole task, and as targets every candidate's 5-fold
cross-validated score on all rows, per metric.

    python -m vek.automl.metafeatures.collect [--out FILE] [--jobs N] [--parts DIR] [TASK ...]

It connects with the test account of ``$VEK_HOME/credentials.json`` (or
``$VEK_CREDENTIALS``) and leaves nothing in its schema. Each task's rows are written to a
part file of their own first (``--parts``, by default ``<FILE>.parts``): a run that is cut
loses only the task it was on, a second run skips what is done, and several runs (one per
core) can share the directory. Then the rows of all corpus tasks are written together to
``data/as_rows.csv`` beside this file (or ``--out``); a task without a part keeps the rows
it has there.

    python -m vek.automl.metafeatures.collect --family FeatureSelection ...

collects the rows of the subset-size meta-models of feature selection instead."""
import argparse
import os
import sys

import numpy as np
import pandas as pd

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
           ["score_%s" % m for m in METRICS] + ["full_time", "n_rows"])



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
            row["base_%d" % i] = corpus.value(x[i])
        for j in range(N_MICRO):
            row["mm_%d" % j] = corpus.value(x[N_BASE + j]) if j < len(metrics) else ""
        row["mm_time"] = corpus.value(x[N_BASE + len(metrics)])
        means = np.mean(res["scores"], axis=1)
        for m in METRICS:
            row["score_%s" % m] = corpus.value(means[metrics.index(m)]) if m in metrics else ""
        row["full_time"] = corpus.value(np.sum(res["times"]))
        row["n_rows"] = str(len(y))
        rows.append(row)
    del ds
    return rows


def merge(chosen, parts_dir, out):
    """Writes the rows of the chosen tasks to ``out``: from their part files, or else the
    rows ``out`` already holds for them."""
    old = (pd.read_csv(out, keep_default_na=False, dtype=str) if os.path.exists(out)
           else pd.DataFrame(columns=COLUMNS))
    parts = {f["task"].iloc[0]: f for f in corpus.read_parts(chosen, parts_dir, "as") if len(f)}
    rows = []
    for t in chosen:
        frame = parts.get(t["name"])
        if frame is None:
            frame = old[old["task"] == t["name"]].copy()
            if "n_rows" not in frame.columns or (frame["n_rows"] == "").any():
                frame["n_rows"] = str(len(corpus.load(t)[1]))
        rows += frame.to_dict("records")
    corpus.write_rows(rows, out, COLUMNS)
    return len(rows)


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
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--parts", default=None)
    ap.add_argument("--merge-only", action="store_true")
    ap.add_argument("tasks", nargs="*")
    a = ap.parse_args(argv)
    parts = a.parts or a.out + ".parts"
    every = corpus.tasks()
    chosen = [t for t in every if not a.tasks or t["name"] in a.tasks]
    if not a.merge_only:
        corpus.connect()
        corpus.run_parts(chosen, lambda t: {"as": collect_task(t, n_jobs=a.jobs)}, parts)
    merge(every, parts, a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
