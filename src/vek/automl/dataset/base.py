"""Dataset bases of the AutoML side (stand-ins of the outside dataset modules)."""
import hashlib
import os
import pickle
import secrets

import numpy as np


class BaseDataset:
    """Plain base of the AutoML datasets."""

    def cleanup(self):
        """Release what the dataset holds for engine work (nothing here)."""
        return None


class SharedDataset:
    """A dataset shared with engine workers through a pickle file in ``directory``."""

    def __init__(self, dataset, directory):
        os.makedirs(directory, exist_ok=True)
        self.path = os.path.join(directory, "ds_%s.pkl" % secrets.token_hex(8))
        tmp = self.path + ".tmp"
        with open(tmp, "wb") as f:
            pickle.dump(dataset, f)
        os.replace(tmp, self.path)

    def load(self):
        with open(self.path, "rb") as f:
            return pickle.load(f)

    def destroy(self):
        try:
            os.remove(self.path)
        except FileNotFoundError:
            pass


class NumpyDataset(BaseDataset):
    """An AutoML dataset held in memory: numpy features ``X`` and target ``y``.  It offers
    the dataset protocol of the tuning code (folds, cross-validation, splits, shape) and is
    the one dataset with a content hash, so tuning checkpoints can name it."""

    def __init__(self, X, y):
        self.X = np.asarray(X)
        self.y = np.asarray(y)
        if len(self.X) != len(self.y):
            raise ValueError("X and y have different numbers of rows: %d != %d"
                             % (len(self.X), len(self.y)))

    def n_instances(self):
        return self.X.shape[0]

    def n_features(self):
        return self.X.shape[1] if self.X.ndim > 1 else 1

    def get_shape(self):
        return (self.n_instances(), self.n_features())

    def get_n_splits(self, cv=5, **other):
        """The number of folds of ``cv``: 1 for None, an int itself, the length of a list of
        folds, else the splitter's own count."""
        if cv is None:
            return 1
        if isinstance(cv, int):
            return cv
        if isinstance(cv, (list, tuple)):
            return len(cv)
        return cv.get_n_splits()

    def formulaic_cvfold(self):
        """The cross-validation of a tuning run asked for "auto": 5 folds below 1,000 rows,
        3 below 100,000, else none (the run needs a validation set)."""
        n = self.n_instances()
        return 5 if n < 1000 else 3 if n < 100000 else None

    def formulaic_subsample(self):
        """The training ratio of a tuning run asked for "auto": at most 10,000 rows."""
        n = self.n_instances()
        return 1.0 if n <= 10000 else 10000.0 / n

    def _splitter(self, cv, shuffle, random_state, stratify):
        from sklearn.model_selection import KFold, StratifiedKFold
        kind = StratifiedKFold if stratify else KFold
        return kind(n_splits=self.get_n_splits(cv), shuffle=shuffle,
                    random_state=random_state if shuffle else None)

    def get_fold(self, fold_id, cv=3, shuffle=True, random_state=7, stratify=False,
                 return_indexes=False):
        """The (training part, test part) of fold ``fold_id`` of a ``cv``-fold split."""
        assert shuffle is True, "Shuffle option is required"
        assert fold_id < self.get_n_splits(cv=cv)
        splits = self._splitter(cv, shuffle, random_state, stratify).split(self.X, self.y)
        for i, (train, test) in enumerate(splits):
            if i == fold_id:
                if return_indexes:
                    return train, test
                return (NumpyDataset(self.X[train], self.y[train]),
                        NumpyDataset(self.X[test], self.y[test]))
        raise IndexError("fold %r of %r" % (fold_id, cv))

    def cross_val_score(self, estimator, scoring=None, cv=5, n_jobs=1, random_state=7):
        """Scores of ``estimator`` over the folds: one array of fold scores per metric of
        ``scoring`` (a metric or a list of them), in metric order."""
        from vek.automl.models import clone, is_classifier, model_score
        metrics = list(scoring) if isinstance(scoring, (list, tuple)) else [scoring]
        stratify = is_classifier(estimator)
        scores = [[] for _ in metrics]
        for train, test in self._splitter(cv, True, random_state, stratify).split(self.X, self.y):
            est = clone(estimator)
            est.fit(self.X[train], self.y[train])
            part = NumpyDataset(self.X[test], self.y[test])
            for acc, metric in zip(scores, metrics):
                acc.append(model_score(est, part, metric))
        return [np.asarray(s) for s in scores]

    def train_test_split(self, test_size=0.2, random_state=7, stratify=False):
        from sklearn.model_selection import train_test_split
        train, test = train_test_split(np.arange(self.n_instances()), test_size=test_size,
                                       random_state=random_state,
                                       stratify=self.y if stratify else None)
        return (NumpyDataset(self.X[train], self.y[train]),
                NumpyDataset(self.X[test], self.y[test]))

    def sanity_check(self):
        """True when the data can be trained on: rows present, no missing target."""
        if self.n_instances() == 0:
            return False
        y = self.y
        return not (y.dtype.kind == "f" and np.isnan(y).any())

    def get_hash(self):
        """{"ds_hash": a hex digest of the data}, equal for equal data."""
        h = hashlib.sha256()
        for a in (self.X, self.y):
            a = np.ascontiguousarray(a)
            h.update(repr((a.dtype.str, a.shape)).encode())
            h.update(a.tobytes() if a.dtype != object else pickle.dumps(a))
        return {"ds_hash": h.hexdigest()[:16]}


def _cv_dimensions(cv):
    """The text of [(training rows, test rows)] of each (training, test) pair of a fold
    list, for log messages."""
    return str([(tr.get_shape()[0], te.get_shape()[0]) for tr, te in cv])
