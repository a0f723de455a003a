"""Scoring in the database on the path a user takes, against pulling the rows and predicting
in the client.

60,000 rows of 10 numeric attributes and a 3-class target are pushed with `vek.push` (its
default column types: NUMBER) and once more with the attributes as BINARY_DOUBLE. For a
decision tree, a random forest, GLM, linear SVM, naive Bayes and k-means the model is built
in the database through vek, and the same kind of scikit-learn estimator is fitted on the
pulled rows; then, side by side, the in-database predict as a user runs it,
``m.predict(X).pull()``, against vek's own ``X.pull()`` plus ``est.predict``, the two taken
in turn (the order alternating), best of REPEATS each (the machine may be shared: the pairs
see the same load). The same for GLM, linear SVM and naive Bayes of 24 classes. Each ratio
is database time / client time (below 1: the database is faster).

    python bench/bench_models.py

Uses the stand-in's test user (credentials file of tarvex/README.md); its tables and models
go with the session. $VEK_BENCH_ROWS and $VEK_BENCH_REPEATS change the row count (60,000)
and the repeats (3)."""
import os
import sys

import numpy as np
import pandas as pd
from sklearn.cluster import KMeans
from sklearn.datasets import make_classification
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.naive_bayes import GaussianNB
from sklearn.svm import LinearSVC
from sklearn.tree import DecisionTreeClassifier

import vek
from _common import credentials, side_by_side
from vek.algo.dt import dt
from vek.algo.km import km
from vek.algo.linear import glm, svm
from vek.algo.nb import nb
from vek.algo.rf import rf

N = int(os.environ.get("VEK_BENCH_ROWS", "60000"))
REPEATS = int(os.environ.get("VEK_BENCH_REPEATS", "3"))
COLS = ["X%d" % i for i in range(10)]

# (label, the vek model, the scikit-learn estimator of the same kind, supervised)
MODELS = [
    ("decision tree", lambda: dt(), lambda: DecisionTreeClassifier(
        max_depth=7, min_samples_split=100, min_samples_leaf=50, random_state=0), True),
    ("random forest", lambda: rf(), lambda: RandomForestClassifier(
        n_estimators=20, max_samples=0.5, max_depth=16, random_state=0, n_jobs=1), True),
    ("GLM", lambda: glm(), lambda: LogisticRegression(max_iter=200), True),
    ("linear SVM", lambda: svm(SVMS_KERNEL_FUNCTION="SVMS_LINEAR"), lambda: LinearSVC(), True),
    ("naive Bayes", lambda: nb(), lambda: GaussianNB(), True),
    ("k-means", lambda: km(10), lambda: KMeans(n_clusters=10, n_init=1, random_state=0), False),
]
MANY = ("GLM", "linear SVM", "naive Bayes")


def data(classes):
    X, y = make_classification(n_samples=N, n_features=len(COLS), n_informative=8,
                               n_redundant=0, n_classes=classes, n_clusters_per_class=1,
                               random_state=0)
    df = pd.DataFrame(X, columns=COLS)
    df["TARGET"] = ["C%d" % t for t in y]
    df.insert(0, "ID", range(1, N + 1))
    return df


def compare(label, frame, make, make_est, supervised, what):
    X = frame[COLS]
    m = make()
    if supervised:
        m.fit(frame[["ID"] + COLS], frame["TARGET"], case_id="ID")
    else:
        m.fit(frame[["ID"] + COLS], None, "ID")
    local = frame.pull()
    est = make_est()
    est.fit(local[COLS], *([local["TARGET"]] if supervised else []))
    m.predict(X).pull()                 # the model read once, as the client's is fitted
    db, cl = side_by_side(lambda: m.predict(X).pull(),
                          lambda: est.predict(X.pull()), REPEATS)
    print("%s predict, %d rows, %s, predict().pull() / pull() + scikit-learn: %.2fx "
          "(best of %d: database %.3fs, client %.3fs)"
          % (label, N, what, db / cl, REPEATS, db, cl), flush=True)
    del m


def main():
    c = credentials()
    vek.connect(user=c["test"]["user"], password=c["test"]["password"], host=c["host"],
                port=c["port"], service_name=c["service_name"])
    try:
        df = data(3)
        frames = [("NUMBER", vek.push(df)),
                  ("BINARY_DOUBLE", vek.push(df, dbtypes={k: "BINARY_DOUBLE" for k in COLS}))]
        for label, make, make_est, supervised in MODELS:
            for what, frame in frames:
                compare(label, frame, make, make_est, supervised, what)
        many = vek.push(data(24))
        for label, make, make_est, supervised in MODELS:
            if label in MANY:
                compare(label + " of 24 classes", many, make, make_est, supervised, "NUMBER")
    finally:
        vek.disconnect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
