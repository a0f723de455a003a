"""Run-time prediction of model builds (a stand-in of the outside predictor): it knows the
models it has been trained for; none unless a caller trains it."""

_trained = {}


class RuntimePrediction:
    """The run-time predictor of one model class."""

    def __init__(self, model=None):
        self.model = model

    def get_trained_model_list(self):
        """Names of the model classes the predictor has a model for."""
        return list(_trained)

    def predict_ds_runtimes(self, current_model, mfs_df, ds, params_list):
        """Predicted seconds of each parameter set of ``params_list`` on ``ds``."""
        f = _trained[current_model]
        return [f(ds, p) for p in params_list]


def train(model_name, predict):
    """Teaches the predictor the model class ``model_name``: ``predict(ds, params)`` gives
    the seconds of one build."""
    _trained[model_name] = predict


def forget(model_name):
    _trained.pop(model_name, None)
