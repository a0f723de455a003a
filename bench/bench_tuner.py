"""The tuning driver against Optuna's TPE sampler, with uniform random search as the floor.

Objectives: an adapter's 3-fold cross-validated score on a 2,000-row ZULDataset over its
default parameter space: vekSVMGaussian "accuracy", the regression vekNN
"neg_mean_squared_error", vekDT "balanced_accuracy" on an imbalanced set. For each of 3
seeds every tuner gets a budget of 40 parameter sets, starts from the estimator's default
set (enqueued as the first trial of TPE and of random search), scores a set on the same
folds with the same metric (the tuning evaluation of one fold), over the same space
(continuous -> float, discrete -> int, categorical -> categorical), with 4 workers.

E: the number of sets evaluated, in the order they finished, until the best score so far
reaches S* - 0.01 |S*|, S* the best score that any tuner found on that objective and seed
(budget + 1 when never reached). Printed: the median and the worst of E_vek / E_TPE, the
wall-clock ratio to that threshold, and E_vek / E_random. Targets: median <= 1.0, worst
<= 2.0, wall clock <= 1.0, against random search <= 0.7.

Budgeted run: one 40 s `Tamsel.run` of the in-database decision tree over its four numeric
parameters (TREE_TERM_MINPCT_NODE, TREE_TERM_MINPCT_SPLIT, TREE_TERM_MAX_DEPTH,
CLAS_MAX_SUP_BINS) on the classification set, 3 folds, 4 workers: the number of parameter
sets it returns with a score. Target: at least 10. BENCH_TUNER_BUDGET_ONLY=1 runs only this.

Uses the stand-in's test user from the credentials file ($VEK_CREDENTIALS, else
$VEK_HOME/credentials.json, else /opt/vek/credentials.json). BENCH_TUNER_QUICK=1 runs one
seed with a budget of 8 (a smoke run)."""
import math
import os
import statistics
import threading
import time

import numpy as np
import pandas as pd
from sklearn import datasets
from _common import connect, credentials

QUICK = os.environ.get("BENCH_TUNER_QUICK") == "1"
BUDGET_ONLY = os.environ.get("BENCH_TUNER_BUDGET_ONLY") == "1"
TIME_BUDGET = 40
TREE_NUMERIC = ("TREE_TERM_MINPCT_NODE", "TREE_TERM_MINPCT_SPLIT", "TREE_TERM_MAX_DEPTH", "CLAS_MAX_SUP_BINS")
BUDGET = 8 if QUICK else 40
SEEDS = [1] if QUICK else [1, 2, 3]
WORKERS = 4
ROWS = 2000


def table(mt, name, X, y):
    df = pd.DataFrame({"F%d" % i: np.round(X[:, i], 5) for i in range(X.shape[1])})
    df["TARGET"] = y
    df["ID"] = np.arange(1, len(df) + 1)
    try:
        mt.drop(table=name)
    except Exception:
        pass
    mt.create(df, table=name)
    f = mt.sync(table=name)
    from vek.automl.dataset import ZULDataset
    return ZULDataset(f[[c for c in df.columns if c.startswith("F")]], f["TARGET"], f["ID"])


def objectives(mt):
    Xc, yc = datasets.make_classification(ROWS, 8, n_informative=5, random_state=3)
    Xr, yr = datasets.make_regression(ROWS, 6, n_informative=4, noise=10.0, random_state=4)
    Xi, yi = datasets.make_classification(ROWS, 8, n_informative=4, weights=[0.9, 0.1], random_state=5)
    return [("vekSVMGaussian", "classification", "accuracy", table(mt, "BENCH_TUNE_C", Xc, yc)),
            ("vekNN", "regression", "neg_mean_squared_error", table(mt, "BENCH_TUNE_R", Xr, yr / 100.0)),
            ("vekDT", "classification", "balanced_accuracy", table(mt, "BENCH_TUNE_I", Xi, yi))]


def configure(task):
    from vek.automl.core import get_config, reset_xengine_ctx
    reset_xengine_ctx()
    get_config().set(backend="zul", task=task, xengine="threading",
                     xengine_opts={"n_jobs": WORKERS, "shared_dir": None}, visual=False)


def defaults(name, ds, space):
    from vek.automl import models
    est = models.get_model(name)
    params = models.fix_default_params(est, ds)
    return {k: params.get(k) for k in space}


class Evaluator:
    """Scores one parameter set on the 3 folds, fold by fold, as a tuning task does."""

    def __init__(self, name, ds, metric, space, seed):
        from vek.automl import models
        from vek.automl.tune.harrik import EvalCache
        self.est = models.get_model(name)
        models.fix_default_params(self.est, ds)
        self.ds, self.metric, self.seed = ds, metric, seed
        self.keys = sorted(space)
        self.cache = EvalCache(self.keys)

    def __call__(self, params):
        from vek.automl.tune.pemmet import _pemmet_core
        scores = []
        for fold in range(3):
            _, named, _, _ = _pemmet_core(dict(params), "0.0", self.cache, self.est, self.ds, cv=3,
                                          enable_CV=True, ds_valid=None, cv_id=fold, scoring=[self.metric],
                                          random_state=self.seed)
            scores.append(named[0][1])
        return float(np.mean(scores))


def run_vek(name, ds, metric, space, seed):
    from vek.automl import models
    from vek.automl.tune.tamsel import Tamsel
    start = time.time()
    out = Tamsel().run(models.get_model(name), ds, param_space=space, cv=3, scoring=metric, random_state=seed,
                       max_trials=BUDGET)
    done = sorted(((e[2].max_completion_time or start), e[0]) for e in out["all_evals"])
    return [(t - start, s) for t, s in done][:BUDGET]


def run_optuna(name, ds, metric, space, seed, sampler):
    import optuna
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    evaluate = Evaluator(name, ds, metric, space, seed)
    log, lock = [], threading.Lock()
    start = time.time()

    def objective(trial):
        params = {}
        for k, e in space.items():
            lo_hi = e["range"]
            if e["type"] == "continuous":
                params[k] = trial.suggest_float(k, float(lo_hi[0]), float(lo_hi[1]))
            elif e["type"] == "discrete":
                params[k] = trial.suggest_int(k, int(lo_hi[0]), int(lo_hi[1]))
            else:
                params[k] = trial.suggest_categorical(k, list(lo_hi))
        score = evaluate(params)
        with lock:
            log.append((time.time() - start, score))
        return score if not math.isnan(score) else -1e30

    study = optuna.create_study(direction="maximize", sampler=sampler(seed=seed))
    study.enqueue_trial(defaults(name, ds, space), skip_if_exists=False)
    study.optimize(objective, n_trials=BUDGET, n_jobs=WORKERS)
    return sorted(log)[:BUDGET]


def run_budgeted(ds):
    """(sets returned with a score, seconds) of one budgeted run of the in-database tree."""
    from vek.automl import models
    from vek.automl.tune.tamsel import Tamsel
    configure("classification")
    space = {k: v for k, v in models.get_model_pspace("vekDT", ds).items() if k in TREE_NUMERIC}
    assert len(space) == 4, space
    start = time.time()
    out = Tamsel().run(models.get_model("vekDT"), ds, param_space=space, cv=3, scoring="accuracy",
                       random_state=1, time_budget=TIME_BUDGET)
    took = time.time() - start
    scored = [e for e in out["all_evals"] if not math.isnan(e[0])]
    return len(scored), took


def reach(log, threshold):
    """(sets evaluated, seconds) until the best so far reaches the threshold."""
    best = -math.inf
    for i, (t, s) in enumerate(log, 1):
        if not math.isnan(s):
            best = max(best, s)
        if best >= threshold:
            return i, t
    return BUDGET + 1, math.inf


def main():
    from vek.automl import models
    from vek.core import methods as mt
    c = credentials()
    connect(mt, c)
    e_tpe, e_rand, wall = [], [], []
    try:
        cases = objectives(mt)
        n, took = run_budgeted(cases[0][3])
        print("in-database tree, %d s budget, four numeric parameters: %d sets with a score in %.1f s "
              "(target >= 10)" % (TIME_BUDGET, n, took), flush=True)
        if not BUDGET_ONLY:
            import optuna
        for name, task, metric, ds in ([] if BUDGET_ONLY else cases):
            configure(task)
            space = models.get_model_pspace(name, ds)
            for seed in SEEDS:
                configure(task)
                vek = run_vek(name, ds, metric, space, seed)
                configure(task)
                tpe = run_optuna(name, ds, metric, space, seed, optuna.samplers.TPESampler)
                rnd = run_optuna(name, ds, metric, space, seed, optuna.samplers.RandomSampler)
                finite = [s for _, s in vek + tpe + rnd if not math.isnan(s)]
                best = max(finite)
                threshold = best - 0.01 * abs(best)
                (ev, tv), (et, tt), (er, _) = reach(vek, threshold), reach(tpe, threshold), reach(rnd, threshold)
                e_tpe.append(ev / et)
                e_rand.append(ev / er)
                if math.isfinite(tv) and math.isfinite(tt) and tt > 0:
                    wall.append(tv / tt)
                print("%s seed %d: S*=%.4f E vek %d TPE %d random %d; seconds vek %.1f TPE %.1f"
                      % (name, seed, best, ev, et, er, tv, tt), flush=True)
    finally:
        for t in ("BENCH_TUNE_C", "BENCH_TUNE_R", "BENCH_TUNE_I"):
            try:
                mt.drop(table=t)
            except Exception:
                pass
        from vek.automl.core import reset_xengine_ctx
        reset_xengine_ctx()
        mt.disconnect()
    if BUDGET_ONLY:
        return
    print("sets to the threshold, tuner / TPE, median: %.2fx" % statistics.median(e_tpe))
    print("sets to the threshold, tuner / TPE, worst: %.2fx" % max(e_tpe))
    if wall:
        print("wall clock to the threshold, tuner / TPE, median: %.2fx" % statistics.median(wall))
    print("sets to the threshold, tuner / random search, median: %.2fx" % statistics.median(e_rand))


if __name__ == "__main__":
    main()
