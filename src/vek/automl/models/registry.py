"""The model registry of the AutoML side for the back end "sklearn" (a stand-in of the
outside registry): estimators are scikit-learn estimators, metrics are scorer names, metric
functions or partials of them.  The back end "zul" comes with the in-database adapters."""
import copy

import numpy as np
import sklearn.base
from sklearn.metrics import confusion_matrix, get_scorer


def clone(est):
    """An independent, unfitted copy of ``est`` with the same parameters."""
    try:
        return sklearn.base.clone(est)
    except TypeError:
        return copy.deepcopy(est)


def get_estimator_params(estimator):
    """The estimator's current parameters, name to value."""
    return estimator.get_params(deep=False)


def set_estimator_params(estimator, params):
    """Applies the parameter set to the estimator; returns the estimator."""
    return estimator.set_params(**dict(params))


def is_classifier(estimator):
    return bool(sklearn.base.is_classifier(estimator))


def is_regressor(estimator):
    return bool(sklearn.base.is_regressor(estimator))


def get_model_parallelism(model):
    """True when the estimator's own degree of parallelism can be set (an "n_jobs"
    parameter)."""
    try:
        return "n_jobs" in model.get_params()
    except AttributeError:
        return False


def model_score(model, ds, scoring):
    """The value of one metric of the fitted ``est`` on the dataset ``ds`` (its ``X`` and
    ``y``): a scorer name ("accuracy", "neg_mean_squared_error", "f1_macro" ...), the name
    "confusion_matrix" (a dictionary of the matrix and its labels), or a metric function
    (or a partial of one) called with the true and the predicted values."""
    est, metric = model, scoring
    X, y = ds.X, ds.y
    if isinstance(metric, str):
        if metric == "confusion_matrix":
            labels = np.unique(y)
            return {"confusion_matrix": confusion_matrix(y, est.predict(X), labels=labels),
                    "confusion_matrix_labels": labels}
        return get_scorer(metric)(est, X, y)
    if callable(metric):
        return metric(y, est.predict(X))
    raise ValueError("Unknown score metric: %r" % (metric,))


def fix_default_params(est, ds):
    """The estimator's default parameters, fitted to the dataset where a default could not
    be used on it as it stands (here: none need fixing)."""
    return get_estimator_params(est)
