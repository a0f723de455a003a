"""Base of the explainers (a stand-in of the outside explainer base): the task, the random
generator and the model given by ``fit``."""
import numpy as np


class BaseExplainer:
    """Holds ``_task``, ``_random_state`` (a numpy ``RandomState``) and, after ``fit``,
    ``_model`` with ``_fit_called`` true."""

    def __init__(self, task="classification", random_state=None):
        if task not in ("classification", "regression"):
            raise ValueError("task must be 'classification' or 'regression'. Provided %r" % (task,))
        self._task = task
        if isinstance(random_state, np.random.RandomState):
            self._random_state = random_state
        else:
            self._random_state = np.random.RandomState(random_state)
        self._model = None
        self._fit_called = False

    def fit(self, model):
        """Keep the model to explain; returns the explainer."""
        self._model = model
        self._fit_called = True
        return self
