"""One tuning trial: `generic_pemmet` on one fold of a 1,000-row in-memory dataset with a
scikit-learn decision tree, against the bare steps it wraps (the fold split, clone, set
parameters, fit and score of the same tree), side by side in one run. Target <= 1.10x.

    python bench/bench_tune_core.py"""
import numpy as np
from sklearn.base import clone
from sklearn.metrics import get_scorer
from sklearn.tree import DecisionTreeClassifier

from _common import best


def main():
    from vek.automl.dataset.base import NumpyDataset
    from vek.automl.tune.harrik import EvalCache
    from vek.automl.tune.pemmet import generic_pemmet

    rng = np.random.default_rng(0)
    X = rng.normal(size=(1000, 10))
    y = (X[:, 0] + 0.5 * X[:, 1] + rng.normal(scale=0.5, size=1000) > 0).astype(int)
    ds = NumpyDataset(X, y)
    est = DecisionTreeClassifier(random_state=0)
    keys = ["max_depth", "min_samples_leaf"]
    cache = EvalCache(keys)
    scorer = get_scorer("accuracy")

    def bare():
        train, test = ds.get_fold(1, 5, stratify=True, shuffle=True, random_state=7)
        tree = clone(est)
        tree.set_params(max_depth=6, min_samples_leaf=2)
        tree.fit(train.X, train.y)
        return scorer(tree, test.X, test.y)

    def trial():
        return generic_pemmet(((6, 2), 1), keys, keys, "0.0", cache, est, ds, cv=5, scoring="accuracy")

    assert trial()["accuracy"].score == bare()
    for _ in range(3):
        bare(), trial()
    anchor, ours = best(bare, repeat=30), best(trial, repeat=30)
    print("generic_pemmet on one fold / bare fold, clone, set params, fit and score: %.2fx "
          "(target <= 1.10x)  [%.2f ms vs %.2f ms]" % (ours / anchor, ours * 1e3, anchor * 1e3))


if __name__ == "__main__":
    main()
