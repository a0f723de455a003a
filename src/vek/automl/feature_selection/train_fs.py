"""Training of the subset-size meta-model (a stand-in of the outside trainer).

The meta dataset holds training rows of the ranking meta-features: a list of
``{"mf": values, "n": names}`` rows (as feature selection collects them) or a pandas
DataFrame with those columns. The inputs are the simple meta-features and the four test
scores, the output the column "target" (the share of features kept)."""
import numpy as np
import pandas as pd

_NOT_INPUTS = ("data_id", "model", "ranking", "target", "score")


def meta_frame(meta_dataset):
    """The meta dataset as a DataFrame, one row per training row."""
    if isinstance(meta_dataset, pd.DataFrame):
        return meta_dataset
    rows = list(meta_dataset)
    if not rows:
        raise ValueError("the meta dataset has no rows")
    return pd.DataFrame([dict(zip(r["n"], r["mf"])) for r in rows])


def extra_trees(n_estimators=100, min_samples_leaf=2):
    """An unfitted seeded regressor that takes NaN inputs (median-imputed) and runs in one
    thread: the learner of the meta-models."""
    from sklearn.ensemble import ExtraTreesRegressor
    from sklearn.impute import SimpleImputer
    from sklearn.pipeline import make_pipeline
    return make_pipeline(SimpleImputer(strategy="median", keep_empty_features=True),
                         ExtraTreesRegressor(n_estimators=n_estimators,
                                             min_samples_leaf=min_samples_leaf, random_state=0,
                                             n_jobs=1))


def _regressor(tune, X, y):
    """The learner fitted on (X, y); with ``tune`` its leaf size is chosen by
    cross-validation."""
    from sklearn.model_selection import GridSearchCV
    base = extra_trees()
    if not tune or len(y) < 10:
        return base.fit(X, y)
    grid = GridSearchCV(base, {"extratreesregressor__min_samples_leaf": [1, 2, 5]},
                        cv=min(5, len(y) // 2), scoring="neg_mean_absolute_error")
    return grid.fit(X, y).best_estimator_


def train(predictor, meta_dataset, tune_regressors=False, save=False):
    """Fit the predictor's meta-model on the meta dataset (NaN inputs allowed) and set it as
    the predictor's ``regressor``; with ``save`` store it under the predictor's
    ``regressor_file`` (in its family's folder, or at that path without a family)."""
    frame = meta_frame(meta_dataset)
    inputs = [c for c in frame.columns if c not in _NOT_INPUTS]
    X = frame[inputs].apply(pd.to_numeric, errors="coerce").to_numpy(dtype=float)
    y = pd.to_numeric(frame["target"], errors="coerce").to_numpy(dtype=float)
    keep = np.isfinite(y)
    model = _regressor(tune_regressors, X[keep], y[keep])
    predictor.regressor = model
    if save:
        from vek.automl.metafeatures.core import save_metamodel
        if not predictor.regressor_file:
            raise ValueError("the predictor names no meta-model file to save to")
        save_metamodel(model, predictor.regressor_file, predictor.module)
    return model
