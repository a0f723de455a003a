"""The subset-size meta-models of feature selection ("FeatureSelection" family): collection
of their training rows (a developer's run against the server, not part of set-up or of the
tests' routine) and their training (seconds, at set-up).

Collection: for every classification task of the corpus, one ``ExtendedFS`` run without
meta-learning and with training-row collection on, for vekDT, vekNB, vekRF and, on binary
tasks, vekGLM, with ``score_diff`` 0.01 and 3 folds, under the metric "accuracy" (all tasks)
and "f1" (binary tasks). Each row (simple meta-features, the four test scores of an
algorithm and ranking, and as "target" the share of features the search kept) is written
with its task name to ``data/fs_rows_acc.csv`` or ``data/fs_rows_f1.csv``.

    python -m vek.automl.metafeatures.collect --family FeatureSelection [--jobs N] [TASK ...]

Training: ``train_fs.train`` on each file gives "MM_FS_ACC" and "MM_FS_F1", each with a
``.json`` of its rows, tasks, library versions and its leave-one-task-out mean absolute
error beside that of the constant mean share.

    python -m vek.automl.metafeatures.fs_family train"""
import argparse
import math
import os
import sys
import time
import types

import numpy as np
import pandas as pd

from vek.automl.metafeatures import corpus

FAMILY = "FeatureSelection"
ROWS = {"accuracy": os.path.join(corpus.DATA_DIR, "fs_rows_acc.csv"),
        "f1": os.path.join(corpus.DATA_DIR, "fs_rows_f1.csv")}
MODELS = {"accuracy": "MM_FS_ACC", "f1": "MM_FS_F1"}
ALGOS = ("vekDT", "vekNB", "vekRF")
BINARY_ALGOS = ALGOS + ("vekGLM",)
# the run's samples: smaller than a user's run, so that the corpus is collected in minutes
TRAIN_SAMPLE = 1000
VALID_SAMPLE = 500


def _value(v):
    if isinstance(v, str):
        return v
    if isinstance(v, (int, np.integer)) and not isinstance(v, bool):
        return str(int(v))
    v = float(v)
    return "" if math.isnan(v) else repr(round(v, 10))


def collect_task(t, n_jobs=2, train_sample=TRAIN_SAMPLE, valid_sample=VALID_SAMPLE):
    """The training rows of one classification task: {metric: [row dict, ...]}."""
    from vek.automl.core import get_config
    from vek.automl.dataset import create_dataset
    from vek.automl.feature_selection.wendal import ExtendedFS
    X, y = corpus.load(t)
    binary = len(np.unique(y)) == 2
    ds = create_dataset(X, y)
    out = {}
    for metric in ("accuracy", "f1") if binary else ("accuracy",):
        get_config().set(task="classification", scoring=metric, backend="zul", xengine="threading",
                         xengine_opts={"n_jobs": n_jobs, "shared_dir": None})
        fs = ExtendedFS(use_meta_learning=False, train_sample_size=train_sample,
                        valid_sample_size=valid_sample, random_state=7)
        fs.enable_lostrum = True
        fs.run_wendal(ds, list(BINARY_ALGOS if binary else ALGOS), score_diff=0.01, cv=3)
        rows = []
        for r in fs.lostrum:
            row = {"task": t["name"]}
            row.update({n: _value(v) for n, v in zip(r["n"], r["mf"])})
            rows.append(row)
        out[metric] = rows
    del ds
    return out


def write_rows(rows, path):
    """The rows as a CSV file, replaced whole."""
    if rows:
        tmp = path + ".tmp"
        pd.DataFrame(rows).to_csv(tmp, index=False)
        os.replace(tmp, path)


def collect_main(argv=None):
    from vek.automl.metafeatures.collect import connect
    ap = argparse.ArgumentParser(description="Collects the subset-size meta-models' training rows.")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--out-dir", default=corpus.DATA_DIR)
    ap.add_argument("tasks", nargs="*")
    a = ap.parse_args(argv)
    connect()
    chosen = [t for t in corpus.tasks() if t["kind"] == "classification"
              and (not a.tasks or t["name"] in a.tasks)]
    rows = {m: [] for m in ROWS}
    for t in chosen:
        start = time.time()
        for m, r in collect_task(t, n_jobs=a.jobs).items():
            rows[m] += r
        print("%-24s %6.1f s" % (t["name"], time.time() - start), file=sys.stderr, flush=True)
        for m, path in ROWS.items():
            write_rows(rows[m], os.path.join(a.out_dir, os.path.basename(path)))
    return 0


# ---------------------------------------------------------------- training

def _fit(frame):
    """A meta-model fitted on the rows of `frame` by the trainer, not stored."""
    from vek.automl.feature_selection.train_fs import train as train_fs
    holder = types.SimpleNamespace(regressor=None, regressor_file="", module=FAMILY)
    return train_fs(holder, frame.drop(columns=["task"]), False, False)


def _inputs(frame):
    from vek.automl.feature_selection.train_fs import _NOT_INPUTS
    cols = [c for c in frame.columns if c not in _NOT_INPUTS and c != "task"]
    return frame[cols].apply(pd.to_numeric, errors="coerce").to_numpy(dtype=float)


def leave_one_task_out(frame):
    """Mean absolute error of the share predicted for each task's rows by a model fitted on
    the other tasks, beside that of the other tasks' mean share."""
    errs, const = [], []
    for task in sorted(frame["task"].unique()):
        held = frame[frame["task"] == task]
        rest = frame[frame["task"] != task]
        if rest.empty:
            continue
        model = _fit(rest)
        y = held["target"].to_numpy(dtype=float)
        errs += list(np.abs(model.predict(_inputs(held)) - y))
        const += list(np.abs(float(rest["target"].mean()) - y))
    return {"mae": float(np.mean(errs)) if errs else None,
            "constant_mean_share_mae": float(np.mean(const)) if const else None}


def train(rows=None):
    """Fits and stores MM_FS_ACC and MM_FS_F1 from their row files (a missing file is
    skipped); returns the reports."""
    from vek.automl.core import get_config
    from vek.automl.feature_selection.wendal import ExtendedFS
    from vek.automl.metafeatures.core import write_metamodel_report
    rows = rows or ROWS
    reports = {}
    cfg = get_config()
    saved = cfg.snapshot()
    try:
        for metric, path in rows.items():
            if not os.path.exists(path):
                continue
            frame = pd.read_csv(path)
            name = MODELS[metric]
            # the predictor of an ExtendedFS names its meta-model after the configured metric
            cfg.set(task="classification", scoring=metric, backend="zul")
            fs = ExtendedFS(use_meta_learning=False)
            fs.train(frame.drop(columns=["task"]), save=True)
            assert fs.subset_predictor.regressor_file == name
            report = write_metamodel_report(name, FAMILY, {
                "rows": int(len(frame)), "tasks": sorted(frame["task"].unique().tolist()),
                "leave_one_task_out": leave_one_task_out(frame)})
            reports[name] = report
    finally:
        cfg.set(**saved)
    return reports


def train_main(argv=None):
    for name, r in train().items():
        lo = r["leave_one_task_out"]
        print("%s: %d rows, %d tasks; leave-one-task-out MAE %.3f (constant mean share %.3f)"
              % (name, r["rows"], len(r["tasks"]), lo["mae"], lo["constant_mean_share_mae"]))
    return 0


if __name__ == "__main__":
    args = sys.argv[1:]
    if args[:1] == ["train"]:
        sys.exit(train_main(args[1:]))
    sys.exit(collect_main(args))
