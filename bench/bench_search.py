"""The hyper-parameter search's own cost per evaluated parameter set against Optuna's TPE
sampler, on the same ten-parameter space and the same trivial objective, in one run.

Ours: `ParamSearch.init` plus every `process_results` call of searches driven in-process
(each task's arguments go straight to the objective) until 300 sets are evaluated. Anchor:
Optuna's ask, the ten suggestions and tell, per trial, 300 trials. The objective's own time
is left out of both. Target <= 0.5x.

    python bench/bench_search.py"""
import logging
import time

import numpy as np
from sklearn.base import BaseEstimator

N_SETS = 300
NAMES = ["c%d" % i for i in range(6)] + ["d%d" % i for i in range(3)] + ["kind"]
SPACE = {**{"c%d" % i: {"type": "continuous", "range": [0.0, 10.0]} for i in range(6)},
         **{"d%d" % i: {"type": "discrete", "range": [1, 200]} for i in range(3)},
         "kind": {"type": "categorical", "range": ["a", "b", "c", "d"]}}
OPTIMUM = {"c%d" % i: 1.0 + 1.3 * i for i in range(6)}
OPTIMUM.update({"d%d" % i: 20 + 50 * i for i in range(3)})


class Est(BaseEstimator):
    def __init__(self, c0=5.0, c1=5.0, c2=5.0, c3=5.0, c4=5.0, c5=5.0, d0=100, d1=100, d2=100, kind="a"):
        for k, v in list(locals().items()):
            if k != "self":
                setattr(self, k, v)


def objective(p):
    s = -sum((p[k] - OPTIMUM[k]) ** 2 / 100.0 for k in SPACE if k.startswith("c"))
    s -= sum((p[k] - OPTIMUM[k]) ** 2 / 40000.0 for k in SPACE if k.startswith("d"))
    return s + (0.2 if p["kind"] == "c" else 0.0)


def ours():
    """Seconds of the search's own work and the number of sets it evaluated."""
    from vek.automl.core import get_config
    from vek.automl.dataset.base import NumpyDataset
    from vek.automl.tune.ferrow import ParamSearch
    from vek.automl.tune.harrik import EvalResult
    from vek.automl.tune.pemmet import TamselTaskType as T

    get_config().set(backend="sklearn", visual=False)
    ds = NumpyDataset(np.zeros((20, 2)), np.arange(20) % 2)
    spent, evaluated, seed, best = 0.0, 0, 0, -np.inf
    while evaluated < N_SETS:
        seed += 1
        t = time.perf_counter()
        s = ParamSearch(SPACE, True, 0.01, 0.0001, 6, Est(), ds, None, False, 3, None, "accuracy",
                        random_state=seed)
        queue = list(s.init())
        spent += time.perf_counter() - t
        while queue and evaluated < N_SETS:
            task = queue.pop(0)
            args = [a for g in task.args for a in g] if task.ttype == T.PVAL_RUN else list(task.args)
            results = []
            for value, fold in args:
                params = dict(task.def_params)
                if task.ttype == T.GENERIC_RUN:
                    params.update({k: v for k, v in zip(s.all_keys, value) if v is not None})
                else:
                    params[task.paramkey] = value
                score = objective(params)
                best = max(best, score)
                res = EvalResult(params, score, 0.01, "accuracy", cv_id=fold)
                results.append({"accuracy": res if task.ttype == T.GENERIC_RUN else (task.paramkey, value, res)})
            evaluated += len(results)
            task.tot_returned = len(results)
            t = time.perf_counter()
            nxt = s.process_results(results, task)
            spent += time.perf_counter() - t
            queue.extend(nxt or [])
    return spent, evaluated, seed, best


def anchor():
    import optuna
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    study = optuna.create_study(direction="maximize", sampler=optuna.samplers.TPESampler(seed=1))
    spent = 0.0
    for _ in range(N_SETS):
        t = time.perf_counter()
        trial = study.ask()
        p = {}
        for k, d in SPACE.items():
            if d["type"] == "continuous":
                p[k] = trial.suggest_float(k, *d["range"])
            elif d["type"] == "discrete":
                p[k] = trial.suggest_int(k, *d["range"])
            else:
                p[k] = trial.suggest_categorical(k, d["range"])
        spent += time.perf_counter() - t
        score = objective(p)
        t = time.perf_counter()
        study.tell(trial, score)
        spent += time.perf_counter() - t
    return spent, N_SETS, study.best_value


def main():
    logging.getLogger().setLevel(logging.WARNING)
    t_ours, n_ours, searches, best_ours = ours()
    t_anchor, n_anchor, best_anchor = anchor()
    per_ours, per_anchor = t_ours / n_ours, t_anchor / n_anchor
    print("parameters: %d, sets: %d (ours in %d searches), objective time excluded; best score: ours %.4f, "
          "Optuna %.4f (optimum 0.2)" % (len(SPACE), n_ours, searches, best_ours, best_anchor))
    print("ParamSearch per evaluated set / Optuna TPE ask-and-tell per trial: %.2fx (target <= 0.5x)  "
          "[%.3f ms vs %.3f ms]" % (per_ours / per_anchor, per_ours * 1e3, per_anchor * 1e3))


if __name__ == "__main__":
    main()
