"""The AutoML Pipeline as its work grows: more threads, more rows, and its score against
FLAML, printed in one run.

1. Trials per minute on 20,000 x 10 pushed rows without a budget (the same trials each
   time), at parallel=1 and parallel=4, the better of two runs each: the ratio should be at
   least 2.5 on a machine of 4 cores or more.
2. On 200,000 x 20 pushed rows with a 120 s budget and parallel=4: the wall time of each
   step (the set-up before the stages, the four stages, the refits and results after them)
   and the number of tuning trials (of the tuned algorithm chosen, and of all tuned ones).
3. The score against FLAML at the same budget on bench_pipeline.py's own tasks (all eight,
   or those named with --tasks=a,b).

    python bench/bench_automl_scale.py [--skip=parallel,large,peer] [--tasks=xor,sines] [--budget=120]
"""
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import credentials  # noqa: E402


def frame(n, p, seed):
    rng = np.random.RandomState(seed)
    X = np.round(rng.normal(size=(n, p)), 4)
    z = X[:, 0] - 0.8 * X[:, 1] + 0.6 * X[:, 2] * X[:, 3] + 0.3 * rng.normal(size=n)
    df = pd.DataFrame(X, columns=["F%d" % i for i in range(p)])
    df.insert(0, "ID", np.arange(1, n + 1))
    df["T"] = (z > 0).astype(int)
    return df


def fit(table, p, parallel, budget):
    """(the fitted Pipeline, the fit's wall time, when the stages began and ended)."""
    import vek.automl
    pipe = vek.automl.Pipeline(mining_function="classification", parallel=parallel)
    stages = []
    inner = pipe.pipeline.fit

    def timed(*args, **kw):
        stages.append(time.time())
        try:
            return inner(*args, **kw)
        finally:
            stages.append(time.time())
    pipe.pipeline.fit = timed
    start = time.time()
    pipe.fit(table[["ID"] + ["F%d" % i for i in range(p)]], table["T"], case_id="ID", time_budget=budget)
    end = time.time()
    return pipe, end - start, (stages[0] - start, end - stages[-1])


def trials_per_minute():
    import vek
    table = vek.push(frame(20000, 10, 1))
    rates = {}
    for parallel in (1, 4, 1, 4):
        pipe, took, _ = fit(table, 10, parallel, None)
        n = len(pipe.all_trials_)
        rates[parallel] = max(rates.get(parallel, 0.0), 60.0 * n / took)
        print("20,000 x 10, parallel=%d: %d trials in %.1f s (%.1f trials/min)"
              % (parallel, n, took, 60.0 * n / took), flush=True)
    print("trials per minute, parallel=4 against parallel=1: %.2fx (target >= 2.5 on 4 or more cores, "
          "this machine has %d)" % (rates[4] / rates[1], os.cpu_count()), flush=True)


def large(budget):
    import vek
    start = time.time()
    table = vek.push(frame(200000, 20, 2))
    print("200,000 x 20: pushed in %.1f s" % (time.time() - start), flush=True)
    pipe, took, (before, after) = fit(table, 20, 4, budget)
    state = pipe.pipeline._state
    steps = dict(state.get("timings", {}))
    steps.pop("total_fit", None)
    tuned = [k for k in state if k.startswith("tamsel_")]
    total = sum(len(state[k]["at_results"]["all_evals"]) for k in tuned)
    print("200,000 x 20, %s s budget, parallel=4: the fit took %.1f s: checks, hold-out split and prior "
          "scores %.1f s, %s (tuning with its refits), results and feature impact %.1f s"
          % (budget, took, before, ", ".join("%s %.1f s" % kv for kv in steps.items()), after), flush=True)
    print("200,000 x 20, %s s budget: %d tuning trials of the chosen %s, %d of the %d algorithms tuned; "
          "train score %.4f" % (budget, len(pipe.tuning_trials_), pipe.selected_model_, total, len(tuned),
                                pipe.train_score_), flush=True)


def peer(names, budget):
    import bench_pipeline as bp
    gaps = {"classification": [], "regression": []}
    for name in names:
        task = bp.TASKS[name][0]
        other = subprocess.Popen([os.environ.get("VEK_BENCH_PEER_PYTHON") or sys.executable,
                                  os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench_pipeline.py"),
                                  "--flaml=" + name, "--budget=%d" % budget], stdout=subprocess.PIPE, text=True)
        ours = bp.run_pipeline(name, budget)
        out, _ = other.communicate()
        theirs = json.loads(out.strip().splitlines()[-1])
        gap = theirs["score"] - ours["score"]
        gaps[task].append(gap)
        print("%-9s %-14s Pipeline %.4f (%s, %.0f s) FLAML %.4f (%s, %.0f s) gap %+.4f"
              % (name, task, ours["score"], ours["algo"], ours["time"], theirs["score"], theirs["algo"],
                 theirs["time"], gap), flush=True)
    for task, values in gaps.items():
        if values:
            print("%s mean gap FLAML - Pipeline at %d s: %+.4f" % (task, budget, statistics.mean(values)),
                  flush=True)


def main():
    skip, tasks, budget = set(), None, 120
    for a in sys.argv[1:]:
        if a.startswith("--skip="):
            skip = set(a.split("=", 1)[1].split(","))
        elif a.startswith("--tasks="):
            tasks = a.split("=", 1)[1].split(",")
        elif a.startswith("--budget="):
            budget = int(a.split("=", 1)[1])
    import vek
    c = credentials()
    vek.connect(user=c["test"]["user"], password=c["test"]["password"], host=c["host"], port=c["port"],
                service_name=c["service_name"], automl=True)
    try:
        if "parallel" not in skip:
            trials_per_minute()
        if "large" not in skip:
            large(budget)
        if "peer" not in skip:
            import bench_pipeline as bp
            peer(tasks or list(bp.TASKS), budget)
    finally:
        vek.disconnect()


if __name__ == "__main__":
    main()
