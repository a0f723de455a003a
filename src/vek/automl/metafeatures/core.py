"""Meta-features of a dataset, simple feature rankings and loading of the stored
meta-models.

A meta-model is a gzip-compressed pickle. A pickle runs code when it is loaded, so only a
regular file owned by the current user (or root) and writable by neither group nor others
is unpickled.
"""
import gzip
import os
import pickle
import stat
import time

import numpy as np
import pandas as pd

_MODELS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "models")


def _check_trusted(path):
    st = os.stat(path, follow_symlinks=False)
    if not stat.S_ISREG(st.st_mode):
        raise PermissionError("refusing to load %s: not a regular file" % path)
    if st.st_uid not in (os.getuid(), 0):
        raise PermissionError("refusing to load %s: owned by another user" % path)
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        raise PermissionError("refusing to load %s: writable by group or others" % path)


def load_metamodel(name, family=None):
    """The meta-model `name` of `family` (a folder of the installed models), or None.

    With `family` None, `name` is the caller's path (".pklz" is added when missing). An empty
    name, or no such file, gives None.
    """
    if not name:
        return None
    path = metamodel_path(name, family)
    if not os.path.lexists(path):
        return None
    _check_trusted(path)
    with gzip.open(path, "rb") as f:
        return pickle.load(f)


# ------------------------------------------------------------------ meta-features

_AGGREGATES = ("mean", "max", "min", "quartile1", "quartile2", "quartile3")

def _corr(ds):
    return [np.nan if v is None else float(v) for v in ds.features_mutual_info()]


def _f_from_corr(ds):
    """The F statistic of a univariate linear fit of the target on each feature, from the
    feature's correlation with the target (as scikit-learn's f_regression computes it)."""
    n = int(ds.n_instances())
    out = []
    for r in _corr(ds):
        if r is None or np.isnan(r):
            out.append(np.nan)
        elif abs(r) >= 1.0:
            out.append(np.inf)
        else:
            out.append(r * r / (1.0 - r * r) * max(n - 2, 1))
    return out


def _floats(values):
    return [np.nan if v is None else float(v) for v in values]


# group name -> (name of the statistic in the meta-feature names, function of the dataset)
_STATISTICS = {
    "statistical_mean": ("mean", lambda ds: _floats(ds.features_mean())),
    "statistical_stddev": ("std", lambda ds: _floats(ds.features_stddev())),
    "statistical_skew": ("skew", lambda ds: _floats(ds.features_skew())),
    "statistical_kurtosis": ("kurtosis", lambda ds: _floats(ds.features_kurtosis())),
    "statistical_f_classif": ("f_classif", lambda ds: _floats(ds.features_f_classif())),
    "statistical_f_regress": ("f_regression", _f_from_corr),
    "statistical_mutual_info_classif": ("mutual_info_classif", _corr),
    "statistical_mutual_info_regress": ("mutual_info_regression", _corr),
}

_SIMPLE = ("n_instances", "n_features", "n_categorical_features", "n_numeric_features",
           "dimensionality", "n_classes", "majority_class_size", "minority_class_size",
           "class_ratio")


def _aggregate(values):
    """mean, max, min and quartiles 1-3 of the finite values; NaN when there are none."""
    a = np.asarray(values, dtype=float)
    a = a[np.isfinite(a)]
    if a.size == 0:
        return [np.nan] * len(_AGGREGATES)
    q1, q2, q3 = np.percentile(a, [25, 50, 75])
    return [float(a.mean()), float(a.max()), float(a.min()), float(q1), float(q2), float(q3)]


def _number(v):
    try:
        return float(v)
    except (TypeError, ValueError):
        return np.nan


def get_metafeatures(groups, ds, stoptime=None):
    """One row (a pandas DataFrame) of the meta-features of the dataset ``ds`` for the
    meta-feature groups ``groups``: the simple measures of the dataset and its target, and
    the mean, max, min and quartiles of each per-feature statistic, all from the dataset's
    own statistics (SQL on the server). Once the clock time ``stoptime`` (None: none) has
    come no further group is computed: its meta-features are NaN."""
    row = {}
    for group in groups:
        if _passed(stoptime):
            for name in _group_names(group):
                row[name] = np.nan
            continue
        if group in ("simple_classif", "simple_regress"):
            for name in _SIMPLE:
                row[name] = _number(getattr(ds, name)())
        elif group in _STATISTICS:
            stat, fn = _STATISTICS[group]
            for agg, v in zip(_AGGREGATES, _aggregate(fn(ds))):
                row["%s_feature_%s" % (agg, stat)] = v
        else:
            raise ValueError("unknown meta-feature group %r" % (group,))
    return pd.DataFrame([row])


def _passed(stoptime):
    """True once the clock time ``stoptime`` (None: none) has come."""
    return stoptime is not None and time.time() >= stoptime


def _group_names(group):
    """The names of the meta-features of the group ``group``."""
    if group in ("simple_classif", "simple_regress"):
        return list(_SIMPLE)
    if group in _STATISTICS:
        return ["%s_feature_%s" % (agg, _STATISTICS[group][0]) for agg in _AGGREGATES]
    raise ValueError("unknown meta-feature group %r" % (group,))


def _local_sample(ds, size=5000):
    """(X, y) of at most ``size`` rows of the dataset, pulled to the client."""
    n = int(ds.n_instances())
    part = ds.get_sample(int(size), random_state=7) if n > size else ds
    full = part._get_combined_qen_df().pull()
    k = int(ds.n_features())
    return full.iloc[:, :k], full.iloc[:, k]


def _is_classification():
    from vek.automl.core import get_config
    return str(get_config().task).lower() == "classification"


def _scores_or_none(values):
    return [None if v is None or not np.isfinite(v) else float(v) for v in values]


def get_simple_rankings(sample, stoptime=None):
    """Four independent rankings of the features of ``sample``: name -> (one score per
    feature in column order, None where undefined; seconds taken). "anova_f" and
    "correlation" are SQL statistics of the dataset, "mutual_info" and "tree_importance"
    are computed by scikit-learn on the sample's rows. Once the clock time ``stoptime``
    (None: none) has come no further ranking is computed: those done are returned."""
    from sklearn.ensemble import ExtraTreesClassifier, ExtraTreesRegressor
    from sklearn.feature_selection import mutual_info_classif, mutual_info_regression
    classif = _is_classification()
    out = {}
    if _passed(stoptime):
        return out
    t = time.time()
    f = _floats(sample.features_f_classif()) if classif else _f_from_corr(sample)
    out["anova_f"] = (_scores_or_none(f), time.time() - t)

    if _passed(stoptime):
        return out
    t = time.time()
    out["correlation"] = (_scores_or_none([abs(v) for v in _corr(sample)]), time.time() - t)

    if _passed(stoptime):
        return out
    t = time.time()
    X, y = _local_sample(sample)
    Xn = X.apply(pd.to_numeric, errors="coerce").fillna(0.0).to_numpy(dtype=float)
    pull_time = time.time() - t
    t = time.time()
    mi = (mutual_info_classif if classif else mutual_info_regression)(Xn, y, random_state=7)
    out["mutual_info"] = (_scores_or_none(mi), pull_time + time.time() - t)

    if _passed(stoptime):
        return out
    t = time.time()
    trees = (ExtraTreesClassifier if classif else ExtraTreesRegressor)(
        n_estimators=50, random_state=7, n_jobs=1)
    trees.fit(Xn, y)
    out["tree_importance"] = (_scores_or_none(trees.feature_importances_),
                              pull_time + time.time() - t)
    return out


_FS_SIMPLE = ("n_instances", "n_features", "n_numeric_features", "dimensionality", "n_classes",
              "class_ratio")


def get_simple_FS_lostrum(ds):
    """The simple meta-features of feature selection: (values, names), two lists. A
    regression target has no classes: 0 classes and a class ratio of 0."""
    classif = _is_classification()
    values = []
    for name in _FS_SIMPLE:
        if not classif and name in ("n_classes", "class_ratio"):
            values.append(0.0)
        else:
            values.append(_number(getattr(ds, name)()))
    return values, list(_FS_SIMPLE)


def write_metamodel_report(name, family, report):
    """Writes `report` (with the library versions added) as the `.json` beside the stored
    meta-model `name` of `family`, replacing the file whole; returns the report."""
    import json

    import pandas as pd
    import sklearn
    report = dict(report)
    report["versions"] = {"scikit-learn": sklearn.__version__, "numpy": np.__version__,
                          "pandas": pd.__version__}
    out = metamodel_path(name, family)[:-len(".pklz")] + ".json"
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        json.dump(report, f, indent=1, sort_keys=True)
    os.chmod(tmp, 0o644)
    os.replace(tmp, out)
    return report


def metamodel_path(name, family=None):
    """Where the meta-model `name` of `family` is kept (with `family` None, `name` is the
    path itself); the same rules as `load_metamodel`."""
    if family is None:
        return name if name.endswith(".pklz") else name + ".pklz"
    if os.sep in name or (os.altsep and os.altsep in name) or os.sep in family:
        raise ValueError("a meta-model name holds no path separator: %r" % (name,))
    return os.path.join(_MODELS_DIR, family, name + ".pklz")


def save_metamodel(model, name, family=None):
    """Store `model` as the meta-model `name` of `family`: a gzip pickle readable by all and
    writable by its owner only, written to a temporary file and renamed into place."""
    path = metamodel_path(name, family)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = "%s.%d.tmp" % (path, os.getpid())
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        with os.fdopen(fd, "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", mtime=0) as f:
            pickle.dump(model, f, protocol=4)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    return path
