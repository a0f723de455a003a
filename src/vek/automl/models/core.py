"""The AutoML model registry's core (a stand-in of the outside module): the kind tests of
an estimator and the evaluator of one cross-validation fold.

An estimator tells its kind by ``_estimator_type``: "classifier", "regressor" or
"anomaly_detector"."""
import copy
import time

import numpy as np


def is_classifier(est):
    return getattr(est, "_estimator_type", None) == "classifier"


def is_regressor(est):
    return getattr(est, "_estimator_type", None) == "regressor"


def is_anomaly_detector(est):
    return getattr(est, "_estimator_type", None) == "anomaly_detector"


def _in_database(model, ds):
    from vek.automl.models.vek_scorers import _is_atml_ds
    from vek.automl.models.qen_base import QENBaseModel
    return isinstance(model, QENBaseModel) and _is_atml_ds(ds)


def evaluate_fold(est, ds_train, ds_test, scoring, key, return_preds):
    """Fit a copy of ``est`` on ``ds_train`` and score it on ``ds_test``.

    Returns ``(key, scores, None, time, fit_time, feat_imp)``: one score per entry of
    ``scoring`` (one when it is None; an entry is None, a metric name the estimator's
    ``score`` takes as ``scoring``, or a metric function ``f(y_true, y_pred)``), the seconds of fit and
    scoring together, the seconds of the fit, and the fitted copy's
    ``feature_importances_`` (None when it has none). An in-database model on an in-database
    dataset is scored by each named metric from one prediction query (its own ``score``
    knows only its default metric)."""
    model = copy.deepcopy(est)
    start = time.time()
    model.fit(ds_train.X, ds_train.y)
    fit_time = time.time() - start
    scores = []
    metrics = [None] if scoring is None else list(scoring)
    if _in_database(model, ds_test) and all(isinstance(m, str) for m in metrics):
        # an in-database model is scored by each named metric on one prediction query
        from vek.automl.models.registry import model_scores
        metrics, scores = [], list(model_scores(model, ds_test, list(scoring)))
    for metric in metrics:
        if metric is None:
            scores.append(model.score(ds_test.X, ds_test.y))
        elif callable(metric):
            # a metric function of the true and the predicted values, scored as the
            # registry scores it (in the database for an in-database dataset)
            from vek.automl.models.registry import model_score
            scores.append(model_score(model, ds_test, metric))
        else:
            scores.append(model.score(ds_test.X, ds_test.y, scoring=metric))
    total = time.time() - start
    feat_imp = getattr(model, "feature_importances_", None)
    return (key, np.array(scores, dtype=float), None, total, fit_time, feat_imp)
