"""The model registry of the AutoML side (a stand-in of the outside registry).

Back end "sklearn": estimators are scikit-learn estimators, metrics are scorer names, metric
functions or partials of them.  Back end "zul": estimators are the in-database adapters
(``QENBaseModel`` and its subclasses, ``vek.automl.models.zul``), scored on a
``ZULDataset`` in the database.  Each function serves an estimator by its kind."""
import copy
import sys

import numpy as np
import sklearn.base
from sklearn.metrics import confusion_matrix, get_scorer


def _is_adapter(est):
    # a module that another thread is still importing has no class yet, and no adapter
    # object can exist before its class does
    cls = getattr(sys.modules.get("vek.automl.models.qen_base"), "QENBaseModel", None)
    return cls is not None and isinstance(est, cls)


def _zul():
    from vek.automl.models import zul
    return zul


def clone(est):
    """An independent, unfitted copy of ``est`` with the same parameters: an adapter's own
    ``clone`` where it has one, else a deep copy."""
    if _is_adapter(est):
        own = getattr(est, "clone", None)
        return own() if own is not None else copy.deepcopy(est)
    try:
        return sklearn.base.clone(est)
    except TypeError:
        return copy.deepcopy(est)


def get_estimator_params(estimator):
    """The estimator's current parameters, name to value."""
    if _is_adapter(estimator):
        return estimator.get_params(deep=True)
    return estimator.get_params(deep=False)


def set_estimator_params(estimator, params):
    """Applies the parameter set to the estimator; returns the estimator."""
    if _is_adapter(estimator):
        estimator.set_params(**dict(params))
        return estimator
    return estimator.set_params(**dict(params))


def is_classifier(estimator):
    if _is_adapter(estimator):
        return estimator._estimator_type == "classifier"
    return bool(sklearn.base.is_classifier(estimator))


def is_regressor(estimator):
    if _is_adapter(estimator):
        return estimator._estimator_type == "regressor"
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
    "confusion_matrix" (a dictionary of the matrix and its labels), a metric function (or a
    partial of one) called with the true and the predicted values, or None: the
    estimator's own ``score`` (an adapter's scores in the database).  An in-database
    dataset is scored in the database by ``vek_model_score``."""
    est, metric = model, scoring
    if metric is None:
        return est.score(ds.X, ds.y)
    from vek.automl.models.vek_scorers import _is_atml_ds, vek_model_score
    if _is_atml_ds(ds):
        if metric == "explained_variance":
            # not a metric of the in-database scorer: scored on the returned predictions
            from sklearn.metrics import explained_variance_score
            return vek_model_score(est, ds, explained_variance_score)
        return vek_model_score(est, ds, metric)
    X, y = ds.X, ds.y
    if isinstance(metric, str):
        if metric == "confusion_matrix":
            labels = np.unique(y)
            return {"confusion_matrix": confusion_matrix(y, est.predict(X), labels=labels),
                    "confusion_matrix_labels": labels}
        return get_scorer(metric)(est, X, y)
    if callable(metric):
        from vek.automl.models.vek_scorers import _score
        return _score(metric, y, est.predict(X))
    raise ValueError("Unknown score metric: %r" % (metric,))


def fix_default_params(est, ds):
    """The estimator's default parameters, fitted to the dataset where a default could not
    be used on it as it stands.  An adapter takes the server default of every setting of
    its default space that it has not set."""
    if _is_adapter(est):
        return _zul().fix_default_params(est, ds)
    return get_estimator_params(est)


def get_model(name, random=False, **params):
    """A new adapter of the internal model name for the configured task.  With ``random``
    its settings are drawn at random from the model's default parameter space (a plain
    adapter with the server defaults otherwise); ``params`` override either."""
    if random:
        params = dict(_random_params(get_model_pspace(name)), **params)
    return _zul().get_model(name, **params)


def _random_params(pspace):
    """One value per setting of the parameter space: a categorical value, an integer of a
    discrete range or a number of a continuous range, drawn with the ``random`` module."""
    import random as rnd
    drawn = {}
    for setting, entry in (pspace or {}).items():
        kind, rng = entry.get("type"), list(entry.get("range", []))
        if not rng:
            continue
        if kind == "categorical":
            drawn[setting] = rnd.choice(rng)
        elif kind == "discrete":
            drawn[setting] = rnd.randint(int(rng[0]), int(rng[-1]))
        else:
            drawn[setting] = rnd.uniform(float(rng[0]), float(rng[-1]))
    return drawn


# the internal model names per task; the interface's algorithm table lists the same ones
_SUPPORTED = {
    "classification": ["vekDT", "vekGLM", "vekGLMRidge", "vekNN", "vekRF", "vekSVMGaussian",
                       "vekSVMLinear", "vekNB"],
    "regression": ["vekGLM", "vekGLMRidge", "vekNN", "vekSVMGaussian", "vekSVMLinear"],
}


def get_supported_model_list():
    """The internal names of the models of the configured task (a new list); an empty list
    while no task is configured."""
    from vek.automl.core import get_config
    task = get_config().task
    return list(_SUPPORTED.get(str(task).lower() if task is not None else None, []))


def get_model_pspace(name, ds=None):
    """The default parameter space of the internal model name for the configured task, with
    "$nr_features" resolved for ``ds``; None for a model without one."""
    return _zul().get_model_pspace(name, ds)


def replace_ctx_variables(pspace, ds):
    return _zul().replace_ctx_variables(pspace, ds)


def sanity_check_pspace(pspace):
    return _zul().sanity_check_pspace(pspace)


def fix_estimator_params(est, params):
    return _zul().fix_estimator_params(est, params)


def _metric_on_predictions(y_true, y_pred, metric):
    """A named metric of true and predicted values, as the in-database scorer computes it
    (errors negated for their "neg_" names, "<metric>_<average>" names averaged), and
    "explained_variance"; NaN when the values cannot be scored."""
    from sklearn.metrics import explained_variance_score
    from vek.automl.models.vek_scorers import VEK_SCORERS, _score, validate_score_inputs
    if not validate_score_inputs(y_true, y_pred, metric):
        return np.nan
    if metric == "explained_variance":
        return explained_variance_score(y_true, y_pred)
    if metric in VEK_SCORERS:
        score = _score(VEK_SCORERS[metric], y_true, y_pred)
        return -score if metric.startswith("neg_") and not np.isnan(score) else score
    base, average = metric.split("_", 1)
    return _score(VEK_SCORERS[base], y_true, y_pred, average=average)


# the metrics that one computation of precision, recall and F1 gives together: their base
# name and its place among the three
_TOGETHER = {"precision": 0, "recall": 1, "f1": 2}
_AVERAGES = ("micro", "macro", "weighted", "samples", "binary")


def _metrics_on_predictions(y_true, y_pred, metrics):
    """{metric: value} of named metrics of the same true and predicted values, each the value
    that ``_metric_on_predictions`` gives; the precision, recall and F1 of one averaging
    ("f1_macro", "recall_macro" ...) are computed together, once."""
    from sklearn.metrics import precision_recall_fscore_support
    from vek.automl.models.vek_scorers import VEK_SCORERS, validate_score_inputs
    values, together, usable = {}, {}, {}
    for m in metrics:
        base, _, average = m.partition("_")
        if base in _TOGETHER and average in _AVERAGES and m not in VEK_SCORERS:
            # checked in the metrics' order, as each metric alone checks its inputs; the
            # check tells the metrics of one averaging alike, and only a failed check has
            # anything to say about the metric (the tuned one's warning)
            ok = usable.get(average)
            if not ok:
                ok = usable[average] = bool(validate_score_inputs(y_true, y_pred, m))
            if ok:
                together.setdefault(average, []).append(m)
            else:
                values[m] = np.nan
        else:
            values[m] = _metric_on_predictions(y_true, y_pred, m)
    if together:
        _ill_defined(y_true, y_pred, [m for ms in together.values() for m in ms])
    for average, names in together.items():
        # (what precision_score, recall_score and f1_score each read of this one result)
        prf = precision_recall_fscore_support(y_true, y_pred, beta=1, average=average,
                                              zero_division=0)
        for m in names:
            values[m] = prf[_TOGETHER[m.partition("_")[0]]]
    return values


def _ill_defined(y_true, y_pred, metrics):
    """The note of each metric scored 0 for a label that the true or the predicted values
    never hold, as each metric scored alone leaves it."""
    from vek.automl.utils import log
    labels, predicted = set(list(y_true)), set(list(y_pred))
    if labels == predicted:
        return
    missing = sorted(labels.symmetric_difference(predicted), key=str)
    logger = log.getLogger("vek.automl.models.vek_scorers")
    names = {"precision": "precision_score", "recall": "recall_score", "f1": "f1_score"}
    for m in metrics:
        logger.debug("Score metric %s is ill-defined for the labels %s missing from the predicted "
                     "or the true values; they score 0", names[m.partition("_")[0]], missing)


def model_scores(model, ds, metrics):
    """The values of several metrics of the fitted ``model`` on the dataset ``ds``. For an
    in-database model on an in-database dataset the predictions are fetched once and every
    metric named by text (except "roc_auc", which needs probabilities) is computed from
    them; any other metric is scored by ``model_score``."""
    from vek.automl.models.vek_scorers import _is_atml_ds
    local = [m for m in metrics if isinstance(m, str) and m not in ("roc_auc", "confusion_matrix")]
    values = {}
    if _is_adapter(model) and _is_atml_ds(ds) and len(local) > 1:
        target = ds._get_y_col_name()
        pred = model.predict(ds.X, supp_cols=[target])
        y_true, y_pred = pred[target], pred["PREDICTION"]
        values = _metrics_on_predictions(y_true, y_pred, local)
    return [values[m] if isinstance(m, str) and m in values else model_score(model, ds, m)
            for m in metrics]
