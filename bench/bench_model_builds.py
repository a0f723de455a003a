"""Model builds in the database on the path a user takes: the time of ``fit`` of one model of
each algorithm class on 20,000 rows, against pulling the same rows and fitting the estimator
of the same kind in the client.

20,000 rows of 10 numeric attributes and a 3-class target are pushed with `vek.push` (its
default column types: NUMBER); the association model reads 20,000 rows of (basket, item).
For each class, side by side: ``model.fit(...)`` as a user calls it (the model dropped
before the next build), against vek's own ``pull()`` of the rows plus the fit of the
scikit-learn (xgboost) estimator of that kind (a pull alone for explicit semantic analysis
and association rules, which have none), the two taken in turn (the order alternating),
best of REPEATS each (the machine may be shared: the pairs see the same load). Each ratio
is database time / client time.

    python bench/bench_model_builds.py

Uses the stand-in's test user (credentials file of tarvex/README.md); its tables and models
go with the session. $VEK_BENCH_ROWS and $VEK_BENCH_REPEATS change the row count (20,000)
and the repeats (3); $VEK_BENCH_ONLY (names separated by commas, such as ``dt,nb``) builds
only those classes."""
import os
import sys

import numpy as np
import pandas as pd
from sklearn.cluster import KMeans
from sklearn.datasets import make_classification
from sklearn.decomposition import NMF, TruncatedSVD
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.mixture import GaussianMixture
from sklearn.naive_bayes import GaussianNB
from sklearn.neural_network import MLPClassifier
from sklearn.svm import LinearSVC
from sklearn.tree import DecisionTreeClassifier

import vek
from _common import credentials, side_by_side
from vek.algo.ar import ar
from vek.algo.dt import dt
from vek.algo.em import em
from vek.algo.esa import esa
from vek.algo.km import km
from vek.algo.linear import glm, svm
from vek.algo.nb import nb
from vek.algo.nmf import nmf
from vek.algo.nn import nn
from vek.algo.rf import rf
from vek.algo.svd import svd
from vek.algo.xgb import xgb

N = int(os.environ.get("VEK_BENCH_ROWS", "20000"))
REPEATS = int(os.environ.get("VEK_BENCH_REPEATS", "3"))
ONLY = [w for w in os.environ.get("VEK_BENCH_ONLY", "").split(",") if w]
COLS = ["X%d" % i for i in range(10)]


def _xgb_client():
    import xgboost

    class Booster:
        def fit(self, X, y):
            codes = pd.Series(y).astype("category").cat.codes
            xgboost.train({"objective": "multi:softprob", "num_class": 3, "nthread": 1,
                           "max_depth": 6, "eta": 0.3},
                          xgboost.DMatrix(np.asarray(X, dtype=float), label=codes), 10)
    return Booster()


# (name, the vek model, the client's estimator or None, kind of data: "class" (attributes and
# target), "plain" (attributes only), "baskets")
MODELS = [
    ("dt", lambda: dt(), lambda: DecisionTreeClassifier(
        max_depth=7, min_samples_split=20, min_samples_leaf=10, random_state=0), "class"),
    ("nb", lambda: nb(), lambda: GaussianNB(), "class"),
    ("rf", lambda: rf(), lambda: RandomForestClassifier(
        n_estimators=20, max_samples=0.5, max_depth=16, random_state=0, n_jobs=1), "class"),
    ("nn", lambda: nn(), lambda: MLPClassifier(hidden_layer_sizes=(10,), max_iter=200,
                                               random_state=0), "class"),
    ("xgb", lambda: xgb(), _xgb_client, "class"),
    ("glm", lambda: glm(), lambda: LogisticRegression(max_iter=200), "class"),
    ("svm", lambda: svm(SVMS_KERNEL_FUNCTION="SVMS_LINEAR"), lambda: LinearSVC(), "class"),
    ("km", lambda: km(10), lambda: KMeans(n_clusters=10, n_init=1, random_state=0), "plain"),
    ("em", lambda: em(5), lambda: GaussianMixture(5, random_state=0), "plain"),
    ("svd", lambda: svd(), lambda: TruncatedSVD(5, random_state=0), "plain"),
    ("nmf", lambda: nmf(), lambda: NMF(5, init="nndsvda", max_iter=50, random_state=0), "plain"),
    ("esa", lambda: esa(), None, "plain"),
    ("ar", lambda: ar(odms_item_id_column_name="ITEM", asso_min_support=0.05), None, "baskets"),
]


def data():
    X, y = make_classification(n_samples=N, n_features=len(COLS), n_informative=8,
                               n_redundant=0, n_classes=3, n_clusters_per_class=1,
                               random_state=0)
    df = pd.DataFrame(np.round(np.abs(X), 6), columns=COLS)
    df["TARGET"] = ["C%d" % t for t in y]
    df.insert(0, "ID", range(1, N + 1))
    return df


def baskets():
    rng = np.random.RandomState(0)
    items = ["I%d" % i for i in range(40)]
    rows, t = [], 0
    while len(rows) < N:
        t += 1
        for i in rng.choice(len(items), size=rng.randint(2, 8), replace=False):
            rows.append((t, items[i]))
    return pd.DataFrame(rows[:N], columns=["ID", "ITEM"])


def main():
    c = credentials()
    vek.connect(user=c["test"]["user"], password=c["test"]["password"], host=c["host"],
                port=c["port"], service_name=c["service_name"])
    try:
        frame = vek.push(data())
        basket = vek.push(baskets())
        for name, make, make_est, kind in MODELS:
            if ONLY and name not in ONLY:
                continue

            def build():
                m = make()
                if kind == "class":
                    m.fit(frame[["ID"] + COLS], frame["TARGET"], case_id="ID")
                elif kind == "plain":
                    m.fit(frame[["ID"] + COLS], None, "ID")
                else:
                    m.fit(basket, None, "ID")
                del m

            def client():
                if kind == "baskets":
                    basket.pull()
                    return
                local = frame.pull()
                if make_est is not None:
                    est = make_est()
                    if kind == "class":
                        est.fit(local[COLS], local["TARGET"])
                    else:
                        est.fit(local[COLS])
            db, cl = side_by_side(build, client, REPEATS)
            print("%s fit, %d rows, fit() / pull() + local fit: %.2fx (best of %d: database "
                  "%.3fs, client %.3fs)" % (name, N, db / cl, REPEATS, db, cl), flush=True)
    finally:
        vek.disconnect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
