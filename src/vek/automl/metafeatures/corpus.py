"""The tasks of the algorithm-selection corpus (``data/corpus.json``) as local arrays.

Every task names its ``family``: the generator (or the bundled data set) it comes from.
Tasks of one family are alike, so an evaluation that holds a task out holds out its whole
family."""
import json
import os

import numpy as np

DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
CORPUS = os.path.join(DATA_DIR, "corpus.json")

_BUNDLED = ("iris", "wine", "breast_cancer", "digits", "diabetes")
_GENERATED = ("make_classification", "make_hastie_10_2", "make_regression", "make_friedman1",
              "make_friedman2", "make_friedman3", "make_moons", "make_circles",
              "make_sparse_uncorrelated", "make_blobs")


def tasks(path=CORPUS):
    """The task descriptions of the corpus, in file order."""
    with open(path) as f:
        return json.load(f)["tasks"]


def task(name, path=CORPUS):
    for t in tasks(path):
        if t["name"] == name:
            return t
    raise KeyError(name)


def family(t):
    """The family of a task description (its source when it names none)."""
    return t.get("family") or t["source"]


def _shifted_digits(rng, n):
    """``n`` rows of the bundled digits, each image moved by at most one pixel in each
    direction and given a little pixel noise; the ten digits as classes."""
    from sklearn import datasets
    X, y = datasets.load_digits(return_X_y=True)
    img = X.reshape(-1, 8, 8)
    out, lab = [], []
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            moved = np.roll(np.roll(img, dy, axis=1), dx, axis=2)
            if dy:
                moved[:, 0 if dy > 0 else -1, :] = 0
            if dx:
                moved[:, :, 0 if dx > 0 else -1] = 0
            out.append(moved.reshape(len(X), -1))
            lab.append(y)
    X, y = np.vstack(out), np.concatenate(lab)
    pick = rng.choice(len(X), size=n, replace=n > len(X))
    X = np.clip(X[pick] + rng.normal(scale=1.0, size=(n, X.shape[1])), 0, 16)
    return X, y[pick]


def _jittered(src, rng, n, scale):
    """``n`` rows drawn with replacement from a bundled data set, each feature moved by
    normal noise of ``scale`` times its standard deviation (a regression target by the same
    share of its own)."""
    from sklearn import datasets
    X, y = getattr(datasets, "load_" + src)(return_X_y=True)
    pick = rng.choice(len(X), size=n, replace=True)
    X = X[pick] + rng.normal(size=(n, X.shape[1])) * (scale * X.std(axis=0))
    y = y[pick]
    if src == "diabetes":
        y = y + rng.normal(size=n) * (scale * y.std())
    return X, y


def _mixture(p, rng):
    """A Gaussian mixture: for classification each class a few clusters, for regression a
    target that mixes a linear part, interactions and steps; the first ``n_binned``
    features are cut at their quantiles into ``bins`` categories ("c0", "c1", ...)."""
    n, d = int(p["n_samples"]), int(p["n_features"])
    if p.get("n_classes"):
        k = int(p["n_classes"])
        weights = np.asarray(p.get("weights") or [1.0 / k] * k, dtype=float)
        y = rng.choice(k, size=n, p=weights / weights.sum())
        centers = rng.normal(scale=p.get("spread", 1.5), size=(k, 2, d))
        X = centers[y, rng.randint(2, size=n)] + rng.normal(size=(n, d))
    else:
        X = rng.normal(size=(n, d))
        w = rng.normal(size=d)
        y = (X @ w + 2.0 * X[:, 0] * X[:, 1] + 3.0 * (X[:, 2] > 0.5) + np.sin(2 * X[:, 3]) * 2.0
             + rng.normal(scale=p.get("noise", 1.0), size=n))
    nb = int(p.get("n_binned", 0))
    if not nb:
        return X, y
    cols = []
    for j in range(d):
        if j < nb:
            edges = np.quantile(X[:, j], np.linspace(0, 1, int(p.get("bins", 5)) + 1)[1:-1])
            cols.append(np.array(["c%d" % b for b in np.digitize(X[:, j], edges)], dtype=object))
        else:
            cols.append(np.round(X[:, j], 6).astype(object))
    return np.column_stack(cols), y


def _logistic(p, rng):
    """Binary labels drawn from a logistic model of standard normal features: the first
    ``n_informative`` features carry weights of a normal draw scaled to ``signal`` (the
    standard deviation of the linear part), ``interactions`` products of informative pairs
    join it with weights of the same size, and ``intercept`` sets the share of the positive
    class (negative: fewer positives)."""
    n, d = int(p["n_samples"]), int(p["n_features"])
    k = int(p.get("n_informative", d))
    X = rng.normal(size=(n, d))
    w = rng.normal(size=k)
    z = X[:, :k] @ w
    for _ in range(int(p.get("interactions", 0))):
        a, b = rng.choice(k, size=2, replace=False)
        z = z + rng.normal() * np.sqrt(float(w @ w) / k) * X[:, a] * X[:, b]
    z = z / z.std() * float(p.get("signal", 2.0)) + float(p.get("intercept", 0.0))
    y = (rng.rand(n) < 1.0 / (1.0 + np.exp(-z))).astype(int)
    return X, y


def load(t):
    """(X, y) of a task description: features (float, or an object array when the task has
    categorical columns), integer classes or float targets."""
    from sklearn import datasets
    src = t["source"]
    params = dict(t.get("params", {}))
    rng = np.random.RandomState(t.get("seed", 0))
    if src in _BUNDLED and not t.get("rows"):
        X, y = getattr(datasets, "load_" + src)(return_X_y=True)
    elif src == "digits_shifted":
        X, y = _shifted_digits(rng, int(t["rows"]))
    elif src in _BUNDLED:
        X, y = _jittered(src, rng, int(t["rows"]), float(t.get("jitter", 0.1)))
    elif src in _GENERATED:
        X, y = getattr(datasets, src)(**params)[:2]
    elif src == "mixture":
        X, y = _mixture(params, rng)
    elif src == "logistic":
        X, y = _logistic(params, rng)
    else:
        raise ValueError("unknown corpus source %r" % (src,))
    if t.get("variant") == "even_odd":
        y = y % 2
    if t.get("noise_columns"):
        X = np.hstack([X, rng.normal(size=(X.shape[0], int(t["noise_columns"])))])
    if t.get("rotate"):
        # a random rotation hides a low-dimensional shape (moons, circles) in every column
        q, _ = np.linalg.qr(rng.normal(size=(X.shape[1], X.shape[1])))
        X = X @ q
    if X.dtype != object:
        X = np.round(np.asarray(X, dtype=float), 6)
    if t["kind"] == "classification":
        y = np.unique(y, return_inverse=True)[1].astype(int)
        flip = float(t.get("label_flip", 0.0))
        if flip:
            k = int(y.max()) + 1
            hit = rng.rand(len(y)) < flip
            y[hit] = rng.randint(k, size=int(hit.sum()))
    else:
        y = np.round(np.asarray(y, dtype=float), 6)
    return X, y


# ------------------------------------------------------------------ collection runs

def connect():
    """Connects the session with the test account of the stand-in's credentials file
    (``$VEK_CREDENTIALS``, or ``credentials.json`` under ``$VEK_HOME``)."""
    import vek.core.methods as mt
    path = os.environ.get("VEK_CREDENTIALS",
                          os.path.join(os.environ.get("VEK_HOME", "/opt/vek"), "credentials.json"))
    with open(path) as f:
        cred = json.load(f)
    mt.connect(user=cred["test"]["user"], password=cred["test"]["password"], host=cred["host"],
               port=cred["port"], service_name=cred["service_name"])
    return mt


def value(v):
    """A value as a row file keeps it: texts as they are, integers exactly, floats rounded
    to 10 digits, NaN as an empty field."""
    import math
    if isinstance(v, str):
        return v
    if isinstance(v, (int, np.integer)) and not isinstance(v, bool):
        return str(int(v))
    v = float(v)
    return "" if math.isnan(v) else repr(round(v, 10))


def write_rows(rows, path, columns=None):
    """The rows (dicts) as a CSV file with ``columns`` (the keys of the first row when
    None), replaced whole; nothing is written for no rows."""
    import csv
    if not rows:
        return
    columns = list(columns or rows[0])
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=columns, restval="", lineterminator="\n")
        w.writeheader()
        for r in rows:
            w.writerow(r)
    os.replace(tmp, path)


def run_parts(chosen, collect, parts_dir, log=None):
    """Runs ``collect(task)`` for each chosen task whose part file is not yet in
    ``parts_dir``, writing what it returns ({file stem: rows}) as ``<task>.<stem>.csv``.

    A task is claimed by a lock file first, so several runs can share one directory, and a
    run that is cut loses only the task it was working on (remove its ``.lock`` to retry
    it). Larger tasks go first. Returns the names of the tasks this run collected."""
    import sys
    import time
    os.makedirs(parts_dir, exist_ok=True)
    done = []
    order = sorted(chosen, key=_size_hint, reverse=True)
    for t in order:
        base = os.path.join(parts_dir, t["name"])
        if os.path.exists(base + ".done"):
            continue
        try:
            fd = os.open(base + ".lock", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            continue
        os.write(fd, str(os.getpid()).encode())
        os.close(fd)
        start = time.time()
        for stem, rows in collect(t).items():
            write_rows(rows, "%s.%s.csv" % (base, stem))
        with open(base + ".done", "w") as f:
            f.write("%.1f\n" % (time.time() - start))
        os.unlink(base + ".lock")
        done.append(t["name"])
        print("%-32s %7.1f s" % (t["name"], time.time() - start), file=log or sys.stderr,
              flush=True)
    return done


def _size_hint(t):
    p = t.get("params", {})
    n = t.get("rows") or p.get("n_samples") or 0
    # a generator may take a row count per cluster
    n = sum(n) if isinstance(n, (list, tuple)) else n
    return int(n) * (2 if t["kind"] == "classification" else 1)


def read_parts(chosen, parts_dir, stem):
    """The collected rows of the chosen tasks (in their order) from ``parts_dir``, as a
    list of DataFrames; tasks without a part are left out."""
    import pandas as pd
    out = []
    for t in chosen:
        path = os.path.join(parts_dir, "%s.%s.csv" % (t["name"], stem))
        if os.path.exists(path):
            out.append(pd.read_csv(path, keep_default_na=False, dtype=str))
    return out
