"""The in-database generalized linear model and support vector machine (stand-ins of the
model classes that are not part of vek): Python over the model base, for classification and
regression."""
from .model import brelModel


def _function(mining_function):
    if isinstance(mining_function, str):
        low = mining_function.lower()
        if low in ("classification", "regression"):
            return low.upper()
    raise ValueError("mining_function %s is invalid" % (mining_function,))


class _Linear(brelModel):
    _ALGORITHM = None
    _BUILD = None
    _DISPLAY = None

    def __init__(self, mining_function="CLASSIFICATION", model_name=None, model_owner=None,
                 **params):
        """A model object: ``mining_function`` "classification" or "regression" (either
        case); ``params`` server settings by name for the next build. With ``model_name``
        the object attaches to that existing model of ``model_owner`` (None: the current
        user) and reads its details; nothing is built."""
        super().__init__(self._ALGORITHM, _function(mining_function), model_name, model_owner,
                         **params)
        self._algorithm_name = self._DISPLAY
        if model_name:
            self._sync(model_name, model_owner)

    def _sync_details(self):
        pass

    def fit(self, x, y, model_name=None, case_id=None):
        """Build the model in the server from the attributes ``x`` and the target ``y`` (a
        one-column proxy combinable with ``x``, or the name of ``x``'s target column);
        ``model_name`` names the model (None: a generated name, the model dropped with the
        object); ``case_id`` names the column of unique case identifiers. Returns the
        model."""
        self.settings["algo_name2"] = self._BUILD
        self._fit(x, y, model_name, self.mining_function, self.settings, case_id)
        return self

    def predict(self, x, supplemental_cols=None, proba=False, topN_attrs=False):
        """PREDICTION for the rows of ``x``, after the ``supplemental_cols``; ``proba``
        adds the probability of the predicted class; ``topN_attrs`` adds the attributes
        that weigh most in each prediction. Scored by the server when the result runs."""
        if proba is not True and proba is not False:
            raise ValueError("proba must be True or False")
        mode = ["class", "proba"] if proba else "class"
        return self._predict(x, supplemental_cols, mode=mode, topN_attrs=topN_attrs)

    def predict_proba(self, x, supplemental_cols=None, topN=None):
        """One column PROBABILITY_OF_<class> per target class for the rows of ``x``, after
        the ``supplemental_cols``; ``topN`` keeps the N most probable classes. Scored by the
        server when the result runs."""
        if self.mining_function != "CLASSIFICATION":
            raise TypeError("Only classification algorithm could call predict_proba function")
        return self._predict(x, supplemental_cols, mode="raw", topN=topN)

    def score(self, x, y):
        """Mean accuracy (classification) or R^2 (regression) of the model on ``x``
        against the true values ``y``."""
        return self._score(x, y)


class glm(_Linear):
    """In-database generalized linear model: logistic regression for classification, linear
    regression for regression; GLMS_RIDGE_REGRESSION, GLMS_RIDGE_VALUE,
    GLMS_NUM_ITERATIONS and GLMS_SOLVER among its settings."""
    _ALGORITHM = "GENERALIZED_LINEAR_MODEL"
    _BUILD = "dbms_data_mining.algo_generalized_linear_model"
    _DISPLAY = "Generalized Linear Model"


class svm(_Linear):
    """In-database support vector machine with a linear or Gaussian kernel
    (SVMS_KERNEL_FUNCTION); SVMS_COMPLEXITY_FACTOR, SVMS_STD_DEV, SVMS_NUM_PIVOTS and
    SVMS_SOLVER among its settings."""
    _ALGORITHM = "SUPPORT_VECTOR_MACHINES"
    _BUILD = "dbms_data_mining.algo_support_vector_machines"
    _DISPLAY = "Support Vector Machine"
