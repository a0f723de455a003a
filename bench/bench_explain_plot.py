"""Permutation importance in the database against scikit-learn's `permutation_importance` on
the same fitted in-database tree (its client estimator pushes the permuted rows and lets the
tree predict in the database): 3 iterations, 10 features, 20,000 rows, accuracy, 4 workers;
features whose importances lie more than two standard deviations apart must rank alike.

In-database plots against pulling the column and plotting it locally: `hist` and `boxplot`
of a 1,000,000-row column (and of a 10,000-row one) against `pull` followed by matplotlib's
own `hist` and `boxplot` of the same values, side by side in one run on the stand-in server.
Checks that both give the same bins, counts and box statistics, and prints the times and
their ratios.

    python bench/bench_explain_plot.py [rows]

Uses the stand-in's test user (credentials file of tarvex/README.md); its tables are
dropped again."""
import json
import os
import sys
import time

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import vek  # noqa: E402
from vek.core import methods as m  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
SMALL = 10_000
BINS = 50


def make_table(name, rows):
    """A table of `rows` values: a normal sample of 1,000 values crossed with 1,000 small
    offsets, made on the server."""
    side = int(round(rows ** 0.5))
    rng = np.random.default_rng(11)
    base = pd.DataFrame({"R": np.round(rng.normal(100, 15, side), 4)})
    steps = pd.DataFrame({"J": np.arange(side) * 0.001})
    m.create(base, name + "_A")
    m.create(steps, name + "_B")
    cur = m.cursor()
    cur.execute('create table "%s" as select a."R" + b."J" "V" from "%s_A" a, "%s_B" b'
                % (name, name, name))
    cur.close()
    return m.sync(table=name)["V"]


def drop_tables(names):
    """Drops the tables that make_table makes for each name, where they exist."""
    for name in names:
        for t in (name, name + "_A", name + "_B"):
            try:
                m.drop(table=t)
            except Exception:
                pass


def best_of(repeat, fn):
    best, out = None, None
    for _ in range(repeat):
        plt.close("all")
        t0 = time.perf_counter()
        out = fn()
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return best, out


def box_stats(drawn):
    caps = [c.get_ydata()[0] for c in drawn["caps"]]
    box = drawn["boxes"][0].get_ydata()
    return (round(min(box), 9), round(max(box), 9), round(drawn["medians"][0].get_ydata()[0], 9),
            round(caps[0], 9), round(caps[1], 9), len(drawn["fliers"][0].get_ydata()))


def compare(label, x, repeat):
    def local_values():
        return np.array(x.pull(), dtype=float)

    t_hist_vek, (n_vek, e_vek, _) = best_of(repeat, lambda: vek.hist(x, bins=BINS))
    t_hist_loc, (n_loc, e_loc, _) = best_of(repeat, lambda: plt.hist(local_values(), bins=BINS))
    assert np.array_equal(e_vek, e_loc), "bin edges differ"
    assert np.array_equal(n_vek, n_loc), "counts differ by %s" % np.abs(n_vek - n_loc).max()

    t_box_vek, (_, d_vek) = best_of(repeat, lambda: vek.boxplot(x))
    t_box_loc, d_loc = best_of(repeat, lambda: plt.boxplot(local_values()))
    assert box_stats(d_vek) == box_stats(d_loc), (box_stats(d_vek), box_stats(d_loc))

    print("%s rows: hist %.3f s in the database, %.3f s pull + plt.hist" % (label, t_hist_vek,
                                                                           t_hist_loc))
    print("%s rows: boxplot %.3f s in the database, %.3f s pull + plt.boxplot"
          % (label, t_box_vek, t_box_loc))
    print("hist %s rows / pull + plt.hist: %.2fx" % (label, t_hist_vek / t_hist_loc))
    print("boxplot %s rows / pull + plt.boxplot: %.2fx" % (label, t_box_vek / t_box_loc))


EX_ROWS, EX_FEATURES, EX_ITER = 20_000, 10, 3


def explain_bench():
    from sklearn.base import BaseEstimator, ClassifierMixin
    from sklearn.inspection import permutation_importance
    from vek.automl import core, models
    from vek.automl.dataset import ZULDataset
    from vek.automl.xengine import core as xcore
    from vek.jvx import GPIExplainer

    rng = np.random.default_rng(3)
    names = ["F%d" % i for i in range(EX_FEATURES)]
    X = pd.DataFrame(np.round(rng.normal(size=(EX_ROWS, EX_FEATURES)), 4), columns=names)
    weights = np.array([3.0, 1.5, 0.8, 0.4] + [0.0] * (EX_FEATURES - 4))
    y = (X.values @ weights + rng.normal(size=EX_ROWS) * 0.5 > 0).astype(int)
    m.create(pd.concat([pd.DataFrame({"ID": np.arange(EX_ROWS)}), X, pd.DataFrame({"T": y})], axis=1),
             table="BENCH_GPI")
    f = m.sync(table="BENCH_GPI")
    ds = ZULDataset(f[names], f["T"], f["ID"])
    cfg = core.get_config()
    cfg.set(task="classification", xengine="threading", xengine_opts={"n_jobs": 4, "shared_dir": None})
    xcore._reset_ctx()
    est = models.get_model("vekDT")
    est.fit(ds.X, ds.y)

    t0 = time.perf_counter()
    exp = GPIExplainer(random_state=0, score_metric="accuracy").fit(est).explain(ds, n_iter=EX_ITER)
    t_vek = time.perf_counter() - t0
    scores = np.vstack(exp.pi_scores)

    class InDatabase(BaseEstimator, ClassifierMixin):
        """Pushes the rows it is given and lets the fitted tree predict them in the database."""

        def fit(self, X, y):
            self.classes_ = np.unique(y)
            return self

        def predict(self, X):
            rows = pd.DataFrame(np.asarray(X), columns=names)
            rows.insert(0, "RID", np.arange(len(rows)))
            m.create(rows, table="BENCH_GPI_PUSH")
            try:
                t = m.sync(table="BENCH_GPI_PUSH")
                got = est._qenmodel.predict(t[:, names], supplemental_cols=t["RID"]).pull()
            finally:
                m.drop(table="BENCH_GPI_PUSH")
            return got.sort_values("RID")["PREDICTION"].to_numpy()

    local_X = f[:, names].pull()
    t0 = time.perf_counter()
    peer = permutation_importance(InDatabase().fit(local_X, y), local_X, np.asarray(f["T"].pull()),
                                  scoring="accuracy", n_repeats=EX_ITER, random_state=0)
    t_peer = time.perf_counter() - t0
    mine, theirs = scores.mean(axis=0), peer.importances_mean
    spread = scores.std(axis=0) + peer.importances_std
    for i in range(EX_FEATURES):
        for j in range(EX_FEATURES):
            if mine[i] - mine[j] > 2 * (spread[i] + spread[j]):
                assert theirs[i] > theirs[j], (names[i], names[j], mine, theirs)
    print("explain %d rows, %d features, %d iterations: %.2f s in the database, %.2f s "
          "permutation_importance" % (EX_ROWS, EX_FEATURES, EX_ITER, t_vek, t_peer))
    print("GPIExplainer.explain / permutation_importance: %.2fx" % (t_vek / t_peer))
    xcore._reset_ctx()


def main():
    cred_file = os.environ.get("VEK_CREDENTIALS",
                               os.path.join(os.environ.get("VEK_HOME", "/opt/vek"),
                                            "credentials.json"))
    with open(cred_file) as f:
        cred = json.load(f)
    user = cred["test"]
    m.connect(user=user["user"], password=user["password"], host=cred["host"],
              port=cred["port"], service_name=cred["service_name"])
    names = ["BENCH_PLOT_BIG", "BENCH_PLOT_SMALL"]
    try:
        for t in ("BENCH_GPI", "BENCH_GPI_PUSH"):
            try:
                m.drop(table=t)
            except Exception:
                pass
        try:
            explain_bench()
        finally:
            m.drop(table="BENCH_GPI")
        drop_tables(names)
        big = make_table(names[0], ROWS)
        small = make_table(names[1], SMALL)
        compare("%d" % len(big), big, 1)
        compare("%d" % len(small), small, 3)
    finally:
        drop_tables(names)
        m.disconnect()


if __name__ == "__main__":
    main()
