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
``.json`` of its rows, tasks, library versions and its leave-one-family-out mean absolute
error on held-out families beside that of the other families' mean share.

    python -m vek.automl.metafeatures.fs_family train"""
import argparse
import os
import sys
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
            row.update({n: corpus.value(v) for n, v in zip(r["n"], r["mf"])})
            rows.append(row)
        out[metric] = rows
    del ds
    return out


def merge(chosen, parts_dir, out_dir):
    """Writes each metric's rows of the chosen tasks to its file in ``out_dir``: from the
    tasks' part files, or else the rows the file already holds for them."""
    for metric, path in ROWS.items():
        out = os.path.join(out_dir, os.path.basename(path))
        old = pd.read_csv(out, keep_default_na=False, dtype=str) if os.path.exists(out) else None
        parts = {f["task"].iloc[0]: f for f in corpus.read_parts(chosen, parts_dir, metric)
                 if len(f)}
        frames = []
        for t in chosen:
            if t["name"] in parts:
                frames.append(parts[t["name"]])
            elif old is not None:
                frames.append(old[old["task"] == t["name"]])
        rows = pd.concat(frames).to_dict("records") if frames else []
        corpus.write_rows(rows, out, None if old is None else list(old.columns))


def collect_main(argv=None):
    ap = argparse.ArgumentParser(description="Collects the subset-size meta-models' training rows.")
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--out-dir", default=corpus.DATA_DIR)
    ap.add_argument("--parts", default=None)
    ap.add_argument("--merge-only", action="store_true")
    ap.add_argument("tasks", nargs="*")
    a = ap.parse_args(argv)
    parts = a.parts or os.path.join(a.out_dir, "fs_rows.parts")
    every = [t for t in corpus.tasks() if t["kind"] == "classification"]
    chosen = [t for t in every if not a.tasks or t["name"] in a.tasks]
    if not a.merge_only:
        corpus.connect()
        corpus.run_parts(chosen, lambda t: collect_task(t, n_jobs=a.jobs), parts)
    merge(every, parts, a.out_dir)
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


def leave_one_family_out(frame, fit=_fit):
    """For each task, the share of features kept as predicted for its rows by a meta-model
    fitted (by ``fit``, on the rows of a frame) on the tasks of the other families, beside
    the mean share of those families (the best constant); the truth is the share the full
    search kept. Per task, per family (the mean of its tasks) and on average: the mean
    absolute error of each (``meta_model``, ``mean_share``); ``meta_worse`` and
    ``meta_worse_families`` name the tasks and the families where the meta-model is the
    worse."""
    from vek.automl.metafeatures.corpus import family, tasks as corpus_tasks
    known = {t["name"]: family(t) for t in corpus_tasks()}
    fams = frame["task"].map(lambda n: known.get(n, n))
    per_task = {}
    for fam in sorted(fams.unique()):
        rest = frame[(fams != fam).to_numpy()]
        if rest.empty:
            continue
        model = fit(rest)
        const = float(pd.to_numeric(rest["target"]).mean())
        for task, held in frame[(fams == fam).to_numpy()].groupby("task", sort=False):
            y = pd.to_numeric(held["target"]).to_numpy(dtype=float)
            per_task[task] = {"family": fam,
                              "meta_model": float(np.mean(np.abs(model.predict(_inputs(held)) - y))),
                              "mean_share": float(np.mean(np.abs(const - y)))}
    keys = ("meta_model", "mean_share")
    summary = {k: float(np.mean([t[k] for t in per_task.values()])) if per_task else None
               for k in keys}
    families = {}
    for task, r in per_task.items():
        families.setdefault(r["family"], []).append(task)
    families = {fam: dict({k: float(np.mean([per_task[t][k] for t in members])) for k in keys},
                          tasks=sorted(members))
                for fam, members in families.items()}
    return {"tasks": per_task, "summary": summary, "families": families,
            "meta_worse": sorted(t for t, r in per_task.items() if r["meta_model"] > r["mean_share"]),
            "meta_worse_families": sorted(f for f, r in families.items()
                                          if r["meta_model"] > r["mean_share"])}


def earns_its_place(evaluation):
    """Whether the meta-model's shares beat the best constant on held-out families."""
    s = evaluation["summary"]
    return s["meta_model"] < s["mean_share"]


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
                "leave_one_family_out": leave_one_family_out(frame)})
            reports[name] = report
    finally:
        cfg.set(**saved)
    return reports


def train_main(argv=None):
    for name, r in train().items():
        ev = r["leave_one_family_out"]
        s = ev["summary"]
        print("%s: %d rows, %d tasks; leave-one-family-out MAE %.3f (mean share of the other "
              "families %.3f)" % (name, r["rows"], len(r["tasks"]), s["meta_model"], s["mean_share"]))
        for fam, f in sorted(ev["families"].items()):
            print("  %-20s %2d tasks  MAE %.3f (mean share %.3f)%s"
                  % (fam, len(f["tasks"]), f["meta_model"], f["mean_share"],
                     "  worse" if fam in ev["meta_worse_families"] else ""))
    return 0


if __name__ == "__main__":
    args = sys.argv[1:]
    if args[:1] == ["train"]:
        sys.exit(train_main(args[1:]))
    sys.exit(collect_main(args))
