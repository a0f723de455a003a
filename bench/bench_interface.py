"""ModelTuning.tune against the tuning driver called directly.

5,000 rows x 6 numeric features and a 0/1 target. Ours: ModelTuning.tune with adaptive
sampling off (its front part: dataset, checks, metric, configuration, cross-validation
choice; the driver's run; the refit of the best set). Anchor, in the same run: a ZULDataset
and Tamsel.run on the same data, parameter space, K, folds and seed, without a budget. The
ratio is ours over the anchor: the cost of the front part and the refit.

Uses the stand-in's test user from the credentials file ($VEK_CREDENTIALS, else
$VEK_HOME/credentials.json, else /opt/vek/credentials.json)."""
import time

import numpy as np
import pandas as pd

from _common import credentials

N = 5000
TABLE = "BENCH_IFACE"
FEATURES = ["F%d" % i for i in range(6)]
SPACE = {"TREE_TERM_MAX_DEPTH": {"type": "discrete", "range": [2, 8]},
         "TREE_TERM_MINPCT_NODE": {"type": "continuous", "range": [0.05, 5.0]}}
K, CV, SEED = 4, 3, 7


def data():
    rng = np.random.RandomState(5)
    t = rng.randint(0, 2, N)
    df = pd.DataFrame({f: np.round(rng.normal(size=N) + (i % 3) * 0.4 * t, 4)
                       for i, f in enumerate(FEATURES)})
    df.insert(0, "ID", np.arange(1, N + 1))
    df["T"] = t
    return df


def timed(fn, repeat=2):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    return best


def main():
    c = credentials()
    from vek.core import methods as mt
    mt.connect(c["test"]["user"], c["test"]["password"], host=c["host"], port=c["port"],
               service_name=c["service_name"], automl=True)
    try:
        try:
            mt.drop(TABLE)
        except Exception:
            pass
        mt.create(data(), table=TABLE)
        frame = mt.sync(table=TABLE)
        X, y = frame[["ID"] + FEATURES], frame["T"]

        from vek.automl.dataset import ZULDataset
        from vek.automl.interface.vek import ModelTuning
        from vek.automl.models import get_model
        from vek.automl.tune import Tamsel

        def ours():
            mt_stage = ModelTuning("classification", "accuracy", parallel=4)
            out = mt_stage.tune("dt", X, y, case_id="ID", param_space=dict(SPACE), K=K, cv=CV,
                                adaptive_sampling=False)
            del out          # the model goes with its proxy

        def anchor():
            ModelTuning("classification", "accuracy", parallel=4)   # the same configuration
            ds = ZULDataset(frame[FEATURES], y, frame["ID"])
            Tamsel().run(get_model("vekDT", random=False), ds, param_space=dict(SPACE), K=K,
                         cv=CV, scoring="accuracy", random_state=SEED, time_budget=None)

        t_anchor = timed(anchor)
        t_ours = timed(ours)
        print("ModelTuning.tune over Tamsel.run (%d rows, K=%d, cv=%d): %.2fx"
              % (N, K, CV, t_ours / t_anchor))
    finally:
        try:
            mt.drop(TABLE)
        finally:
            mt.disconnect()


if __name__ == "__main__":
    main()
