"""Run-time prediction of model builds (a stand-in of the outside predictor): it knows the
models it has been trained for; none unless a caller trains it."""
import time

import numpy as np

_trained = {}


def _metafeatures(ds):
    """The few meta-features of a training set that the predictor uses: its row and
    feature counts."""
    shape = tuple(ds.get_shape()) if hasattr(ds, "get_shape") else tuple(np.shape(ds.X))
    return {"n_rows": int(shape[0]), "n_features": int(shape[1]) if len(shape) > 1 else 1}


class RuntimePrediction:
    """The run-time predictor of one model class."""

    def __init__(self, model=None):
        self.model = model

    def get_trained_model_list(self):
        """Names of the model classes the predictor has a model for."""
        return list(_trained)

    def predict_ds_runtimes(self, current_model, ds, params_list, metafeatures_df=None):
        """Predicted build seconds of each parameter set of ``params_list`` on ``ds``.

        Returns four items: the run times (a float array aligned with ``params_list``, each
        positive and finite), the relative spread of those times (their standard deviation
        over their mean; 0.0 for fewer than two sets), the seconds the prediction took, and
        the meta-features of ``ds`` (``metafeatures_df`` when given, computed otherwise), to
        be passed back on the next call."""
        start = time.time()
        predict = _trained[current_model]
        mfs = _metafeatures(ds) if metafeatures_df is None else metafeatures_df
        times = np.array([float(predict(mfs, dict(p))) for p in params_list], dtype="float64")
        bad = ~np.isfinite(times) | (times <= 0)
        if bad.any():
            raise ValueError("The run-time model of %s predicted a time that is not a positive number: %r"
                             % (current_model, times[bad].tolist()))
        spread = float(np.std(times) / np.mean(times)) if len(times) > 1 else 0.0
        return times, spread, time.time() - start, mfs


def train(model_name, predict):
    """Teaches the predictor the model class ``model_name``: ``predict(metafeatures,
    params)`` gives the seconds of one build with the parameter set ``params`` on a
    training set described by ``metafeatures`` (a dictionary with "n_rows" and
    "n_features")."""
    _trained[model_name] = predict


def forget(model_name):
    _trained.pop(model_name, None)
