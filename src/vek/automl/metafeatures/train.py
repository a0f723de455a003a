"""Fits the algorithm-selection meta-models from the collected rows (``data/as_rows.csv``):
per task kind, metric and algorithm, a seeded regressor of the algorithm's score on all
rows from the base meta-features, the algorithm's micro-model means (not its time: see
``inputs``), and the number of rows of the whole task. It learns the difference between
the full score and the micro-model score of the same metric, from the tasks larger than
the micro-models' samples; the model-selection class adds it back when the corrected best
candidate leads the micro-models' best by more than ``trust`` (one of ``TRUSTS``, the one
whose picks are best on held-out families) times the spread of the meta-model's trees about
the two (see ``trust``). Where the corrections only swap near-ties, none is trusted.

    python -m vek.automl.metafeatures.train [--rows FILE] [--if-stale | --nested]

Writes "models/ModelSelection/MM_AS_<kind>.pklz" and a ".json" beside it: the rows and
tasks used, the library versions, and the leave-one-family-out evaluation: for each task,
the meta-models fitted without any task of its family pick an algorithm, and the pick is
set beside three baselines on the same cross-validation folds (the algorithm best on
average over the other families, the micro-models alone, and the full cross-validation of
every candidate), with the regret, the share and the time of each."""
import argparse
import json
import math
import os
import sys

import numpy as np
import pandas as pd

from vek.automl.feature_selection.train_fs import extra_trees
from vek.automl.metafeatures import corpus
from vek.automl.metafeatures.collect import N_BASE, ROWS
from vek.automl.metafeatures.core import metamodel_path, save_metamodel, write_metamodel_report
from vek.automl.model_selection.default import meta_scores, task_config

FAMILY = "ModelSelection"
KINDS = ("classification", "regression")
DEFAULT_METRIC = {"classification": "accuracy", "regression": "r2"}
APPROACHES = ("meta_models", "micro_models", "best_on_average", "full_cv")
# how far the learnt corrections are trusted: the corrected scores rank the candidates when
# their best leads the micro-models' best by more than this many times the spread of the
# meta-model's trees about the two (infinity: never); from the most cautious, and ties go
# to the more cautious
TRUSTS = (math.inf, 3.0, 2.0, 1.5, 1.0, 0.5, 0.0)
# the micro-models' sample size of the collected rows: a task of no more rows is seen whole
# by its micro-models, and its scores are not corrected
SAMPLE_SIZE = 5000


def features(frame, kind):
    """{algorithm: ``algorithm_features`` row} of the rows of one task, as
    ``ModelSelection.predict`` builds them: base meta-features, micro-model means per metric
    and micro-model time."""
    n = len(task_config(kind)["micromodel_scoring"])
    cols = (["base_%d" % i for i in range(N_BASE)] + ["mm_%d" % j for j in range(n)] +
            ["mm_time"])
    X = frame[cols].apply(pd.to_numeric, errors="coerce").to_numpy(dtype=float)
    return dict(zip(frame["algo"], X))


def inputs(frame, n_metrics):
    """The meta-models' input rows: base meta-features, micro-model means, and the base-10
    logarithm of the task's row count. The micro-model time is left out: it follows the
    speed of the client and the server and their load as much as the algorithm (between
    the collection of the rows and a later run, each candidate's time had shrunk by its own
    factor, from 0.2 to 1.1), and a model that read it would see other inputs at
    prediction than in training."""
    cols = ["base_%d" % i for i in range(N_BASE)] + ["mm_%d" % j for j in range(n_metrics)]
    X = frame[cols].apply(pd.to_numeric, errors="coerce").to_numpy(dtype=float)
    rows = pd.to_numeric(frame["n_rows"], errors="coerce").to_numpy(dtype=float)
    return np.column_stack([X, np.log10(rows)])


def _fit(X, y):
    return extra_trees(n_estimators=30).fit(X, y)


def fit_models(frame, kind, metric):
    """algorithm -> regressor of (full score - micro-model score) for one metric."""
    metrics = task_config(kind)["micromodel_scoring"]
    j = metrics.index(metric)
    # a task that the micro-models' samples hold whole differs by nothing, and its scores
    # are never corrected: only the larger tasks teach the corrections
    frame = frame[pd.to_numeric(frame["n_rows"], errors="coerce") > SAMPLE_SIZE]
    out = {}
    for algo, rows in frame.groupby("algo", sort=False):
        y = (pd.to_numeric(rows["score_%s" % metric], errors="coerce").to_numpy(dtype=float) -
             pd.to_numeric(rows["mm_%d" % j], errors="coerce").to_numpy(dtype=float))
        keep = np.isfinite(y)
        if keep.sum() >= 2:
            out[algo] = _fit(inputs(rows, len(metrics))[keep], y[keep])
    return out


def stored_form(metrics, trust):
    """The stored meta-models ({metric: {algorithm: regressor}}) in the form that
    ``ModelSelection.predict`` reads, with how far their corrections are trusted."""
    return {"log_rows_input": True, "time_input": False, "trust": trust, "metrics": metrics}


def predicted_scores(models, rows, kind, metric, trust=None):
    """algorithm -> predicted full score of the rows of one task, as
    ``ModelSelection.predict`` ranks them: the micro-model scores with the learnt
    corrections, when ``trust`` lets them move the best candidate (see ``trusted_scores``;
    None: always), else the micro-model scores."""
    stored = stored_form({metric: models}, trust)
    n_rows = int(float(rows["n_rows"].iloc[0]))
    return meta_scores(stored, task_config(kind), metric, features(rows, kind), n_rows,
                       SAMPLE_SIZE)[0]


def _share(score, scores):
    best, worst = max(scores.values()), min(scores.values())
    return 1.0 if best == worst else (score - worst) / (best - worst)


def _families(frame):
    known = {t["name"]: corpus.family(t) for t in corpus.tasks()}
    return frame["task"].map(lambda n: known.get(n, n))


def _top(scores):
    """The best algorithm of {algorithm: score}; ties go to the first, NaN never wins."""
    ok = {a: s for a, s in scores.items() if np.isfinite(s)}
    return max(ok, key=ok.get) if ok else next(iter(scores))


def leave_one_family_out(frame, kind, metric, fit=fit_models, trust=None):
    """For each task, the pick of meta-models fitted (by ``fit``) on the tasks of the other
    families, beside the picks of the baselines, all scored by the full cross-validation
    of every candidate (the truth): the regret (best score - score of the pick) and the
    share ((S - S_worst) / (S_best - S_worst)) of each, and the time each takes (the
    micro-models' and the full cross-validation's summed fit and score times; picking the
    best on average takes none). ``summary`` gives the means, and ``meta_worse`` and
    ``meta_better`` the tasks where the meta-models' pick is worse, or better, than the
    micro-models'. ``trust``: how far the corrections are trusted (see ``predicted_scores``),
    one value or a sequence of them; with a sequence, {trust: evaluation}, each from the
    same fitted models."""
    if not isinstance(trust, (list, tuple)):
        return _held_out(frame, kind, metric, fit, trust)
    return _held_out_trusts(frame, kind, metric, fit, trust)


def _fitted_once(fit):
    """``fit`` that fits each training set (told by its tasks) once."""
    fitted = {}

    def once(train, kind, metric):
        key = frozenset(train["task"])
        if key not in fitted:
            fitted[key] = fit(train, kind, metric)
        return fitted[key]
    return once


def _held_out_trusts(frame, kind, metric, fit, trusts):
    once = _fitted_once(fit)
    return {k: _held_out(frame, kind, metric, once, k) for k in trusts}


def nested_evaluation(frame, kind, metric, fit=fit_models):
    """The leave-one-family-out evaluation with the trust in the corrections held out as
    well: for each family, the trust is the one ``best_trust`` chooses on the other
    families alone, and the family's tasks are picked for by meta-models fitted without
    it, with that trust. What the stored meta-models can be expected to do on a task of a
    new family, where the evaluation of ``train`` has chosen their trust on the very tasks
    it reports. Slow (each family runs a whole evaluation of the others): not run at
    set-up. The evaluation's "tasks", "summary", "meta_worse" and "meta_better", and
    "trusts" ({family: trust chosen without it})."""
    once = _fitted_once(fit)
    families = _families(frame).to_numpy()
    tasks, trusts = {}, {}
    for fam in sorted(set(families)):
        k = best_trust(_held_out_trusts(frame[families != fam], kind, metric, once, TRUSTS))
        trusts[fam] = k
        tasks.update(_held_out(frame, kind, metric, once, k, only=fam)["tasks"])
    out = _evaluation(metric, None, tasks)
    out["trusts"] = trusts
    return out


def _held_out(frame, kind, metric, fit, trust, only=None):
    col = "score_%s" % metric
    j = task_config(kind)["micromodel_scoring"].index(metric)
    frame = frame.assign(family=_families(frame).to_numpy())
    tasks = {}
    for fam in sorted(frame["family"].unique()):
        if only is not None and fam != only:
            continue
        train, held = frame[frame["family"] != fam], frame[frame["family"] == fam]
        if train.empty:
            continue
        models = fit(train, kind, metric)
        avg = train.groupby("algo")[col].apply(lambda s: pd.to_numeric(s, errors="coerce").mean())
        for task, test in held.groupby("task", sort=False):
            truth = dict(zip(test["algo"], pd.to_numeric(test[col], errors="coerce")))
            truth = {a: float(s) for a, s in truth.items() if np.isfinite(s)}
            if len(truth) < 2:
                continue
            test = test[test["algo"].isin(truth)]
            pred = predicted_scores(models, test, kind, metric, trust)
            micro = dict(zip(test["algo"], pd.to_numeric(test["mm_%d" % j], errors="coerce")))
            picks = {"meta_models": _top(pred), "micro_models": _top(micro),
                     "best_on_average": _top({a: avg.get(a, np.nan) for a in truth}),
                     "full_cv": _top(truth)}
            best = max(truth.values())
            mm_time = float(pd.to_numeric(test["mm_time"], errors="coerce").sum())
            full_time = float(pd.to_numeric(test["full_time"], errors="coerce").sum())
            tasks[task] = {
                "family": fam, "n_rows": int(float(test["n_rows"].iloc[0])),
                "pick": picks,
                "regret": {k: best - truth[a] for k, a in picks.items()},
                "share": {k: _share(truth[a], truth) for k, a in picks.items()},
                "time": {"meta_models": mm_time, "micro_models": mm_time,
                         "best_on_average": 0.0, "full_cv": full_time}}
    return _evaluation(metric, trust, tasks)


def _evaluation(metric, trust, tasks):
    summary = {}
    for k in APPROACHES:
        summary[k] = {m: float(np.mean([t[m][k] for t in tasks.values()])) if tasks else None
                      for m in ("regret", "share", "time")}
    return {"metric": metric, "trust": trust, "tasks": tasks, "summary": summary,
            "meta_worse": sorted(t for t, r in tasks.items()
                                 if r["regret"]["meta_models"] > r["regret"]["micro_models"]),
            "meta_better": sorted(t for t, r in tasks.items()
                                  if r["regret"]["meta_models"] < r["regret"]["micro_models"])}


def earns_its_place(evaluation):
    """Whether the meta-models' picks beat the micro-models' alone on held-out families:
    a lower mean regret and a higher mean share."""
    s = evaluation["summary"]
    return (s["meta_models"]["regret"] < s["micro_models"]["regret"] and
            s["meta_models"]["share"] > s["micro_models"]["share"])


def best_trust(evaluations):
    """The trust of {trust: evaluation} whose held-out picks have the highest mean share,
    then the lowest mean regret; the most cautious (largest) of ties."""
    def key(k):
        s = evaluations[k]["summary"]["meta_models"]
        return (-s["share"], s["regret"], -k)
    return min(evaluations, key=key)


def train(rows_path=ROWS):
    """Fits and stores the meta-models of both task kinds; returns the reports."""
    frame = pd.read_csv(rows_path, keep_default_na=False, dtype=str)
    reports = {}
    for kind in KINDS:
        part = frame[frame["kind"] == kind]
        if part.empty:
            continue
        metrics = task_config(kind)["micromodel_scoring"]
        # the trust in the corrections: chosen on held-out families for the task's default
        # metric, and applied to every metric
        trusts = leave_one_family_out(part, kind, DEFAULT_METRIC[kind], trust=TRUSTS)
        trust = best_trust(trusts)
        stored = stored_form({m: fit_models(part, kind, m) for m in metrics}, trust)
        stored.update({"kind": kind, "residual": True, "n_base": N_BASE,
                       "n_metrics": len(metrics)})
        name = "MM_AS_%s" % kind
        save_metamodel(stored, name, FAMILY)
        report = write_metamodel_report(name, FAMILY, {
            "rows": int(len(part)), "inputs_digest": inputs_digest(rows_path),
            "tasks": sorted(part["task"].unique().tolist()), "trust": trust,
            "trust_choices": {str(k): ev["summary"] for k, ev in trusts.items()},
            "leave_one_family_out": trusts[trust]})
        reports[kind] = report
    return reports


def inputs_digest(rows_path):
    """A digest of what the meta-models are made from: the rows, the corpus and this
    trainer."""
    import hashlib
    h = hashlib.sha256()
    for path in (rows_path, corpus.CORPUS, os.path.abspath(__file__)):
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
    ap.add_argument("--nested", action="store_true",
                    help="fit nothing; print the evaluation with the trust in the corrections "
                         "held out as well (minutes)")
    a = ap.parse_args(argv)
    if not os.path.exists(a.rows):
        print("no training rows at %s: no meta-models fitted" % a.rows, file=sys.stderr)
        return 0
    if a.nested:
        return _print_nested(a.rows)
    if a.if_stale and not _stale(a.rows):
        return 0
    for kind, r in train(a.rows).items():
        s = r["leave_one_family_out"]["summary"]
        print("%s: %d rows, %d tasks; leave-one-family-out mean regret / share: %s"
              % (kind, r["rows"], len(r["tasks"]),
                 ", ".join("%s %.4f / %.3f" % (k, s[k]["regret"], s[k]["share"])
                           for k in APPROACHES)))
    return 0


def _print_nested(rows_path):
    frame = pd.read_csv(rows_path, keep_default_na=False, dtype=str)
    for kind in KINDS:
        part = frame[frame["kind"] == kind]
        if part.empty:
            continue
        ev = nested_evaluation(part, kind, DEFAULT_METRIC[kind])
        s = ev["summary"]
        print("%s, trust in the corrections held out too: %s; trusts chosen %s; meta-models "
              "worse than the micro-models alone on %s, better on %s"
              % (kind, ", ".join("%s %.4f / %.3f" % (k, s[k]["regret"], s[k]["share"])
                                 for k in APPROACHES),
                 ev["trusts"], ev["meta_worse"], ev["meta_better"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
