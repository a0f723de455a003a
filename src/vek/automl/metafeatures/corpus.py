"""The tasks of the algorithm-selection corpus (``data/corpus.json``) as local arrays."""
import json
import os

import numpy as np

DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
CORPUS = os.path.join(DATA_DIR, "corpus.json")


def tasks(path=CORPUS):
    """The task descriptions of the corpus, in file order."""
    with open(path) as f:
        return json.load(f)["tasks"]


def task(name, path=CORPUS):
    for t in tasks(path):
        if t["name"] == name:
            return t
    raise KeyError(name)


def load(t):
    """(X, y) of a task description: float features, integer classes or float targets."""
    from sklearn import datasets
    src = t["source"]
    params = dict(t.get("params", {}))
    if src in ("iris", "wine", "breast_cancer", "digits", "diabetes"):
        X, y = getattr(datasets, "load_" + src)(return_X_y=True)
    elif src in ("make_classification", "make_hastie_10_2", "make_regression", "make_friedman1",
                 "make_friedman2", "make_friedman3"):
        X, y = getattr(datasets, src)(**params)[:2]
    else:
        raise ValueError("unknown corpus source %r" % (src,))
    if t.get("variant") == "even_odd":
        y = y % 2
    if t.get("noise_columns"):
        rng = np.random.RandomState(t.get("seed", 0))
        X = np.hstack([X, rng.normal(size=(X.shape[0], int(t["noise_columns"])))])
    X = np.round(np.asarray(X, dtype=float), 6)
    if t["kind"] == "classification":
        y = np.unique(y, return_inverse=True)[1].astype(int)
    else:
        y = np.round(np.asarray(y, dtype=float), 6)
    return X, y
