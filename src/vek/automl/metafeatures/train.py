"""Fits the algorithm-selection meta-models from the collected rows (``data/as_rows.csv``):
per task kind, metric and algorithm, a seeded regressor of the algorithm's score on all
rows from the base meta-features and the algorithm's micro-model means and time. It
learns the difference between the full score and the micro-model score of the same
metric; the model-selection class adds it back.

    python -m vek.automl.metafeatures.train [--rows FILE]

Writes "models/ModelSelection/MM_AS_<kind>.pklz" and a ".json" beside it: the rows and
tasks used, the library versions, and a leave-one-task-out comparison with the
algorithm that is best on average."""
import argparse
import json
import os
import sys

import numpy as np
import pandas as pd

from vek.automl.metafeatures.collect import N_BASE, ROWS
from vek.automl.metafeatures.core import metamodel_path, save_metamodel, write_metamodel_report

FAMILY = "ModelSelection"
KINDS = ("classification", "regression")
DEFAULT_METRIC = {"classification": "accuracy", "regression": "r2"}


def _config(kind):
    from vek.automl.model_selection.default import task_config
    return task_config(kind)


def inputs(frame, n_metrics):
    cols = (["base_%d" % i for i in range(N_BASE)] + ["mm_%d" % j for j in range(n_metrics)] +
            ["mm_time"])
    return frame[cols].to_numpy(dtype=float)


def _fit(X, y):
    """A seeded regressor that takes NaN inputs (median-imputed) and runs in one thread."""
    from sklearn.ensemble import ExtraTreesRegressor
    from sklearn.impute import SimpleImputer
    from sklearn.pipeline import make_pipeline
    return make_pipeline(SimpleImputer(strategy="median", keep_empty_features=True),
                         ExtraTreesRegressor(n_estimators=30, min_samples_leaf=2, random_state=0,
                                             n_jobs=1)).fit(X, y)


def fit_models(frame, kind, metric):
    """algorithm -> regressor of (full score - micro-model score) for one metric."""
    metrics = _config(kind)["micromodel_scoring"]
    j = metrics.index(metric)
    out = {}
    for algo, rows in frame.groupby("algo", sort=False):
        y = rows["score_%s" % metric].to_numpy(dtype=float) - rows["mm_%d" % j].to_numpy(dtype=float)
        keep = np.isfinite(y)
        if keep.sum() >= 2:
            out[algo] = _fit(inputs(rows, len(metrics))[keep], y[keep])
    return out


def predicted_scores(models, rows, kind, metric):
    """algorithm -> predicted full score of the rows of one task."""
    metrics = _config(kind)["micromodel_scoring"]
    j = metrics.index(metric)
    X = inputs(rows, len(metrics))
    out = {}
    for i, algo in enumerate(rows["algo"]):
        micro = X[i, N_BASE + j]
        model = models.get(algo)
        out[algo] = micro if model is None or np.isnan(micro) else micro + model.predict(X[i:i + 1])[0]
    return out


def _share(score, scores):
    best, worst = max(scores.values()), min(scores.values())
    return 1.0 if best == worst else (score - worst) / (best - worst)


def leave_one_task_out(frame, kind, metric):
    """Per held-out task: the share (S - S_worst) / (S* - S_worst) of the meta-model's choice
    and of the algorithm best on average over the other tasks."""
    col = "score_%s" % metric
    result = {}
    for task in frame["task"].unique():
        train, test = frame[frame["task"] != task], frame[frame["task"] == task]
        truth = {a: float(s) for a, s in zip(test["algo"], test[col]) if np.isfinite(s)}
        if len(truth) < 2:
            continue
        pred = predicted_scores(fit_models(train, kind, metric), test, kind, metric)
        pred = {a: p for a, p in pred.items() if a in truth and np.isfinite(p)}
        chosen = max(pred, key=pred.get) if pred else next(iter(truth))
        avg = train.groupby("algo")[col].mean()
        anchor = max((a for a in truth if a in avg.index), key=lambda a: avg[a])
        oracle = max(truth, key=truth.get)
        ranked = sorted(pred, key=pred.get, reverse=True)
        result[task] = {"chosen": chosen, "anchor": anchor, "oracle": oracle,
                        "share": _share(truth[chosen], truth), "anchor_share": _share(truth[anchor], truth),
                        "oracle_in_top3": oracle in ranked[:3]}
    shares = [r["share"] for r in result.values()]
    anchors = [r["anchor_share"] for r in result.values()]
    return {"metric": metric, "tasks": result,
            "mean_share": float(np.mean(shares)) if shares else None,
            "mean_anchor_share": float(np.mean(anchors)) if anchors else None,
            "median_share": float(np.median(shares)) if shares else None,
            "median_anchor_share": float(np.median(anchors)) if anchors else None}


def train(rows_path=ROWS):
    """Fits and stores the meta-models of both task kinds; returns the reports."""
    frame = pd.read_csv(rows_path)
    reports = {}
    for kind in KINDS:
        part = frame[frame["kind"] == kind]
        if part.empty:
            continue
        metrics = _config(kind)["micromodel_scoring"]
        stored = {"kind": kind, "residual": True, "n_base": N_BASE, "n_metrics": len(metrics),
                  "metrics": {m: fit_models(part, kind, m) for m in metrics}}
        name = "MM_AS_%s" % kind
        save_metamodel(stored, name, FAMILY)
        report = write_metamodel_report(name, FAMILY, {
            "rows": int(len(part)), "inputs_digest": inputs_digest(rows_path),
            "tasks": sorted(part["task"].unique().tolist()),
            "leave_one_task_out": leave_one_task_out(part, kind, DEFAULT_METRIC[kind])})
        reports[kind] = report
    return reports


def inputs_digest(rows_path):
    """A digest of what the meta-models are made from: the rows and this trainer."""
    import hashlib
    h = hashlib.sha256()
    for path in (rows_path, os.path.abspath(__file__)):
        with open(path, "rb") as f:
            h.update(f.read())
    return h.hexdigest()


def _stale(rows_path):
    digest = inputs_digest(rows_path)
    for kind in KINDS:
        path = metamodel_path("MM_AS_%s" % kind, FAMILY)
        try:
            with open(path[:-len(".pklz")] + ".json") as f:
                if json.load(f).get("inputs_digest") != digest or not os.path.exists(path):
                    return True
        except (OSError, ValueError):
            return True
    return False


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", default=ROWS)
    ap.add_argument("--if-stale", action="store_true",
                    help="fit only when a stored meta-model is missing or older than the rows")
    a = ap.parse_args(argv)
    if not os.path.exists(a.rows):
        print("no training rows at %s: no meta-models fitted" % a.rows, file=sys.stderr)
        return 0
    if a.if_stale and not _stale(a.rows):
        return 0
    for kind, r in train(a.rows).items():
        lo = r["leave_one_task_out"]
        print("%s: %d rows, %d tasks; leave-one-task-out mean share %.3f (best on average %.3f)"
              % (kind, r["rows"], len(r["tasks"]), lo["mean_share"], lo["mean_anchor_share"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
